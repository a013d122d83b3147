// Provider content to proxies (age decryption, the YAML proxy list or a list
// of share links, filters, exclusions and overrides), and one
// proxy-providers entry to a provider.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outboundgroup/regex.hpp"
#include "core/kernel/adapter/provider/provider.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/constant/listener.hpp"

namespace ostrel::provider {

struct overrideProxyNameSchema {
  std::string Pattern;
  std::string Target;
  outboundgroup::RegexpPtr compiled;  // Pattern, compiled when decoded
};
OSTREL_RECORD(overrideProxyNameSchema);

struct overrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTcp;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<std::int64_t> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::optional<std::vector<overrideProxyNameSchema>> ProxyName;

  // Writes the overrides into one proxy entry (a map).
  Error Apply(structure::Value& entry) const;
  // Compiles the proxy-name patterns.
  Error Compile();
};
OSTREL_RECORD(overrideSchema);

struct healthCheckSchema {
  bool Enable = false;
  std::string URL;
  std::int64_t Interval = 0;
  std::int64_t TestTimeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
};
OSTREL_RECORD(healthCheckSchema);

struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::int64_t Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  std::int64_t SizeLimit = 0;
  std::vector<structure::Value> Payload;
  std::string AgeSecretKey;
  healthCheckSchema HealthCheck;
  std::optional<overrideSchema> Override;
  std::map<std::string, std::vector<std::string>> Header;
};
OSTREL_RECORD(proxyProviderSchema);

errors::Result<ProxiesParser> NewProxiesParser(std::string providerName, constant::TunnelPtr tunnel,
                                                 const std::string& filter, const std::string& excludeFilter,
                                                 const std::string& excludeType, std::string dialerProxy,
                                                 std::optional<overrideSchema> override_,
                                                 const std::string& ageSecretKey);

errors::Result<ProxyProviderBasePtr> ParseProxyProvider(const std::string& name, const structure::Value& entry,
                                                          constant::TunnelPtr tunnel);

// The error of a provider type that is neither file, http nor inline.
const Error& ErrUnsupportVehicleType();

}  // namespace ostrel::provider
