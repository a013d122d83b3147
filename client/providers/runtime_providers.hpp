// The runtime state that the core's events feed: the core's status, the
// in-memory logs, the connection records and the delay results (test address
// -> proxy name -> milliseconds, -1 failed).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/core/core_event.hpp"
#include "client/models/runtime.hpp"
#include "client/models/enums_client.hpp"
#include "client/state/container.hpp"

namespace talvane::providers {

inline constexpr size_t kLogsBound = 1000;
inline constexpr size_t kRequestsBound = 1000;

struct CoreStatusNotifier : state::Notifier<CoreStatus> {
  CoreStatus Build(state::Ref&) override { return CoreStatus::kConnecting; }
};

struct LogsNotifier : state::Notifier<FixedList<Log>> {
  FixedList<Log> Build(state::Ref&) override { return FixedList<Log>(kLogsBound); }
  void AddLog(Log l) {
    FixedList<Log> next = Value().CopyWith();
    next.Add(std::move(l));
    Set(std::move(next));
  }
};

struct RequestsNotifier : state::Notifier<FixedList<TrackerInfo>> {
  FixedList<TrackerInfo> Build(state::Ref&) override { return FixedList<TrackerInfo>(kRequestsBound); }
  // One new list for a whole batch.
  void AddAll(const std::vector<TrackerInfo>& batch) {
    FixedList<TrackerInfo> next = Value().CopyWith();
    for (const auto& r : batch) next.Add(r);
    Set(std::move(next));
  }
};

struct DelayDataSourceNotifier : state::Notifier<DelayMap> {
  DelayMap Build(state::Ref&) override { return {}; }
  // The measured value as it came; a result without a value counts as failed.
  void SetDelay(const core::Delay& d) { SetDelays({d}); }
  // Results that arrive together: one copy of the map and one notification
  // for the lot; a later result for the same proxy wins.
  void SetDelays(const std::vector<core::Delay>& batch);
};

template <class T>
using ValueProvider = state::NotifierProvider<state::StateNotifier<T>>;

extern const ValueProvider<std::optional<int64_t>> runTimeProvider;  // ms since the proxy started
extern const ValueProvider<bool> realTunEnableProvider;
extern const ValueProvider<std::optional<std::string>> currentSSIDProvider;
extern const ValueProvider<WifiSsidPermission> locationPermissionsProvider;
// The core's groups as last refreshed.
extern const ValueProvider<std::vector<Group>> groupsProvider;

extern const state::NotifierProvider<CoreStatusNotifier> coreStatusProvider;
extern const state::NotifierProvider<LogsNotifier> logsProvider;
extern const state::NotifierProvider<RequestsNotifier> requestsProvider;
extern const state::NotifierProvider<DelayDataSourceNotifier> delayDataSourceProvider;

}  // namespace talvane::providers
