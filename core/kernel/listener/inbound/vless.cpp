/*
 * Builds the VLESS server behind a named listener. Listen joins the decoded settings with the
 * address of the common keys and gives the result to vless::Listener, which does the serving.
 * Address and Close then work through l_.
 */
#include "core/kernel/listener/inbound/vless.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/vless/vless.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(VlessOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Base<vless::ServerSettings>("ServerSettings", "inbound:,squash");
}

std::string VlessOption::optionToString() const { return structure::AsJSON(*this).dump(); }

Vless::~Vless() { Close(); }

std::string Vless::Address() const { return JoinAddrList(l_); }

Error Vless::Listen(constant::TunnelPtr tunnel) {
  vless::VlessServer vs;
  // Copies the ServerSettings part; option_ stays whole, so Listen can run again after Close.
  static_cast<vless::ServerSettings&>(vs) = *option_;
  vs.Enable = true;
  vs.Listen = base_.RawAddress();
  auto [l, err] = vless::Listener::New(std::move(tunnel), base_.AdditionList(), std::move(vs));
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("Vless[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

void Vless::Close() {
  // l_ is kept after closing, so l_->Close() must accept a second call from the destructor.
  if (!l_) return;
  l_->Close();
}

errors::Result<std::shared_ptr<Vless>> NewVless(std::shared_ptr<VlessOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Vless>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
