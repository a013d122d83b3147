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
  ShadowSocks(BaseOption base, ShadowSocksOption option, transport::shadowsocks::MethodPtr method, std::string obfsMode,
              simpleObfsOption obfs, std::optional<transport::v2rayplugin::Option> v2ray = std::nullopt);

  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  const ShadowSocksOption& Option() const noexcept { return option_; }
  void Close() override;

 protected:
  // With kcptun, a multiplexed stream over its KCP sessions.
  Task<constant::DialResult> DialServer(ContextPtr ctx) override;

 private:
  ShadowSocksOption option_;
  transport::shadowsocks::MethodPtr method_;
  std::string obfsMode_;
  simpleObfsOption obfsOption_;
  std::optional<transport::v2rayplugin::Option> v2rayOption_;
  // The GOST plug-in's smux stream over the WebSocket carrier.
  bool gostMux_ = false;
  transport::kcptun::ClientPtr kcptunClient_;
  Task<transport::kcptun::PacketDial> kcptunSocket(ContextPtr ctx);
  // ShadowTLS or Restls: a TLS handshake before the stream.
  std::function<Task<errors::Result<net::ConnPtr>>(ContextPtr, net::ConnPtr)> tlsPlugin_;
  friend errors::Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);
};

errors::Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace ostrel::outbound
