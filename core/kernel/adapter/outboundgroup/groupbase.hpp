// What the four group kinds share: members gathered from providers through
// filters and a version-keyed cache, the group-wide delay test, the dial
// failure count that triggers a provider health check, and the interfaces
// through which the core host reaches a group.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outboundgroup/regex.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/provider/provider.hpp"

namespace ostrel::outboundgroup {

using constant::AdapterType;
using constant::MetadataPtr;
using constant::ProxyPtr;
using constant::provider::ProxyProviderPtr;
using ProxyList = std::vector<ProxyPtr>;
using ProxyListPtr = std::shared_ptr<const ProxyList>;

// The process-wide default test URL that groups and providers fall back to.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

using GroupURLTestResult = errors::Result<std::map<std::string, std::uint16_t>>;

// A group as the core host sees it (beside its outbound operations).
class ProxyGroup {
 public:
  virtual ~ProxyGroup() = default;
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
  // The member currently in use.
  virtual std::string Now() const = 0;
  virtual std::vector<ProxyProviderPtr> Providers() const = 0;
  virtual ProxyList Proxies() const = 0;
  virtual void Touch() = 0;
  virtual Task<GroupURLTestResult> URLTest(ContextPtr ctx, std::string url,
                                           utils::IntRanges<std::uint16_t> expectedStatus) = 0;
};

// The groups whose choice the core host can change.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  virtual void ForceSet(std::string name) = 0;
  // Chooses a member at once; the task ends when whatever the choice
  // starts (a fallback's test of a dead member) has finished.
  virtual Task<Error> Set(std::string name) = 0;
};

struct GroupBaseOption {
  std::string Name;
  AdapterType Type;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::int64_t TestTimeout = 0;    // ms, 0 = 5000
  std::int64_t MaxFailedTimes = 0;  // 0 = 5
  ProxyPtr EmptyFallback;
  std::vector<ProxyProviderPtr> Providers;
};

class GroupBase : public outbound::Base, public ProxyGroup {
 public:
  explicit GroupBase(const GroupBaseOption& opt);
  // Compiles the patterns; a group whose patterns fail is not used.
  Error Init(const GroupBaseOption& opt);

  // The current members; never empty (the empty-fallback proxy stands in).
  ProxyListPtr GetProxies(bool touch) const;

  bool Hidden() const override { return hidden_; }
  std::string Icon() const override { return icon_; }
  std::vector<ProxyProviderPtr> Providers() const override { return providers_; }
  ProxyList Proxies() const override { return *GetProxies(false); }
  void Touch() override;
  Task<GroupURLTestResult> URLTest(ContextPtr ctx, std::string url,
                                   utils::IntRanges<std::uint16_t> expectedStatus) override;

  // Counts a failed dial of a member in the background.
  void onDialFailed(AdapterType memberType, const Error& err);
  void onDialSuccess();
  // Health check of every provider, at most one at a time.
  Task<void> baseHealthCheck();
  // The action a counted failure triggers; url-test adds its own steps.
  virtual Task<void> healthCheck() { return baseHealthCheck(); }

  // Whether a failure of this member type with this error is counted.
  static bool CountsFailure(AdapterType memberType, const Error& err);
  // The body of the background task of onDialFailed (tests call it directly).
  Task<void> handleDialFailure(Error err);

  std::int64_t FailedTimes() const { return failedTimes_.load(); }
  const ProxyPtr& EmptyFallbackProxy() const { return emptyFallback_; }

 protected:
  // Dials member, appends the group to the chain; with report, counts a
  // failure and reports the first write of a deferred handshake.
  Task<constant::DialResult> dialMember(ContextPtr ctx, MetadataPtr metadata, ProxyPtr member, bool report);
  Task<constant::ListenPacketResult> listenMember(ContextPtr ctx, MetadataPtr metadata, ProxyPtr member,
                                                  bool report);
  // The members shared by every kind's JSON form.
  void baseJSON(nlohmann::json& j) const;

  std::shared_ptr<GroupBase> selfPtr() const;

 private:
  ProxyList gather() const;

  bool hidden_ = false;
  std::string icon_;
  std::vector<RegexpPtr> filterRegs_;
  std::vector<RegexpPtr> excludeFilterRegs_;
  std::optional<std::vector<std::string>> excludeTypeArray_;
  std::vector<ProxyProviderPtr> providers_;

  // Serialises the failure reports of the group, across their health check.
  queue::AsyncMutex failedTestMux_;
  std::atomic<std::int64_t> failedTimes_{0};
  TimePoint failedTime_{};
  std::atomic<bool> failedTesting_{false};
  std::int64_t testTimeout_ = 5000;
  std::int64_t maxFailedTimes_ = 5;
  ProxyPtr emptyFallback_;

  mutable std::mutex getProxiesMutex_;
  mutable std::vector<std::uint32_t> providerVersions_;
  mutable ProxyListPtr providerProxies_;
};

// An error when a dial through a group would enter that group with the same
// member again (a dialer-proxy chain that leads back into itself); else ctx
// is replaced by a child that records this step.
Error EnterDial(ContextPtr& ctx, const constant::ProxyAdapter& group, const constant::ProxyAdapter& member);

// The name of p, "" for none.
std::string NameOf(const ProxyPtr& p);

// A group whose every connection goes through the one member that Member
// picks: select, fallback and url-test. The flags say whether a dial and a
// packet listen count failures and report a deferred handshake.
class OneMemberGroup : public GroupBase, public SelectAble {
 public:
  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;

 protected:
  struct Reports {
    bool dial = false;
    bool listen = false;
  };
  OneMemberGroup(const GroupBaseOption& base, bool disableUDP, Reports reports)
      : GroupBase(base), disableUDP_(disableUDP), reports_(reports) {}
  // The member in use; touch as for a connection.
  virtual ProxyPtr Member(bool touch) const = 0;

 private:
  bool disableUDP_;
  Reports reports_;
};

}  // namespace ostrel::outboundgroup
