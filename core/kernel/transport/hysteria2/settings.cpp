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

errors::Result<hysteria::ObfuscatorPtr> NewObfuscator(const Settings& s) {
  if (s.Obfs.empty()) return {hysteria::ObfuscatorPtr{}, Error{}};
  if (s.ObfsPassword.empty()) return Error::New("missing obfs password");
  if (s.Obfs == "salamander") return {std::make_shared<Salamander>(s.ObfsPassword), Error{}};
  if (s.Obfs != "gecko") return Errorf("unknown obfs type: %s", s.Obfs);
  int lo = s.ObfsMinPacketSize ? s.ObfsMinPacketSize : 512, hi = s.ObfsMaxPacketSize ? s.ObfsMaxPacketSize : 1200;
  if (lo < 1 || hi < lo || hi > 2048) return Error::New("gecko: invalid packet size range");
  return Error::New("gecko: obfuscation is not supported yet");
}

}  // namespace ostrel::transport::hysteria2
