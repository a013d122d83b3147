// The named `hysteria2` listener of the `listeners` section.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/listener/hysteria2/hysteria2.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"

namespace ostrel::listener::inbound {

using Hysteria2RealmOption = hysteria2::Hysteria2RealmOption;

struct Hysteria2Option : BaseOption {
  std::map<std::string, std::string> Users;
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  inbound::MuxOption MuxOption;
  Hysteria2RealmOption RealmOpts;
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
  std::string optionToString() const override;
};
OSTREL_RECORD(Hysteria2Option);

class Hysteria2 final : public TypedListener<Hysteria2Option> {
 public:
  using TypedListener::TypedListener;
  ~Hysteria2() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  Error Close() override;

 private:
  std::shared_ptr<hysteria2::Listener> l_;
};

errors::Result<std::shared_ptr<Hysteria2>> NewHysteria2(std::shared_ptr<Hysteria2Option> option);

}  // namespace ostrel::listener::inbound
