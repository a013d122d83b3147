#include "client/providers/runtime_providers.hpp"

#include <algorithm>

namespace talvane::providers {

using state::Lifetime;

void DelayDataSourceNotifier::SetDelays(const std::vector<core::Delay>& batch) {
  if (batch.empty()) return;
  using Row = OrderedMap<std::string, std::optional<int64_t>>;
  DelayMap next = Value();
  // Each test address's row is copied and written back once.
  std::vector<std::pair<std::string, Row>> rows;
  for (const auto& d : batch) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == d.url; });
    if (it == rows.end()) {
      const Row* old = next.Find(d.url);
      rows.emplace_back(d.url, old ? *old : Row());
      it = rows.end() - 1;
    }
    it->second.Set(d.name, d.value.value_or(-1));
  }
  for (auto& [url, row] : rows) next.Set(url, std::move(row));
  Set(std::move(next));
}

const ValueProvider<std::optional<int64_t>> runTimeProvider{"runTimeProvider", state::Lifetime::kKeepAlive};
const ValueProvider<bool> realTunEnableProvider{"realTunEnableProvider"};
const ValueProvider<std::optional<std::string>> currentSSIDProvider{"currentSSIDProvider",
                                                                      state::Lifetime::kKeepAlive};
const ValueProvider<WifiSsidPermission> locationPermissionsProvider{
    "locationPermissionsProvider", state::Lifetime::kKeepAlive,
    [] { return std::make_unique<state::StateNotifier<WifiSsidPermission>>(WifiSsidPermission::kDenied); }};
const ValueProvider<std::vector<Group>> groupsProvider{"groupsProvider", Lifetime::kKeepAlive};

const state::NotifierProvider<CoreStatusNotifier> coreStatusProvider{"coreStatusProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<LogsNotifier> logsProvider{"logsProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<RequestsNotifier> requestsProvider{"requestsProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<DelayDataSourceNotifier> delayDataSourceProvider{"delayDataSourceProvider",
                                                                               Lifetime::kKeepAlive};

}  // namespace talvane::providers
