// The order of the section parsers, and the sections parsed here directly:
// general settings, control interface, the copied records, users, tunnels
// and the system IPv6 check.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/config/parse_internal.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::config {

namespace {

std::shared_mutex& NameListMutex() {
  static std::shared_mutex mu;
  return mu;
}

// Guarded by NameListMutex. It starts as an empty list and is never null, so readers can
// dereference it before the first SetProxyNameList.
std::shared_ptr<const std::vector<std::string>>& NameListSlot() {
  static std::shared_ptr<const std::vector<std::string>> list = std::make_shared<const std::vector<std::string>>();
  return list;
}

// Runs the action when the scope ends, however it ends.
class Deferred {
 public:
  explicit Deferred(std::function<void()> f) : f_(std::move(f)) {}
  // A copy would run the action a second time.
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    // Calling an empty std::function throws, which would end the program from a destructor.
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

// Writes lists as [a b], maps as map[k:v k:v] and null as <nil>, calling itself for nested values:
// a map of a to the list 1, 2 and of b to null becomes map[a:[1 2] b:<nil>]. Map entries keep the
// order AsMap gives.
void AppendNatural(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "<nil>"; break;
    case Value::Kind::Seq: {
      out += '[';
      bool first = true;
      for (const auto& item : v.AsSeq()) {
        if (!first) out += ' ';
        first = false;
        AppendNatural(item, out);
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& e : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        AppendNatural(e.key, out);
        out += ':';
        AppendNatural(e.value, out);
      }
      out += ']';
      break;
    }
    default: out += v.ScalarText(); break;
  }
}

// Unique local addresses (fc00::/7) count as global here, since only these four classes are ruled
// out.
bool IsGlobalUnicast6(const boost::asio::ip::address_v6& a) {
  return !(a.is_unspecified() || a.is_loopback() || a.is_multicast() || a.is_link_local());
}

}  // namespace

std::string NaturalText(const Value& v) {
  std::string out;
  AppendNatural(v, out);
  return out;
}

void SetProxyNameList(std::vector<std::string> names) {
  // Built before taking the lock, so that readers wait only for the pointer to be exchanged.
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(names));
  std::unique_lock lock(NameListMutex());
  NameListSlot() = std::move(fresh);
}

// The caller shares ownership, so its list stays whole and unchanged when a later call installs
// another.
std::shared_ptr<const std::vector<std::string>> GetProxyNameList() {
  std::shared_lock lock(NameListMutex());
  return NameListSlot();
}

General parseGeneral(const RawConfig& raw) {
  if (!raw.GlobalClientFingerprint.empty()) {
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` directly on "
        "the proxy instead");
  }
  General g;
  // Assigns the whole Settings part at once, so it must come before the single fields: GeoXUrl
  // belongs to that part and would be overwritten again.
  static_cast<constant::Settings&>(g) = raw;
  // The section's own spelling of the addresses.
  g.GeoXUrl = raw.GeoXUrl;
  g.LogLevel = raw.LogLevel;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  g.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  g.LanAllowedIPs = raw.LanAllowedIPs;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  g.AllowLan = raw.AllowLan;
  g.BindAddress = raw.BindAddress;
  return g;
}

// Judges the text alone, without looking at the disk. The path is cleaned first, so that a climb
// hidden in the middle shows at the front: a/../../b becomes ../b and is refused.
bool IsLocalPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::string clean = constant::CleanPath(path);
  return !(clean == ".." || clean.starts_with("../"));
}

Error parseController(const RawConfig& raw, Controller& out) {
  // The checks come before the first write to out, so a refused path leaves it untouched. Empty
  // settings are not checked.
  if (!raw.ExternalUI.empty() && !constant::KernelPaths().IsSafePath(raw.ExternalUI))
    return constant::KernelPaths().NotSafe(raw.ExternalUI);
  // The socket replaces whatever file is at its path.
  if (!raw.ExternalControllerUnix.empty() && !constant::KernelPaths().IsSafePath(raw.ExternalControllerUnix))
    return constant::KernelPaths().NotSafe(raw.ExternalControllerUnix);
  if (!raw.ExternalUIName.empty() && !IsLocalPath(raw.ExternalUIName))
    return Errorf("external UI name is not local: %s", raw.ExternalUIName);
  out.ExternalController = raw.ExternalController;
  out.ExternalControllerTLS = raw.ExternalControllerTLS;
  out.ExternalControllerUnix = raw.ExternalControllerUnix;
  out.ExternalControllerPipe = raw.ExternalControllerPipe;
  out.ExternalUI = raw.ExternalUI;
  out.ExternalUIURL = raw.ExternalUIURL;
  out.ExternalUIName = raw.ExternalUIName;
  out.ExternalDohServer = raw.ExternalDohServer;
  out.Secret = raw.Secret;
  out.Cors = Cors{raw.ExternalControllerCors.AllowOrigins, raw.ExternalControllerCors.AllowPrivateNetwork};
  return {};
}

std::vector<transport::auth::AuthUser> parseAuthentication(const std::vector<std::string>& texts) {
  std::vector<transport::auth::AuthUser> users;
  for (const auto& t : texts) {
    // Splits at the first colon, so the second part may hold more of them: "bob:a:b" gives "bob"
    // and "a:b". A text without a colon is skipped and does not fail the parse.
    std::size_t i = t.find(':');
    if (i == std::string::npos) continue;
    users.push_back(transport::auth::AuthUser{t.substr(0, i), t.substr(i + 1)});
  }
  return users;
}

// Answers false only when the addresses were read and none is global IPv6; a missing slot or a
// failed read counts as having IPv6.
bool verifyIP6(const Services& services) {
  if (const char* skip = std::getenv("SKIP_SYSTEM_IPV6_CHECK")) {
    bool ok = false;
    // A value that is no boolean, or a false one, does not skip the check.
    if (constant::ParseBoolText(skip, ok) && ok) return true;
  }
  if (!services.InterfaceAddrs) return true;
  auto [addrs, err] = services.InterfaceAddrs();
  if (err) return true;
  for (const auto& p : addrs) {
    if (!p.IsValid()) continue;
    // An IPv4 address in its IPv6-mapped form becomes plain IPv4 here and so does not count.
    const auto a = constant::Unmap(p.Addr());
    if (a.is_v6() && IsGlobalUnicast6(a.to_v6())) return true;
  }
  return false;
}

Error ParseRawConfig(RawConfig& raw, const Services& services, Config& out) {
  log::Infoln("Start initial configuration in progress");
  const auto start = std::chrono::steady_clock::now();

  // Filled apart from out, which is assigned only at the end: a failed parse leaves the caller's
  // configuration as it was.
  Config cfg;
  cfg.General = parseGeneral(raw);
  // Must precede the section parsers, which are to run under these settings. The earlier snapshot
  // returns on every way out, success included, so putting the new settings in force is left to
  // the caller.
  Deferred restore(temporaryUpdateGeneral(cfg.General));

  if (Error e = parseController(raw, cfg.Controller)) return e;

  cfg.Experimental = Experimental{raw.Experimental.QUICDisableGSO, raw.Experimental.QUICDisableECN,
                                  raw.Experimental.IP4PEnable};
  cfg.IPTables = IPTables{raw.IPTables.Enable, raw.IPTables.InboundInterface, raw.IPTables.Bypass,
                          raw.IPTables.DnsRedirect};
  cfg.NTP = NTP{raw.NTP.Enable, raw.NTP.Server, raw.NTP.Port, raw.NTP.Interval, raw.NTP.DialerProxy,
                raw.NTP.WriteToSystem};
  cfg.Profile = Profile{raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  cfg.TLS = TLS{raw.TLS.Certificate, raw.TLS.PrivateKey, raw.TLS.ClientAuthType, raw.TLS.ClientAuthCert,
                raw.TLS.EchKey, raw.TLS.CustomTrustCert};

  // Comes early because sub-rules, rules and the tunnel check below use cfg.Proxies.
  if (Error e = parseProxies(raw, services, cfg.Proxies, cfg.Providers)) return e;
  if (Error e = parseListeners(raw, services, cfg.Listeners)) return e;

  // Reads the snapshot published above, so the log shows the names in effect: "memc" appears as
  // "memconservative".
  const KernelSettings inForce = CurrentKernelSettings();
  log::Infoln("Geodata Loader mode: %s", inForce.GeodataLoader);
  log::Infoln("Geosite Matcher implementation: %s", inForce.GeositeMatcher);

  // Each step takes the results of those before it: sub-rules need the rule providers, and rules
  // need both. DNS and the sniffer use the providers too.
  if (Error e = parseRuleProviders(raw, services, cfg.RuleProviders)) return e;
  if (Error e = parseSubRules(raw, services, cfg.Proxies, cfg.RuleProviders, cfg.SubRules)) return e;
  if (Error e = parseRules(raw.Rule, services, cfg.Proxies, cfg.RuleProviders, cfg.SubRules, "rules", cfg.Rules))
    return e;
  if (Error e = parseHosts(raw, services, cfg.Hosts)) return e;

  // Has to run before parseDNS and parseTun, which are given these sections. It changes the
  // caller's raw record, so the cleared values are also gone for a later use of it. The system
  // check is not made when IPv6 is switched off.
  if (!raw.IPv6 || !verifyIP6(services)) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }

  if (Error e = parseDNS(raw, cfg.RuleProviders, services, cfg.DNS)) return e;
  parseTun(raw.Tun, cfg.General, cfg.DNS);

  // Assigns the raw part alone; the fields TuicServer adds are not touched.
  static_cast<RawTuicServer&>(cfg.General.TuicServer) = raw.TuicServer;

  cfg.Users = parseAuthentication(raw.Authentication);

  cfg.Tunnels = raw.Tunnels;
  for (const auto& t : cfg.Tunnels) {
    // A tunnel without a proxy name is accepted; a name given must be a key of cfg.Proxies.
    if (!t.Proxy.empty() && !cfg.Proxies.contains(t.Proxy)) return Errorf("tunnel proxy %s not found", t.Proxy);
  }

  auto sniffer = std::make_shared<Sniffer>();
  if (Error e = parseSniffer(raw.Sniffer, cfg.RuleProviders, services, *sniffer)) return e;
  cfg.Sniffer = std::move(sniffer);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Infoln("Initial configuration complete, total time: %dms", static_cast<std::int64_t>(ms.count()));
  out = std::move(cfg);
  return {};
}

Error ParseRawConfig(RawConfig& raw, Config& out) { return ParseRawConfig(raw, *CurrentServices(), out); }

// The raw record is local, so the IPv6 clearing in ParseRawConfig does not reach the caller.
Error Parse(std::string_view data, const Services& services, Config& out) {
  RawConfig raw;
  if (Error e = UnmarshalRawConfig(data, raw)) return e;
  return ParseRawConfig(raw, services, out);
}

Error Parse(std::string_view data, Config& out) { return Parse(data, *CurrentServices(), out); }

}  // namespace ostrel::config
