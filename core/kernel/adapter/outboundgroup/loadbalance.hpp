// The load-balance group: spreads connections over live members by
// consistent hashing of the destination, round robin, or sticky sessions per
// source and destination.
#pragma once

#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/adapter/outboundgroup/option.hpp"

namespace ostrel::outboundgroup {

using StrategyFn = std::function<ProxyPtr(const ProxyList& proxies, const constant::Metadata* metadata, bool touch)>;

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(const GroupCommonOption& o, const GroupBaseOption& base, StrategyFn strategy);

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override { return !disableUDP_; }
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  errors::Result<std::string> AsJSON() const override;
  std::string Now() const override { return {}; }

 private:
  ProxyPtr pick(const constant::Metadata* metadata, bool touch) const;

  bool disableUDP_;
  StrategyFn strategyFn_;
  std::string testUrl_;
  std::string expectedStatus_;
};

errors::Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                              std::vector<ProxyProviderPtr> providers,
                                                              const std::string& strategy);

// The hashing pieces of the strategies.
std::string getKey(const constant::Metadata* metadata);
std::string getKeyWithSrcAndDst(const constant::Metadata* metadata);
std::uint64_t hashKey(std::string_view key);
std::int32_t jumpHash(std::uint64_t key, std::int32_t buckets);
// The registrable domain of host (public suffix plus one label), "" when
// the host is itself a public suffix or has no such domain.
std::string RegistrableDomain(std::string_view host);

StrategyFn strategyConsistentHashing(std::string url);
StrategyFn strategyRoundRobin(std::string url);
// now: nanoseconds since the Unix epoch (tests replace it).
StrategyFn strategyStickySessions(std::string url, std::function<std::int64_t()> now = {});

}  // namespace ostrel::outboundgroup
