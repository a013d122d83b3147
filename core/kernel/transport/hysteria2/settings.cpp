#include "core/kernel/transport/hysteria2/settings.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/transport/hysteria2/salamander.hpp"

namespace ostrel::transport::hysteria2 {

OSTREL_DESCRIBE(RealmSettings, f) {
  f.Field("Enable", &RealmSettings::Enable, "proxy:enable,omitempty inbound:enable,omitempty json:enable,omitempty");
  f.Field("ServerURL", &RealmSettings::ServerURL,
          "proxy:server-url,omitempty inbound:server-url,omitempty json:server-url,omitempty");
  f.Field("Token", &RealmSettings::Token, "proxy:token,omitempty inbound:token,omitempty json:token,omitempty");
  f.Field("RealmID", &RealmSettings::RealmID,
          "proxy:realm-id,omitempty inbound:realm-id,omitempty json:realm-id,omitempty");
  f.Field("STUNServers", &RealmSettings::STUNServers,
          "proxy:stun-servers,omitempty inbound:stun-servers,omitempty json:stun-servers,omitempty");
  f.Field("SNI", &RealmSettings::SNI, "proxy:sni,omitempty inbound:sni,omitempty json:sni,omitempty");
  f.Field("SkipCertVerify", &RealmSettings::SkipCertVerify,
          "proxy:skip-cert-verify,omitempty inbound:skip-cert-verify,omitempty json:skip-cert-verify,omitempty");
  f.Field("Fingerprint", &RealmSettings::Fingerprint,
          "proxy:fingerprint,omitempty inbound:fingerprint,omitempty json:fingerprint,omitempty");
  f.Field("Certificate", &RealmSettings::Certificate,
          "proxy:certificate,omitempty inbound:certificate,omitempty json:certificate,omitempty");
  f.Field("PrivateKey", &RealmSettings::PrivateKey,
          "proxy:private-key,omitempty inbound:private-key,omitempty json:private-key,omitempty");
  f.Field("ALPN", &RealmSettings::ALPN, "proxy:alpn,omitempty inbound:alpn,omitempty json:alpn,omitempty");
  f.Field("Proxy", &RealmSettings::Proxy, "proxy:- inbound:proxy,omitempty json:proxy,omitempty");
}

OSTREL_DESCRIBE(Settings, f) {
  f.Field("Obfs", &Settings::Obfs, "proxy:obfs,omitempty inbound:obfs,omitempty json:obfs,omitempty");
  f.Field("ObfsPassword", &Settings::ObfsPassword,
          "proxy:obfs-password,omitempty inbound:obfs-password,omitempty json:obfs-password,omitempty");
  f.Field("ObfsMinPacketSize", &Settings::ObfsMinPacketSize,
          "proxy:obfs-min-packet-size,omitempty inbound:obfs-min-packet-size,omitempty "
          "json:obfs-min-packet-size,omitempty");
  f.Field("ObfsMaxPacketSize", &Settings::ObfsMaxPacketSize,
          "proxy:obfs-max-packet-size,omitempty inbound:obfs-max-packet-size,omitempty "
          "json:obfs-max-packet-size,omitempty");
  f.Field("Up", &Settings::Up, "proxy:up,omitempty inbound:up,omitempty json:up,omitempty");
  f.Field("Down", &Settings::Down, "proxy:down,omitempty inbound:down,omitempty json:down,omitempty");
  f.Field("CWND", &Settings::CWND, "proxy:cwnd,omitempty inbound:cwnd,omitempty json:cwnd,omitempty");
  f.Field("BBRProfile", &Settings::BBRProfile,
          "proxy:bbr-profile,omitempty inbound:bbr-profile,omitempty json:bbr-profile,omitempty");
  f.Field("UdpMTU", &Settings::UdpMTU, "proxy:udp-mtu,omitempty inbound:udp-mtu,omitempty json:udp-mtu,omitempty");
  f.Field("RealmOpts", &Settings::RealmOpts, "proxy:realm-opts,omitempty inbound:realm-opts,omitempty json:realm-opts");
  f.Field("InitialStreamReceiveWindow", &Settings::InitialStreamReceiveWindow,
          "proxy:initial-stream-receive-window,omitempty inbound:initial-stream-receive-window,omitempty "
          "json:initial-stream-receive-window,omitempty");
  f.Field("MaxStreamReceiveWindow", &Settings::MaxStreamReceiveWindow,
          "proxy:max-stream-receive-window,omitempty inbound:max-stream-receive-window,omitempty "
          "json:max-stream-receive-window,omitempty");
  f.Field("InitialConnectionReceiveWindow", &Settings::InitialConnectionReceiveWindow,
          "proxy:initial-connection-receive-window,omitempty inbound:initial-connection-receive-window,omitempty "
          "json:initial-connection-receive-window,omitempty");
  f.Field("MaxConnectionReceiveWindow", &Settings::MaxConnectionReceiveWindow,
          "proxy:max-connection-receive-window,omitempty inbound:max-connection-receive-window,omitempty "
          "json:max-connection-receive-window,omitempty");
}

void ApplyReceiveWindows(const Settings& s, quic::Config& c) {
  constexpr std::uint64_t kStream = 8u << 20, kConnection = 20u << 20;
  c.initialMaxStreamData = s.InitialStreamReceiveWindow ? s.InitialStreamReceiveWindow : kStream;
  c.maxStreamReceiveWindow = s.MaxStreamReceiveWindow ? s.MaxStreamReceiveWindow : kStream;
  c.initialMaxData = s.InitialConnectionReceiveWindow ? s.InitialConnectionReceiveWindow : kConnection;
  c.maxConnectionReceiveWindow = s.MaxConnectionReceiveWindow ? s.MaxConnectionReceiveWindow : kConnection;
}

errors::Result<Obfuscation> NewObfuscation(const Settings& s) {
  Obfuscation o;
  if (s.Obfs.empty()) return {std::move(o), Error{}};
  if (s.ObfsPassword.empty()) return Error::New("missing obfs password");
  if (s.Obfs != "salamander" && s.Obfs != "gecko") return Errorf("unknown obfs type: %s", s.Obfs);
  if (s.Obfs == "gecko") {
    GeckoSizes g;
    if (s.ObfsMinPacketSize) g.minPacketSize = s.ObfsMinPacketSize;
    if (s.ObfsMaxPacketSize) g.maxPacketSize = s.ObfsMaxPacketSize;
    if (g.minPacketSize < 1 || g.maxPacketSize < g.minPacketSize || g.maxPacketSize > 2048)
      return Error::New("gecko: invalid packet size range");
    o.gecko = g;
  }
  o.salamander = std::make_shared<Salamander>(s.ObfsPassword);
  return {std::move(o), Error{}};
}

net::PacketConnPtr Obfuscation::Wrap(net::PacketConnPtr pc) const {
  if (!salamander) return pc;
  return WrapGecko(std::make_shared<hysteria::ObfsPacketConn>(std::move(pc), salamander));
}

net::PacketConnPtr Obfuscation::WrapGecko(net::PacketConnPtr pc) const {
  if (!gecko) return pc;
  return std::make_shared<GeckoPacketConn>(std::move(pc), *gecko);
}

}  // namespace ostrel::transport::hysteria2
