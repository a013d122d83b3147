/*
 * Runs the named Trojan listener as a thin layer over one trojan::Listener. Listen builds the
 * server record from the options and stores the listener in l_, which Address and Close then use.
 */
#include "core/kernel/listener/inbound/trojan.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/trojan/trojan.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(TrojanOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Base<trojan::ServerSettings>("ServerSettings", "inbound:,squash");
}

std::string TrojanOption::optionToString() const { return structure::AsJSON(*this).dump(); }

Trojan::~Trojan() { Close(); }

std::string Trojan::Address() const { return JoinAddrList(l_); }

Error Trojan::Listen(constant::TunnelPtr tunnel) {
  trojan::TrojanServer vs;
  static_cast<trojan::ServerSettings&>(vs) = *option_;
  vs.Enable = true;
  vs.Listen = base_.RawAddress();
  // On an error l_ is left unset, so Address stays empty.
  auto [l, err] = trojan::Listener::New(std::move(tunnel), base_.AdditionList(), std::move(vs));
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("Trojan[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

void Trojan::Close() {
  // The destructor calls Close too, even when Listen never ran or failed, and l_ is null then.
  if (!l_) return;
  l_->Close();
}

errors::Result<std::shared_ptr<Trojan>> NewTrojan(std::shared_ptr<TrojanOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Trojan>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
