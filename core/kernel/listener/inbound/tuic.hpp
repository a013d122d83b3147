// The named `tuic` listener of the `listeners` section.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"

namespace ostrel::listener::tuic {
class Listener;
}

namespace ostrel::listener::inbound {

struct TuicOption : BaseOption {
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController = "bbr";
  int MaxIdleTime = 15000;
  int AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN = {"h3"};
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 0;
  std::string BBRProfile;
  inbound::MuxOption MuxOption;
  std::string optionToString() const override;
};
OSTREL_RECORD(TuicOption);

class Tuic final : public TypedListener<TuicOption> {
 public:
  using TypedListener::TypedListener;
  ~Tuic() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  Error Close() override;

 private:
  std::shared_ptr<tuic::Listener> l_;
};

errors::Result<std::shared_ptr<Tuic>> NewTuic(std::shared_ptr<TuicOption> option);

}  // namespace ostrel::listener::inbound
