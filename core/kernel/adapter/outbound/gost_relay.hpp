// The GOST relay outbound: TCP streams and UDP flows through a GOST relay
// server, optionally inside TLS and one multiplexed stream per connection.
#pragma once

#include "core/kernel/adapter/outbound/stream.hpp"
#include "core/kernel/transport/gost/relay.hpp"

namespace ostrel::outbound {

struct GostRelayOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  bool Forward = false;
  bool UDP = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
};
OSTREL_RECORD(GostRelayOption);

class GostRelay final : public StreamOutbound {
 public:
  GostRelay(BaseOption base, GostRelayOption option);

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;

  const GostRelayOption& Option() const noexcept { return option_; }

 private:
  // A relay connection whose request for target was answered: TLS and the
  // multiplexed stream when set. Everything opened is closed on failure.
  Task<StreamResult> OpenRelay(ContextPtr ctx, bool udp, std::string target);
  Task<StreamResult> Carrier(ContextPtr ctx, net::ConnPtr c);

  GostRelayOption option_;
};

errors::Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option);

}  // namespace ostrel::outbound
