// The DNS resolver: answers from its cache or asks its upstream clients in
// parallel, chooses them by domain policy, and for address questions can
// replace a suspicious main answer by the fallback servers' answer.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/common/singleflight/singleflight.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/constant/rule.hpp"
#include "core/kernel/dns/client/client.hpp"
#include "core/kernel/dns/resolver/batch.hpp"
#include "core/kernel/dns/util/util.hpp"

namespace ostrel::dns {

struct Policy {
  std::string Domain;                  // a domain-trie pattern, or empty
  constant::DomainMatcherPtr Matcher;  // set when Domain is empty
  std::vector<NameServer> NameServers;
};

// What NewResolver builds from.
struct Config {
  std::vector<NameServer> Main;
  std::vector<NameServer> Fallback;
  std::vector<NameServer> Default;
  std::vector<NameServer> ProxyServer;
  std::vector<NameServer> DirectServer;
  bool DirectFollowPolicy = false;
  std::uint64_t IPv6Timeout = 0;  // milliseconds
  std::vector<constant::IpMatcherPtr> FallbackIPFilter;
  std::vector<constant::DomainMatcherPtr> FallbackDomainFilter;
  std::vector<Policy> NameServerPolicy;
  std::vector<Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  std::int64_t CacheSize = 0;
};

class DnsPolicy {
 public:
  virtual ~DnsPolicy() = default;
  // The clients for domain; empty when the policy does not apply.
  virtual std::vector<ClientPtr> Match(std::string_view domain) const = 0;
};
using DnsPolicyPtr = std::shared_ptr<const DnsPolicy>;
using PolicyList = std::shared_ptr<const std::vector<DnsPolicyPtr>>;

class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  // One upstream run's outcome; seq numbers the failed runs of one work.
  struct Flight {
    std::shared_ptr<const dnsmsg::Msg> msg;
    int seq = 0;
  };

  void ClearCache() override;
  Task<resolver::MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override;
  bool Invalid() const override { return !main_.empty(); }
  bool AnswersLiterals() const override { return true; }
  Task<resolver::LookupResult> LookupIP(ContextPtr ctx, std::string host) override;
  Task<resolver::LookupResult> LookupIPv4(ContextPtr ctx, std::string host) override;
  Task<resolver::LookupResult> LookupIPv6(ContextPtr ctx, std::string host) override;
  void ResetConnection() override;
  Task<resolver::EchResult> ResolveECH(ContextPtr ctx, std::string host) override;

  // For tests and the system resolver.
  const std::vector<ClientPtr>& Main() const { return main_; }
  const std::vector<ClientPtr>& Fallback() const { return fallback_; }
  const PolicyList& Policies() const { return policy_; }
  const std::shared_ptr<Resolver>& DefaultResolver() const { return defaultResolver_; }
  void SetMain(std::vector<ClientPtr> clients) { main_ = std::move(clients); }
  // The answer cache, for the server's hit path.
  const CachePtr& AnswerCache() const { return cache_; }

  // Runs an exchange that skips the cache (fills it on success).
  Task<resolver::MsgResult> exchangeWithoutCache(ContextPtr ctx, dnsmsg::Msg m);

 private:
  friend struct Builder;
  friend struct FlightWork;
  friend Task<errors::Result<Flight>> RunFlight(std::shared_ptr<Resolver> self, dnsmsg::Msg m,
                                                  std::shared_ptr<std::atomic<int>> failures);
  friend Task<void> WatchFlight(std::shared_ptr<Resolver> self, std::string key, dnsmsg::Msg m,
                                std::shared_ptr<std::atomic<int>> failures,
                                std::shared_ptr<queue::Chan<singleflight::Outcome<Flight>>> out);

  std::vector<ClientPtr> matchPolicy(const dnsmsg::Msg& m) const;
  bool shouldOnlyQueryFallback(const dnsmsg::Msg& m) const;
  Task<BatchResult> ipExchange(ContextPtr ctx, dnsmsg::Msg m);
  Task<resolver::LookupResult> lookupIP(ContextPtr ctx, std::string host, std::uint16_t type);
  Task<resolver::LookupResult> lookupName(ContextPtr ctx, std::string host, std::uint16_t type);
  Task<resolver::LookupResult> lookupBoth(ContextPtr ctx, std::string host);
  void refreshInBackground(dnsmsg::Msg m);

  Duration ipv6Timeout_{};
  std::vector<ClientPtr> main_;
  std::vector<ClientPtr> fallback_;
  std::vector<constant::DomainMatcherPtr> fallbackDomainFilters_;
  std::vector<constant::IpMatcherPtr> fallbackIPFilters_;
  singleflight::Group<Flight> group_;
  CachePtr cache_;
  PolicyList policy_;
  std::shared_ptr<Resolver> defaultResolver_;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The resolver set: the main resolver answers everything the set is asked.
class Resolvers final : public resolver::Resolver {
 public:
  Resolvers(ResolverPtr main, ResolverPtr proxy, ResolverPtr direct)
      : Main(std::move(main)), ProxyResolver(std::move(proxy)), DirectResolver(std::move(direct)) {}

  void ClearCache() override;
  Task<resolver::MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override;
  bool Invalid() const override { return Main && Main->Invalid(); }
  bool AnswersLiterals() const override { return Main && Main->AnswersLiterals(); }
  Task<resolver::LookupResult> LookupIP(ContextPtr ctx, std::string host) override;
  Task<resolver::LookupResult> LookupIPv4(ContextPtr ctx, std::string host) override;
  Task<resolver::LookupResult> LookupIPv6(ContextPtr ctx, std::string host) override;
  void ResetConnection() override;
  Task<resolver::EchResult> ResolveECH(ContextPtr ctx, std::string host) override;

  ResolverPtr Main;
  ResolverPtr ProxyResolver;
  ResolverPtr DirectResolver;
};
using ResolversPtr = std::shared_ptr<Resolvers>;

// Never fails; servers the client factory cannot build are left out.
ResolversPtr NewResolver(const Config& config);

// The system resolver: a main resolver whose one client follows the
// machine's DNS servers, with two public fall-back servers.
ResolversPtr NewSystemResolver(SystemClient::ReadConfigFunc read = {});
// Installs NewSystemResolver() as the resolver front's OsResolver.
void InstallSystemResolver();

}  // namespace ostrel::dns
