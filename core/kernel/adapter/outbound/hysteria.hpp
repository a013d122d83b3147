// The Hysteria (v1) outbound: TCP streams and UDP flows over one QUIC
// connection at the configured rates, with xplus obfuscation, the
// wechat-video carrier and port hopping.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/transport/hysteria/client.hpp"

namespace ostrel::outbound {

struct HysteriaOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  int UpSpeed = 0;
  std::string Down;
  int DownSpeed = 0;
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int HopInterval = 0;

  // Upload and download bytes per second from `up` and `down`.
  errors::Result<std::pair<std::uint64_t, std::uint64_t>> Speed() const;
};
OSTREL_RECORD(HysteriaOption);

class Hysteria final : public Base {
 public:
  Hysteria(BaseOption base, HysteriaOption option);
  ~Hysteria() override;
  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Error Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const HysteriaOption& Option() const noexcept { return option_; }
  std::uint64_t SendBps() const noexcept { return send_; }
  std::uint64_t RecvBps() const noexcept { return recv_; }

 private:
  friend errors::Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);
  HysteriaOption option_;
  transport::hysteria::ClientPtr client_;
  std::uint64_t send_ = 0, recv_ = 0;
};

errors::Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

}  // namespace ostrel::outbound
