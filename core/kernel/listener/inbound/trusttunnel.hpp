// The named `trusttunnel` listener of the `listeners` section.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/listener/trusttunnel/trusttunnel.hpp"

namespace ostrel::listener::inbound {

struct TrustTunnelOption : BaseOption, trusttunnel::ServerSettings {
  AuthUsers Users;
  std::string optionToString() const override;
};
OSTREL_RECORD(TrustTunnelOption);

class TrustTunnel final : public ProbedListener<TrustTunnel, TrustTunnelOption> {
 public:
  using ProbedListener::ProbedListener;
  ~TrustTunnel() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  // Its stream server listens on TCP at each address, whatever else it opens.
  std::vector<std::string> ListenNetworks() const override { return {"tcp"}; }

 private:
  std::shared_ptr<trusttunnel::Listener> l_;
};

errors::Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(std::shared_ptr<TrustTunnelOption> option);

}  // namespace ostrel::listener::inbound
