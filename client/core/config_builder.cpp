/*
 * Merges a profile with the user's patch into one ordered JSON configuration, and turns the core's
 * proxy listing into sorted groups. MakeRealProfile edits a single object step by step: fixed
 * keys, tun, provider paths, hosts, DNS, then rules and groups, with the helpers above it working
 * on that same object. ToGroups only reads its listing and builds new records from it. The Task
 * functions run this work on a worker; each job owns its arguments or shares ownership of them, so
 * it does not depend on the caller's variables.
 */
#include "client/core/config_builder.hpp"

#include <algorithm>
#include <regex>
#include <string_view>
#include <unordered_map>

#include "client/common/utils.hpp"
#include "client/common/yaml.hpp"
#include "client/models/group_sort.hpp"
#include "client/core/worker.hpp"

namespace talvane::core {

namespace {

// An absent or null key becomes an empty object. A value of another type stays, and a later index
// into it by name throws, which fails the whole profile.
void Ensure(Json& m, const char* key) {
  if (!m.contains(key) || m[key].is_null()) m[key] = Json::object();
}

// "a, b;c" -> [a, b, c]; a single piece stays the text exactly as stored.
Json SplitServers(const std::string& value) {
  // A run of commas, blanks and semicolons is one separator; the index -1 below asks for the text
  // between the separators.
  static const std::regex sep("[, ;]+");
  std::vector<std::string> pieces;
  for (std::sregex_token_iterator it(value.begin(), value.end(), sep, -1), end; it != end; ++it) {
    // A separator at the very start gives an empty first piece: ", a" splits into "" and "a".
    if (!it->str().empty()) pieces.push_back(it->str());
  }
  if (pieces.size() > 1) return pieces;
  return value;
}

// The file name is the MD5 of the URL, so the path stays the same as long as the URL does, and
// changing the URL leads to a new file. Id 7 and kind "rules" give providers/7/rules/ and the
// hash.
std::string ProviderPath(const std::string& profilesPath, int64_t id, const char* kind, const std::string& url) {
  return profilesPath + "/providers/" + std::to_string(id) + "/" + kind + "/" + utils::ToMd5(url);
}

// Replaces any path the profile gave, but only for providers of type http with a text url; the
// others keep theirs.
void PointProviderCaches(Json& m, const char* section, const char* kind, const MakeRealProfileState& s) {
  if (!m.contains(section) || !m[section].is_object()) return;
  for (auto& [name, p] : m[section].items()) {
    if (!p.is_object()) continue;
    // The null default makes a provider without a type compare unequal to "http" instead of
    // throwing.
    if (p.value("type", Json()) != "http" || !p.contains("url") || !p["url"].is_string()) continue;
    p["path"] = ProviderPath(s.profilesPath, s.profileId, kind, p["url"].get<std::string>());
  }
}

// The profile's own rules are moved out of m into the result.
Json BuildRules(Json& m, const MakeRealProfileState& s) {
  Json out = Json::array();
  // Custom rules replace everything: neither the profile's rules nor the added ones are read then.
  if (!s.rules.empty()) {
    for (const auto& r : s.rules) out.push_back(r.RawValue());
    return out;
  }
  Json base = Json::array();
  if (m.contains("rules") && !m["rules"].is_null()) {
    Json raw = std::move(m["rules"]);
    // Iterating a single text yields that text itself, so a lone rule reads as a list of one.
    if (raw.is_array()) base = std::move(raw);
    else for (auto& r : raw) base.push_back(std::move(r));
    // A rule that is not a text fails the whole profile.
    for (const auto& r : base) (void)r.get_ref<const std::string&>();
  }
  if (s.addedRules.empty()) return base;
  bool wantsMatch = false;
  for (const auto& r : s.addedRules) wantsMatch = wantsMatch || utils::AsciiUpper(r.ruleTarget.value_or("")) == "MATCH";
  std::optional<std::string> finalTarget;
  // An added rule with the target MATCH goes where the profile's catch-all goes. The search runs
  // from the end, so the last match rule with a target decides: if that target is "Proxy", the
  // added rule gets "Proxy". When none is found, the added rule keeps MATCH as its target.
  if (wantsMatch) {
    for (auto it = base.rbegin(); it != base.rend(); ++it) {
      Rule r = Rule::Parse(it->get_ref<const std::string&>());
      if (r.ruleAction == RuleAction::kMatch && r.ruleTarget && !r.ruleTarget->empty()) {
        finalTarget = r.ruleTarget;
        break;
      }
    }
  }
  // Json has no reserve of its own, so the array beneath it is asked.
  out.get_ref<Json::array_t&>().reserve(s.addedRules.size() + base.size());
  // Taken by value, because the target may be changed before the rule is written.
  for (Rule r : s.addedRules) {
    if (finalTarget && utils::AsciiUpper(r.ruleTarget.value_or("")) == "MATCH") r.ruleTarget = finalTarget;
    out.push_back(r.RawValue());
  }
  for (auto& b : base) out.push_back(std::move(b));
  return out;
}

}  // namespace

// A raw profile that is not an object counts as an empty one. Later steps overwrite what earlier
// ones left, so moving a step can change values as well as the key order.
Json MakeRealProfile(MakeRealProfileState s) {
  Json m = s.rawConfig.is_object() ? std::move(s.rawConfig) : Json::object();
  const VortaConfig& p = s.realPatchConfig;
  const Json pj = ToJson(p);

  // The core's HTTP control interface is never opened by a profile.
  for (const char* k : {"external-controller", "external-controller-tls", "external-controller-unix",
                        "external-controller-pipe", "external-ui", "external-ui-url", "external-ui-name",
                        "external-doh-server", "secret", "interface-name"}) {
    m[k] = "";
  }

  m["tcp-concurrent"] = p.tcpConcurrent;
  m["unified-delay"] = p.unifiedDelay;
  m["ipv6"] = p.ipv6;
  m["log-level"] = pj["log-level"];
  // Written twice: the first fixes the place of a key the profile lacks.
  m["port"] = 0;
  // In a profile with neither key, port and socks-port thus come before keep-alive-interval and
  // mixed-port; the values assigned below are the ones that count.
  m["socks-port"] = 0;
  m["keep-alive-interval"] = p.keepAliveInterval;
  m["mixed-port"] = p.mixedPort;
  m["port"] = p.port;
  m["socks-port"] = p.socksPort;
  m["redir-port"] = p.redirPort;
  m["tproxy-port"] = p.tproxyPort;
  m["find-process-mode"] = pj["find-process-mode"];
  m["allow-lan"] = p.allowLan;
  m["mode"] = pj["mode"];

  Ensure(m, "tun");
  // Const, so indexing does not insert a missing key: the patch's tun must hold each key named
  // below.
  const Json& tun = pj["tun"];
  // Other keys of the profile's tun section are kept.
  for (const char* k : {"enable", "device", "dns-hijack", "stack", "route-address", "auto-route"}) m["tun"][k] = tun[k];

  m["geodata-loader"] = pj["geodata-loader"];

  if (m.contains("sniffer") && m["sniffer"].is_object() && m["sniffer"].contains("sniff") &&
      m["sniffer"]["sniff"].is_object()) {
    for (auto& [proto, entry] : m["sniffer"]["sniff"].items()) {
      if (!entry.is_object() || !entry.contains("ports") || !entry["ports"].is_array()) continue;
      Json ports = Json::array();
      // Numbers become texts, 443 turning into "443", while ranges that are texts already stay as
      // they are.
      for (const auto& v : entry["ports"]) ports.push_back(v.is_string() ? v.get<std::string>() : v.dump());
      entry["ports"] = ports;
    }
  }

  Ensure(m, "profile");
  PointProviderCaches(m, "proxy-providers", "proxies", s);
  PointProviderCaches(m, "rule-providers", "rules", s);
  m["profile"]["store-selected"] = false;
  m["geox-url"] = pj["geox-url"];
  // Without a user agent in the patch the client's default is written, also over one the profile
  // set.
  m["global-ua"] = p.globalUa ? *p.globalUa : s.defaultUA;

  Ensure(m, "hosts");
  // Laid over the profile's hosts: the same name is replaced, the others stay. A value "a, b"
  // becomes a list of two.
  for (const auto& [name, value] : p.hosts) m["hosts"][name] = SplitServers(value);

  Ensure(m, "dns");
  // Only the boolean true counts as on; the text "true" or the number 1 does not. A profile
  // without DNS of its own gets the patch's even when overrideDns is off.
  const bool profileDnsOn = m["dns"].is_object() && m["dns"].contains("enable") && m["dns"]["enable"] == true;
  if (s.overrideDns || !profileDnsOn) {
    // The section is replaced whole below, so the two settings that may survive are read first.
    // They fill in only where the patch names no direct nameserver or does not follow the policy.
    Json oldDirect = m["dns"].is_object() && m["dns"].contains("direct-nameserver") ? m["dns"]["direct-nameserver"]
                                                                                    : Json();
    bool oldFollow = m["dns"].is_object() && m["dns"].value("direct-nameserver-follow-policy", Json()) == true;
    Json dns = pj["dns"];
    if (p.dns.directNameserver.empty() && !oldDirect.is_null()) dns["direct-nameserver"] = oldDirect;
    if (oldFollow && !p.dns.directNameserverFollowPolicy) dns["direct-nameserver-follow-policy"] = true;
    // Rebuilt from the patch's texts, so that several servers in one text become a list.
    dns["nameserver-policy"] = Json::object();
    for (const auto& [pattern, servers] : p.dns.nameserverPolicy) dns["nameserver-policy"][pattern] = SplitServers(servers);
    m["dns"] = dns;
  }

  // Runs after the choice above, so the entry is added to whichever DNS section won, and only
  // once. A nameserver value that is not a list is replaced by a new one.
  if (s.appendSystemDns) {
    Json ns = m["dns"].contains("nameserver") && m["dns"]["nameserver"].is_array() ? m["dns"]["nameserver"]
                                                                                  : Json::array();
    bool has = false;
    for (const auto& v : ns) has = has || v == "system://";
    if (!has) ns.push_back("system://");
    m["dns"]["nameserver"] = ns;
  }

  // Must come before "rules" is assigned below, since BuildRules takes the profile's rules out of
  // that key.
  Json rules = BuildRules(m, s);

  // Custom groups replace the profile's list; with none, the profile's own stays untouched.
  if (!s.proxyGroups.empty()) {
    Json groups = Json::array();
    for (const auto& g : s.proxyGroups) {
      Json j = ToJson(g);
      j.erase("profileId");
      j.erase("id");
      j.erase("order");
      groups.push_back(j);
    }
    m["proxy-groups"] = groups;
  }

  m["rules"] = rules;
  return m;
}

std::vector<Group> ToGroups(const ComputeGroupsState& state) {
  return ToGroups(state.proxiesData, state.defaultTestUrl, state.delayMap, state.selectedMap, state.sortType);
}

// The order of listing.all decides which group is read first; names without an object in the
// listing and entries that are not one of the group kinds are skipped. ComputeSort then gets the
// finished groups.
std::vector<Group> ToGroups(const ProxiesData& listing, const std::string& defaultTestUrl, const DelayMap& delayMap,
                            const StringMap& selectedMap, ProxiesSortType sortType) {
  const Json& proxies = listing.proxies;
  std::vector<Group> groups;
  if (!proxies.is_object() || proxies.empty()) return groups;
  static const char* kGroupKinds[] = {"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"};
  // The client's JSON finds a key by walking the object: one index serves
  // every lookup of a large listing.
  std::unordered_map<std::string_view, const Json*> byName;
  // The index holds views of the keys and pointers to the values in the listing, which must not
  // change while it is in use.
  byName.reserve(proxies.size());
  for (auto p = proxies.begin(); p != proxies.end(); ++p) byName.emplace(p.key(), &p.value());
  auto find = [&](const std::string& name) -> const Json* {
    auto at = byName.find(name);
    return at == byName.end() || !at->second->is_object() ? nullptr : at->second;
  };
  for (const auto& name : listing.all) {
    const Json* it = find(name);
    if (!it) continue;
    const std::string type = it->value("type", std::string());
    if (std::find(std::begin(kGroupKinds), std::end(kGroupKinds), type) == std::end(kGroupKinds)) continue;
    // The group's own keys, and of each member what its record reads: a
    // member in many groups is not copied whole into each.
    Json entry = Json::object();
    for (auto field = it->begin(); field != it->end(); ++field)
      if (field.key() != "all") entry[field.key()] = field.value();
    Group group = Group::Read(entry);
    if (auto all = it->find("all"); all != it->end() && all->is_array()) {
      group.all.reserve(all->size());
      for (const auto& m : *all) {
        // A member that is not a text, or that the listing lacks, is dropped, so group.all can be
        // shorter than the core's list.
        if (!m.is_string()) continue;
        const Json* mi = find(m.get_ref<const std::string&>());
        if (!mi) continue;
        Json member = Json::object();
        for (const char* key : {"name", "type", "now"})
          if (auto f = mi->find(key); f != mi->end()) member[key] = *f;
        group.all.push_back(FromJson<Proxy>(member));
      }
    }
    groups.push_back(std::move(group));
  }
  return ComputeSort(defaultTestUrl, delayMap, std::move(groups), selectedMap, sortType);
}

QCoro::Task<std::vector<Group>> ToGroupsTask(std::shared_ptr<const ProxiesData> listing, std::string defaultTestUrl,
                                             DelayMap delayMap, StringMap selectedMap, ProxiesSortType sortType) {
  // The captured pointer keeps the listing alive until the job ends, even when the callers have
  // let go of it. A null listing gives no groups.
  return RunOnWorker([listing = std::move(listing), url = std::move(defaultTestUrl), delays = std::move(delayMap),
                      selected = std::move(selectedMap), sortType] {
    return listing ? ToGroups(*listing, url, delays, selected, sortType) : std::vector<Group>{};
  });
}

QCoro::Task<Json> MakeRealProfileTask(MakeRealProfileState state) {
  // mutable lets the job move the state on; from a const capture the raw profile would be copied.
  return RunOnWorker([s = std::move(state)]() mutable { return MakeRealProfile(std::move(s)); });
}

QCoro::Task<std::string> EncodeYamlTask(Json config) {
  return RunOnWorker([c = std::move(config)] { return Yaml::Encode(c); });
}

}  // namespace talvane::core
