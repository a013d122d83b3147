/*
 * Adapts the group and provider constructors, which return a value and an error together, to slots
 * that return the error and write the value to an out parameter. Each function returns early on an
 * error, so out is written only on success. The assertions at the end tie the signatures to
 * config::Services.
 */
#include "core/kernel/config/group_slots.hpp"

#include "core/kernel/adapter/outboundgroup/parser.hpp"
#include "core/kernel/adapter/outboundgroup/selector.hpp"
#include "core/kernel/adapter/provider/parser.hpp"

namespace ostrel::outboundgroup {

Error ParseProxyGroupSlot(const structure::Value& mapping, const config::ProxyMap& proxies,
                          config::ProxyProviderMap& providers, const std::vector<std::string>& allProxies,
                          const std::vector<std::string>& allProviders, constant::ProxyAdapterPtr& out) {
  auto [group, err] = ParseProxyGroup(mapping, proxies, providers, allProxies, allProviders);
  if (err) return err;
  out = std::move(group);
  return {};
}

Error NewSelectorSlot(const config::GroupCommonOption& option, constant::ProxyPtr fallback,
                      std::vector<constant::provider::ProxyProviderPtr> providers, constant::ProxyAdapterPtr& out) {
  // Copied because option is const; the type becomes "select" whatever the caller set.
  GroupCommonOption o = option;
  o.Type = "select";
  auto [s, err] = NewSelector(o, std::move(fallback), std::move(providers));
  if (err) return err;
  out = std::move(s);
  return {};
}

Error ParseProxyProviderSlot(const std::string& name, const structure::Value& mapping, constant::TunnelPtr tunnel,
                             constant::provider::ProxyProviderPtr& out) {
  auto [pd, err] = provider::ParseProxyProvider(name, mapping, std::move(tunnel));
  if (err) return err;
  out = std::move(pd);
  return {};
}

Error NewHealthCheckSlot(std::vector<constant::ProxyPtr> proxies, std::string url, std::uint32_t timeoutMs,
                         std::uint32_t intervalSec, bool lazy, std::string expectedStatus, config::HealthCheckPtr& out) {
  // The status text is read first, so a malformed one fails before any health check is made.
  auto [ranges, err] = utils::NewUnsignedRanges<std::uint16_t>(expectedStatus);
  if (err) return err;
  out = provider::NewHealthCheck(std::move(proxies), std::move(url), timeoutMs, intervalSec, lazy, std::move(ranges));
  return {};
}

Error NewCompatibleProviderSlot(const std::string& name, std::vector<constant::ProxyPtr> proxies,
                                config::HealthCheckPtr hc, constant::provider::ProxyProviderPtr& out) {
  // The cast is unchecked: hc must be null or point to a provider::HealthCheck, as the handles
  // from NewHealthCheckSlot do. Null stays null.
  auto health = std::static_pointer_cast<provider::HealthCheck>(hc);
  // Without a check, one is made over the same proxies with an empty URL, a 5000 ms timeout,
  // interval 0 and lazy set. The list is copied here because the next call moves it away.
  if (!health) health = provider::NewHealthCheck(proxies, "", 5000, 0, true, {});
  auto [pd, err] = provider::NewCompatibleProvider(name, std::move(proxies), std::move(health));
  if (err) return err;
  out = std::move(pd);
  return {};
}

}  // namespace ostrel::outboundgroup

namespace ostrel::outboundgroup {
namespace {
// The functions fit the parser's slots as they are declared.
using S = config::Services;
// A changed signature on either side fails to compile here. ParseProxyProviderSlot is not among
// these checks.
static_assert(std::is_assignable_v<decltype(S::ParseProxyGroup)&, decltype(&ParseProxyGroupSlot)>);
static_assert(std::is_assignable_v<decltype(S::NewSelector)&, decltype(&NewSelectorSlot)>);
static_assert(std::is_assignable_v<decltype(S::NewHealthCheck)&, decltype(&NewHealthCheckSlot)>);
static_assert(std::is_assignable_v<decltype(S::NewCompatibleProvider)&, decltype(&NewCompatibleProviderSlot)>);
}  // namespace
}  // namespace ostrel::outboundgroup
