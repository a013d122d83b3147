// The user's patch of the core configuration. JSON keys are the core's own
// kebab-case keys, so a field's key is also the core key it sets.
#pragma once

#include <string>
#include <vector>

#include "client/models/enums.hpp"
#include "client/models/rule.hpp"

namespace talvane {

using StringList = std::vector<std::string>;

// Holds the user's own TUN choices. GetRealTun() derives the core's version from them, so the two
// can differ: a default Tun has autoRoute off, while its derived copy has it on.
struct Tun {
  bool enable = false;
  std::string device = "Talvane";
  bool autoRoute = false;
  TunStack stack = TunStack::kMixed;
  // Catches DNS queries to any address on port 53, so programs with a hard-coded DNS server are
  // answered by the core too.
  StringList dnsHijack = {"any:53"};
  // Kept with the user's settings, although GetRealTun() empties the list in the copy it returns.
  StringList routeAddress;

  static constexpr std::string_view kName = "Tun";
  static constexpr auto Fields() {
    // The short form of Field uses one string as both name and key, which fits when the member and
    // the core spell it alike. The form with two strings gives the kebab-case key second; a
    // mistake there changes the key the core sees and still compiles.
    return std::make_tuple(Field("enable", &Tun::enable), Field("device", &Tun::device),
                           Field("autoRoute", "auto-route", &Tun::autoRoute), Field("stack", &Tun::stack),
                           Field("dnsHijack", "dns-hijack", &Tun::dnsHijack),
                           Field("routeAddress", "route-address", &Tun::routeAddress));
  }
  TALVANE_RECORD(Tun)

  // What the core receives on this platform: auto-route on, no route
  // addresses, whatever the route mode.
  Tun GetRealTun(RouteMode routeMode) const;
};

struct FallbackFilter {
  bool geoip = true;
  // The country code the geoip test compares with; it has no effect while geoip is off.
  std::string geoipCode = "CN";
  StringList geosite = {"gfw"};
  StringList ipcidr = {"240.0.0.0/4"};
  StringList domain = {"+.google.com", "+.facebook.com", "+.youtube.com"};

  static constexpr std::string_view kName = "FallbackFilter";
  static constexpr auto Fields() {
    using F = FallbackFilter;
    return std::make_tuple(Field("geoip", &F::geoip), Field("geoipCode", "geoip-code", &F::geoipCode),
                           Field("geosite", &F::geosite), Field("ipcidr", &F::ipcidr), Field("domain", &F::domain));
  }
  TALVANE_RECORD(FallbackFilter)
};

struct Dns {
  bool enable = true;
  std::string listen = "0.0.0.0:1053";
  bool preferH3 = false;
  bool useHosts = true;
  bool useSystemHosts = true;
  bool respectRules = false;
  bool ipv6 = true;
  // These servers look up the host names of the other DNS servers, such as doh.pub, so they must
  // be given as plain addresses; a name here would need a lookup of its own first.
  StringList defaultNameserver = {"223.5.5.5"};
  DnsMode enhancedMode = DnsMode::kFakeIp;
  std::string fakeIpRange = "198.18.0.1/16";
  // Names that get their real address even in fake-IP mode, because local devices and some login
  // checks fail with a made-up one.
  StringList fakeIpFilter = {"*.lan", "localhost.ptlogin2.qq.com"};
  // Sends matching names to a server of their own. The three defaults show the forms a key can
  // take: an exact name, a "+." pattern with its subdomains, and a "geosite:" set.
  StringMap nameserverPolicy = {{"www.baidu.com", "114.114.114.114"},
                                {"+.internal.crop.com", "10.0.0.1"},
                                {"geosite:cn", "https://doh.pub/dns-query"}};
  StringList nameserver = {"https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"};
  // Given by address, so they need no lookup of their own. The fallbackFilter below decides when
  // their answers are preferred to those of nameserver.
  StringList fallback = {"tls://8.8.4.4", "tls://1.1.1.1"};
  // Resolves the host names of the proxy servers themselves. That lookup must not depend on a
  // proxy, since no proxy can be reached before it is done.
  StringList proxyServerNameserver = {"https://doh.pub/dns-query"};
  StringList directNameserver;
  // Matters only once directNameserver has entries, and that list is empty by default.
  bool directNameserverFollowPolicy = false;
  FallbackFilter fallbackFilter;

  static constexpr std::string_view kName = "Dns";
  static constexpr auto Fields() {
    using D = Dns;
    return std::make_tuple(
        Field("enable", &D::enable), Field("listen", &D::listen), Field("preferH3", "prefer-h3", &D::preferH3),
        Field("useHosts", "use-hosts", &D::useHosts), Field("useSystemHosts", "use-system-hosts", &D::useSystemHosts),
        Field("respectRules", "respect-rules", &D::respectRules), Field("ipv6", &D::ipv6),
        Field("defaultNameserver", "default-nameserver", &D::defaultNameserver),
        Field("enhancedMode", "enhanced-mode", &D::enhancedMode), Field("fakeIpRange", "fake-ip-range", &D::fakeIpRange),
        Field("fakeIpFilter", "fake-ip-filter", &D::fakeIpFilter),
        Field("nameserverPolicy", "nameserver-policy", &D::nameserverPolicy), Field("nameserver", &D::nameserver),
        Field("fallback", &D::fallback), Field("proxyServerNameserver", "proxy-server-nameserver", &D::proxyServerNameserver),
        Field("directNameserver", "direct-nameserver", &D::directNameserver),
        Field("directNameserverFollowPolicy", "direct-nameserver-follow-policy", &D::directNameserverFollowPolicy),
        Field("fallbackFilter", "fallback-filter", &D::fallbackFilter));
  }
  TALVANE_RECORD(Dns)
};

// Download addresses of the geo databases. The first two are in MMDB format and the last two are
// .dat files, so an address cannot be moved from one kind of field to the other.
struct GeoXUrl {
  std::string mmdb = "https://cdn.jsdelivr.net/gh/Loyalsoldier/geoip@release/Country.mmdb";
  std::string asn = "https://cdn.jsdelivr.net/gh/Loyalsoldier/geoip@release/GeoLite2-ASN.mmdb";
  std::string geoip = "https://cdn.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/geoip.dat";
  std::string geosite = "https://cdn.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/geosite.dat";

  static constexpr std::string_view kName = "GeoXUrl";
  static constexpr auto Fields() {
    return std::make_tuple(Field("mmdb", &GeoXUrl::mmdb), Field("asn", &GeoXUrl::asn), Field("geoip", &GeoXUrl::geoip),
                           Field("geosite", &GeoXUrl::geosite));
  }
  TALVANE_RECORD(GeoXUrl)
};

struct VortaConfig {
  // One port that takes both HTTP and SOCKS clients. It is the only listener with a port by
  // default; the 0 in the four port fields below leaves those listeners off.
  int64_t mixedPort = 7892;
  int64_t socksPort = 0;
  int64_t port = 0;
  int64_t redirPort = 0;
  int64_t tproxyPort = 0;
  Mode mode = Mode::kRule;
  bool allowLan = false;
  LogLevel logLevel = LogLevel::kError;
  bool ipv6 = true;
  FindProcessMode findProcessMode = FindProcessMode::kOff;
  // Counted in seconds.
  int64_t keepAliveInterval = 30;
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  Tun tun;
  Dns dns;
  GeoXUrl geoXUrl;
  GeodataLoader geodataLoader = GeodataLoader::kMemconservative;
  std::vector<ProxyGroup> proxyGroups;
  StringList rule;
  // None means that no user agent was chosen, which an empty string could not express clearly.
  std::optional<std::string> globalUa;
  ExternalControllerStatus externalController = ExternalControllerStatus::kClose;
  StringMap hosts;

  static constexpr std::string_view kName = "VortaConfig";
  static constexpr auto Fields() {
    using V = VortaConfig;
    return std::make_tuple(
        Field("mixedPort", "mixed-port", &V::mixedPort), Field("socksPort", "socks-port", &V::socksPort),
        Field("port", &V::port), Field("redirPort", "redir-port", &V::redirPort),
        Field("tproxyPort", "tproxy-port", &V::tproxyPort), Field("mode", &V::mode),
        Field("allowLan", "allow-lan", &V::allowLan), Field("logLevel", "log-level", &V::logLevel),
        Field("ipv6", &V::ipv6), Field("findProcessMode", "find-process-mode", &V::findProcessMode),
        Field("keepAliveInterval", "keep-alive-interval", &V::keepAliveInterval),
        Field("unifiedDelay", "unified-delay", &V::unifiedDelay),
        Field("tcpConcurrent", "tcp-concurrent", &V::tcpConcurrent), Field("tun", &V::tun, kSection),
        Field("dns", &V::dns, kSection), Field("geoXUrl", "geox-url", &V::geoXUrl, kSection),
        Field("geodataLoader", "geodata-loader", &V::geodataLoader),
        Field("proxyGroups", "proxy-groups", &V::proxyGroups), Field("rule", &V::rule),
        Field("globalUa", "global-ua", &V::globalUa),
        Field("externalController", "external-controller", &V::externalController), Field("hosts", &V::hosts));
  }
  TALVANE_RECORD(VortaConfig)
};

}  // namespace talvane
