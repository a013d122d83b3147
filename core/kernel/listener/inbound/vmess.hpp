// The named `vmess` listener of the `listeners` section.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"

namespace ostrel::listener::vmess {
class Listener;
}

namespace ostrel::listener::inbound {

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
};
OSTREL_RECORD(VmessUser);

struct VmessOption : BaseOption {
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<config::RealityConfig> RealityConfig;
  inbound::MuxOption MuxOption;
  std::string optionToString() const override;
};
OSTREL_RECORD(VmessOption);

class Vmess final : public TypedListener<VmessOption> {
 public:
  using TypedListener::TypedListener;
  ~Vmess() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  Error Close() override;

 private:
  std::shared_ptr<vmess::Listener> l_;
};

errors::Result<std::shared_ptr<Vmess>> NewVmess(std::shared_ptr<VmessOption> option);

}  // namespace ostrel::listener::inbound
