// The static host table, and the builders that turn lists of address and
// domain texts into matchers.
#include <set>

// g++ 12 sees an impossible string length inside the trie's pattern walk
// once it is inlined here.
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/utils/slice.hpp"
#include "core/kernel/config/parse_internal.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::config {

using constant::provider::RuleBehavior;

namespace {

// Folds s only, so prefix has to be passed in lower case.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && constant::ToLower(s.substr(0, prefix.size())) == prefix;
}

// "geoip:cn,us" -> {"cn", "us"}: the second piece after ":" split at ",".
std::vector<std::string> PrefixedParts(std::string_view text) {
  std::vector<std::string> parts;
  // Callers have checked the prefix, so a colon is there.
  std::size_t first = text.find(':');
  std::string_view second = text.substr(first + 1);
  // Anything after a second colon is cut off: "geoip:cn:x" gives just "cn". Without a second colon
  // the whole rest is kept.
  second = second.substr(0, second.find(':'));
  for (;;) {
    std::size_t i = second.find(',');
    // Empty parts are kept, so "geoip:cn," yields "cn" and an empty code, which is then looked up
    // like any other.
    parts.emplace_back(second.substr(0, i));
    if (i == std::string_view::npos) break;
    second.remove_prefix(i + 1);
  }
  return parts;
}

// The machine's addresses for the host value "lan".
Error LanAddresses(const Services& services, std::vector<std::string>& out) {
  // Loopback and link-local addresses are left out. A machine that has nothing else yields an
  // empty list and no error; out is written only on success.
  if (!services.InterfaceAddrs) return NotAvailable("InterfaceAddrs");
  auto [addrs, e] = services.InterfaceAddrs();
  if (e) return e;
  std::vector<std::string> texts;
  for (const auto& p : addrs) {
    if (!p.IsValid()) continue;
    const auto& a = p.Addr();
    if (a.is_loopback()) continue;
    // The mask keeps the first two octets: 0xa9 is 169 and 0xfe is 254.
    if (a.is_v4() && (a.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u) continue;  // 169.254.0.0/16
    if (a.is_v6() && a.to_v6().is_link_local()) continue;
    texts.push_back(a.to_string());
  }
  out = std::move(texts);
  return {};
}

}  // namespace

// Fills a new table entry by entry and hands it out only when all hosts were accepted. Trouble
// with the built-in localhost entry or with finding the machine's addresses is logged and does not
// end the parse; a malformed value or a cycle does.
Error parseHosts(const RawConfig& raw, const Services& services, std::shared_ptr<HostTable>& out) {
  auto table = std::make_shared<HostTable>();
  auto [localhost, lerr] = resolver::NewHostValue({"127.0.0.1"});
  if (lerr) {
    log::Errorln("insert localhost to host error: %s", lerr.Text());
  } else if (Error e = table->Insert("localhost", std::move(localhost))) {
    log::Errorln("insert localhost to host error: %s", e.Text());
  }

  for (const auto& [domain, value] : raw.Hosts) {
    auto [texts, err] = utils::ToStringSlice(value);
    if (err) return err;
    // "lan" is special only as the sole value; in a longer list it is treated like any other text.
    if (texts.size() == 1 && texts[0] == "lan") {
      std::vector<std::string> lan;
      // When the addresses cannot be found, texts still holds "lan" and goes on to NewHostValue as
      // an ordinary value.
      if (Error e = LanAddresses(services, lan)) log::Errorln("insert lan to host error: %s", e.Text());
      else texts = std::move(lan);
    }
    auto [hv, herr] = resolver::NewHostValue(texts);
    // Prints the value from the configuration, since texts may have been replaced by the machine's
    // addresses.
    if (herr) return Errorf("%s is not a valid value", NaturalText(value));
    if (hv.IsDomain) {
      if (hv.Domain == domain) return Errorf("%s, there is a cycle in domain name mapping", domain);
      // A new alias is followed through the entries already in the table, so a cycle shows when
      // its last link is added. With a to b and b to c stored, adding c to a visits a, then b, and
      // finds c again. The set of names passed also ends a walk caught in a loop that does not
      // include domain.
      std::set<std::string> passed{hv.Domain};
      for (const auto* node = table->Search(hv.Domain); node && node->Data().IsDomain;) {
        const std::string& next = node->Data().Domain;
        if (next == domain || !passed.insert(next).second)
          return Errorf("%s, there is a cycle in domain name mapping", domain);
        node = table->Search(next);
      }
    }
    (void)table->Insert(domain, std::move(hv));
  }
  // Done once, after the last insertion and before the table is shared.
  table->Optimize();
  out = std::move(table);
  return {};
}

// Turns a rule provider into an address matcher. The provider must already be in the map with a
// non-null pointer, as its behavior is read right away. Domain providers are refused, classical
// ones accepted with a warning.
Error parseIPRuleSet(const std::string& name, const std::string& nameText, const RuleProviderMap& ruleProviders,
                     const Services& services, constant::IpMatcherPtr& out) {
  auto it = ruleProviders.find(name);
  if (it == ruleProviders.end()) return Errorf("not found rule-set: %s", name);
  const RuleBehavior behavior = it->second->Behavior();
  if (behavior == RuleBehavior::Domain) return Errorf("rule provider type error, except ipcidr,actual %s", behavior);
  if (behavior == RuleBehavior::Classical)
    log::Warnln("%s provider is %s, only matching it contain ip rule", name, behavior);
  if (!services.NewIPRuleSet) return NotAvailable("NewIPRuleSet");
  out = services.NewIPRuleSet(name, nameText, false, true);
  return {};
}

// The counterpart of parseIPRuleSet for domains: here ipcidr providers are the ones refused. The
// fake-IP filter and the nameserver policies both come through here.
Error parseDomainRuleSet(const std::string& name, const std::string& nameText,
                         const RuleProviderMap& ruleProviders, const Services& services,
                         constant::DomainMatcherPtr& out) {
  auto it = ruleProviders.find(name);
  if (it == ruleProviders.end()) return Errorf("not found rule-set: %s", name);
  const RuleBehavior behavior = it->second->Behavior();
  if (behavior == RuleBehavior::IPCIDR) return Errorf("rule provider type error, except domain,actual %s", behavior);
  if (behavior == RuleBehavior::Classical)
    log::Warnln("%s provider is %s, only matching it contain domain rule", name, behavior);
  if (!services.NewDomainRuleSet) return NotAvailable("NewDomainRuleSet");
  out = services.NewDomainRuleSet(name, nameText);
  return {};
}

// Every geoip code and rule-set name becomes its own matcher, while all plain ranges go into one
// set that is added last. A set passed in by the caller is changed in place, and ranges added
// before an error stay in it.
Error parseIPCIDR(const std::vector<std::string>& texts, std::shared_ptr<cidr::IpCidrSet> set,
                  const std::string& nameText, const RuleProviderMap& ruleProviders, const Services& services,
                  std::vector<constant::IpMatcherPtr>& out) {
  std::vector<constant::IpMatcherPtr> matchers;
  for (const auto& text : texts) {
    if (HasPrefixFold(text, "geoip:")) {
      for (const auto& code : PrefixedParts(text)) {
        if (!services.NewGEOIP) return NotAvailable("NewGEOIP");
        constant::IpMatcherPtr m;
        if (Error e = services.NewGEOIP(code, nameText, false, false, m)) return e;
        matchers.push_back(std::move(m));
      }
    } else if (HasPrefixFold(text, "rule-set:")) {
      for (const auto& name : PrefixedParts(text)) {
        constant::IpMatcherPtr m;
        if (Error e = parseIPRuleSet(name, nameText, ruleProviders, services, m)) return e;
        matchers.push_back(std::move(m));
      }
    } else {
      // Created on first need, so a list without plain ranges makes no set.
      if (!set) set = std::make_shared<cidr::IpCidrSet>();
      if (Error e = set->AddIpCidrForString(text)) return e;
    }
  }
  // A set that came in already filled is added even if texts held no plain range. It is merged
  // first, after all additions.
  if (set && !set->ToIPSet().empty()) {
    if (Error e = set->Merge()) return e;
    matchers.push_back(std::move(set));
  }
  out = std::move(matchers);
  return {};
}

// Texts "geosite:cn,us", "a.com" and "b.com" give three matchers: one for cn, one for us and one
// set for both domains. tree is borrowed: it may be null, and when given it receives the plain
// domains and keeps them after the call.
Error parseDomain(const std::vector<std::string>& texts, trie::DomainTrie<trie::Empty>* tree,
                  const std::string& nameText, const RuleProviderMap& ruleProviders, const Services& services,
                  std::vector<constant::DomainMatcherPtr>& out) {
  std::vector<constant::DomainMatcherPtr> matchers;
  trie::DomainTrie<trie::Empty> own;
  for (const auto& text : texts) {
    if (HasPrefixFold(text, "geosite:")) {
      for (const auto& site : PrefixedParts(text)) {
        if (!services.NewGEOSITE) return NotAvailable("NewGEOSITE");
        constant::DomainMatcherPtr m;
        if (Error e = services.NewGEOSITE(site, nameText, m)) return e;
        matchers.push_back(std::move(m));
      }
    } else if (HasPrefixFold(text, "rule-set:")) {
      for (const auto& name : PrefixedParts(text)) {
        constant::DomainMatcherPtr m;
        if (Error e = parseDomainRuleSet(name, nameText, ruleProviders, services, m)) return e;
        matchers.push_back(std::move(m));
      }
    } else {
      // own lives until the function returns, which is long enough because the domain set is built
      // from it below.
      if (!tree) tree = &own;
      if (Error e = tree->Insert(text, trie::Empty{})) return e;
    }
  }
  // A trie the caller had filled beforehand counts too, even when texts has no plain domain; this
  // is how parseDNS adds names of its own to the filter.
  if (tree && !tree->IsEmpty()) {
    if (auto set = tree->NewDomainSet()) matchers.push_back(std::move(set));
  }
  out = std::move(matchers);
  return {};
}

}  // namespace ostrel::config
