// The runtime state that the core's events feed: the core's status, the
// in-memory logs, the connection records and the delay results (test address
// -> proxy name -> milliseconds, -1 failed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/common/timing.hpp"
#include "client/core/core_event.hpp"
#include "client/models/runtime.hpp"
#include "client/models/enums_client.hpp"
#include "client/state/container.hpp"

namespace talvane::providers {

inline constexpr size_t kLogsBound = 1000;
inline constexpr size_t kRequestsBound = 1000;
// A full setup empties both lists and keeps them shorter from then on.
inline constexpr size_t kSetupListsBound = 500;
inline constexpr size_t kTrafficsBound = 30;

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
  // The client's own lines, which come in bursts (one per request of a delay
  // test): in the list at once, told once per loop turn, and the list copied
  // once per turn rather than once per line.
  void AddLogDeferred(Log l) {
    MutateDeferred([&](FixedList<Log>& list) {
      if (list.Identity() != turnBuffer_) {
        list = list.CopyWith();
        turnBuffer_ = list.Identity();
      }
      list.Add(std::move(l));
    });
  }
  // Also asked when the turn's lines are told: a later line starts a new
  // buffer, so the list a listener was given stays as it was.
  bool UpdateShouldNotify(const FixedList<Log>& prev, const FixedList<Log>& next) const override {
    turnBuffer_ = nullptr;
    return state::ValueChanged(prev, next);
  }

 private:
  // The buffer this turn's lines go into, made by the turn's first line.
  mutable const void* turnBuffer_ = nullptr;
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
  // The measured value as it came, not scaled down: a delay the user reads
  // must be the one the core measured. A result without a value counts as
  // failed.
  // Written at once, told once per loop turn: a test over many nodes gives
  // one notification per turn however many results that turn brings, and
  // none when every result repeats the value held. The map of thousands of
  // rows is neither copied nor compared for that: listeners read only the
  // new map (prev is the same).
  void SetDelay(const core::Delay& d);
  // Results that arrive together: one notification for the lot, at once; a
  // later result for the same proxy wins.
  void SetDelays(const std::vector<core::Delay>& batch);
  bool InPlaceShouldNotify(const DelayMap&) override;

 private:
  // The entries written since the last notification: a turn whose results
  // end where they began wakes nobody, found without a copy of the map.
  struct Touched {
    std::optional<std::optional<int64_t>> before;  // none: the entry is new
    std::optional<int64_t> now;
  };
  bool Write(DelayMap& map, const core::Delay& d);
  std::map<std::pair<std::string, std::string>, Touched> touched_;
};

// Per-second rates from the core's running byte totals: each reading gives
// the bytes since the one before over the time between them, so the rate
// shown is what the counters saw however the polls fall.
class TrafficRate {
 public:
  // None for the first reading, and once more after the totals fell (the
  // core's counters were reset) or what they count changed.
  std::optional<Traffic> Next(int64_t up, int64_t down, std::chrono::milliseconds at, bool onlyProxy);
  void Reset() { last_.reset(); }

 private:
  struct Reading {
    int64_t up = 0, down = 0;
    std::chrono::milliseconds at{0};
    bool onlyProxy = false;
  };
  std::optional<Reading> last_;
};

struct TrafficsNotifier : state::Notifier<FixedList<Traffic>> {
  FixedList<Traffic> Build(state::Ref&) override { return FixedList<Traffic>(kTrafficsBound); }
  // An idle link repeats its sample; only a change is stored.
  void AddTraffic(const Traffic& t) {
    const auto& list = Value().List();
    if (!list.empty() && list.back() == t) return;
    FixedList<Traffic> next = Value().CopyWith();
    next.Add(t);
    Set(std::move(next));
  }
  // Tells the dependents even when the list was empty already.
  void Clear() {
    FixedList<Traffic> next = Value().CopyWith();
    next.Clear();
    Set(std::move(next));
  }
};

// The core's external providers, each its JSON record.
struct ProvidersNotifier : state::Notifier<std::vector<Json>> {
  std::vector<Json> Build(state::Ref&) override { return {}; }
  // Replaces the first entry of that name; an unknown name is dropped.
  void SetProvider(const std::optional<Json>& provider);
};

// The sort counter; bumping it asks the groups to be sorted again.
struct SortNumNotifier : state::Notifier<int64_t> {
  int64_t Build(state::Ref&) override { return 0; }
  int64_t Add() {
    const int64_t before = Value();
    Set(before + 1);
    return before;
  }
};

// The clock of the loading flags; tests put a fake one in.
struct LoadingClock {
  TimerHost* timers = nullptr;          // QtTimers() when unset
  std::function<Millis()> now;          // the steady clock when unset
};
LoadingClock& loadingClock();

// A loading flag shown for at least kMinShown, so a quick load does not flicker.
class LoadingNotifier : public state::Notifier<bool> {
 public:
  static constexpr Millis kMinShown{1000};
  explicit LoadingNotifier(const std::string& = {}) {}
  ~LoadingNotifier() override;
  bool Build(state::Ref&) override { return false; }
  void Start();
  void Stop();

 private:
  std::optional<Millis> startedAt_;
  std::optional<TimerHost::Id> stopTimer_;
  TimerHost* timerHost_ = nullptr;
};

template <class T>
using ValueProvider = state::NotifierProvider<state::StateNotifier<T>>;

extern const ValueProvider<std::optional<int64_t>> runTimeProvider;  // ms since the proxy started
extern const ValueProvider<bool> realTunEnableProvider;
// The mixed port the core's listener holds, as the core reported it: set
// once its listeners opened, kept when it could not move to another port,
// none while the proxy is stopped.
extern const ValueProvider<std::optional<int64_t>> coreMixedPortProvider;
// The operating system's version number, sent when the core is set up.
extern const ValueProvider<int64_t> versionProvider;
extern const ValueProvider<std::optional<std::string>> currentSSIDProvider;
extern const ValueProvider<WifiSsidPermission> locationPermissionsProvider;
// The core's groups as last refreshed.
extern const ValueProvider<std::vector<Group>> groupsProvider;
// The size in bytes of the core's listing of the groups when it was too long
// for the pipe; 0 while the listing comes.
extern const ValueProvider<uint64_t> proxiesTooLargeProvider;

extern const state::NotifierProvider<CoreStatusNotifier> coreStatusProvider;
extern const state::NotifierProvider<LogsNotifier> logsProvider;
extern const state::NotifierProvider<RequestsNotifier> requestsProvider;
extern const state::NotifierProvider<DelayDataSourceNotifier> delayDataSourceProvider;
extern const state::NotifierProvider<TrafficsNotifier> trafficsProvider;
extern const ValueProvider<Traffic> totalTrafficProvider;
extern const state::NotifierProvider<ProvidersNotifier> providersProvider;
extern const state::NotifierProvider<SortNumNotifier> sortNumProvider;
// By tag; "proxies" while a profile is applied without the silent flag.
extern const state::NotifierFamily<LoadingNotifier, std::string> loadingProvider;

// A full setup: empty logs and connection records with the shorter bound,
// and an empty delay map.
void ResetForFullSetup(state::Container& c);

// Logical width and height of the client's view, the side bar's width, and
// what is left of the width for the page.
extern const ValueProvider<std::pair<double, double>> viewSizeProvider;
extern const ValueProvider<double> sideWidthProvider;
extern const state::Computed<double> viewWidthProvider;
extern const state::Computed<double> contentWidthProvider;

// A search text per tag ("proxies"), empty at first.
struct QueryNotifier : state::Notifier<std::string> {
  explicit QueryNotifier(const std::string&) {}
  std::string Build(state::Ref&) override { return {}; }
};
extern const state::NotifierFamily<QueryNotifier, std::string> queryProvider;
// The identifiers of the items selected in a list (by the list's key).
struct ItemsNotifier : state::Notifier<std::set<std::string>> {
  explicit ItemsNotifier(const std::string&) {}
  std::set<std::string> Build(state::Ref&) override { return {}; }
};
extern const state::NotifierFamily<ItemsNotifier, std::string> itemsProvider;
// The one selected item of a view (by the view's key), none at first.
struct SelectedItemNotifier : state::Notifier<std::optional<Json>> {
  explicit SelectedItemNotifier(const std::string&) {}
  std::optional<Json> Build(state::Ref&) override { return std::nullopt; }
};
extern const state::NotifierFamily<SelectedItemNotifier, std::string> selectedItemProvider;

}  // namespace talvane::providers
