/*
 * Defines the app's runtime state as providers and implements the notifiers behind delays,
 * provider records and loading flags, plus the traffic rate. Delay writes change the held map in
 * place and note each touched entry, so that a notification is asked for only if an entry ends up
 * different from where it began. The loading flag stays on for a minimum time with the help of a
 * timer; loadingClock() can supply another clock and timer host for it.
 */
#include "client/providers/runtime_providers.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include <algorithm>

namespace talvane::providers {

using state::Lifetime;

// Whether the map changed.
bool DelayDataSourceNotifier::Write(DelayMap& map, const core::Delay& d) {
  // A result without a value is stored as -1, which keeps it apart from a proxy that has no entry
  // at all.
  const std::optional<int64_t> value = d.value.value_or(-1);
  auto* row = map.Find(d.url);
  auto* held = row ? row->Find(d.name) : nullptr;
  if (held != nullptr && *held == value) return false;
  // Only the first write to an entry since the last InPlaceShouldNotify notes the old value. A
  // delay going 80, -1, 80 has before 80 and now 80 and counts as unchanged; an entry that did not
  // exist has no before and counts as changed.
  auto [at, first] = touched_.try_emplace({d.url, d.name});
  if (first && held != nullptr) at->second.before = *held;
  at->second.now = value;
  if (held != nullptr) {
    *held = value;
  } else if (row != nullptr) {
    row->Set(d.name, value);
  } else {
    OrderedMap<std::string, std::optional<int64_t>> fresh;
    fresh.Set(d.name, value);
    map.Set(d.url, std::move(fresh));
  }
  return true;
}

bool DelayDataSourceNotifier::InPlaceShouldNotify(const DelayMap&) {
  // Emptying touched_ here lets the next round of writes note fresh before values.
  const auto touched = std::exchange(touched_, {});
  for (const auto& [key, t] : touched)
    if (!t.before || *t.before != t.now) return true;
  return false;
}

void DelayDataSourceNotifier::SetDelay(const core::Delay& d) {
  MutateInPlaceDeferred([&](DelayMap& map) { return Write(map, d); });
}

void DelayDataSourceNotifier::SetDelays(const std::vector<core::Delay>& batch) {
  if (batch.empty()) return;
  MutateInPlaceDeferred([&](DelayMap& map) {
    bool changed = false;
    // Write stands on the left of || so that it runs for each delay; the other way round, writing
    // would stop after the first change.
    for (const auto& d : batch) changed = Write(map, d) || changed;
    return changed;
  });
  FlushDeferred();
}

const ValueProvider<std::optional<int64_t>> runTimeProvider{"runTimeProvider", state::Lifetime::kKeepAlive};
// Held: the flag outlives its readers, like the rest of the app state.
const ValueProvider<bool> realTunEnableProvider{"realTunEnableProvider", Lifetime::kKeepAlive};
const ValueProvider<std::optional<int64_t>> coreMixedPortProvider{"coreMixedPortProvider", Lifetime::kKeepAlive};
const ValueProvider<int64_t> versionProvider{"versionProvider", Lifetime::kKeepAlive};
const ValueProvider<std::optional<std::string>> currentSSIDProvider{"currentSSIDProvider",
                                                                      state::Lifetime::kKeepAlive};
const ValueProvider<WifiSsidPermission> locationPermissionsProvider{
    "locationPermissionsProvider", state::Lifetime::kKeepAlive,
    [] { return std::make_unique<state::StateNotifier<WifiSsidPermission>>(WifiSsidPermission::kDenied); }};
const ValueProvider<std::vector<Group>> groupsProvider{"groupsProvider", Lifetime::kKeepAlive};
const ValueProvider<uint64_t> proxiesTooLargeProvider{"proxiesTooLargeProvider", Lifetime::kKeepAlive};

const state::NotifierProvider<CoreStatusNotifier> coreStatusProvider{"coreStatusProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<LogsNotifier> logsProvider{"logsProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<RequestsNotifier> requestsProvider{"requestsProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<DelayDataSourceNotifier> delayDataSourceProvider{"delayDataSourceProvider",
                                                                               Lifetime::kKeepAlive};
const state::NotifierProvider<TrafficsNotifier> trafficsProvider{"trafficsProvider", Lifetime::kKeepAlive};
const ValueProvider<Traffic> totalTrafficProvider{"totalTrafficProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<ProvidersNotifier> providersProvider{"providersProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<SortNumNotifier> sortNumProvider{"sortNumProvider", Lifetime::kKeepAlive};
const state::NotifierFamily<LoadingNotifier, std::string> loadingProvider{"loadingProvider", Lifetime::kKeepAlive};
const ValueProvider<std::pair<double, double>> viewSizeProvider{"viewSizeProvider", Lifetime::kKeepAlive};
const ValueProvider<double> sideWidthProvider{"sideWidthProvider", Lifetime::kKeepAlive};
const state::Computed<double> viewWidthProvider{"viewWidthProvider",
                                                [](state::Ref& r) { return r.Watch(viewSizeProvider).first; }};
// A view 900 wide with a side width of 200 leaves 700.
const state::Computed<double> contentWidthProvider{
    "contentWidthProvider", [](state::Ref& r) { return r.Watch(viewWidthProvider) - r.Watch(sideWidthProvider); }};
// Released when nobody reads them.
const state::NotifierFamily<QueryNotifier, std::string> queryProvider{"queryProvider"};
const state::NotifierFamily<ItemsNotifier, std::string> itemsProvider{"itemsProvider"};
const state::NotifierFamily<SelectedItemNotifier, std::string> selectedItemProvider{"selectedItemProvider"};

// Replaces the first entry of the same name; when no entry has that name the list stays as it was,
// so this never adds one. The contains checks must come before [], because indexing a const object
// by a missing key is undefined and a mutable one would gain a null entry.
void ProvidersNotifier::SetProvider(const std::optional<Json>& provider) {
  if (!provider || !provider->is_object() || !provider->contains("name")) return;
  const Json& name = (*provider)["name"];
  std::vector<Json> next = Value();
  for (auto& entry : next) {
    if (entry.is_object() && entry.contains("name") && entry["name"] == name) {
      entry = *provider;
      Set(std::move(next));
      return;
    }
  }
}

LoadingClock& loadingClock() {
  static LoadingClock clock;
  return clock;
}

namespace {
Millis LoadingNow() {
  auto& c = loadingClock();
  if (c.now) return c.now();
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch());
}
TimerHost& LoadingTimers() {
  auto* t = loadingClock().timers;
  return t ? *t : QtTimers();
}
}  // namespace

// The timer's callback captures this, so a pending timer must not outlive the notifier.
LoadingNotifier::~LoadingNotifier() {
  if (stopTimer_ && timerHost_) timerHost_->Cancel(*stopTimer_);
}

void LoadingNotifier::Start() {
  if (stopTimer_ && timerHost_) timerHost_->Cancel(*stopTimer_);
  stopTimer_.reset();
  startedAt_ = LoadingNow();
  Set(true);
}

void LoadingNotifier::Stop() {
  if (startedAt_) {
    const Millis shown = LoadingNow() - *startedAt_;
    if (shown < kMinShown) {
      // The old timer is cancelled through the host that started it, before timerHost_ is pointed
      // at the current one.
      if (stopTimer_ && timerHost_) timerHost_->Cancel(*stopTimer_);
      timerHost_ = &LoadingTimers();
      const Millis seen = *startedAt_;
      stopTimer_ = timerHost_->Start(kMinShown - shown, [this, seen] {
        // The id is cleared first, so that nothing later tries to cancel a timer that has already
        // fired.
        stopTimer_.reset();
        // A newer start keeps the flag on.
        if (startedAt_ == seen) Set(false);
      });
      return;
    }
  }
  Set(false);
}

void ResetForFullSetup(state::Container& c) {
  c.NotifierOf(logsProvider).Set(FixedList<Log>(kSetupListsBound));
  c.NotifierOf(requestsProvider).Set(FixedList<TrackerInfo>(kSetupListsBound));
  c.NotifierOf(delayDataSourceProvider).Set(DelayMap{});
}

std::optional<Traffic> TrafficRate::Next(int64_t up, int64_t down, std::chrono::milliseconds at, bool onlyProxy) {
  // The new reading is stored even when no rate comes out, so the next call measures from it.
  const std::optional<Reading> last = std::exchange(last_, Reading{up, down, at, onlyProxy});
  // There is no rate for the first reading, after onlyProxy changed, when a counter fell, or when
  // time did not advance; the last test also keeps the division below from dividing by zero.
  if (!last || last->onlyProxy != onlyProxy || up < last->up || down < last->down || at <= last->at)
    return std::nullopt;
  // Up going from 1000 to 4000 in 1500 ms gives 3000 / 1.5, a rate of 2000 per second.
  const double seconds = std::chrono::duration<double>(at - last->at).count();
  Traffic t;
  t.up.value = static_cast<int64_t>(std::llround(static_cast<double>(up - last->up) / seconds));
  t.down.value = static_cast<int64_t>(std::llround(static_cast<double>(down - last->down) / seconds));
  return t;
}

}  // namespace talvane::providers
