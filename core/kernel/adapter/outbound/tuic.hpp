// The TUIC outbound: TCP streams and UDP flows over TUIC (version 4 with a
// token, version 5 with a UUID and password) on our QUIC, through a pool of
// QUIC connections.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/transport/tuic/client.hpp"
#include "core/kernel/transport/tuic/settings.hpp"

namespace ostrel::outbound {

struct TuicOption : BasicOption, transport::tuic::Settings {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int HeartbeatInterval = 0;
  std::optional<std::vector<std::string>> ALPN;
  bool ReduceRtt = false;
  int RequestTimeout = 0;
  std::string UdpRelayMode;
  bool DisableSni = false;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
};
OSTREL_RECORD(TuicOption);

class Tuic final : public Base {
 public:
  Tuic(BaseOption base, TuicOption option, tls::ConfigPtr tlsConfig, transport::quic::Config quicConfig,
       transport::tuic::ClientOptionPtr clientOption, ECHConfigPtr ech = nullptr);

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;

  const TuicOption& Option() const noexcept { return option_; }
  const transport::quic::Config& QuicConfig() const noexcept { return quicConfig_; }
  const transport::tuic::ClientOption& ClientOption() const noexcept { return *clientOption_; }

  // A new QUIC connection to the server: what the pool dials with.
  static Task<errors::Result<transport::quic::QuicConnPtr>> Dial(std::weak_ptr<Tuic> self, ContextPtr ctx);
  // Makes the pool; once, right after construction.
  void StartPool(const std::shared_ptr<Tuic>& self);

 private:
  TuicOption option_;
  tls::ConfigPtr tlsConfig_;
  transport::quic::Config quicConfig_;
  transport::tuic::ClientOptionPtr clientOption_;
  transport::tuic::PoolClientPtr client_;
  ECHConfigPtr ech_;
};

errors::Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace ostrel::outbound
