/*
 * Puts a VMess server behind a named listener. The decoded settings and the common keys meet in
 * Listen, which fills one VmessServer from both and starts vmess::Listener with it. The listener
 * kept in l_ then answers for Address and Close.
 */
#include "core/kernel/listener/inbound/vmess.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/vmess/vmess.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(VmessOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Base<vmess::ServerSettings>("ServerSettings", "inbound:,squash");
}

std::string VmessOption::optionToString() const { return structure::AsJSON(*this).dump(); }

Vmess::~Vmess() { Close(); }

std::string Vmess::Address() const { return JoinAddrList(l_); }

Error Vmess::Listen(constant::TunnelPtr tunnel) {
  vmess::VmessServer vs;
  // A copy of the ServerSettings part, so the move into New below does not empty option_.
  static_cast<vmess::ServerSettings&>(vs) = *option_;
  vs.Enable = true;
  vs.Listen = base_.RawAddress();
  auto [l, err] = vmess::Listener::New(std::move(tunnel), base_.AdditionList(), std::move(vs));
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("Vmess[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

void Vmess::Close() {
  // True only before the first successful Listen; afterwards l_ stays set, and repeated calls
  // reach the listener.
  if (!l_) return;
  l_->Close();
}

errors::Result<std::shared_ptr<Vmess>> NewVmess(std::shared_ptr<VmessOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Vmess>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
