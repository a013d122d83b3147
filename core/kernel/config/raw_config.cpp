/*
 * Turns a configuration document into a RawConfig and a RawConfig back into JSON. Descriptions tie
 * the members of each record to their document keys, and the structure code works from them.
 * Tunnel entries have a hand-written codec instead, because an entry may be one comma-separated
 * text or a mapping. UnmarshalRawConfig drives the reading: it lays down the defaults, passes the
 * data through the age step, decodes the YAML onto the defaults and checks the listening ports
 * last. The defaults are not all constants, as one is taken from the current settings.
 */
#include "core/kernel/config/raw_config.hpp"

#include <atomic>

#include "core/kernel/common/convert/age.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/structure/orderedmap.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/config/field_tags.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel::config {

namespace {

// The record behind the mapping form of a tunnel entry.
struct TunnelMapping {
  // The order of these members matters. The codec below copies between this record and Tunnel by
  // position, and since the last three are all strings, swapping two of them would still compile
  // and would exchange their values.
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
};
OSTREL_RECORD(TunnelMapping);
OSTREL_DESCRIBE(TunnelMapping, f) {
  f.Field("Network", &TunnelMapping::Network, Y("network"));
  f.Field("Address", &TunnelMapping::Address, Y("address"));
  f.Field("Target", &TunnelMapping::Target, Y("target"));
  f.Field("Proxy", &TunnelMapping::Proxy, Y("proxy"));
}

// Strips spaces and tabs only, so a line break stays in the text. The result is a view into the
// caller's characters, and blank input gives an empty view.
std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Cuts at every separator and trims each piece. The result has at least one element: empty text
// gives one empty string, and "a,b," gives "a", "b" and an empty third piece. Pieces are copied,
// so they outlive the text.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    std::size_t i = s.find(sep);
    // When no separator is left, i is npos and substr takes the whole rest, which makes the last
    // piece.
    out.emplace_back(TrimBlank(s.substr(0, i)));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

}  // namespace

// Common check for both forms of a tunnel entry. shown serves only for the message, so each caller
// passes the entry in the way a user would recognise. An empty Network list passes the loop, while
// an empty name in it is refused.
Error ValidateTunnel(const Tunnel& t, std::string_view shown) {
  for (const auto& n : t.Network)
    if (n != "tcp" && n != "udp") return Errorf("invalid tunnel network %s", shown);
  // Only the success of the split counts here; the host and port it yields are dropped, and the
  // tunnel keeps the original text.
  if (net::SplitHostPort(t.Address).err() || net::SplitHostPort(t.Target).err())
    return Errorf("invalid tunnel target or address %s", shown);
  return {};
}

// Reads the one-line form: networks, address, target and an optional proxy. For example "tcp/udp,
// a:1, b:2, p" splits into four fields, the first of which splits again into tcp and udp. Blanks
// around commas and slashes do not matter.
Error ParseTunnel(std::string_view text, Tunnel& out) {
  auto fields = Split(text, ',');
  // A trailing comma counts as a field, so "tcp,a:1,b:2," has four of them and ends up with an
  // empty proxy, the same result as the three-field form.
  if (fields.size() != 3 && fields.size() != 4) return Errorf("invalid tunnel config %s", text);
  Tunnel t;
  // An empty first field still gives one empty network name here, which ValidateTunnel then
  // refuses.
  t.Network = Split(fields[0], '/');
  t.Address = fields[1];
  t.Target = fields[2];
  if (fields.size() == 4) t.Proxy = fields[3];
  if (Error e = ValidateTunnel(t, text)) return e;
  // Assigned last, so a refused text leaves out unchanged.
  out = std::move(t);
  return {};
}

}  // namespace ostrel::config

namespace ostrel::structure {

// A specialization has to be declared before anything instantiates Codec for Tunnel, so it stands
// ahead of the RawConfig description, and the config namespace is closed and reopened around it.
template <>
struct Codec<config::Tunnel> {
  static constexpr std::string_view kKind = "struct";
  static constexpr bool kNullable = false;
  static std::string TypeName() { return "config.Tunnel"; }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, config::Tunnel& out) {
    // A string is taken as the one-line form; everything else goes to the mapping decoder, which
    // reports values that are not a mapping.
    if (s.IsString()) return config::ParseTunnel(s.AsString(), out);
    config::TunnelMapping m;
    if (Error e = DecodeInto(c, p, s, m)) return e;
    config::Tunnel t{m.Network, m.Address, m.Target, m.Proxy};
    // The mapping has no single text to quote, so the one-line form is rebuilt for the error
    // message. Networks tcp and udp with address a:1 and target b:2 give "tcp/udp,a:1,b:2",
    // followed by ",p" if a proxy p is set.
    std::string shown;
    for (const auto& n : t.Network) shown += (shown.empty() ? "" : "/") + n;
    shown += "," + t.Address + "," + t.Target;
    if (!t.Proxy.empty()) shown += "," + t.Proxy;
    if (Error e = config::ValidateTunnel(t, shown)) return e;
    out = std::move(t);
    return {};
  }
  // Writes the mapping form in every case, so an entry that was read as one line comes back as a
  // mapping.
  static void Encode(const config::Tunnel& t, const detail::EncodeCtx& e, Json& out) {
    Codec<config::TunnelMapping>::Encode(config::TunnelMapping{t.Network, t.Address, t.Target, t.Proxy}, e, out);
  }
  // No tunnel counts as zero, not even one with all members empty, so an entry is not taken for an
  // absent value.
  static bool IsZero(const config::Tunnel&) { return false; }
};

}  // namespace ostrel::structure

namespace ostrel::config {

OSTREL_DESCRIBE(RawCors, f) {
  f.Field("AllowOrigins", &RawCors::AllowOrigins, K("allow-origins"));
  f.Field("AllowPrivateNetwork", &RawCors::AllowPrivateNetwork, K("allow-private-network"));
}

OSTREL_DESCRIBE(RawNTP, f) {
  f.Field("Enable", &RawNTP::Enable, K("enable"));
  f.Field("Server", &RawNTP::Server, K("server"));
  f.Field("Port", &RawNTP::Port, K("port"));
  f.Field("Interval", &RawNTP::Interval, K("interval"));
  f.Field("DialerProxy", &RawNTP::DialerProxy, K("dialer-proxy"));
  f.Field("WriteToSystem", &RawNTP::WriteToSystem, K("write-to-system"));
}

OSTREL_DESCRIBE(RawIPTables, f) {
  f.Field("Enable", &RawIPTables::Enable, K("enable"));
  f.Field("InboundInterface", &RawIPTables::InboundInterface, K("inbound-interface"));
  f.Field("Bypass", &RawIPTables::Bypass, K("bypass"));
  f.Field("DnsRedirect", &RawIPTables::DnsRedirect, K("dns-redirect"));
}

OSTREL_DESCRIBE(RawExperimental, f) {
  f.Field("Fingerprints", &RawExperimental::Fingerprints, Y("fingerprints"));
  f.Field("QUICDisableGSO", &RawExperimental::QUICDisableGSO, Y("quic-disable-gso"));
  f.Field("QUICDisableECN", &RawExperimental::QUICDisableECN, Y("quic-disable-ecn"));
  // The key differs from the member name, so a search for the one will not find the other.
  f.Field("IP4PEnable", &RawExperimental::IP4PEnable, Y("dialer-ip4p-convert"));
}

OSTREL_DESCRIBE(RawProfile, f) {
  f.Field("StoreSelected", &RawProfile::StoreSelected, K("store-selected"));
  f.Field("StoreFakeIP", &RawProfile::StoreFakeIP, K("store-fake-ip"));
}

OSTREL_DESCRIBE(RawGeoXUrl, f) {
  using constant::GeoUrls;
  // GeoUrls is a base of RawGeoXUrl, and a pointer to an inherited member has the base's type,
  // even when written as &RawGeoXUrl::GeoIp. The cast turns it into a pointer to a member of
  // RawGeoXUrl, the class described here; the same holds for the three lines below.
  f.Field("GeoIp", static_cast<std::string RawGeoXUrl::*>(&GeoUrls::GeoIp), K("geoip"));
  f.Field("Mmdb", static_cast<std::string RawGeoXUrl::*>(&GeoUrls::Mmdb), K("mmdb"));
  f.Field("ASN", static_cast<std::string RawGeoXUrl::*>(&GeoUrls::ASN), K("asn"));
  f.Field("GeoSite", static_cast<std::string RawGeoXUrl::*>(&GeoUrls::GeoSite), K("geosite"));
}

OSTREL_DESCRIBE(RawTLS, f) {
  f.Field("Certificate", &RawTLS::Certificate, K("certificate"));
  f.Field("PrivateKey", &RawTLS::PrivateKey, K("private-key"));
  f.Field("ClientAuthType", &RawTLS::ClientAuthType, K("client-auth-type"));
  f.Field("ClientAuthCert", &RawTLS::ClientAuthCert, K("client-auth-cert"));
  f.Field("EchKey", &RawTLS::EchKey, K("ech-key"));
  f.Field("CustomTrustCert", &RawTLS::CustomTrustCert, K("custom-certifactes"));
}

OSTREL_DESCRIBE(RawVortaForAndroid, f) {
  f.Field("AppendSystemDNS", &RawVortaForAndroid::AppendSystemDNS, K("append-system-dns"));
  f.Field("UISubtitlePattern", &RawVortaForAndroid::UISubtitlePattern, K("ui-subtitle-pattern"));
}

OSTREL_DESCRIBE(RawFallbackFilter, f) {
  f.Field("GeoIP", &RawFallbackFilter::GeoIP, K("geoip"));
  f.Field("GeoIPCode", &RawFallbackFilter::GeoIPCode, K("geoip-code"));
  f.Field("IPCIDR", &RawFallbackFilter::IPCIDR, K("ipcidr"));
  f.Field("Domain", &RawFallbackFilter::Domain, K("domain"));
  f.Field("GeoSite", &RawFallbackFilter::GeoSite, K("geosite"));
}

// Keys cannot be derived from the member names by rule: NameServer is "nameserver" in one word,
// while FakeIPRange is "fake-ip-range". A new member needs its key spelled out.
OSTREL_DESCRIBE(RawDNS, f) {
  f.Field("Enable", &RawDNS::Enable, K("enable"));
  f.Field("PreferH3", &RawDNS::PreferH3, K("prefer-h3"));
  f.Field("IPv6", &RawDNS::IPv6, K("ipv6"));
  f.Field("IPv6Timeout", &RawDNS::IPv6Timeout, K("ipv6-timeout"));
  f.Field("UseHosts", &RawDNS::UseHosts, K("use-hosts"));
  f.Field("UseSystemHosts", &RawDNS::UseSystemHosts, K("use-system-hosts"));
  f.Field("RespectRules", &RawDNS::RespectRules, K("respect-rules"));
  f.Field("NameServer", &RawDNS::NameServer, K("nameserver"));
  f.Field("Fallback", &RawDNS::Fallback, K("fallback"));
  f.Field("FallbackFilter", &RawDNS::FallbackFilter, K("fallback-filter"));
  f.Field("Listen", &RawDNS::Listen, K("listen"));
  f.Field("EnhancedMode", &RawDNS::EnhancedMode, K("enhanced-mode"));
  f.Field("FakeIPRange", &RawDNS::FakeIPRange, K("fake-ip-range"));
  f.Field("FakeIPRange6", &RawDNS::FakeIPRange6, K("fake-ip-range6"));
  f.Field("FakeIPFilter", &RawDNS::FakeIPFilter, K("fake-ip-filter"));
  f.Field("FakeIPFilterMode", &RawDNS::FakeIPFilterMode, K("fake-ip-filter-mode"));
  f.Field("FakeIPTTL", &RawDNS::FakeIPTTL, K("fake-ip-ttl"));
  f.Field("DefaultNameserver", &RawDNS::DefaultNameserver, K("default-nameserver"));
  f.Field("CacheAlgorithm", &RawDNS::CacheAlgorithm, K("cache-algorithm"));
  f.Field("CacheMaxSize", &RawDNS::CacheMaxSize, K("cache-max-size"));
  f.Field("NameServerPolicy", &RawDNS::NameServerPolicy, K("nameserver-policy"));
  f.Field("ProxyServerNameserver", &RawDNS::ProxyServerNameserver, K("proxy-server-nameserver"));
  f.Field("ProxyServerNameserverPolicy", &RawDNS::ProxyServerNameserverPolicy,
          K("proxy-server-nameserver-policy"));
  f.Field("DirectNameServer", &RawDNS::DirectNameServer, K("direct-nameserver"));
  f.Field("DirectNameServerFollowPolicy", &RawDNS::DirectNameServerFollowPolicy,
          K("direct-nameserver-follow-policy"));
}

// parseTun copies this whole record into the final TUN settings, so a member added and described
// here reaches them without further code. The IPv4 interface address has no key, because parseTun
// derives it from the fake-IP range; the IPv6 one does have a key and a default.
OSTREL_DESCRIBE(RawTun, f) {
  f.Field("Enable", &RawTun::Enable, K("enable"));
  f.Field("Device", &RawTun::Device, K("device"));
  f.Field("Stack", &RawTun::Stack, K("stack"));
  f.Field("DNSHijack", &RawTun::DNSHijack, K("dns-hijack"));
  f.Field("AutoRoute", &RawTun::AutoRoute, K("auto-route"));
  f.Field("AutoDetectInterface", &RawTun::AutoDetectInterface, Y("auto-detect-interface"));
  f.Field("MTU", &RawTun::MTU, K("mtu", "omitempty"));
  f.Field("GSO", &RawTun::GSO, K("gso", "omitempty"));
  f.Field("GSOMaxSize", &RawTun::GSOMaxSize, K("gso-max-size", "omitempty"));
  f.Field("Inet6Address", &RawTun::Inet6Address, K("inet6-address", "omitempty"));
  f.Field("IPRoute2TableIndex", &RawTun::IPRoute2TableIndex, K("iproute2-table-index", "omitempty"));
  f.Field("IPRoute2RuleIndex", &RawTun::IPRoute2RuleIndex, K("iproute2-rule-index", "omitempty"));
  f.Field("AutoRedirect", &RawTun::AutoRedirect, K("auto-redirect", "omitempty"));
  f.Field("AutoRedirectInputMark", &RawTun::AutoRedirectInputMark, K("auto-redirect-input-mark", "omitempty"));
  f.Field("AutoRedirectOutputMark", &RawTun::AutoRedirectOutputMark, K("auto-redirect-output-mark", "omitempty"));
  f.Field("AutoRedirectIPRoute2FallbackRuleIndex", &RawTun::AutoRedirectIPRoute2FallbackRuleIndex,
          K("auto-redirect-iproute2-fallback-rule-index", "omitempty"));
  f.Field("LoopbackAddress", &RawTun::LoopbackAddress, K("loopback-address", "omitempty"));
  f.Field("StrictRoute", &RawTun::StrictRoute, K("strict-route", "omitempty"));
  f.Field("RouteAddress", &RawTun::RouteAddress, K("route-address", "omitempty"));
  f.Field("RouteAddressSet", &RawTun::RouteAddressSet, K("route-address-set", "omitempty"));
  f.Field("RouteExcludeAddress", &RawTun::RouteExcludeAddress, K("route-exclude-address", "omitempty"));
  f.Field("RouteExcludeAddressSet", &RawTun::RouteExcludeAddressSet, K("route-exclude-address-set", "omitempty"));
  f.Field("IncludeInterface", &RawTun::IncludeInterface, K("include-interface", "omitempty"));
  f.Field("ExcludeInterface", &RawTun::ExcludeInterface, K("exclude-interface", "omitempty"));
  f.Field("IncludeUID", &RawTun::IncludeUID, K("include-uid", "omitempty"));
  f.Field("IncludeUIDRange", &RawTun::IncludeUIDRange, K("include-uid-range", "omitempty"));
  f.Field("ExcludeUID", &RawTun::ExcludeUID, K("exclude-uid", "omitempty"));
  f.Field("ExcludeUIDRange", &RawTun::ExcludeUIDRange, K("exclude-uid-range", "omitempty"));
  f.Field("ExcludeSrcPort", &RawTun::ExcludeSrcPort, K("exclude-src-port", "omitempty"));
  f.Field("ExcludeSrcPortRange", &RawTun::ExcludeSrcPortRange, K("exclude-src-port-range", "omitempty"));
  f.Field("ExcludeDstPort", &RawTun::ExcludeDstPort, K("exclude-dst-port", "omitempty"));
  f.Field("ExcludeDstPortRange", &RawTun::ExcludeDstPortRange, K("exclude-dst-port-range", "omitempty"));
  f.Field("IncludeAndroidUser", &RawTun::IncludeAndroidUser, K("include-android-user", "omitempty"));
  f.Field("IncludePackage", &RawTun::IncludePackage, K("include-package", "omitempty"));
  f.Field("ExcludePackage", &RawTun::ExcludePackage, K("exclude-package", "omitempty"));
  f.Field("IncludeMACAddress", &RawTun::IncludeMACAddress, K("include-mac-address", "omitempty"));
  f.Field("ExcludeMACAddress", &RawTun::ExcludeMACAddress, K("exclude-mac-address", "omitempty"));
  f.Field("EndpointIndependentNat", &RawTun::EndpointIndependentNat, K("endpoint-independent-nat", "omitempty"));
  f.Field("UDPTimeout", &RawTun::UDPTimeout, K("udp-timeout", "omitempty"));
  f.Field("DisableICMPForwarding", &RawTun::DisableICMPForwarding, K("disable-icmp-forwarding", "omitempty"));
  // Stands without the omitempty mark, unlike the optional members before and after it.
  f.Field("FileDescriptor", &RawTun::FileDescriptor, K("file-descriptor"));
  f.Field("Inet4RouteAddress", &RawTun::Inet4RouteAddress, K("inet4-route-address", "omitempty"));
  f.Field("Inet6RouteAddress", &RawTun::Inet6RouteAddress, K("inet6-route-address", "omitempty"));
  f.Field("Inet4RouteExcludeAddress", &RawTun::Inet4RouteExcludeAddress,
          K("inet4-route-exclude-address", "omitempty"));
  f.Field("Inet6RouteExcludeAddress", &RawTun::Inet6RouteExcludeAddress,
          K("inet6-route-exclude-address", "omitempty"));
  f.Field("RecvMsgX", &RawTun::RecvMsgX, K("recvmsgx", "omitempty"));
  f.Field("SendMsgX", &RawTun::SendMsgX, K("sendmsgx", "omitempty"));
}

OSTREL_DESCRIBE(RawTuicServer, f) {
  f.Field("Enable", &RawTuicServer::Enable, K("enable"));
  f.Field("Listen", &RawTuicServer::Listen, K("listen"));
  f.Field("Token", &RawTuicServer::Token, K("token"));
  f.Field("Users", &RawTuicServer::Users, K("users", "omitempty"));
  f.Field("Certificate", &RawTuicServer::Certificate, K("certificate"));
  f.Field("PrivateKey", &RawTuicServer::PrivateKey, K("private-key"));
  f.Field("CongestionController", &RawTuicServer::CongestionController, K("congestion-controller", "omitempty"));
  f.Field("MaxIdleTime", &RawTuicServer::MaxIdleTime, K("max-idle-time", "omitempty"));
  f.Field("AuthenticationTimeout", &RawTuicServer::AuthenticationTimeout, K("authentication-timeout", "omitempty"));
  f.Field("ALPN", &RawTuicServer::ALPN, K("alpn", "omitempty"));
  f.Field("MaxUdpRelayPacketSize", &RawTuicServer::MaxUdpRelayPacketSize,
          K("max-udp-relay-packet-size", "omitempty"));
  f.Field("CWND", &RawTuicServer::CWND, K("cwnd", "omitempty"));
}

// The per-sniffer entry of RawSniffer::Sniff. parseSniffer does not read its OverrideDest directly
// but asks RawSniffer::OverrideFor, which is given the entry.
OSTREL_DESCRIBE(RawSniffingConfig, f) {
  f.Field("Ports", &RawSniffingConfig::Ports, K("ports"));
  f.Field("OverrideDest", &RawSniffingConfig::OverrideDest, K("override-destination"));
}

// Holds two ways to choose sniffers. Sniff gives each one its own ports and override; Sniffing is
// a plain list of names that share Ports and OverrideDest. parseSniffer turns to the list only
// when Sniff is empty.
OSTREL_DESCRIBE(RawSniffer, f) {
  f.Field("Enable", &RawSniffer::Enable, K("enable"));
  f.Field("OverrideDest", &RawSniffer::OverrideDest, K("override-destination"));
  f.Field("Sniffing", &RawSniffer::Sniffing, K("sniffing"));
  f.Field("ForceDomain", &RawSniffer::ForceDomain, K("force-domain"));
  f.Field("SkipSrcAddress", &RawSniffer::SkipSrcAddress, K("skip-src-address"));
  f.Field("SkipDstAddress", &RawSniffer::SkipDstAddress, K("skip-dst-address"));
  f.Field("SkipDomain", &RawSniffer::SkipDomain, K("skip-domain"));
  // The shared port list has the key "port-whitelist", whereas the ports of a single Sniff entry
  // are under "ports".
  f.Field("Ports", &RawSniffer::Ports, K("port-whitelist"));
  f.Field("ForceDnsMapping", &RawSniffer::ForceDnsMapping, K("force-dns-mapping"));
  f.Field("ParsePureIP", &RawSniffer::ParsePureIP, K("parse-pure-ip"));
  f.Field("Sniff", &RawSniffer::Sniff, K("sniff"));
}

// The general keys take the place and the keys of constant::Settings.
OSTREL_DESCRIBE(RawConfig, f) {
  using constant::Settings;
  // These five ports are the ones CheckListenPorts tests after decoding. It has its own table of
  // keys, so a new port key, or a renamed one, has to be entered there as well.
  f.Field("Port", &RawConfig::Port, K("port"));
  f.Field("SocksPort", &RawConfig::SocksPort, K("socks-port"));
  f.Field("RedirPort", &RawConfig::RedirPort, K("redir-port"));
  f.Field("TProxyPort", &RawConfig::TProxyPort, K("tproxy-port"));
  f.Field("MixedPort", &RawConfig::MixedPort, K("mixed-port"));
  f.Field("ShadowSocksConfig", &RawConfig::ShadowSocksConfig, K("ss-config"));
  f.Field("VmessConfig", &RawConfig::VmessConfig, K("vmess-config"));
  // Members that come from Settings are named through pointers to that class, here and in the
  // later Inherit lines, and so have no Field line with a key of their own in this description.
  f.Inherit(&Settings::InboundTfo, &Settings::InboundMPTCP);
  f.Field("Authentication", &RawConfig::Authentication, K("authentication"));
  f.Field("SkipAuthPrefixes", &RawConfig::SkipAuthPrefixes, K("skip-auth-prefixes"));
  f.Field("LanAllowedIPs", &RawConfig::LanAllowedIPs, K("lan-allowed-ips"));
  f.Field("LanDisAllowedIPs", &RawConfig::LanDisAllowedIPs, K("lan-disallowed-ips"));
  f.Field("AllowLan", &RawConfig::AllowLan, K("allow-lan"));
  f.Field("BindAddress", &RawConfig::BindAddress, K("bind-address"));
  f.Inherit(&Settings::Mode, &Settings::UnifiedDelay);
  f.Field("LogLevel", &RawConfig::LogLevel, K("log-level"));
  f.Inherit(&Settings::IPv6);
  f.Field("ExternalController", &RawConfig::ExternalController, K("external-controller"));
  f.Field("ExternalControllerPipe", &RawConfig::ExternalControllerPipe, K("external-controller-pipe"));
  f.Field("ExternalControllerUnix", &RawConfig::ExternalControllerUnix, K("external-controller-unix"));
  f.Field("ExternalControllerTLS", &RawConfig::ExternalControllerTLS, K("external-controller-tls"));
  f.Field("ExternalControllerCors", &RawConfig::ExternalControllerCors, K("external-controller-cors"));
  f.Field("ExternalUI", &RawConfig::ExternalUI, K("external-ui"));
  f.Field("ExternalUIURL", &RawConfig::ExternalUIURL, K("external-ui-url"));
  f.Field("ExternalUIName", &RawConfig::ExternalUIName, K("external-ui-name"));
  f.Field("ExternalDohServer", &RawConfig::ExternalDohServer, K("external-doh-server"));
  f.Field("Secret", &RawConfig::Secret, K("secret"));
  f.Inherit(&Settings::Interface, &Settings::RoutingMark);
  // Entries are read by the Tunnel codec above, so one-line texts and mappings are both accepted.
  f.Field("Tunnels", &RawConfig::Tunnels, K("tunnels"));
  f.Inherit(&Settings::GeoAutoUpdate, &Settings::FindProcessMode);
  f.Field("GlobalClientFingerprint", &RawConfig::GlobalClientFingerprint, K("global-client-fingerprint"));
  f.Inherit(&Settings::GlobalUA, &Settings::DisableKeepAlive);
  f.Field("ProxyProvider", &RawConfig::ProxyProvider, K("proxy-providers"));
  f.Field("RuleProvider", &RawConfig::RuleProvider, K("rule-providers"));
  f.Field("Proxy", &RawConfig::Proxy, K("proxies"));
  f.Field("ProxyGroup", &RawConfig::ProxyGroup, K("proxy-groups"));
  // The tag is written out because the two formats differ: the key is "rules" in YAML but "rule"
  // in JSON.
  f.Field("Rule", &RawConfig::Rule, "yaml:rules json:rule");
  // Named lists of rule lines. parseSubRules refuses an empty name and references that form a
  // circle, which decoding does not look at.
  f.Field("SubRules", &RawConfig::SubRules, K("sub-rules"));
  f.Field("Listeners", &RawConfig::Listeners, K("listeners"));
  f.Field("Hosts", &RawConfig::Hosts, K("hosts"));
  f.Field("DNS", &RawConfig::DNS, K("dns"));
  f.Field("NTP", &RawConfig::NTP, K("ntp"));
  f.Field("Tun", &RawConfig::Tun, K("tun"));
  f.Field("TuicServer", &RawConfig::TuicServer, K("tuic-server"));
  f.Field("IPTables", &RawConfig::IPTables, K("iptables"));
  f.Field("Experimental", &RawConfig::Experimental, K("experimental"));
  f.Field("Profile", &RawConfig::Profile, K("profile"));
  f.Field("GeoXUrl", &RawConfig::GeoXUrl, K("geox-url"));
  f.Field("Sniffer", &RawConfig::Sniffer, K("sniffer"));
  f.Field("TLS", &RawConfig::TLS, K("tls"));
  f.Field("VortaForAndroid", &RawConfig::VortaForAndroid, K("vorta-for-android"));
}

namespace {

// Meant for the prefixes written in this code. The parse result is unwrapped with no error
// returned, so text from a document must not be passed through here.
Prefix MustPrefix(std::string_view text) {
  return constant::ParsePrefix(text).value();
}

}  // namespace

// Sets only the defaults that need code; all other members keep what their own initialisers give
// them. UnmarshalRawConfig starts from this value.
RawConfig DefaultRawConfig() {
  RawConfig c;
  // One prefix of length zero for each address family; together they match every IPv4 and IPv6
  // address, so the default allows all LAN clients.
  c.LanAllowedIPs = {MustPrefix("0.0.0.0/0"), MustPrefix("::/0")};
  c.ExternalUIURL = "https://github.com/ostrel-kernel/dashboard/archive/refs/heads/gh-pages.zip";
  // Takes the value in force at the time of the call, so a document that does not set it keeps the
  // current mode, and two calls may give different defaults.
  c.GeodataMode = constant::ReadSettings().GeodataMode;

  // The first server is given by host name, so its own address must be looked up before it can be
  // used. The DefaultNameserver entries below are plain addresses and need no such lookup.
  c.DNS.NameServer = {"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  // Host names that Windows contacts to decide whether the network is online.
  c.DNS.FakeIPFilter = {"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  c.DNS.DefaultNameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};

  // A 126-bit prefix leaves two bits free, so the block has four addresses, the same size as the
  // 30-bit IPv4 block that parseTun makes.
  c.Tun.Inet6Address = {MustPrefix("fdfe:dcba:9876::1/126")};

  return c;
}

// Replaces out at once, before anything can fail, so after an error it holds the defaults or a
// partly decoded document and not its former content. The defaults must come first: assigned after
// decoding, they would wipe out the document's values.
Error UnmarshalRawConfig(std::string_view data, RawConfig& out) {
  out = DefaultRawConfig();
  // The configuration reader has no identity, so an armoured document is
  // refused before any YAML is read; any other text passes unchanged.
  auto [plain, err] = age::DecryptBytes(data, {});
  if (err) return Errorf("decrypt config error: %w", err);
  if (Error e = structure::SetFromYAML(plain, out)) return e;
  // Comes last because it needs the decoded numbers; its error is the result of the whole load.
  return CheckListenPorts(out);
}

// Both ends are allowed: 0 and 65535 pass, -1 and 65536 are refused. The parameter is 64 bits wide
// so that a value too large for a port arrives here uncut.
Error CheckPort(std::string_view key, std::int64_t port) {
  if (port < 0 || port > 65535) return Errorf("%s: %d is not a port number (0 to 65535)", key, port);
  return {};
}

// Covers the plain listening ports only. Cut to 16 bits, 65616 would turn into 80, and the
// listener would open on a port nobody had asked for.
Error CheckListenPorts(const RawConfig& raw) {
  // A port past 65535 would wrap to another one when the listener opens.
  const std::pair<std::string_view, std::int64_t> ports[] = {{"port", raw.Port},
                                                             {"socks-port", raw.SocksPort},
                                                             {"redir-port", raw.RedirPort},
                                                             {"tproxy-port", raw.TProxyPort},
                                                             {"mixed-port", raw.MixedPort}};
  // Stops at the first bad port in table order, so a document with several is reported one at a
  // time. The key is passed along to name the setting in the message.
  for (const auto& [key, port] : ports) {
    if (Error e = CheckPort(key, port)) return e;
  }
  return {};
}

// The ordered JSON type keeps keys in the order they are inserted instead of sorting them by name.
// The record is written as it stands, including values that came from the defaults.
nlohmann::ordered_json MarshalRawConfig(const RawConfig& raw) { return structure::AsJSON(raw); }

}  // namespace ostrel::config
