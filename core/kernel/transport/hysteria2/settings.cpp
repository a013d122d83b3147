#include "core/kernel/transport/hysteria2/settings.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/transport/hysteria2/salamander.hpp"

namespace ostrel::transport::hysteria2 {

// The first argument of an entry is the member's name and the tags carry the key seen in a
// configuration, so a member can be renamed without changing the configuration as long as its key
// stays.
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
  // The tags are spelled out because the key differs by side: inbound and json use it and may omit
  // it, while the proxy side has a dash in place of a key.
  f.Field("Proxy", &RealmSettings::Proxy, "proxy:- inbound:proxy,omitempty json:proxy,omitempty");
}

// Numbers and windows default to 0 in the record, which stands for a value that was not set; the
// code that uses an option supplies the real default.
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
  // Describes a whole nested record under one key. Its json tag lacks omitempty, in contrast to
  // the proxy and inbound tags.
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

errors::Result<hysteria::ObfuscatorPtr> NewObfuscator(const Settings& s) {
  if (s.Obfs.empty()) return {hysteria::ObfuscatorPtr{}, Error{}};
  // Comes before the type is examined, so a password is demanded for any type that is named, known
  // or not.
  if (s.ObfsPassword.empty()) return Error::New("missing obfs password");
  if (s.Obfs == "salamander") return {std::make_shared<Salamander>(s.ObfsPassword), Error{}};
  if (s.Obfs != "gecko") return Errorf("unknown obfs type: %s", s.Obfs);
  int lo = s.ObfsMinPacketSize ? s.ObfsMinPacketSize : 512, hi = s.ObfsMaxPacketSize ? s.ObfsMaxPacketSize : 1200;
  if (lo < 1 || hi < lo || hi > 2048) return Error::New("gecko: invalid packet size range");
  return Error::New("gecko: obfuscation is not supported yet");
}

}  // namespace ostrel::transport::hysteria2
