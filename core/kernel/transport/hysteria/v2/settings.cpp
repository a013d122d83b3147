#include "core/kernel/transport/hysteria/v2/settings.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/transport/hysteria/v2/salamander.hpp"

namespace ostrel::transport::hysteria2 {

// Each entry binds a key to a member. Client and server options share this record, so renaming a
// key changes what both ends accept.
OSTREL_DESCRIBE(RealmSettings, f) {
  f.Field("Enable", &RealmSettings::Enable, structure::KeyTags("enable", structure::kBothEndsOptional));
  f.Field("ServerURL", &RealmSettings::ServerURL,
          structure::KeyTags("server-url", structure::kBothEndsOptional));
  f.Field("Token", &RealmSettings::Token, structure::KeyTags("token", structure::kBothEndsOptional));
  f.Field("RealmID", &RealmSettings::RealmID,
          structure::KeyTags("realm-id", structure::kBothEndsOptional));
  f.Field("STUNServers", &RealmSettings::STUNServers,
          structure::KeyTags("stun-servers", structure::kBothEndsOptional));
  f.Field("SNI", &RealmSettings::SNI, structure::KeyTags("sni", structure::kBothEndsOptional));
  f.Field("SkipCertVerify", &RealmSettings::SkipCertVerify,
          structure::KeyTags("skip-cert-verify", structure::kBothEndsOptional));
  f.Field("Fingerprint", &RealmSettings::Fingerprint,
          structure::KeyTags("fingerprint", structure::kBothEndsOptional));
  f.Field("Certificate", &RealmSettings::Certificate,
          structure::KeyTags("certificate", structure::kBothEndsOptional));
  f.Field("PrivateKey", &RealmSettings::PrivateKey,
          structure::KeyTags("private-key", structure::kBothEndsOptional));
  f.Field("ALPN", &RealmSettings::ALPN, structure::KeyTags("alpn", structure::kBothEndsOptional));
  // Tagged apart from the others because only the server's option has this key; a client reaches
  // the service through its own outbound.
  f.Field("Proxy", &RealmSettings::Proxy, structure::KeyTags("proxy", "proxy:- inbound,omitempty json,omitempty"));
}

OSTREL_DESCRIBE(Settings, f) {
  f.Field("Obfs", &Settings::Obfs, structure::KeyTags("obfs", structure::kBothEndsOptional));
  f.Field("ObfsPassword", &Settings::ObfsPassword,
          structure::KeyTags("obfs-password", structure::kBothEndsOptional));
  f.Field("ObfsMinPacketSize", &Settings::ObfsMinPacketSize,
          structure::KeyTags("obfs-min-packet-size", structure::kBothEndsOptional));
  f.Field("ObfsMaxPacketSize", &Settings::ObfsMaxPacketSize,
          structure::KeyTags("obfs-max-packet-size", structure::kBothEndsOptional));
  f.Field("Up", &Settings::Up, structure::KeyTags("up", structure::kBothEndsOptional));
  f.Field("Down", &Settings::Down, structure::KeyTags("down", structure::kBothEndsOptional));
  f.Field("CWND", &Settings::CWND, structure::KeyTags("cwnd", structure::kBothEndsOptional));
  f.Field("BBRProfile", &Settings::BBRProfile,
          structure::KeyTags("bbr-profile", structure::kBothEndsOptional));
  f.Field("UdpMTU", &Settings::UdpMTU, structure::KeyTags("udp-mtu", structure::kBothEndsOptional));
  // The nested record is written to json without omitempty, unlike on the proxy and inbound sides.
  f.Field("RealmOpts", &Settings::RealmOpts,
          structure::KeyTags("realm-opts", "proxy,omitempty inbound,omitempty json"));
  f.Field("InitialStreamReceiveWindow", &Settings::InitialStreamReceiveWindow,
          structure::KeyTags("initial-stream-receive-window", structure::kBothEndsOptional));
  f.Field("MaxStreamReceiveWindow", &Settings::MaxStreamReceiveWindow,
          structure::KeyTags("max-stream-receive-window", structure::kBothEndsOptional));
  f.Field("InitialConnectionReceiveWindow", &Settings::InitialConnectionReceiveWindow,
          structure::KeyTags("initial-connection-receive-window", structure::kBothEndsOptional));
  f.Field("MaxConnectionReceiveWindow", &Settings::MaxConnectionReceiveWindow,
          structure::KeyTags("max-connection-receive-window", structure::kBothEndsOptional));
}

void ApplyReceiveWindows(const Settings& s, quic::Config& c) {
  constexpr std::uint64_t kStream = 8u << 20, kConnection = 20u << 20;
  // Each window falls back by itself: setting the initial stream window to 4 MiB leaves the stream
  // maximum at 8u << 20, or 8388608 bytes. A maximum is not derived from its start value.
  c.initialMaxStreamData = s.InitialStreamReceiveWindow ? s.InitialStreamReceiveWindow : kStream;
  c.maxStreamReceiveWindow = s.MaxStreamReceiveWindow ? s.MaxStreamReceiveWindow : kStream;
  c.initialMaxData = s.InitialConnectionReceiveWindow ? s.InitialConnectionReceiveWindow : kConnection;
  c.maxConnectionReceiveWindow = s.MaxConnectionReceiveWindow ? s.MaxConnectionReceiveWindow : kConnection;
}

errors::Result<Obfuscation> NewObfuscation(const Settings& s) {
  Obfuscation o;
  if (s.Obfs.empty()) return {std::move(o), Error{}};
  // Checked before the type, so an unknown type without a password is reported as a missing
  // password.
  if (s.ObfsPassword.empty()) return Error::New("missing obfs password");
  if (s.Obfs != "salamander" && s.Obfs != "gecko") return Errorf("unknown obfs type: %s", s.Obfs);
  if (s.Obfs == "gecko") {
    GeckoSizes g;
    // Zero keeps the default from GeckoSizes; a negative number counts as set and is refused by
    // the range check.
    if (s.ObfsMinPacketSize) g.minPacketSize = s.ObfsMinPacketSize;
    if (s.ObfsMaxPacketSize) g.maxPacketSize = s.ObfsMaxPacketSize;
    // Tests the merged sizes, so one option can clash with the other's default. A minimum of 600
    // with a maximum of 500 fails, while a maximum of exactly 2048 passes.
    if (g.minPacketSize < 1 || g.maxPacketSize < g.minPacketSize || g.maxPacketSize > 2048)
      return Error::New("gecko: invalid packet size range");
    o.gecko = g;
  }
  // Built for gecko too, which runs on top of it with the same password.
  o.salamander = std::make_shared<Salamander>(s.ObfsPassword);
  return {std::move(o), Error{}};
}

net::PacketConnPtr Obfuscation::Wrap(net::PacketConnPtr pc) const {
  if (!salamander) return pc;
  // Salamander sits next to the raw connection and Gecko outside it, so an outgoing packet meets
  // Gecko first and an incoming one Salamander first.
  return WrapGecko(std::make_shared<hysteria::ObfsPacketConn>(std::move(pc), salamander));
}

net::PacketConnPtr Obfuscation::WrapGecko(net::PacketConnPtr pc) const {
  if (!gecko) return pc;
  return std::make_shared<GeckoPacketConn>(std::move(pc), *gecko);
}

}  // namespace ostrel::transport::hysteria2
