// The DNS section: nameserver texts, per-domain policies, the fake-IP
// settings and the fallback filter.
#include <array>

#include "core/kernel/config/nameserver.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/utils/slice.hpp"
#include "core/kernel/config/parse_internal.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::config {

using constant::RulePtr;
using constant::RuleType;
using constant::provider::RuleBehavior;

namespace {

bool IsIp(std::string_view text) {
  constant::IPAddr ip;
  return net::ParseIp(text, ip);
}

// Only s is folded, so prefix must be given in lower case: "GeoSite:cn" matches "geosite:", while
// a prefix written "GeoSite:" would match nothing.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && constant::ToLower(s.substr(0, prefix.size())) == prefix;
}

// Empty pieces are kept and the result has at least one entry: "a,,b" gives "a", "" and "b", and
// an empty text gives one empty piece. A caller that does not want empty pieces has to skip them
// itself.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

// The host of an rcode server is compared with these as written, without folding, so "Refused" is
// turned down.
constexpr std::array<std::string_view, 6> kRCodes = {"success",        "format_error", "server_failure",
                                                     "name_error",     "not_implemented", "refused"};

// The server of one nameserver text; the error is the inner text of
// "format error" or the unsupported-scheme error itself.
struct ServerResult {
  // Filled in only when formatErr is unset and badScheme is false; after a failure it is still
  // default-built.
  NameServer server;
  Error formatErr;
  // Kept apart from formatErr because parseNameServer words this failure differently, with the
  // scheme instead of an inner error text.
  bool badScheme = false;
  std::string scheme;
};

// The text is brought into URL form, the fragment supplies the proxy name and the parameters, and
// the scheme picks Net, the default port and the shape of Addr. With scheme tls, host h and
// fragment "P&k=v" the result is Net "tls", Addr "h:853", ProxyName "P" and Params {k: v}.
// r.server is written only after the last check has passed.
ServerResult ParseOneServer(const std::string& text, bool respectRules, bool preferH3) {
  ServerResult r;
  const std::string server = parsePureDNSServer(text);
  auto [u, e] = ParseURL(server);
  if (e) {
    r.formatErr = e;
    return r;
  }
  std::string proxyName;
  std::map<std::string, std::string> params;
  // A piece without "=" names the proxy, and the last such piece wins. Other pieces are split at
  // their first "=", so "k=a=b" stores "a=b" under k. Empty pieces are skipped, otherwise a stray
  // "&" at the end would clear the proxy name.
  for (const auto& piece : SplitAll(u.Fragment, '&')) {
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string::npos) proxyName = piece;
    else params[piece.substr(0, eq)] = piece.substr(eq + 1);
  }

  std::string net, addr;
  Error err;
  // Leaves its outcome in addr and err. addr is overwritten even when the host cannot be split, so
  // err must be tested before addr is used, as is done after the scheme branches. The r in here
  // hides the ServerResult outside.
  auto hostPort = [&, &u = u](std::string_view defPort) {
    auto r = hostWithDefaultPort(u.Host, defPort);
    addr = std::move(r).value();
    err = r.err();
  };
  const std::string& s = u.Scheme;
  // net is left empty in this branch: an empty Net is what marks a plain UDP server.
  if (s == "udp") {
    hostPort("53");
  } else if (s == "tcp") {
    net = "tcp";
    hostPort("53");
  } else if (s == "tls") {
    net = "tls";
    hostPort("853");
  } else if (s == "https" || s == "http") {
    net = "https";
    // Both schemes end up with Net "https"; they differ in the default port and in the scheme that
    // is kept inside Addr.
    auto [host, herr] = hostWithDefaultPort(u.Host, s == "https" ? "443" : "80");
    err = herr;
    // Host and port are not enough for these servers, so Addr becomes a URL again, put together
    // from scheme, user, host and path: host h with path /q turns into h:443/q behind the scheme.
    // That is why PureIpServer has to parse Addr as a URL as well.
    if (!err) addr = s + "://" + (u.HasUser ? u.User + "@" : std::string()) + host + u.Path;
  } else if (s == "quic") {
    net = "quic";
    hostPort("853");
  } else if (s == "dhcp") {
    // The whole normalised text has to match. The server is then the same as one written "system",
    // with an empty Addr.
    if (server == "dhcp://system") {
      net = "system";
    } else {
      net = "dhcp";
      addr = server.substr(server.find("://") + 3);
    }
  } else if (s == "system") {
    net = "system";
  } else if (s == "rcode") {
    net = "rcode";
    addr = u.Host;
    bool known = false;
    for (auto c : kRCodes) known = known || addr == c;
    if (!known) err = Errorf("unsupported RCode type: %s", addr);
  } else if (s == "tailscale" || s == "ts") {
    net = "tailscale";
    addr = u.Host;
    // The host part is a proxy's name here and not a machine to dial, so it gets no default port,
    // and an empty one is refused.
    if (addr.empty()) err = Error::New("missing Tailscale proxy name");
  } else {
    r.badScheme = true;
    r.scheme = s;
    return r;
  }
  // The branches above only record err; this one test turns it into the result for all of them,
  // before anything is moved into r.server.
  if (err) {
    r.formatErr = err;
    return r;
  }
  // A proxy named in the text wins, "RULES" only fills the gap. With respectRules false the name
  // simply stays empty.
  if (respectRules && proxyName.empty()) proxyName = "RULES";
  r.server.Net = std::move(net);
  r.server.Addr = std::move(addr);
  r.server.ProxyName = std::move(proxyName);
  r.server.Params = std::move(params);
  r.server.PreferH3 = preferH3;
  return r;
}

// Host and port of a default nameserver's address, when it can be split.
bool HostIsIp(std::string_view hostport) {
  // An address without a port does not split and so counts as no IP here, which is why
  // PureIpServer also tries IsIp on the bare host.
  auto [hp, err] = net::SplitHostPort(hostport);
  return !err && IsIp(hp.host);
}

// Tries the shapes ParseOneServer gives to Addr: "host:port" first, then a URL whose host may come
// with or without a port. "system" has to pass before that, because its Addr is empty.
bool PureIpServer(const NameServer& ns) {
  if (ns.Net == "system") return true;
  if (HostIsIp(ns.Addr)) return true;
  auto [u, err] = ParseURL(ns.Addr);
  if (err) return true;
  return IsIp(u.Host) || HostIsIp(u.Host);
}

}  // namespace

std::string parsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  constant::IPAddr ip;
  if (net::ParseIp(server, ip)) {
    if (ip.is_v4()) return "udp://" + std::string(server);
    return "udp://[" + std::string(server) + "]";
  }
  if (server.find("://") == std::string_view::npos) return "udp://" + std::string(server);
  return std::string(server);
}

// Splits first and adds the default port only when none is there: "h" with "53" gives "h:53",
// while "h:54" keeps its own port.
errors::Result<std::string> hostWithDefaultPort(std::string_view hostText, std::string_view defPort) {
  auto [hp, e] = net::SplitHostPort(hostText);
  if (e) {
    // The kind of failure is recognised by its text, so this depends on the wording
    // net::SplitHostPort uses. If that wording changed, every address without a port would be
    // refused instead of getting the default.
    if (e.Text().find("missing port in address") == std::string::npos) return e;
    auto [withDefault, e2] = net::SplitHostPort(std::string(hostText) + ":" + std::string(defPort));
    if (e2) return e2;
    hp = std::move(withDefault);
  }
  const std::string& host = hp.host;
  // Splitting takes the brackets off an IPv6 host, and they are put back here, so "[::1]" with
  // "53" comes out as "[::1]:53".
  return {host.find(':') != std::string::npos ? "[" + host + "]:" + hp.port : host + ":" + hp.port, {}};
}

// Works on a local list and replaces out only when every text was read, so a failure leaves the
// caller's list as it was. An empty input is no error and empties out.
Error parseNameServer(const std::vector<std::string>& texts, bool respectRules, bool preferH3,
                      std::vector<NameServer>& out) {
  std::vector<NameServer> servers;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ServerResult r = ParseOneServer(texts[i], respectRules, preferH3);
    // The number in both messages is the zero-based position in texts, duplicates included, so it
    // points at the entry the user wrote.
    if (r.badScheme) return Errorf("DNS NameServer[%d] unsupport scheme: %s", i, r.scheme);
    if (r.formatErr) return Errorf("DNS NameServer[%d] format error: %s", i, r.formatErr.Text());
    bool seen = false;
    for (const auto& s : servers) seen = seen || s == r.server;
    if (!seen) servers.push_back(std::move(r.server));
  }
  out = std::move(servers);
  return {};
}

errors::Result<std::vector<NameServer>> ParseNameServerList(const std::vector<std::string>& texts) {
  std::vector<NameServer> out;
  // An outbound's own servers get neither the implied "RULES" proxy nor the HTTP/3 preference.
  // When a text is bad, the list returned beside the error is empty.
  Error e = parseNameServer(texts, false, false, out);
  return {std::move(out), e};
}

namespace {
// Outbounds with their own `dns` servers read them with this parser.
[[maybe_unused]] const bool nameServerParserInstalled = [] {
  // Runs during static initialisation, so SetNameServerParser must not rely on globals of other
  // source files that need a constructor to run first.
  outbound::SetNameServerParser(ParseNameServerList);
  return true;
}();
}  // namespace

// Each key is expanded into one or more entries, and each entry becomes its own Policy with either
// Domain or Matcher set. The result follows the order of the map, and out is replaced only when
// all keys were read.
Error parseNameServerPolicy(const PolicyMap& policies, const RuleProviderMap& ruleProviders,
                            const Services& services, bool respectRules, bool preferH3, std::vector<Policy>& out) {
  std::vector<Policy> result;
  // visit can only say whether to go on; the reason for stopping travels through this variable.
  Error failed;
  auto visit = [&](const std::string& key, const Value& value) {
    auto [texts, err] = utils::ToStringSlice(value);
    if (err) {
      failed = err;
      return false;
    }
    std::vector<NameServer> servers;
    // The servers are parsed once for each key and then copied into every entry the key expands
    // to.
    if (Error e = parseNameServer(texts, respectRules, preferH3, servers)) {
      failed = e;
      return false;
    }

    std::vector<std::string> entries;
    const bool geosite = StartsWithFold(key, "geosite:");
    const bool ruleset = StartsWithFold(key, "rule-set:");
    if (key.find(',') != std::string::npos) {
      if (geosite || ruleset) {
        // The prefix is written anew in lower case because the tests further down are
        // case-sensitive: "GEOSITE:cn,us" becomes "geosite:cn" and "geosite:us". pieces[1] exists,
        // as a key that gets here has a colon in its prefix.
        const std::string prefix = geosite ? "geosite:" : "rule-set:";
        auto pieces = SplitAll(key, ':');
        for (const auto& part : SplitAll(pieces[1], ',')) entries.push_back(prefix + part);
      } else {
        // The parts are looked at again below, so a list may mix kinds: "a.com,geosite:cn" gives
        // one domain policy and one geosite policy.
        entries = SplitAll(key, ',');
      }
    } else if (geosite) {
      // 8 is the length of "geosite:", as 9 is that of "rule-set:" below; both must change
      // together with the prefix.
      entries.push_back("geosite:" + key.substr(8));
    } else if (ruleset) {
      entries.push_back("rule-set:" + key.substr(9));
    } else {
      entries.push_back(key);
    }

    for (const auto& entry : entries) {
      Policy p;
      p.NameServers = servers;
      if (entry.starts_with("rule-set:")) {
        if (Error e = parseDomainRuleSet(entry.substr(9), "dns.nameserver-policy", ruleProviders, services,
                                         p.Matcher)) {
          failed = e;
          return false;
        }
      } else if (entry.starts_with("geosite:")) {
        if (!services.NewGEOSITE) {
          failed = NotAvailable("NewGEOSITE");
          return false;
        }
        if (Error e = services.NewGEOSITE(entry.substr(8), "dns.nameserver-policy", p.Matcher)) {
          failed = e;
          return false;
        }
      } else {
        // A plain entry is checked here so that a malformed domain is reported with its text while
        // the configuration is read.
        if (!trie::ValidAndSplitDomain(entry)) {
          failed = Errorf("DNS ResoverRule invalid domain: %s", entry);
          return false;
        }
        p.Domain = entry;
      }
      result.push_back(std::move(p));
    }
    return true;
  };
  for (auto* pair = policies.Oldest(); pair; pair = pair->Next())
    if (!visit(pair->Key, pair->Value)) return failed;
  out = std::move(result);
  return {};
}

// Each line is a rule whose target says whether a matching domain gets a fake or a real address.
// The first bad line ends the parse with its zero-based index and text in the message, and out is
// left alone.
Error parseFakeIPRules(const std::vector<std::string>& lines, const RuleProviderMap& ruleProviders,
                       const Services& services, std::vector<RulePtr>& out) {
  if (!services.ParseRulePayload) return NotAvailable("ParseRulePayload");
  std::vector<RulePtr> rules;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    RulePayload p = services.ParseRulePayload(line, true);
    // The folded form is also what ParseRule receives, so "Fake-IP" in the file is stored as
    // "fake-ip".
    const std::string target = constant::ToLower(p.Target);
    if (target != "fake-ip" && target != "real-ip")
      return Errorf("dns.fake-ip-filter[%d] [%s] error: invalid action '%s', must be 'fake-ip' or 'real-ip'", i,
                    line, target);
    // Rule sets are checked before the rule is built, since the provider's behavior is what
    // decides: ipcidr is refused, classical passes with a warning. The providers must therefore
    // have been parsed already.
    if (p.Type == "RULE-SET") {
      auto it = ruleProviders.find(p.Payload);
      if (it == ruleProviders.end())
        return Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set '%s' not found", i, line, p.Payload);
      const RuleBehavior behavior = it->second->Behavior();
      if (behavior == RuleBehavior::IPCIDR)
        return Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set behavior is %s, must be domain or classical", i,
                      line, behavior);
      if (behavior == RuleBehavior::Classical)
        log::Warnln("%s provider is %s, only matching domain rules in fake-ip-filter", p.Payload, behavior);
    }
    RulePtr rule;
    Error e = services.ParseRule ? services.ParseRule(p.Type, p.Payload, target, p.Params, nullptr, rule)
                                 : NotAvailable("ParseRule");
    if (e) return Errorf("dns.fake-ip-filter[%d] [%s] error: %w", i, line, e);
    // The type is taken from the finished rule and not from the text. Besides domain-based rules,
    // only RuleSet and MATCH get through.
    const RuleType t = rule->RuleType();
    if (!t.IsDomainBased() && t != RuleType::RuleSet && t != RuleType::MATCH)
      return Errorf("dns.fake-ip-filter[%d] [%s] error: rule type '%s' not supported, only domain-based rules allowed",
                    i, line, p.Type);
    rules.push_back(std::move(rule));
  }
  out = std::move(rules);
  return {};
}

// Everything is collected in d and moved to out in the last step, so an error leaves out
// unchanged. Apart from the first check the validation does not look at Enable: a section that is
// turned off still fails on a malformed server or an empty default-nameserver list.
Error parseDNS(const RawConfig& raw, const RuleProviderMap& ruleProviders, const Services& services, DNS& out) {
  const RawDNS& cfg = raw.DNS;
  if (cfg.Enable && cfg.NameServer.empty())
    return Error::New("if DNS configuration is turned on, NameServer cannot be empty");
  if (cfg.RespectRules && cfg.ProxyServerNameserver.empty())
    return Error::New(
        "if \xE2\x80\x9Crespect-rules\xE2\x80\x9D is turned on, \xE2\x80\x9Cproxy-server-nameserver\xE2\x80\x9D "
        "cannot be empty");

  DNS d;
  d.Enable = cfg.Enable;
  d.Listen = cfg.Listen;
  d.PreferH3 = cfg.PreferH3;
  d.IPv6Timeout = cfg.IPv6Timeout;
  d.IPv6 = cfg.IPv6;
  d.UseHosts = cfg.UseHosts;
  d.UseSystemHosts = cfg.UseSystemHosts;
  d.EnhancedMode = cfg.EnhancedMode;
  d.CacheAlgorithm = cfg.CacheAlgorithm;
  d.CacheMaxSize = cfg.CacheMaxSize;

  if (Error e = parseNameServer(cfg.NameServer, cfg.RespectRules, cfg.PreferH3, d.NameServer)) return e;
  if (Error e = parseNameServer(cfg.Fallback, cfg.RespectRules, cfg.PreferH3, d.Fallback)) return e;
  if (Error e = parseNameServerPolicy(cfg.NameServerPolicy, ruleProviders, services, cfg.RespectRules, cfg.PreferH3,
                                      d.NameServerPolicy))
    return e;
  // This list, its policies, and the direct and default lists are parsed with respectRules false,
  // so their servers do not get the implied "RULES" proxy.
  if (Error e = parseNameServer(cfg.ProxyServerNameserver, false, cfg.PreferH3, d.ProxyServerNameserver)) return e;
  if (Error e = parseNameServerPolicy(cfg.ProxyServerNameserverPolicy, ruleProviders, services, false, cfg.PreferH3,
                                      d.ProxyServerPolicy))
    return e;
  // Can only be tested once both the policies and the servers have been parsed.
  if (!d.ProxyServerPolicy.empty() && d.ProxyServerNameserver.empty())
    return Error::New("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  if (Error e = parseNameServer(cfg.DirectNameServer, false, cfg.PreferH3, d.DirectNameServer)) return e;
  d.DirectFollowPolicy = cfg.DirectNameServerFollowPolicy;

  if (cfg.DefaultNameserver.empty()) return Error::New("default nameserver should have at least one nameserver");
  if (Error e = parseNameServer(cfg.DefaultNameserver, false, cfg.PreferH3, d.DefaultNameserver)) return e;
  for (const auto& ns : d.DefaultNameserver)
    if (!PureIpServer(ns)) return Error::New("default nameserver should be pure IP");

  // An empty text skips the parse and leaves the range default-built; the pool step below goes by
  // IsValid().
  if (!cfg.FakeIPRange.empty()) {
    auto [range, e] = constant::ParsePrefix(cfg.FakeIPRange);
    if (e) return e;
    d.FakeIPRange = range;
    if (!d.FakeIPRange.Addr().is_v4()) return Error::New("dns.fake-ip-range must be a IPv4 prefix");
  }
  if (!cfg.FakeIPRange6.empty()) {
    auto [range, e] = constant::ParsePrefix(cfg.FakeIPRange6);
    if (e) return e;
    d.FakeIPRange6 = range;
    if (!d.FakeIPRange6.IsValid() || d.FakeIPRange6.Addr().is_v4())
      return Error::New("dns.fake-ip-range6 must be a IPv6 prefix");
  }

  if (cfg.EnhancedMode == constant::DNSMode::FakeIP) {
    // Made only when there are fallback servers. Otherwise parseDomain receives null and uses a
    // trie of its own.
    std::optional<trie::DomainTrie<trie::Empty>> host;
    if (!d.Fallback.empty()) {
      host.emplace();
      for (const auto& ns : d.Fallback) {
        if (IsIp(ns.Addr)) continue;
        (void)host->Insert(ns.Addr, trie::Empty{});
      }
    }
    auto skipper = std::make_shared<Skipper>();
    skipper->Mode = cfg.FakeIPFilterMode;
    // The filter is read in one of two ways: as rules with a target, or as a list of domains,
    // geosites and rule sets. Only the matching half of the skipper is filled.
    if (cfg.FakeIPFilterMode == constant::FilterMode::FilterRule) {
      if (Error e = parseFakeIPRules(cfg.FakeIPFilter, ruleProviders, services, skipper->Rules)) return e;
    } else {
      if (Error e = parseDomain(cfg.FakeIPFilter, host ? &*host : nullptr, "dns.fake-ip-filter", ruleProviders,
                                services, skipper->Host))
        return e;
    }
    d.FakeIPSkipper = std::move(skipper);
    d.FakeIPTTL = cfg.FakeIPTTL;

    if (d.FakeIPRange.IsValid()) {
      if (!services.NewFakeIPPool) return NotAvailable("NewFakeIPPool");
      auto [pool, e] = services.NewFakeIPPool(d.FakeIPRange, 1000, raw.Profile.StoreFakeIP);
      if (e) return e;
      d.FakeIPPool = pool;
    }
    if (d.FakeIPRange6.IsValid()) {
      if (!services.NewFakeIPPool) return NotAvailable("NewFakeIPPool");
      auto [pool, e] = services.NewFakeIPPool(d.FakeIPRange6, 1000, raw.Profile.StoreFakeIP);
      if (e) return e;
      d.FakeIPPool6 = pool;
    }
    // One address family is enough; the mode is refused only when neither range led to a pool.
    if (!d.FakeIPPool && !d.FakeIPPool6)
      return Error::New("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
  }

  // Without fallback servers the filter settings are not read at all, so mistakes in them go
  // unreported.
  if (!cfg.Fallback.empty()) {
    const RawFallbackFilter& ff = cfg.FallbackFilter;
    if (ff.GeoIP) {
      if (!services.NewGEOIP) return Errorf("load GeoIP dns fallback filter error, %w", NotAvailable("NewGEOIP"));
      constant::IpMatcherPtr geoip;
      if (Error e = services.NewGEOIP(ff.GeoIPCode, "dns.fallback-filter.geoip", false, true, geoip))
        return Errorf("load GeoIP dns fallback filter error, %w", e);
      if (!services.NewDNSFallbackFilter) return NotAvailable("NewDNSFallbackFilter");
      d.FallbackIPFilter.push_back(services.NewDNSFallbackFilter(std::move(geoip)));
    }
    if (!ff.IPCIDR.empty()) {
      // All ranges share one set and so make a single matcher. Merge comes after the last range
      // has been added, and the set is handed on only when it succeeds.
      auto set = std::make_shared<cidr::IpCidrSet>();
      for (std::size_t i = 0; i < ff.IPCIDR.size(); ++i) {
        if (Error e = set->AddIpCidrForString(ff.IPCIDR[i])) return Errorf("DNS FallbackIP[%d] format error: %w", i, e);
      }
      if (Error e = set->Merge()) return e;
      d.FallbackIPFilter.push_back(std::move(set));
    }
    if (!ff.Domain.empty()) {
      trie::DomainTrie<trie::Empty> tree;
      for (std::size_t i = 0; i < ff.Domain.size(); ++i) {
        if (Error e = tree.Insert(ff.Domain[i], trie::Empty{}))
          return Errorf("DNS FallbackDomain[%d] format error: %w", i, e);
      }
      // NewDomainSet can come back empty-handed, and a null matcher must not enter the list.
      if (auto set = tree.NewDomainSet()) d.FallbackDomainFilter.push_back(std::move(set));
    }
    if (!ff.GeoSite.empty()) {
      log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      // Unlike the domains above, each site becomes a matcher of its own, placed after the domain
      // set.
      for (std::size_t i = 0; i < ff.GeoSite.size(); ++i) {
        if (!services.NewGEOSITE)
          return Errorf("DNS FallbackGeosite[%d] format error: %w", i, NotAvailable("NewGEOSITE"));
        constant::DomainMatcherPtr m;
        if (Error e = services.NewGEOSITE(ff.GeoSite[i], "dns.fallback-filter.geosite", m))
          return Errorf("DNS FallbackGeosite[%d] format error: %w", i, e);
        d.FallbackDomainFilter.push_back(std::move(m));
      }
    }
  }

  out = std::move(d);
  return {};
}

}  // namespace ostrel::config
