/*
 * Measures node delays and carries out the pick of a node. Both tests end in one helper that puts
 * a zero entry into the delay store, awaits the core and writes the answer over it. The list test
 * filters the names first, lets its requests overlap and bumps the sort counter after the last
 * answer. A pick runs in a fixed order: the name is settled, stored in the current profile, and
 * then passed to the debounced call towards the core. The coroutines take their arguments by value
 * because they go on after the caller's own variables are gone.
 */
#include "client/views/delay_test.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include <qcoro/qcorotimer.h>

#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/models/common_print.hpp"
#include "client/models/enums_client.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/runtime_providers.hpp"

namespace talvane::views {

namespace {

std::string ResolveUrl(state::Container& c, const std::optional<std::string>& testUrl) {
  return c.Read(providers::realTestUrlProvider(testUrl));
}

// The task runs at once up to its first wait, so the zero entry and the request are out before the
// caller gets the task back.
QCoro::Task<void> TestOne(ViewServices s, std::string name, std::string url) {
  auto& store = s.container->NotifierOf(providers::delayDataSourceProvider);
  store.SetDelay(core::Delay{name, url, 0});
  core::Delay d = co_await s.core->GetDelay(url, name);
  // An answer without a name takes the one asked for, and the address is always the requested one,
  // so the result belongs to the same name and address as the zero entry.
  if (d.name.empty()) d.name = name;
  d.url = url;
  s.container->NotifierOf(providers::delayDataSourceProvider).SetDelay(d);
}

}  // namespace

bool IsBuiltinUntestableProxy(const std::string& name) {
  static const std::set<std::string> kBuiltins{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
  return kBuiltins.count(utils::AsciiUpper(name)) > 0;
}

bool IsGroupProxy(const Proxy& proxy) {
  static const std::set<std::string> kGroupTypes{"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"};
  return kGroupTypes.count(proxy.type) > 0;
}

// The order of first appearance is kept: A, a Selector, direct, A, B gives A, B.
std::vector<std::string> TestableNames(const std::vector<Proxy>& proxies) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& p : proxies) {
    if (IsGroupProxy(p) || IsBuiltinUntestableProxy(p.name)) continue;
    if (seen.insert(p.name).second) names.push_back(p.name);
  }
  return names;
}

QCoro::Task<void> DelayTest(ViewServices s, std::vector<Proxy> proxies, std::optional<std::string> testUrl) {
  const auto names = TestableNames(proxies);
  if (names.empty()) co_return;
  const std::string url = ResolveUrl(*s.container, testUrl);
  // Every test starts at once, a batch per loop turn: thousands of requests
  // sent in one turn would hold the window's frames back.
  std::vector<QCoro::Task<void>> running;
  running.reserve(names.size());
  std::weak_ptr<const void> alive = s.container->Alive();
  for (size_t i = 0; i < names.size(); ++i) {
    // With batches of 20, 45 names pause before index 20 and index 40; the zero sleep hands
    // control back to the event loop.
    if (i > 0 && i % kDelayBatch == 0) {
      co_await QCoro::sleepFor(std::chrono::milliseconds(0));
      // This leaves the loop rather than the coroutine, so the tests already started are still
      // awaited below.
      if (alive.expired()) break;
    }
    running.push_back(TestOne(s, names[i], url));
  }
  // The tests already overlap, so awaiting them in order costs about as long as the slowest one.
  for (size_t i = 0; i < running.size(); ++i) co_await std::move(running[i]);
  if (alive.expired()) co_return;
  // The groups are sorted again by the sort counter's listener.
  s.container->NotifierOf(providers::sortNumProvider).Add();
}

QCoro::Task<void> ProxyDelayTest(ViewServices s, Proxy proxy, std::optional<std::string> testUrl) {
  if (IsBuiltinUntestableProxy(proxy.name) || proxy.name.empty()) co_return;
  std::optional<std::string> own = testUrl;
  // A group is measured with its own address when it has a filled one; otherwise the caller's
  // stays in use.
  if (IsGroupProxy(proxy)) {
    const auto& groups = s.container->Read(providers::groupsProvider);
    if (const Group* g = GetGroup(groups, proxy.name); g && g->testUrl && !g->testUrl->empty()) own = g->testUrl;
  }
  co_await TestOne(s, proxy.name, ResolveUrl(*s.container, own));
}

QCoro::Task<std::string> UpdateCurrentSelectedMap(ViewServices s, std::string group, std::string name) {
  // GLOBAL with members DIRECT, REJECT, HK turns a pick of DIRECT into HK. Without such a member,
  // or without the group, the name stays as it came.
  if (group == "GLOBAL" && (name == "DIRECT" || name == "REJECT")) {
    const auto& groups = s.container->Read(providers::groupsProvider);
    if (const Group* g = GetGroup(groups, group)) {
      for (const auto& m : g->all) {
        if (m.name != "DIRECT" && m.name != "REJECT") {
          name = m.name;
          break;
        }
      }
    }
  }
  auto current = s.container->Read(providers::currentProfileProvider);
  if (current) {
    const auto* stored = current->selectedMap.Find(group);
    if (!stored || *stored != name) {
      Profile next = *current;
      next.selectedMap.Set(group, name);
      // Not stored (a full disk, shown by the store): the core still takes it.
      try {
        co_await s.actions->PutProfile(std::move(next));
      } catch (const std::exception& e) {
        Print(std::string("selection not stored: ") + e.what(), LogLevel::kWarning);
      }
    }
  }
  co_return name;
}

QCoro::Task<std::string> ChangeProxy(ViewServices s, std::string group, GroupType type, std::string name) {
  if (type != GroupType::kSelector && !IsComputedSelected(type))
    co_return l10n::AppLocalizations::current()->notSelectedTip().toStdString();
  // For a computed type with HK stored, a tap on HK passes on an empty name, while a tap on JP
  // passes on JP. A selector skips this, so tapping its current node sends that name again.
  if (IsComputedSelected(type)) {
    const auto stored = s.container->Read(providers::getProxyNameProvider(group));
    if (stored && *stored == name) name.clear();  // releases the fixed choice
  }
  std::string chosen = co_await UpdateCurrentSelectedMap(s, group, name);
  s.actions->ChangeProxyDebounce(group, chosen);
  co_return std::string();
}

}  // namespace talvane::views
