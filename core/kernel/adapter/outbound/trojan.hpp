// The Trojan outbound: TCP streams and UDP flows to a Trojan server, always
// inside TLS (or REALITY), optionally carried over WebSocket or a gRPC call,
// optionally under a Shadowsocks layer inside the TLS.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/adapter/outbound/v2ray_carrier.hpp"
#include "core/kernel/adapter/outbound/v2ray_options.hpp"
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"
#include "core/kernel/transport/trojan/settings.hpp"
#include "core/kernel/transport/trojan/trojan.hpp"

namespace ostrel::transport::shadowsocks {
class Method;
}

namespace ostrel::outbound {

// The Shadowsocks layer inside the TLS (`ss-opts`).
using TrojanSSOption = transport::trojan::SSLayer;

struct TrojanOption : BasicOption, transport::trojan::Settings {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::optional<std::vector<std::string>> ALPN;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;
};
OSTREL_RECORD(TrojanOption);

// What a Trojan outbound keeps of its entry beside its carrier's settings.
struct TrojanKept {
  std::string SNI;
  TrojanSSOption SSOpts;
};

class Trojan final : public V2rayOutbound {
 public:
  Trojan(BaseOption base, const TrojanOption& option, ECHConfigPtr ech, RealityConfigPtr reality,
         std::shared_ptr<const transport::shadowsocks::Method> ssCipher);

  Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }

  // The entry is not kept once the outbound is made: a large profile
  // holds thousands of them.
  const TrojanKept& Option() const noexcept { return kept_; }

 private:
  // The carrier (TLS, WebSocket over TLS, or nothing on a gRPC call), the
  // Shadowsocks layer and the request for command.
  Task<StreamResult> Open(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata, std::uint8_t command);
  transport::vmess::TLSConfig StreamTLS(std::vector<std::string> defaultALPN) const;

  TrojanKept kept_;
  std::optional<std::vector<std::string>> alpn_;
  transport::trojan::Key key_;
  std::shared_ptr<const transport::shadowsocks::Method> ssCipher_;
};

errors::Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace ostrel::outbound
