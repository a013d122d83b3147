/*
 * Adapts a configured AnyTLS option to the protocol's own listener: Listen builds the server
 * settings from the option and the base's address and additions, then keeps the running listener
 * for Address and Close.
 */
#include "core/kernel/listener/inbound/anytls.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/anytls/anytls.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(AnyTLSOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Base<anytls::ServerSettings>("ServerSettings", "inbound:,squash");
}

std::string AnyTLSOption::optionToString() const { return structure::AsJSON(*this).dump(); }

AnyTLS::~AnyTLS() { Close(); }

std::string AnyTLS::Address() const { return JoinAddrList(l_); }

Error AnyTLS::Listen(constant::TunnelPtr tunnel) {
  anytls::AnyTLSServer s;
  // Copies just the ServerSettings part, so the fields set below don't alter the stored option.
  static_cast<anytls::ServerSettings&>(s) = *option_;
  s.Enable = true;
  s.Listen = base_.RawAddress();
  auto [l, err] = anytls::Listener::New(std::move(s), std::move(tunnel), base_.AdditionList());
  if (err) return err;
  // Assigned only on success, so Close after a first failed Listen does nothing.
  l_ = std::move(l);
  log::Infoln("AnyTLS[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

// l_ is kept after closing, so the destructor calls the listener's Close again after an explicit
// one.
void AnyTLS::Close() {
  if (!l_) return;
  l_->Close();
}

errors::Result<std::shared_ptr<AnyTLS>> NewAnyTLS(std::shared_ptr<AnyTLSOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<AnyTLS>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
