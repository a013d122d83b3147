// The VMess outbound: TCP streams and UDP flows to a VMess server, AEAD or
// legacy header, over plain TCP, TLS or REALITY, WebSocket, HTTP/2 or HTTP
// obfuscation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/v2ray_carrier.hpp"
#include "core/kernel/transport/vmess/settings.hpp"
#include "core/kernel/transport/vmess/vmess.hpp"

namespace ostrel::outbound {

struct VmessOption : BasicOption, transport::vmess::Settings {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
};
OSTREL_RECORD(VmessOption);

class Vmess final : public V2rayOutbound {
 public:
  Vmess(BaseOption base, VmessOption option, transport::vmess::ClientConfig client, CarrierOptions carrier, BrowserTLS browser);

  Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }

  const VmessOption& Option() const noexcept { return option_; }
  const transport::vmess::ClientConfig& Client() const noexcept { return client_; }

 private:
  // The carrier, then the VMess session for command and target.
  Task<StreamResult> Open(ContextPtr ctx, net::ConnPtr c, std::uint8_t command, transport::socks5::Addr target);

  VmessOption option_;
  transport::vmess::ClientConfig client_;
};

errors::Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

}  // namespace ostrel::outbound
