// The panel state the pages watch: the signed-in user's account and
// subscription records (restored from their encrypted caches, refreshed when
// stale), the currency symbol, the subscription status and the refresh
// signal; and the refresh actions that restore and reload them together.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/panel/api_service.hpp"
#include "client/state/container.hpp"

namespace talvane::panel {

// The services the holders use; set once by the application (or a test).
struct PanelServices {
  ApiService* api = nullptr;
  SecurePreferences* prefs = nullptr;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};
PanelServices& Services();

// The symbol in front of every amount, mirrored for the price formatters.
std::string& CurrentCurrencySymbol();

class UserInfoState : public state::Notifier<std::optional<UserInfo>> {
 public:
  std::optional<UserInfo> Build(state::Ref&) override { return std::nullopt; }
  void RestoreFromCache();
  // The failure's text, none on success or when nothing was asked.
  QCoro::Task<std::optional<std::string>> Fetch();
  QCoro::Task<std::optional<std::string>> FetchIfNeeded();
  void UpdateUserInfo(const UserInfo& info);
  void Clear();

 private:
  std::optional<std::chrono::steady_clock::time_point> fetchedAt_;
  bool busy_ = false;
};

class SubscribeInfoState : public state::Notifier<std::optional<SubscribeInfo>> {
 public:
  std::optional<SubscribeInfo> Build(state::Ref&) override { return std::nullopt; }
  void RestoreFromCache();
  QCoro::Task<std::optional<std::string>> Fetch(bool forceRefresh = false);
  QCoro::Task<std::optional<std::string>> FetchIfNeeded(bool force = false);
  void UpdateSubscribeInfo(const SubscribeInfo& info);
  void Clear();

 private:
  std::optional<std::chrono::steady_clock::time_point> fetchedAt_;
  std::optional<Flight<std::optional<std::string>>> running_;
  uint64_t flights_ = 0;
};

class CurrencySymbolState : public state::Notifier<std::string> {
 public:
  std::string Build(state::Ref&) override { return CurrentCurrencySymbol(); }
  void RestoreFromCache();
  QCoro::Task<> Refresh(bool force = false);
  void SetSymbol(std::string symbol, bool persist = false);
  void Clear();

 private:
  QCoro::Task<Done> DoRefresh();
  std::optional<std::chrono::steady_clock::time_point> refreshedAt_;
  std::optional<QFuture<Done>> running_;
};

struct SubscriptionStatus {
  bool isValid = false;
  std::optional<std::string> message;
  bool operator==(const SubscriptionStatus&) const = default;
};
SubscriptionStatus SubscriptionStatusFromInfo(const SubscribeInfo& info, const std::string& noPlan,
                                              const std::string& expired);

class SubscriptionStatusNotifier : public state::Notifier<SubscriptionStatus> {
 public:
  SubscriptionStatus Build(state::Ref&) override { return {}; }
  void Sync(const SubscribeInfo& info);
};

enum class PanelRefreshKind { kLogin, kPayment };
struct PanelRefresh {
  PanelRefreshKind kind = PanelRefreshKind::kLogin;
  int64_t tick = 0;
  bool operator==(const PanelRefresh&) const = default;
};
class PanelRefreshSignal : public state::Notifier<PanelRefresh> {
 public:
  PanelRefresh Build(state::Ref&) override { return {}; }
  void NotifyLoginSuccess() { Set({PanelRefreshKind::kLogin, Value().tick + 1}); }
  void NotifyPaymentSuccess() { Set({PanelRefreshKind::kPayment, Value().tick + 1}); }
};

extern const state::NotifierProvider<UserInfoState> userInfoStateProvider;
extern const state::NotifierProvider<SubscribeInfoState> subscribeInfoStateProvider;
extern const state::NotifierProvider<CurrencySymbolState> currencySymbolStateProvider;
extern const state::NotifierProvider<SubscriptionStatusNotifier> subscriptionStatusProvider;
extern const state::NotifierProvider<PanelRefreshSignal> panelRefreshSignalProvider;

// When the panel data were last read again and the refreshes now running;
// one per container, so every PanelAction on it shares them.
struct PanelActionState : state::Notifier<int> {
  int Build(state::Ref&) override { return 0; }
  std::optional<std::chrono::steady_clock::time_point> lastPanelRefreshAt, lastUserStatRefreshAt;
  std::optional<Flight<std::optional<std::string>>> panelRefreshInFlight;
  std::optional<Flight<Done>> userStatRefreshInFlight;
  uint64_t flights = 0;
};
extern const state::NotifierProvider<PanelActionState> panelActionProvider;

struct PanelRefreshOptions {
  bool includeCurrency = false;
  bool includeSubscribe = true;
  // False: a failure other than an expired login reaches the caller.
  bool swallowErrors = true;
};

// The shared refresh of the panel holders and the badge counts: at most
// once per 30 seconds unless forced, one at a time (a call made while one
// runs joins it, its own arguments unused).
class PanelAction {
 public:
  explicit PanelAction(state::Container& c) : c_(c) {}
  // Fills holders that are still empty from their caches.
  void RestorePanelCache();
  // The failure's text when errors are not swallowed.
  QCoro::Task<std::optional<std::string>> RefreshPanelDataSilently(bool force, PanelRefreshOptions options = {});
  // A forced refresh with the currency, not waited for by the start-up.
  QCoro::Task<> RefreshPanelDataInBackground();
  // The unpaid-order and open-ticket counts: at most once per 300 seconds
  // unless forced; never fails.
  QCoro::Task<> RefreshUserStatSilently(bool force);
  void ResetRefreshThrottle();
  // Makes the session's clean-up also clear these holders.
  void HookSessionClear(ApiService& api);

 private:
  state::Container& c_;
};

}  // namespace talvane::panel
