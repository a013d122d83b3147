// The named `vless` listener of the `listeners` section.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/listener/inbound/xhttp_config.hpp"

namespace ostrel::listener::vless {
class Listener;
}

namespace ostrel::listener::inbound {

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
};
OSTREL_RECORD(VlessUser);

struct VlessOption : BaseOption {
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  inbound::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  std::optional<config::RealityConfig> RealityConfig;
  inbound::MuxOption MuxOption;
  std::string optionToString() const override;
};
OSTREL_RECORD(VlessOption);

class Vless final : public TypedListener<VlessOption> {
 public:
  using TypedListener::TypedListener;
  ~Vless() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  Error Close() override;

 private:
  std::shared_ptr<vless::Listener> l_;
};

errors::Result<std::shared_ptr<Vless>> NewVless(std::shared_ptr<VlessOption> option);

}  // namespace ostrel::listener::inbound
