// The TrustTunnel outbound: every TCP stream is one CONNECT request, and
// every UDP flow one multiplexing request, over a pool of HTTP/2 (TLS) or
// HTTP/3 (QUIC) client connections with Basic proxy authorization.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/transport/trusttunnel/settings.hpp"
#include "core/kernel/transport/trusttunnel/client.hpp"

namespace ostrel::outbound {

struct TrustTunnelOption : BasicOption, TLSClientOption, transport::trusttunnel::Settings {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool UDP = false;
  bool HealthCheck = false;
  bool Quic = false;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
};
OSTREL_RECORD(TrustTunnelOption);

class TrustTunnel final : public Base {
 public:
  TrustTunnel(BaseOption base, TrustTunnelOption option, ECHConfigPtr ech);
  ~TrustTunnel() override;

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const TrustTunnelOption& Option() const noexcept { return option_; }
  const transport::trusttunnel::PoolClientPtr& Pool() const noexcept { return pool_; }
  // Builds the pool; its first client is made at once, nothing is dialled.
  Error StartPool(transport::trusttunnel::ClientOptions extra = {});

 private:
  static Task<errors::Result<transport::trusttunnel::h2::SessionPtr>> DialH2(std::weak_ptr<TrustTunnel> weak,
                                                                    std::vector<std::string> alpn);
  static Task<errors::Result<transport::trusttunnel::h2::SessionPtr>> DialH3(std::weak_ptr<TrustTunnel> weak,
                                                                    std::vector<std::string> alpn);

  TrustTunnelOption option_;
  ECHConfigPtr ech_;
  transport::trusttunnel::PoolClientPtr pool_;
};

errors::Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);

}  // namespace ostrel::outbound
