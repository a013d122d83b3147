// The named `shadowsocks` listener of the listeners section.
#pragma once

#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"

namespace ostrel::listener::inbound {

// The listener's settings are the server's; UDP is on unless turned off.
struct ShadowSocksOption : BaseOption, shadowsocks::ServerSettings {
  ShadowSocksOption() { UDP = true; }
  std::string optionToString() const override;
};
OSTREL_RECORD(ShadowSocksOption);

class ShadowSocks final : public ProbedListener<ShadowSocks, ShadowSocksOption> {
 public:
  ShadowSocks(Base base, std::shared_ptr<ShadowSocksOption> option);
  ~ShadowSocks() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  std::vector<std::string> ListenNetworks() const override;

 private:
  shadowsocks::ShadowsocksServer ss_;
  shadowsocks::ListenerPtr l_;
};

errors::Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(std::shared_ptr<ShadowSocksOption> option);

}  // namespace ostrel::listener::inbound
