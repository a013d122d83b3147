/*
 * Keeps the signed-in user's record, subscription, currency symbol and subscription status in
 * notifiers, and refreshes them from the panel API. Saved copies of the first three fill the
 * screen early; a fetch then replaces the value, stamps its time and rewrites the copy. A panel
 * refresh runs in order: session wait, user record with optional currency, subscription, user
 * counts, status. Age limits skip needless requests, and callers that arrive during a run join it.
 * Because a sign-out can happen during any wait, the login or the container is checked again
 * before results are stored.
 */
#include "client/panel/panel_state.hpp"

#include <QtCore/QDebug>

#include "client/l10n/app_localizations.hpp"
#include "client/panel/notices.hpp"
#include "client/panel/ppanel.hpp"
#include "client/panel/tickets.hpp"

namespace talvane::panel {

using Clock = std::chrono::steady_clock;

// Built on the first call and shared by the whole process. The helpers below test api and prefs
// for null, so restoring a cache before either is set does nothing.
PanelServices& Services() {
  static PanelServices s;
  return s;
}

// A plain copy of the symbol for code that has no notifier at hand; SetSymbol writes both, so
// change the symbol through it.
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
// Needs both an API object and a token. The fetches test this before they dereference api, so keep
// the check first.
bool LoggedIn() { return Services().api && Services().api->token(); }
Clock::time_point Now() { return Services().now(); }
// A missing time counts as old, so a first fetch always goes ahead. The comparison is strict: with
// a window of 300 seconds, an age of exactly 300 is still fresh.
bool OlderThan(const std::optional<Clock::time_point>& t, std::chrono::seconds window) {
  return !t || Now() - *t > window;
}
// None for missing prefs, a missing or empty entry, or text that is not a JSON object. Parsing
// runs with exceptions off, so broken text yields a discarded value that fails the is_object test.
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
  // Leaves fetchedAt_ alone, so a restored record still counts as never fetched and the next
  // FetchIfNeeded asks the panel.
  if (auto j = CachedJson("cached_user_info")) Set(UserInfo::FromJson(*j));
}

// The result is the failure text; none means success or no login. An invalid session first goes
// through the sign-out and is still reported, so callers can tell it from success.
QCoro::Task<std::optional<std::string>> UserInfoState::Fetch() {
  if (!LoggedIn()) co_return std::nullopt;
  ApiService& api = *Services().api;
  Result<UserInfo> r = co_await api.FetchUserInfo();
  if (!r.ok()) {
    std::string failure = r.error();
    if (IsSessionInvalidApiError(failure)) co_await api.NavigateToLoginAfterSessionExpired();
    co_return failure;
  }
  if (!LoggedIn()) co_return std::nullopt;  // signed out while the answer travelled
  Set(r.value());
  fetchedAt_ = Now();
  WriteCache("cached_user_info", r.value().ToJson());
  co_return std::nullopt;
}

// While a fetch is running, a second caller returns at once with no failure and does not wait for
// the new record. Success within the last 300 seconds also skips the request; a failed fetch
// leaves the time unset or old, so the next call tries again.
QCoro::Task<std::optional<std::string>> UserInfoState::FetchIfNeeded() {
  if (!LoggedIn() || busy_ || !OlderThan(fetchedAt_, std::chrono::seconds(300))) co_return std::nullopt;
  busy_ = true;
  std::optional<std::string> failure = co_await Fetch();
  busy_ = false;
  co_return failure;
}

// Stores and saves a record obtained elsewhere without renewing fetchedAt_, so the next fetch is
// not put off by it.
void UserInfoState::UpdateUserInfo(const UserInfo& info) {
  Set(info);
  WriteCache("cached_user_info", info.ToJson());
}

// Drops the time along with the value; otherwise a user who signs in within 300 seconds would get
// no fetch.
void UserInfoState::Clear() {
  Set(std::nullopt);
  fetchedAt_.reset();
  RemoveCache("cached_user_info");
}

// ---------------------------------------------------------------- subscription

void SubscribeInfoState::RestoreFromCache() {
  // The saved object may still be refused by FromJson, in which case the current value stays as it
  // is.
  if (auto j = CachedJson("cached_subscribe_info"))
    if (auto s = SubscribeInfo::FromJson(*j)) Set(*s);
}

QCoro::Task<std::optional<std::string>> SubscribeInfoState::Fetch(bool forceRefresh) {
  if (!LoggedIn()) co_return std::nullopt;
  ApiService& api = *Services().api;
  Result<SubscribeInfo> r = co_await api.FetchSubscribeInfo(forceRefresh);
  if (!r.ok()) {
    std::string failure = r.error();
    if (IsSessionInvalidApiError(failure)) co_await api.NavigateToLoginAfterSessionExpired();
    co_return failure;
  }
  // The token may have gone during the request; storing now would bring back data that Clear had
  // removed.
  if (!LoggedIn()) co_return std::nullopt;
  Set(r.value());
  fetchedAt_ = Now();
  WriteCache("cached_subscribe_info", r.value().ToJson());
  co_return std::nullopt;
}

// Unlike the user record, callers here wait for a running fetch and share its result. A forced
// caller accepts that result only if the last success is under 2 seconds old. If the joined run
// failed and the last success was 400 seconds ago, it goes on to a fetch of its own.
QCoro::Task<std::optional<std::string>> SubscribeInfoState::FetchIfNeeded(bool force) {
  using Failed = std::optional<std::string>;
  if (!LoggedIn()) co_return Failed();
  if (running_) {
    // A copy, because the run's owner may reset running_ while this coroutine is suspended.
    const Flight<Failed> other = *running_;
    Failed failure = co_await other.future;
    if (!force) co_return failure;
    if (fetchedAt_ && Now() - *fetchedAt_ < std::chrono::seconds(2)) co_return failure;
  } else if (!force && !OlderThan(fetchedAt_, std::chrono::seconds(300))) {
    co_return Failed();
  }
  // Looked at again after the wait above: another waiter may have started a new run by now, and
  // joining it avoids a second request.
  if (running_) {
    const Flight<Failed> other = *running_;
    co_return co_await other.future;
  }
  running_ = Flight<Failed>{++flights_, Share(Fetch(force))};
  const Flight<Failed> mine = *running_;
  Failed failure = co_await mine.future;
  // Only the flight with this id is removed, so a newer run that took its place stays joinable.
  if (running_ && running_->id == mine.id) running_.reset();
  co_return failure;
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
  // An empty symbol becomes "¥", so neither the shared string nor the notifier is ever set to an
  // empty text here.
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

// Waits at most 5 seconds for the withdrawal settings; an answer not finished by then is treated
// as a failure.
QCoro::Task<Done> CurrencySymbolState::DoRefresh() {
  ApiService& api = *Services().api;
  QFuture<Result<Json>> f = Share(api.FetchWithdrawConfig());
  co_await WaitAtMost(QFuture<void>(f), std::chrono::seconds(5));
  const Result<Json> r = f.isFinished() ? f.result() : Result<Json>(Failure::Text("time-out"));
  const std::string failure = r.error();
  if (r.ok()) {
    const Json& sym = At(r.value(), "currency_symbol");
    // An answer without a usable symbol keeps the current one and still counts as a refresh, which
    // holds for 600 seconds.
    SetSymbol(sym.is_string() && !sym.get<std::string>().empty() ? sym.get<std::string>() : Value(), true);
    refreshedAt_ = Now();
  } else {
    qInfo("刷新货币符号失败: %s", failure.c_str());
    // A failure keeps a symbol already shown and leaves refreshedAt_ unchanged, so the next call
    // may try again.
    if (Value().empty()) SetSymbol("¥");
  }
  co_return Done{};
}

QCoro::Task<> CurrencySymbolState::Refresh(bool force) {
  if (!LoggedIn()) co_return;
  if (!force && refreshedAt_ && Now() - *refreshedAt_ < std::chrono::seconds(600)) co_return;
  // Force skips the age limit only; a run already under way is joined, not doubled.
  if (!running_) running_ = Share(DoRefresh());
  QFuture<Done> mine = *running_;
  (void)co_await mine;
  // Several waiters may reach this point. The finished test keeps a late one from dropping a newer
  // run that is still going.
  if (running_ && running_->isFinished()) running_.reset();
}

void CurrencySymbolState::Clear() {
  refreshedAt_.reset();
  SetSymbol("¥");
  // Removed after SetSymbol, so the entry is gone whatever that call stored.
  if (Services().prefs) Services().prefs->plain().Remove("cached_currency_symbol");
}

// ---------------------------------------------------------------- status

SubscriptionStatus SubscriptionStatusFromInfo(const SubscribeInfo& info, const std::string& noPlan,
                                              const std::string& expired) {
  // Plan id 0 means no plan. The expiry text wins when both apply: id 0 with an expired record
  // gives expired, not noPlan.
  if (info.plan.id != 0 && !info.IsExpired()) return {true, std::nullopt};
  return {false, info.IsExpired() ? expired : noPlan};
}

void SubscriptionStatusNotifier::Sync(const SubscribeInfo& info) {
  const l10n::AppLocalizations t;
  Set(SubscriptionStatusFromInfo(info, t.noPlan().toStdString(), t.planExpired().toStdString()));
}

// ---------------------------------------------------------------- actions

void PanelAction::RestorePanelCache() {
  // Values already present are kept, since a saved copy could be older than what was fetched. The
  // currency symbol is restored regardless.
  auto& user = c_.NotifierOf(userInfoStateProvider);
  if (!user.Value()) user.RestoreFromCache();
  auto& sub = c_.NotifierOf(subscribeInfoStateProvider);
  if (!sub.Value()) sub.RestoreFromCache();
  c_.NotifierOf(currencySymbolStateProvider).RestoreFromCache();
}

namespace {

QCoro::Task<Done> RunUserStatRefresh(state::Container* c) {
  ApiService& api = *Services().api;
  // Taken before the first wait: once it has expired, c must not be touched.
  const auto alive = c->Alive();
  auto fetching = api.FetchUserStat();
  std::optional<std::vector<int64_t>> stat = co_await std::move(fetching);
  // Counts that arrive after a sign-out belong to nobody.
  if (alive.expired() || !LoggedIn()) co_return Done{};
  if (stat) c->NotifierOf(ticketUnreadStateProvider).UpdateFromStat(*stat);
  // Stamped even when no counts came back, so an unforced retry also waits out the 300 seconds.
  c->NotifierOf(panelActionProvider).lastUserStatRefreshAt = Now();
  co_return Done{};
}

QCoro::Task<> RefreshUserStat(state::Container* c, bool force) {
  if (!LoggedIn()) co_return;
  auto& st = c->NotifierOf(panelActionProvider);
  // Even a forced call only joins a running refresh and returns with it.
  if (st.userStatRefreshInFlight) {
    const Flight<Done> other = *st.userStatRefreshInFlight;
    (void)co_await other.future;
    co_return;
  }
  if (!force && st.lastUserStatRefreshAt && Now() - *st.lastUserStatRefreshAt < std::chrono::seconds(300)) co_return;
  st.userStatRefreshInFlight = Flight<Done>{++st.flights, Share(RunUserStatRefresh(c))};
  const Flight<Done> mine = *st.userStatRefreshInFlight;
  const auto alive = c->Alive();
  (void)co_await mine.future;
  if (alive.expired()) co_return;
  // Fetched from the container again, after the alive check, rather than reusing the reference
  // taken before the wait.
  auto& after = c->NotifierOf(panelActionProvider);
  if (after.userStatRefreshInFlight && after.userStatRefreshInFlight->id == mine.id)
    after.userStatRefreshInFlight.reset();
}

QCoro::Task<std::optional<std::string>> RunPanelDataRefresh(state::Container* c, bool force,
                                                           PanelRefreshOptions o) {
  ApiService& api = *Services().api;
  const auto alive = c->Alive();
  // A forced refresh gives the startup session up to 10 seconds, an ordinary one 4.
  auto waiting = api.AwaitStartupSessionReady(force ? std::chrono::seconds(10) : std::chrono::seconds(4));
  co_await std::move(waiting);
  if (alive.expired() || !LoggedIn()) co_return std::nullopt;
  auto& user = c->NotifierOf(userInfoStateProvider);
  // The user record and the currency side by side.
  QFuture<std::optional<std::string>> userRun = Share(force ? user.Fetch() : user.FetchIfNeeded());
  // The user fetch has already been started, so the currency wait overlaps it. A currency failure
  // is not passed on and does not stop the steps below.
  if (o.includeCurrency) {
    auto currency = c->NotifierOf(currencySymbolStateProvider).Refresh(force);
    co_await std::move(currency);
  }
  std::optional<std::string> failure = co_await userRun;
  if (alive.expired()) co_return std::nullopt;
  auto& sub = c->NotifierOf(subscribeInfoStateProvider);
  // Each step needs the earlier ones to have succeeded: a user failure skips the subscription and
  // the counts, a subscription failure skips the counts.
  if (!failure && o.includeSubscribe) {
    auto subRun = sub.FetchIfNeeded(force);
    failure = co_await std::move(subRun);
    if (alive.expired()) co_return std::nullopt;
  }
  if (!failure) {
    auto stat = RefreshUserStat(c, force);
    co_await std::move(stat);
    if (alive.expired()) co_return std::nullopt;
  }
  // Runs after failures too, using whatever subscription is held, perhaps a restored one, so the
  // status follows the value on display.
  if (sub.Value()) c->NotifierOf(subscriptionStatusProvider).Sync(*sub.Value());
  // The holders have already signed an expired session out. Failures are
  // swallowed by each caller that asks so, not here: a caller that joins
  // this run still hears of them.
  if (!failure || IsSessionInvalidApiError(*failure)) co_return std::nullopt;
  co_return failure;
}

QCoro::Task<std::optional<std::string>> RefreshPanelData(state::Container* c, bool force, PanelRefreshOptions o) {
  using Failed = std::optional<std::string>;
  ApiService* api = Services().api;
  if (!api || !api->token() || !api->apiBaseUrl() || api->apiBaseUrl()->empty()) co_return Failed();
  auto& st = c->NotifierOf(panelActionProvider);
  if (st.panelRefreshInFlight) {
    // A joining caller gets the run as its starter set it up; its own force, includeCurrency and
    // includeSubscribe have no effect. Only swallowErrors is applied per caller.
    const Flight<Failed> other = *st.panelRefreshInFlight;
    Failed joined = co_await other.future;
    co_return o.swallowErrors ? Failed() : joined;
  }
  // This 30-second limit sits above the holders' own. An unforced call 40 seconds after the last
  // passes here, yet a user record 40 seconds old is under 300 and is not requested again. Forced
  // runs do not start this period.
  if (!force && st.lastPanelRefreshAt && Now() - *st.lastPanelRefreshAt < std::chrono::seconds(30))
    co_return Failed();
  st.panelRefreshInFlight = Flight<Failed>{++st.flights, Share(RunPanelDataRefresh(c, force, o))};
  const Flight<Failed> mine = *st.panelRefreshInFlight;
  const auto alive = c->Alive();
  Failed failure = co_await mine.future;
  if (alive.expired()) co_return Failed();
  auto& after = c->NotifierOf(panelActionProvider);
  // A refresh that ended in a sign-out starts no period for the next user.
  if ((!failure || o.swallowErrors) && !force && LoggedIn()) after.lastPanelRefreshAt = Now();
  if (after.panelRefreshInFlight && after.panelRefreshInFlight->id == mine.id) after.panelRefreshInFlight.reset();
  co_return o.swallowErrors ? Failed() : failure;
}

}  // namespace

const state::NotifierProvider<PanelActionState> panelActionProvider{"panelActionProvider",
                                                                    state::Lifetime::kKeepAlive};

QCoro::Task<std::optional<std::string>> PanelAction::RefreshPanelDataSilently(bool force,
                                                                              PanelRefreshOptions options) {
  // Hands over the container's address, not this object, so the running task does not depend on
  // the PanelAction staying alive.
  return RefreshPanelData(&c_, force, options);
}

// The container goes in as a parameter, which the coroutine keeps in its frame. A capture would
// live in the temporary lambda, which is destroyed when this statement ends while the task may
// still be suspended.
QCoro::Task<> PanelAction::RefreshPanelDataInBackground() {
  // The failures are swallowed; an expired login has signed out already.
  return [](state::Container* c) -> QCoro::Task<> {
    PanelRefreshOptions o;
    o.includeCurrency = true;
    auto refreshing = RefreshPanelData(c, true, o);
    (void)co_await std::move(refreshing);
  }(&c_);
}

QCoro::Task<> PanelAction::RefreshUserStatSilently(bool force) { return RefreshUserStat(&c_, force); }

// Lets the next unforced refresh through at once. The holders' own fetch times are separate and
// are reset by their Clear.
void PanelAction::ResetRefreshThrottle() {
  auto& st = c_.NotifierOf(panelActionProvider);
  st.lastPanelRefreshAt.reset();
  st.lastUserStatRefreshAt.reset();
}

// Each call adds another hook, so call it once per ApiService. The container must outlive any
// later clearing of the session.
void PanelAction::HookSessionClear(ApiService& api) {
  // The hook outlives a PanelAction made only to install it: it keeps the
  // container, not this object.
  state::Container* c = &c_;
  // Empties values, saved copies and refresh times together, so the next user neither sees the
  // previous one's data nor is held back by their limits.
  api.onSessionCleared.push_back([c] {
    c->NotifierOf(currencySymbolStateProvider).Clear();
    c->NotifierOf(userInfoStateProvider).Clear();
    c->NotifierOf(subscribeInfoStateProvider).Clear();
    c->NotifierOf(clientNoticesProvider).Clear();
    PanelAction(*c).ResetRefreshThrottle();
  });
}

}  // namespace talvane::panel
