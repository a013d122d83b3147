// The VLESS outbound: TCP streams and UDP flows to a VLESS server over plain
// TCP, TLS or REALITY, WebSocket, HTTP/2 or HTTP obfuscation; UDP as plain
// VLESS datagrams, packet-address datagrams or XUDP.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/v2ray_carrier.hpp"
#include "core/kernel/transport/vless/settings.hpp"
#include "core/kernel/transport/vless/encryption/client.hpp"
#include "core/kernel/transport/vless/vless.hpp"

namespace ostrel::outbound {

struct VlessOption : BasicOption, transport::vless::Settings {
  std::string Name;
  std::string Server;
  int Port = 0;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  XHTTPOptions XHTTPOpts;
  WSOptions WSOpts;
  std::map<std::string, std::string> WSHeaders;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
};
OSTREL_RECORD(VlessOption);

class Vless final : public V2rayOutbound {
 public:
  Vless(BaseOption base, VlessOption option, transport::vless::Client client, CarrierOptions carrier, BrowserTLS browser,
        std::shared_ptr<transport::vless::encryption::ClientInstance> encryption = nullptr);

  Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }

  const VlessOption& Option() const noexcept { return option_; }
  const transport::vless::Client& ClientInfo() const noexcept { return client_; }
  const std::shared_ptr<transport::vless::encryption::ClientInstance>& Encryption() const noexcept { return encryption_; }

 private:
  // The carrier, then the VLESS layer for dst.
  Task<StreamResult> Open(ContextPtr ctx, net::ConnPtr c, transport::vless::DstAddr dst);

  VlessOption option_;
  transport::vless::Client client_;
  // Shared by all connections of the node; holds its latest ticket.
  std::shared_ptr<transport::vless::encryption::ClientInstance> encryption_;
};

errors::Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace ostrel::outbound
