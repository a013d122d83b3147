/*
 * Turns one configuration entry into a finished proxy group. ParseProxyGroup decodes the shared
 * options, fills in defaults, resolves the listed names through the two maps and wraps directly
 * listed proxies in a provider of their own, so that the group constructors receive their members
 * only as providers. The options struct is rewritten on the way and later steps read what earlier
 * ones left in it, so their order matters. The group's own provider is also added to providersMap
 * under the group's name.
 */
#include "core/kernel/adapter/outboundgroup/parser.hpp"

#include "core/kernel/adapter/outboundgroup/fallback.hpp"
#include "core/kernel/adapter/outboundgroup/loadbalance.hpp"
#include "core/kernel/adapter/outboundgroup/selector.hpp"
#include "core/kernel/adapter/outboundgroup/urltest.hpp"
#include "core/kernel/adapter/provider/provider.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::outboundgroup {

// The word before each colon is the tag name that the decoder in ParseProxyGroup is built with,
// and the word after it is the key in the entry; TestTimeout is the field whose key differs, being
// plain timeout.
OSTREL_DESCRIBE(GroupCommonOption, f) {
  f.Field("Name", &GroupCommonOption::Name, "group:name");
  f.Field("Type", &GroupCommonOption::Type, "group:type");
  f.Field("Proxies", &GroupCommonOption::Proxies, "group:proxies,omitempty");
  f.Field("Use", &GroupCommonOption::Use, "group:use,omitempty");
  f.Field("URL", &GroupCommonOption::URL, "group:url,omitempty");
  f.Field("Interval", &GroupCommonOption::Interval, "group:interval,omitempty");
  f.Field("TestTimeout", &GroupCommonOption::TestTimeout, "group:timeout,omitempty");
  f.Field("MaxFailedTimes", &GroupCommonOption::MaxFailedTimes, "group:max-failed-times,omitempty");
  f.Field("EmptyFallback", &GroupCommonOption::EmptyFallback, "group:empty-fallback,omitempty");
  f.Field("Lazy", &GroupCommonOption::Lazy, "group:lazy,omitempty");
  f.Field("DisableUDP", &GroupCommonOption::DisableUDP, "group:disable-udp,omitempty");
  f.Field("Filter", &GroupCommonOption::Filter, "group:filter,omitempty");
  f.Field("ExcludeFilter", &GroupCommonOption::ExcludeFilter, "group:exclude-filter,omitempty");
  f.Field("ExcludeType", &GroupCommonOption::ExcludeType, "group:exclude-type,omitempty");
  f.Field("ExpectedStatus", &GroupCommonOption::ExpectedStatus, "group:expected-status,omitempty");
  f.Field("IncludeAll", &GroupCommonOption::IncludeAll, "group:include-all,omitempty");
  f.Field("IncludeAllProxies", &GroupCommonOption::IncludeAllProxies, "group:include-all-proxies,omitempty");
  f.Field("IncludeAllProviders", &GroupCommonOption::IncludeAllProviders, "group:include-all-providers,omitempty");
  f.Field("Hidden", &GroupCommonOption::Hidden, "group:hidden,omitempty");
  f.Field("Icon", &GroupCommonOption::Icon, "group:icon,omitempty");
}

namespace {

// The casts are needed because isspace is undefined for negative char values, which bytes above
// 127 can be.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Has each provider also test the group's URL, under which a load-balance group later asks whether
// a member is alive.
void addTestUrlToProviders(const std::vector<ProxyProviderPtr>& providers, const std::string& url,
                           const utils::IntRanges<std::uint16_t>& expected, const std::string& filter,
                           std::uint32_t interval) {
  if (providers.empty() || url.empty()) return;
  for (const auto& pd : providers) pd->RegisterHealthCheckTask(url, expected, filter, interval);
}

// Keeps groups from serving as an empty fallback; ParseProxyGroup reports such a name as not found
// even though it exists.
bool IsGroup(const ProxyPtr& p) {
  if (!p) return false;
  switch (p->Type()) {
    case AdapterType::Selector:
    case AdapterType::Fallback:
    case AdapterType::URLTest:
    case AdapterType::LoadBalance:
    case AdapterType::Relay:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Keeps the order and any repeats of names; the first unknown name fails the whole list.
errors::Result<std::vector<ProxyPtr>> getProxies(const ProxyMap& mapping, const std::vector<std::string>& names) {
  std::vector<ProxyPtr> out;
  for (const auto& name : names) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return {{}, Errorf("'%s' not found", name)};
    out.push_back(it->second);
  }
  return {std::move(out), {}};
}

errors::Result<std::vector<ProxyProviderPtr>> getProviders(const ProviderMap& mapping,
                                                             const std::vector<std::string>& names) {
  std::vector<ProxyProviderPtr> out;
  for (const auto& name : names) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return {{}, Errorf("'%s' not found", name)};
    // Compatible providers are the kind ParseProxyGroup builds from a group's own proxies and
    // stores under the group's name, so this stops `use` from naming a group.
    if (it->second->VehicleType() == constant::provider::VehicleType::Compatible)
      return {{}, Errorf("proxy group %s can't contains in `use`", name)};
    out.push_back(it->second);
  }
  return {std::move(out), {}};
}

// Names are looked up at once, so a group listed as a member must already be in proxyMap.
// providersMap is changed before the type is checked, so an error return can leave the group's
// provider in it.
errors::Result<constant::ProxyAdapterPtr> ParseProxyGroup(const structure::Value& entry, const ProxyMap& proxyMap,
                                                            ProviderMap& providersMap,
                                                            const std::vector<std::string>& allProxies,
                                                            const std::vector<std::string>& allProviders) {
  static const structure::Decoder decoder(structure::DecoderOptions{"group", true, nullptr});
  GroupCommonOption o;
  if (Error e = decoder.Decode(entry, o); e || o.Name.empty() || o.Type.empty())
    return {nullptr, Error::New("format error")};
  const std::string& groupName = o.Name;

  // These three keys are not part of GroupCommonOption, so they are looked up in the raw entry.
  // Finding one only logs a message; parsing goes on without it.
  if (entry.Find("routing-mark"))
    log::Errorln("The group [%s] with routing-mark configuration was removed, please set it directly on the proxy "
                 "instead",
                 groupName);
  if (entry.Find("interface-name"))
    log::Errorln("The group [%s] with interface-name configuration was removed, please set it directly on the proxy "
                 "instead",
                 groupName);
  if (entry.Find("dialer-proxy"))
    log::Errorln("The group [%s] with dialer-proxy configuration is not allowed, please set it directly on the proxy "
                 "instead",
                 groupName);

  // The default name has to be in proxyMap too, or a group that sets no fallback of its own is
  // refused.
  if (o.EmptyFallback.empty()) o.EmptyFallback = "COMPATIBLE";
  auto fb = proxyMap.find(o.EmptyFallback);
  if (fb == proxyMap.end() || IsGroup(fb->second))
    return {nullptr, Errorf("%s: empty fallback proxy '%s' not found", groupName, o.EmptyFallback)};
  ProxyPtr emptyFallback = fb->second;

  if (o.IncludeAll) {
    o.IncludeAllProxies = true;
    o.IncludeAllProviders = true;
  }
  // Replaces whatever `use` listed, whereas proxies are appended: listed [a] with all proxies [b,
  // c] gives [a, b, c].
  if (o.IncludeAllProviders) o.Use = allProviders;
  if (o.IncludeAllProxies) {
    if (o.Filter.empty()) {
      o.Proxies.insert(o.Proxies.end(), allProxies.begin(), allProxies.end());
    } else {
      // Only names from allProxies are matched here; those the entry lists itself stay in
      // regardless.
      auto [regs, e] = CompilePatterns(o.Filter, '`');
      if (e) return {nullptr, Errorf("%s: %w", groupName, e)};
      for (const auto& name : allProxies)
        for (const auto& re : regs)
          if (re->MatchString(name)) o.Proxies.push_back(name);
    }
    // A filter that matches nothing would otherwise run into the error below, so the fallback
    // becomes the only listed member.
    if (o.Proxies.empty() && o.Use.empty()) o.Proxies = {o.EmptyFallback};
  }
  if (o.Proxies.empty() && o.Use.empty())
    return {nullptr, Errorf("%s: %w", groupName, Error::New("`use` or `proxies` missing"))};

  // Parsed before the star is filled in, so the parser sees the configured text. The star only
  // goes into the option's text, which LoadBalance::AsJSON prints.
  auto [ranges, rerr] = utils::NewUnsignedRanges<std::uint16_t>(o.ExpectedStatus);
  if (rerr) return {nullptr, Errorf("%s: %w", groupName, rerr)};
  o.ExpectedStatus = Trim(o.ExpectedStatus);
  if (o.ExpectedStatus.empty()) o.ExpectedStatus = "*";

  std::vector<ProxyProviderPtr> groupProviders;
  if (!o.Use.empty()) {
    auto [used, err] = getProviders(providersMap, o.Use);
    if (err) return {nullptr, Errorf("%s: %w", groupName, err)};
    // Without a URL of its own the group takes the first one a used provider has, in list order:
    // if the first provider has none and the second has one, the second's is taken. That URL then
    // also serves the check of the group's own proxies below. Only a URL set in the entry is
    // registered with the providers.
    if (o.URL.empty()) {
      for (const auto& pd : used) {
        std::string u = pd->HealthCheckURL();
        if (!u.empty()) {
          o.URL = std::move(u);
          break;
        }
      }
      if (o.URL.empty()) o.URL = DefaultTestURL();
    } else {
      addTestUrlToProviders(used, o.URL, ranges, o.Filter, static_cast<std::uint32_t>(o.Interval));
    }
    groupProviders = std::move(used);
  }

  if (!o.Proxies.empty()) {
    auto [ps, err] = getProxies(proxyMap, o.Proxies);
    if (err) return {nullptr, Errorf("%s: %w", groupName, err)};
    // The group's name is about to become a provider name, so a clash must be caught before the
    // entry is overwritten.
    if (providersMap.contains(groupName))
      return {nullptr, Errorf("%s: %w", groupName, Error::New("duplicate provider name"))};
    if (o.URL.empty()) o.URL = DefaultTestURL();
    std::int64_t interval = o.Interval;
    // Works on a copy, leaving o.Interval as configured: a fallback group with 0 is checked at
    // 300, a select group keeps 0.
    if (o.Type != "select" && o.Type != "relay" && interval == 0) interval = 300;
    auto hc = provider::NewHealthCheck(ps, o.URL, static_cast<std::uint32_t>(o.TestTimeout),
                                       static_cast<std::uint32_t>(interval), o.Lazy, ranges);
    auto [pd, perr] = provider::NewCompatibleProvider(groupName, ps, hc);
    if (perr) return {nullptr, Errorf("%s: %w", groupName, perr)};
    // Placed ahead of the providers from `use`.
    groupProviders.insert(groupProviders.begin(), pd);
    providersMap[groupName] = pd;
  }

  if (o.Type == "relay")
    return {nullptr,
            Errorf("%w: The group [%s] with relay type was removed, please using dialer-proxy instead",
                   Error::New("unsupported type"), groupName)};
  if (o.Type == "select") {
    auto [g, err] = NewSelector(o, emptyFallback, groupProviders);
    if (err) return {nullptr, Errorf("%s: %w", groupName, err)};
    return {g, {}};
  }
  if (o.Type == "fallback") {
    auto [g, err] = NewFallback(o, emptyFallback, groupProviders);
    if (err) return {nullptr, Errorf("%s: %w", groupName, err)};
    return {g, {}};
  }
  if (o.Type == "url-test") {
    // Stays empty when the key is missing or not an integer, and NewURLTest then gets no tolerance
    // option.
    std::vector<URLTestOption> opts;
    if (const auto* t = entry.Find("tolerance")) {
      if (t->IsInt()) opts.push_back(WithTolerance(static_cast<std::uint16_t>(t->AsInt())));
      else if (t->IsUint()) opts.push_back(WithTolerance(static_cast<std::uint16_t>(t->AsUint())));
    }
    auto [g, err] = NewURLTest(o, emptyFallback, groupProviders, std::move(opts));
    if (err) return {nullptr, Errorf("%s: %w", groupName, err)};
    return {g, {}};
  }
  if (o.Type == "load-balance") {
    // A strategy that is missing or not a string leaves this default in place.
    std::string strategy = "consistent-hashing";
    if (const auto* s = entry.Find("strategy"); s && s->IsString()) strategy = s->AsString();
    auto [g, err] = NewLoadBalance(o, emptyFallback, groupProviders, strategy);
    if (err) {
      // Relies on the wording in NewLoadBalance: an unknown strategy foo is returned as
      // "unsupported strategy: foo" without the group's name, while other errors get the name in
      // front. Changing that text there changes the result here.
      if (err.Text().rfind("unsupported strategy", 0) == 0) return {nullptr, err};
      return {nullptr, Errorf("%s: %w", groupName, err)};
    }
    return {g, {}};
  }
  return {nullptr, Errorf("%w: %s", Error::New("unsupported type"), o.Type)};
}

}  // namespace ostrel::outboundgroup
