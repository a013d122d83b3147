/*
 * Runs a shadowsocks server as a named listener. NewShadowSocks builds the base and the object
 * without opening anything; Listen starts the server from the settings copied at construction, and
 * Close or the destructor stops it.
 */
#include "core/kernel/listener/inbound/shadowsocks.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(ShadowSocksOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Base<shadowsocks::ServerSettings>("ServerSettings", "inbound:,squash");
}

std::string ShadowSocksOption::optionToString() const { return structure::AsJSON(*this).dump(); }

ShadowSocks::ShadowSocks(Base base, std::shared_ptr<ShadowSocksOption> option)
    : ProbedListener(std::move(base), std::move(option)) {
  // Copies only the server part of the option. The two assignments after it must stay below, or
  // the copy would overwrite them.
  static_cast<shadowsocks::ServerSettings&>(ss_) = *option_;
  ss_.Enable = true;
  ss_.Listen = base_.RawAddress();
}

ShadowSocks::~ShadowSocks() { Close(); }

std::string ShadowSocks::Address() const { return JoinAddrList(l_); }

Error ShadowSocks::Listen(constant::TunnelPtr tunnel) {
  auto [l, err] = shadowsocks::Listener::New(ss_, std::move(tunnel), base_.AdditionList());
  if (err) return err;
  // Stored before the log line, since Address reads it.
  l_ = l;
  log::Infoln("ShadowSocks[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

std::vector<std::string> ShadowSocks::ListenNetworks() const {
  // With kcptun in front the streams come over UDP only.
  if (option_->KcpTun.Enable) return {"udp"};
  if (option_->UDP) return {"tcp", "udp"};
  return {"tcp"};
}

void ShadowSocks::Close() {
  // Null before a successful Listen and after a Close, so the destructor's call does nothing the
  // second time.
  if (!l_) return;
  l_->Close();
  l_.reset();
}

errors::Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(std::shared_ptr<ShadowSocksOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<ShadowSocks>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
