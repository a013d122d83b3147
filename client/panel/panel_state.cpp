#include "client/panel/panel_state.hpp"

#include <QtCore/QDebug>

#include "client/l10n/app_localizations.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

using Clock = std::chrono::steady_clock;

PanelServices& Services() {
  static PanelServices s;
  return s;
}

std::string& CurrentCurrencySymbol() {
  static std::string symbol = "¥";
  return symbol;
}

const state::NotifierProvider<UserInfoState> userInfoStateProvider{"userInfoStateProvider",
                                                                   state::Lifetime::kKeepAlive};
const state::NotifierProvider<SubscribeInfoState> subscribeInfoStateProvider{"subscribeInfoStateProvider",
                                                                             state::Lifetime::kKeepAlive};
const state::NotifierProvider<CurrencySymbolState> currencySymbolStateProvider{"currencySymbolStateProvider",
                                                                               state::Lifetime::kKeepAlive};
const state::NotifierProvider<SubscriptionStatusNotifier> subscriptionStatusProvider{"subscriptionStatusProvider",
                                                                                     state::Lifetime::kKeepAlive};
const state::NotifierProvider<PanelRefreshSignal> panelRefreshSignalProvider{"panelRefreshSignalProvider",
                                                                             state::Lifetime::kKeepAlive};

namespace {
bool LoggedIn() { return Services().api && Services().api->token(); }
Clock::time_point Now() { return Services().now(); }
bool OlderThan(const std::optional<Clock::time_point>& t, std::chrono::seconds window) {
  return !t || Now() - *t > window;
}
std::optional<Json> CachedJson(const char* key) {
  if (!Services().prefs) return std::nullopt;
  auto text = Services().prefs->GetString(key);
  if (!text || text->empty()) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}
void WriteCache(const char* key, const Json& value) {
  if (Services().prefs) Services().prefs->SetString(key, value.dump());
}
void RemoveCache(const char* key) {
  if (Services().prefs) Services().prefs->Remove(key);
}
}  // namespace

// ---------------------------------------------------------------- user

void UserInfoState::RestoreFromCache() {
  if (auto j = CachedJson("cached_user_info")) Set(UserInfo::FromJson(*j));
}

QCoro::Task<> UserInfoState::Fetch() {
  if (!LoggedIn()) co_return;
  ApiService& api = *Services().api;
  Result<UserInfo> r = co_await api.FetchUserInfo();
  if (!r.ok()) {
    if (IsSessionInvalidApiError(r.error())) co_await api.NavigateToLoginAfterSessionExpired();
    co_return;
  }
  if (!LoggedIn()) co_return;  // signed out while the answer travelled
  Set(r.value());
  fetchedAt_ = Now();
  WriteCache("cached_user_info", r.value().ToJson());
}

QCoro::Task<> UserInfoState::FetchIfNeeded() {
  if (!LoggedIn() || busy_ || !OlderThan(fetchedAt_, std::chrono::seconds(300))) co_return;
  busy_ = true;
  co_await Fetch();
  busy_ = false;
}

void UserInfoState::UpdateUserInfo(const UserInfo& info) {
  Set(info);
  WriteCache("cached_user_info", info.ToJson());
}

void UserInfoState::Clear() {
  Set(std::nullopt);
  fetchedAt_.reset();
  RemoveCache("cached_user_info");
}

// ---------------------------------------------------------------- subscription

void SubscribeInfoState::RestoreFromCache() {
  if (auto j = CachedJson("cached_subscribe_info"))
    if (auto s = SubscribeInfo::FromJson(*j)) Set(*s);
}

QCoro::Task<> SubscribeInfoState::Fetch(bool forceRefresh) {
  if (!LoggedIn()) co_return;
  ApiService& api = *Services().api;
  Result<SubscribeInfo> r = co_await api.FetchSubscribeInfo(forceRefresh);
  if (!r.ok()) {
    if (IsSessionInvalidApiError(r.error())) co_await api.NavigateToLoginAfterSessionExpired();
    co_return;
  }
  if (!LoggedIn()) co_return;
  Set(r.value());
  fetchedAt_ = Now();
  WriteCache("cached_subscribe_info", r.value().ToJson());
}

namespace {
QCoro::Task<Done> FetchAsFlight(SubscribeInfoState* self, bool force) {
  co_await self->Fetch(force);
  co_return Done{};
}
}  // namespace

QCoro::Task<> SubscribeInfoState::FetchIfNeeded(bool force) {
  if (!LoggedIn()) co_return;
  if (running_) {
    const Flight<Done> other = *running_;
    (void)co_await other.future;
    if (!force) co_return;
    if (fetchedAt_ && Now() - *fetchedAt_ < std::chrono::seconds(2)) co_return;
  } else if (!force && !OlderThan(fetchedAt_, std::chrono::seconds(300))) {
    co_return;
  }
  if (running_) {
    const Flight<Done> other = *running_;
    (void)co_await other.future;
    co_return;
  }
  running_ = Flight<Done>{++flights_, Share(FetchAsFlight(this, force))};
  const Flight<Done> mine = *running_;
  (void)co_await mine.future;
  if (running_ && running_->id == mine.id) running_.reset();
}

void SubscribeInfoState::UpdateSubscribeInfo(const SubscribeInfo& info) {
  Set(info);
  WriteCache("cached_subscribe_info", info.ToJson());
}

void SubscribeInfoState::Clear() {
  Set(std::nullopt);
  fetchedAt_.reset();
  RemoveCache("cached_subscribe_info");
}

// ---------------------------------------------------------------- currency

void CurrencySymbolState::SetSymbol(std::string symbol, bool persist) {
  if (symbol.empty()) symbol = "¥";
  CurrentCurrencySymbol() = symbol;
  Set(symbol);
  if (persist && Services().prefs) Services().prefs->plain().SetString("cached_currency_symbol", symbol);
}

void CurrencySymbolState::RestoreFromCache() {
  if (!Services().prefs) return;
  auto s = Services().prefs->plain().GetString("cached_currency_symbol");
  if (s && !s->empty()) SetSymbol(*s);
}

QCoro::Task<Done> CurrencySymbolState::DoRefresh() {
  ApiService& api = *Services().api;
  QFuture<Result<Json>> f = Share(api.FetchWithdrawConfig());
  co_await WaitAtMost(QFuture<void>(f), std::chrono::seconds(5));
  const Result<Json> r = f.isFinished() ? f.result() : Result<Json>(Failure::Text("time-out"));
  const std::string failure = r.error();
  if (r.ok()) {
    const Json& sym = At(r.value(), "currency_symbol");
    SetSymbol(sym.is_string() && !sym.get<std::string>().empty() ? sym.get<std::string>() : Value(), true);
    refreshedAt_ = Now();
  } else {
    qInfo("刷新货币符号失败: %s", failure.c_str());
    if (Value().empty()) SetSymbol("¥");
  }
  co_return Done{};
}

QCoro::Task<> CurrencySymbolState::Refresh(bool force) {
  if (!LoggedIn()) co_return;
  if (!force && refreshedAt_ && Now() - *refreshedAt_ < std::chrono::seconds(600)) co_return;
  if (!running_) running_ = Share(DoRefresh());
  QFuture<Done> mine = *running_;
  (void)co_await mine;
  if (running_ && running_->isFinished()) running_.reset();
}

void CurrencySymbolState::Clear() {
  refreshedAt_.reset();
  SetSymbol("¥");
  if (Services().prefs) Services().prefs->plain().Remove("cached_currency_symbol");
}

// ---------------------------------------------------------------- status

SubscriptionStatus SubscriptionStatusFromInfo(const SubscribeInfo& info, const std::string& noPlan,
                                              const std::string& expired) {
  if (info.plan.id != 0 && !info.IsExpired()) return {true, std::nullopt};
  return {false, info.IsExpired() ? expired : noPlan};
}

void SubscriptionStatusNotifier::Sync(const SubscribeInfo& info) {
  const l10n::AppLocalizations t;
  Set(SubscriptionStatusFromInfo(info, t.noPlan().toStdString(), t.planExpired().toStdString()));
}

// ---------------------------------------------------------------- actions

void PanelAction::RestorePanelCache() {
  auto& user = c_.NotifierOf(userInfoStateProvider);
  if (!user.Value()) user.RestoreFromCache();
  auto& sub = c_.NotifierOf(subscribeInfoStateProvider);
  if (!sub.Value()) sub.RestoreFromCache();
  c_.NotifierOf(currencySymbolStateProvider).RestoreFromCache();
}

QCoro::Task<> PanelAction::RefreshPanelDataInBackground(bool force) {
  std::shared_ptr<Throttle> st = state_;
  if (!LoggedIn() || st->running) co_return;
  if (!force && st->lastRefresh && Now() - *st->lastRefresh < std::chrono::seconds(30)) co_return;
  st->running = true;
  st->lastRefresh = Now();
  RestorePanelCache();
  ApiService& api = *Services().api;
  co_await api.AwaitStartupSessionReady(force ? std::chrono::seconds(10) : std::chrono::seconds(4));
  auto& user = c_.NotifierOf(userInfoStateProvider);
  if (force) co_await user.Fetch();
  else co_await user.FetchIfNeeded();
  co_await c_.NotifierOf(currencySymbolStateProvider).Refresh(force);
  auto& sub = c_.NotifierOf(subscribeInfoStateProvider);
  co_await sub.FetchIfNeeded(force);
  if (sub.Value()) c_.NotifierOf(subscriptionStatusProvider).Sync(*sub.Value());
  st->running = false;
}

void PanelAction::HookSessionClear(ApiService& api) {
  // The hook outlives a PanelAction made only to install it: it keeps the
  // container and the throttle, not this object.
  state::Container* c = &c_;
  std::shared_ptr<Throttle> st = state_;
  api.onSessionCleared.push_back([c, st] {
    c->NotifierOf(currencySymbolStateProvider).Clear();
    c->NotifierOf(userInfoStateProvider).Clear();
    c->NotifierOf(subscribeInfoStateProvider).Clear();
    st->lastRefresh.reset();
  });
}

}  // namespace talvane::panel
