// The section parsers behind ParseRawConfig, one per configuration section,
// exposed for the parser's own tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/component/cidr/ipcidr_set.hpp"
#include "core/kernel/component/trie/domain_trie.hpp"
#include "core/kernel/config/config.hpp"

namespace ostrel::config {

using structure::Value;

// General settings, control interface, users and the system IPv6 check.
General parseGeneral(const RawConfig& raw);
Error parseController(const RawConfig& raw, Controller& out);
std::vector<transport::auth::AuthUser> parseAuthentication(const std::vector<std::string>& texts);
bool verifyIP6(const Services& services);
// Lexically inside its base: relative, not empty, no ".." that leaves it.
bool IsLocalPath(std::string_view path);

// Outbounds, groups and proxy providers.
Error parseProxies(RawConfig& raw, const Services& services, ProxyMap& proxies, ProxyProviderMap& providers);
// Orders the groups so that each comes after every group it lists.
Error proxyGroupsDagSort(std::vector<Value>& groups);
Error validateDialerProxies(const ProxyMap& proxies);

// Listeners, rule providers, sub-rules and rules.
Error parseListeners(const RawConfig& raw, const Services& services, ListenerMap& out);
Error parseRuleProviders(const RawConfig& raw, const Services& services, RuleProviderMap& out);
Error parseSubRules(const RawConfig& raw, const Services& services, const ProxyMap& proxies,
                    const RuleProviderMap& ruleProviders, SubRuleMapPtr& out);
Error parseRules(const std::vector<std::string>& lines, const Services& services, const ProxyMap& proxies,
                 const RuleProviderMap& ruleProviders, const SubRuleMapPtr& subRules, std::string_view listName,
                 std::vector<constant::RulePtr>& out);
Error verifySubRuleCircularReferences(const std::string& name, const SubRuleMap& subRules,
                                      std::vector<std::string> path);

// The host table and the address and domain matcher builders.
Error parseHosts(const RawConfig& raw, const Services& services, std::shared_ptr<HostTable>& out);
Error parseIPCIDR(const std::vector<std::string>& texts, std::shared_ptr<cidr::IpCidrSet> set,
                  const std::string& nameText, const RuleProviderMap& ruleProviders, const Services& services,
                  std::vector<constant::IpMatcherPtr>& out);
Error parseDomain(const std::vector<std::string>& texts, trie::DomainTrie<trie::Empty>* tree,
                  const std::string& nameText, const RuleProviderMap& ruleProviders, const Services& services,
                  std::vector<constant::DomainMatcherPtr>& out);
Error parseIPRuleSet(const std::string& name, const std::string& nameText, const RuleProviderMap& ruleProviders,
                     const Services& services, constant::IpMatcherPtr& out);
Error parseDomainRuleSet(const std::string& name, const std::string& nameText,
                         const RuleProviderMap& ruleProviders, const Services& services,
                         constant::DomainMatcherPtr& out);

// DNS.
std::string parsePureDNSServer(std::string_view server);
errors::Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort);
Error parseNameServer(const std::vector<std::string>& texts, bool respectRules, bool preferH3,
                      std::vector<NameServer>& out);
Error parseNameServerPolicy(const PolicyMap& policies, const RuleProviderMap& ruleProviders,
                            const Services& services, bool respectRules, bool preferH3, std::vector<Policy>& out);
Error parseDNS(const RawConfig& raw, const RuleProviderMap& ruleProviders, const Services& services, DNS& out);
Error parseFakeIPRules(const std::vector<std::string>& lines, const RuleProviderMap& ruleProviders,
                       const Services& services, std::vector<constant::RulePtr>& out);

// TUN and sniffer.
void parseTun(const RawTun& raw, General& general, const DNS& dns);
Error parseSniffer(const RawSniffer& raw, const RuleProviderMap& ruleProviders, const Services& services,
                   Sniffer& out);

// A value in its natural printed form: scalars as written, lists as
// "[a b]", mappings as "map[k:v]".
std::string NaturalText(const Value& v);

// A URL as the nameserver texts are read: scheme://userinfo@host:port/path?query#fragment.
struct URL {
  std::string Scheme;  // lower-cased
  std::string User;    // user information as written, without "@"
  bool HasUser = false;
  std::string Host;  // host and optional port as written
  std::string Path;  // as written
  std::string RawQuery;
  std::string Fragment;  // percent-decoded
};
// Errors read `parse "<text>": <reason>`.
errors::Result<URL> ParseURL(std::string_view text);

}  // namespace ostrel::config
