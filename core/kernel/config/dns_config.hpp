// The parsed DNS settings and the records of the DNS layer they hold.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/config/services.hpp"
#include "core/kernel/constant/dns.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/constant/prefix.hpp"
#include "core/kernel/constant/rule.hpp"

namespace ostrel::config {

// One upstream server.
struct NameServer {
  std::string Net;
  std::string Addr;
  constant::ProxyAdapterPtr ProxyAdapter;  // set by outbounds with their own servers
  std::string ProxyName;                   // "RULES": queries follow the rules
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  friend bool operator==(const NameServer&, const NameServer&) = default;
};

// One per-domain rule: a domain pattern, or a matcher with an empty Domain.
struct Policy {
  std::string Domain;
  constant::DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

// Which names get no fake IP (or, in rule mode, which action applies).
struct Skipper {
  std::vector<constant::RulePtr> Rules;
  std::vector<constant::DomainMatcherPtr> Host;
  constant::FilterMode Mode;
};

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint64_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::vector<config::NameServer> NameServer;
  std::vector<config::NameServer> Fallback;
  std::vector<constant::IpMatcherPtr> FallbackIPFilter;
  std::vector<constant::DomainMatcherPtr> FallbackDomainFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode;
  std::vector<config::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  std::int64_t CacheMaxSize = 0;
  constant::Prefix FakeIPRange;  // unset when not IsValid()
  FakeIPPoolPtr FakeIPPool;
  constant::Prefix FakeIPRange6;
  FakeIPPoolPtr FakeIPPool6;
  std::shared_ptr<Skipper> FakeIPSkipper;
  std::int64_t FakeIPTTL = 0;
  std::vector<Policy> NameServerPolicy;
  std::vector<config::NameServer> ProxyServerNameserver;
  std::vector<Policy> ProxyServerPolicy;
  std::vector<config::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

// The servers of a list of nameserver texts, as outbounds with their own
// `dns` option read them (rules not respected, no HTTP/3 preference).
errors::Result<std::vector<NameServer>> ParseNameServerList(const std::vector<std::string>& texts);

}  // namespace ostrel::config
