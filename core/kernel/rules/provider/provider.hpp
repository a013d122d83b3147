// Rule providers: named rule sets from a local file (reloaded when it
// changes), an HTTP address (cached in a file, refreshed on an interval) or
// an inline list, with domain, ipcidr or classical behaviour, in the yaml,
// text or qtb format.
//
// A load always fills a new strategy and installs it in one atomic step, so
// a match sees the old or the new set whole; a failed load keeps the old
// one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/component/resource/fetcher.hpp"
#include "core/kernel/constant/provider/provider.hpp"
#include "core/kernel/rules/bundle/bundle.hpp"
#include "core/kernel/rules/common/base.hpp"
#include "core/kernel/rules/provider/strategy.hpp"

namespace ostrel::rules::provider {

using constant::provider::VehiclePtr;
using constant::provider::VehicleType;
using WallTime = resource::WallTime;

// One entry of `rule-providers` (record family "provider").
struct RuleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  std::int64_t Interval = 0;
  std::int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;
  std::string PathInBundle;
};
OSTREL_RECORD(RuleProviderSchema);

// What providers share: the behaviour and the active strategy.
class BaseProvider : public constant::provider::RuleProvider {
 public:
  RuleBehavior Behavior() const override { return behavior_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  std::int64_t Count() const override;
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // The active RuleStrategy (see ToIpCidr in strategy.hpp); null before any.
  std::shared_ptr<void> Strategy() const override;

 protected:
  explicit BaseProvider(RuleBehavior behavior) : behavior_(behavior) {}
  void setStrategy(RuleStrategyPtr s) { strategy_.Store(std::move(s)); }
  RuleStrategyPtr strategy() const { return strategy_.Load(); }

  RuleBehavior behavior_;

 private:
  atomic::TypedValue<RuleStrategyPtr> strategy_;
};

// A file or HTTP rule set, loaded through its own fetcher. Dropping the last
// handle, or Close, stops the refresh and the file watch.
class RuleSetProvider final : public BaseProvider, public std::enable_shared_from_this<RuleSetProvider> {
 public:
  ~RuleSetProvider() override;

  // Initial and Update wait for the load: call them from a thread outside
  // the runtime. Inside a task use the *Async forms.
  Error Initial() override;
  Error Update() override;
  Task<Error> InitialAsync() override;
  Task<Error> UpdateAsync() override;
  void Close();

  std::string Name() const override { return name_; }
  constant::provider::VehicleType VehicleType() const override { return vehicleType_; }
  RuleFormat Format() const { return format_; }
  // The time of the last load; the zero time before the first.
  WallTime UpdatedAt() const;
  // Where the content is cached.
  std::string Path() const;
  // Content handed in by the core host, loaded like a download.
  Error SideUpdate(std::string content);
  nlohmann::ordered_json AsJSON() const;

 private:
  friend std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string, RuleBehavior, RuleFormat, Duration,
                                                             VehiclePtr, resource::BundleFile,
                                                             common::ParseRuleFunc, std::vector<std::string>);
  RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format, constant::provider::VehicleType vt)
      : BaseProvider(behavior), name_(std::move(name)), format_(format), vehicleType_(vt) {}
  void onUpdate(const RuleStrategyPtr& s);

  std::string name_;
  RuleFormat format_;
  constant::provider::VehicleType vehicleType_;
  resource::FetcherPtr<RuleStrategyPtr> fetcher_;
};
using RuleSetProviderPtr = std::shared_ptr<RuleSetProvider>;

// An inline list; its entries never change.
class InlineProvider final : public BaseProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                 const common::ParseRuleFunc& parse);

  Error Initial() override { return {}; }
  // Only moves the update time.
  Error Update() override;
  // Nothing to wait for: no trip to the blocking pool.
  Task<Error> InitialAsync() override;
  Task<Error> UpdateAsync() override;
  std::string Name() const override { return name_; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  WallTime UpdatedAt() const { return WallTime(std::chrono::nanoseconds(updateAt_.load())); }
  nlohmann::ordered_json AsJSON() const;

 private:
  std::string name_;
  std::atomic<std::int64_t> updateAt_;  // nanoseconds since the epoch
  std::vector<std::string> payload_;
};
using InlineProviderPtr = std::shared_ptr<InlineProvider>;

// The provider's content parser runs on every load; payload entries answer
// until the first load. Nothing is read until Initial.
std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                                    Duration interval, VehiclePtr vehicle,
                                                    resource::BundleFile bundleOpener, common::ParseRuleFunc parse,
                                                    std::vector<std::string> payload);

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload,
                                                  const common::ParseRuleFunc& parse);

// Gives the bundle opener for a path inside BundleQTB.7z, none for "".
using BundleFileMaker = std::function<bundle::Opener(std::string pathInBundle)>;

// Builds the provider of one `rule-providers` entry. Errors: the decoder's,
// "unsupported behavior type: %s", "unsupported format type: %s",
// "unsupported vehicle type: %s", the not-safe-path error.
errors::Result<constant::provider::RuleProviderPtr> ParseRuleProvider(const std::string& name,
                                                                        const structure::Value& mapping,
                                                                        const common::ParseRuleFunc& parse,
                                                                        const BundleFileMaker& bundleFile);

// The JSON form of a rule provider of this package; null for others.
nlohmann::ordered_json ProviderJSON(const constant::provider::RuleProvider& p);

}  // namespace ostrel::rules::provider
