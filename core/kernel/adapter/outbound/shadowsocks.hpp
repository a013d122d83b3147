// The Shadowsocks outbound: TCP streams and UDP flows to a Shadowsocks
// server, optionally behind a simple-obfs layer, UDP also over TCP.
#pragma once

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/adapter/outbound/stream.hpp"
#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/transport/kcptun/kcptun.hpp"
#include "core/kernel/transport/shadowsocks/settings.hpp"
#include "core/kernel/transport/sscipher/cipher.hpp"
#include "core/kernel/transport/v2rayplugin/v2rayplugin.hpp"

namespace ostrel::outbound {

struct ShadowSocksOption : BasicOption, transport::shadowsocks::Settings {
  std::string Name;
  std::string Server;
  int Port = 0;
  bool UDP = false;
  std::string Plugin;
  structure::Value PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
};
OSTREL_RECORD(ShadowSocksOption);

// The simple-obfs plug-in's settings.
struct simpleObfsOption {
  std::string Mode;
  std::string Host;
};
OSTREL_RECORD(simpleObfsOption);

// The v2ray-plugin plug-in's settings.
struct v2rayObfsOption {
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};
OSTREL_RECORD(v2rayObfsOption);

// The kcptun plug-in's settings are kcptun's own: every key optional, zero
// takes the default.
using kcpTunOption = transport::kcptun::Config;

class ShadowSocks final : public StreamOutbound {
 public:
  // The layer a plug-in puts under the stream: simple-obfs, or the
  // WebSocket carrier of v2ray-plugin and gost-plugin.
  struct ObfsLayer {
    std::string mode;  // "tls", "http" or "websocket"
    simpleObfsOption obfs;
    std::optional<transport::v2rayplugin::Option> v2ray;
    bool gostMux = false;  // the GOST plug-in's smux stream over the carrier
  };

  ShadowSocks(BaseOption base, const ShadowSocksOption& option, transport::shadowsocks::MethodPtr method,
              std::string obfsMode, simpleObfsOption obfs, std::optional<transport::v2rayplugin::Option> v2ray = std::nullopt);

  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return uot_; }
  // The protocol's settings as the entry gave them; the rest of the entry
  // is not kept once the outbound is made.
  const transport::shadowsocks::Settings& Option() const noexcept { return settings_; }
  Error Close() override;

 protected:
  // With kcptun, a multiplexed stream over its KCP sessions.
  Task<constant::DialResult> DialServer(ContextPtr ctx) override;

 private:
  transport::shadowsocks::Settings settings_;
  bool uot_ = false;
  int uotVersion_ = 0;
  transport::shadowsocks::MethodPtr method_;
  // Null without a plug-in layer: most servers have none.
  std::unique_ptr<ObfsLayer> obfs_;
  transport::kcptun::ClientPtr kcptunClient_;
  Task<transport::kcptun::PacketDial> kcptunSocket(ContextPtr ctx);
  // ShadowTLS or Restls: a TLS handshake before the stream.
  std::function<Task<errors::Result<net::ConnPtr>>(ContextPtr, net::ConnPtr)> tlsPlugin_;
  friend errors::Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);
};

errors::Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace ostrel::outbound
