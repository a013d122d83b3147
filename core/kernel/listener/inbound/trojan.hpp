// The named `trojan` listener of the `listeners` section.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"

namespace ostrel::listener::trojan {
class Listener;
}

namespace ostrel::listener::inbound {

struct TrojanUser {
  std::string Username;
  std::string Password;
};
OSTREL_RECORD(TrojanUser);

// The Shadowsocks layer under the Trojan stream (`ss-option`).
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};
OSTREL_RECORD(TrojanSSOption);

struct TrojanOption : BaseOption {
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  std::optional<config::RealityConfig> RealityConfig;
  inbound::MuxOption MuxOption;
  TrojanSSOption SSOption;
  std::string optionToString() const override;
};
OSTREL_RECORD(TrojanOption);

class Trojan final : public TypedListener<TrojanOption> {
 public:
  using TypedListener::TypedListener;
  ~Trojan() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  Error Close() override;

 private:
  std::shared_ptr<trojan::Listener> l_;
};

errors::Result<std::shared_ptr<Trojan>> NewTrojan(std::shared_ptr<TrojanOption> option);

}  // namespace ostrel::listener::inbound
