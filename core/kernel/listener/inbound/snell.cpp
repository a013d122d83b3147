/*
 * Runs a snell server as a named listener. NewSnell settles and checks the version before the
 * object exists, so Listen can pass the option on unchecked. Listen copies the fields into the
 * server's configuration and keeps the listener it gets, which Close and the destructor shut down.
 */
#include "core/kernel/listener/inbound/snell.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"
#include "core/kernel/listener/snell/snell.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(SnellObfsOption, f) {
  f.Field("Mode", &SnellObfsOption::Mode, structure::KeyTags("mode", structure::kInboundOptionalAlwaysInJson));
  f.Field("Host", &SnellObfsOption::Host, structure::KeyTags("host", structure::kInboundOptionalAlwaysInJson));
}

OSTREL_DESCRIBE(SnellOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Psk", &SnellOption::Psk, structure::KeyTags("psk", structure::kInbound));
  f.Field("Version", &SnellOption::Version, structure::KeyTags("version", structure::kInboundOptionalAlwaysInJson));
  f.Field("UDP", &SnellOption::UDP, structure::KeyTags("udp", structure::kInboundOptionalAlwaysInJson));
  f.Field("ObfsOpts", &SnellOption::ObfsOpts, structure::KeyTags("obfs-opts", structure::kInboundOptionalAlwaysInJson));
}

std::string SnellOption::optionToString() const { return structure::AsJSON(*this).dump(); }

Snell::~Snell() { Close(); }

std::string Snell::Address() const { return JoinAddrList(l_); }

Error Snell::Listen(constant::TunnelPtr tunnel) {
  snell::Config c;
  c.Listen = base_.RawAddress();
  c.Psk = option_->Psk;
  c.Version = option_->Version;
  c.UDP = option_->UDP;
  c.ObfsMode = option_->ObfsOpts.Mode;
  c.ObfsHost = option_->ObfsOpts.Host;
  auto [l, err] = snell::Listener::New(std::move(c), std::move(tunnel), base_.AdditionList());
  if (err) return err;
  // Reached only on success, so after a failed first Listen the pointer is still null and Close
  // has nothing to do. Address needs it for the log line.
  l_ = std::move(l);
  log::Infoln("Snell[%s] inbound listening at: %s", base_.Name(), Address());
  return {};
}

void Snell::Close() {
  // The pointer is kept after closing, so the destructor calls the listener's Close again after an
  // explicit one.
  if (!l_) return;
  l_->Close();
}

errors::Result<std::shared_ptr<Snell>> NewSnell(std::shared_ptr<SnellOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  // An absent version and version 4 are the same configuration.
  if (option->Version == 0) option->Version = 4;
  // Runs after the default is filled in: 0 has become 4 and passes, while 3 fails. The default is
  // written into the caller's shared option, so its JSON text shows 4 as well.
  if (option->Version != 4 && option->Version != 5)
    return {nullptr, Error::New(Sprintf("snell inbound version %d is not supported", option->Version))};
  return {std::make_shared<Snell>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
