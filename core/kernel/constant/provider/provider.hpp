// Providers: proxy sets and rule sets from a file, an HTTP address or an
// inline list, and the vehicles their content comes from.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/enum.hpp"
#include "core/kernel/constant/rule.hpp"

namespace ostrel::utils {
template <class T>
class Callback;
}  // namespace ostrel::utils

namespace ostrel::constant::provider {

struct VehicleType {
  enum E : std::int32_t { File = 0, HTTP = 1, Compatible = 2, Inline = 3 };
  OSTREL_ENUM_BODY(VehicleType);
};

struct ProviderType {
  enum E : std::int32_t { Proxy = 0, Rule = 1 };
  OSTREL_ENUM_BODY(ProviderType);
};

// What a rule set holds.
struct RuleBehavior {
  enum E : std::int32_t { Domain = 0, IPCIDR = 1, Classical = 2 };
  OSTREL_ENUM_BODY(RuleBehavior);
};

// How a rule set is stored.
struct RuleFormat {
  enum E : std::int32_t { YamlRule = 0, TextRule = 1, QtbRule = 2 };
  OSTREL_ENUM_BODY(RuleFormat);
};

// "domain", "ipcidr" or "classical" (exact); else
// "unsupported behavior type: %s".
errors::Result<RuleBehavior> ParseBehavior(std::string_view s);
// "" or "yaml", "text", "qtb" (exact); else "unsupported format type: %s".
errors::Result<RuleFormat> ParseRuleFormat(std::string_view s);

struct VehicleRead {
  std::string Content;
  std::string Hash;  // the content's digest, as the vehicle reports it
  Error Err;
};

// Where provider content comes from.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual std::string Path() const = 0;
  virtual std::string Proxy() const = 0;
  // Reads the content; the previous digest lets a vehicle skip unchanged
  // content.
  virtual Task<VehicleRead> Read(ContextPtr ctx, std::string oldHash) = 0;
  virtual VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  virtual Error Write(std::string_view content) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

// Initial and Update wait for their work: they are for threads outside the
// runtime. Tasks use InitialAsync and UpdateAsync. A provider whose work is a
// task overrides those; the defaults run the waiting forms on the blocking
// pool, so that no io thread ever waits for a provider.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Error Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  virtual Error Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
  virtual Task<Error> InitialAsync();
  virtual Task<Error> UpdateAsync();
};

class ProxyProvider : public Provider {
 public:
  virtual std::int64_t Count() const = 0;
  // Waits for a health check pass; HealthCheckAsync is its task form (the
  // default runs HealthCheck on the blocking pool).
  virtual void HealthCheck() = 0;
  virtual Task<void> HealthCheckAsync();
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  virtual void RegisterHealthCheckTask(std::string url,
                                       utils::IntRanges<std::uint16_t> expectedStatus,
                                       std::string filter, std::uint32_t interval) = 0;
  virtual void Touch() = 0;
  virtual std::uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual std::int64_t Count() const = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The provider's matching structure, of its own type.
  virtual std::shared_ptr<void> Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// What providers may ask of the routing engine.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // One rule provider by name, or null; what every RULE-SET match asks, so
  // it must not copy the map.
  virtual RuleProviderPtr RuleProvider(const std::string& name) const = 0;
  // Where rule-provider updates are announced.
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace ostrel::constant::provider
