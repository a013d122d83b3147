/*
 * Keeps the account page's user and subscription records and turns them into the texts, colours
 * and button the page shows. start() resets the page, listens for payment refreshes and loads:
 * restored records are shown at once and refreshed silently, otherwise a visible fetch runs.
 * Results pass through Show to Rebuild, which makes the view by MakeAccountView and emits changed.
 * Running steps hold a copy of the alive flag, which stop() clears, and test it after a wait
 * before touching the model. The plan button and the support rows lead out of the page through
 * handlers that can be set, or through signals.
 */
#include "client/views/account_model.hpp"

#include <QtCore/QDateTime>
#include <QtGui/QDesktopServices>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <qcoro/qcorofuture.h>

#include "client/common/qt_text.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/localization.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/common_print.hpp"
#include "client/pages/change_password.hpp"
#include "client/panel/commerce.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/tickets.hpp"
#include "client/providers/group_providers.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/more_model.hpp"
#include "client/views/plans_model.hpp"
#include "client/views/support_card.hpp"

namespace talvane::views {

namespace {

// Keeps empty pieces and returns at least one, so callers may read element 0 unchecked: "a@" gives
// "a" and "", and "" gives one empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    // With no separator left, at is npos; the count is then larger than what remains, and substr
    // stops at the end of the text.
    out.push_back(s.substr(from, at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

int64_t NowMs() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

std::string MaskEmail(const std::string& email) {
  if (email.empty()) return email;
  const auto parts = Split(email, '@');
  if (parts.size() != 2) return email;
  std::string out = parts[0].empty() ? std::string() : parts[0].substr(0, 1);
  out += "****";
  const auto labels = Split(parts[1], '.');
  if (labels.size() >= 2) {
    if (!labels[0].empty()) out += labels[0].back();
    for (size_t i = 1; i < labels.size(); ++i) out += "." + labels[i];
  }
  return out;
}

std::string TrafficGb(int64_t bytes) {
  char buf[64];
  // The divisor is 2^30, so the units are binary: 1610612736 bytes give "1.50 GB".
  std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

std::string AccountErrorText(const std::string& text) {
  // Looked for in the whole text: taking out "Exception: " first would
  // also cut "SocketException: ...".
  if (text.find("TimeoutException") != std::string::npos) return S(T().networkConnectionTimeout());
  if (text.find("SocketException") != std::string::npos) return S(T().networkConnectionFailed());
  return StripException(text);
}

// Depends only on its arguments and the current language; the caller supplies the clock, so one
// nowMs serves both the day count and the expiry test.
AccountView MakeAccountView(const panel::SubscribeInfo& sub, bool storeEnabled, int64_t nowMs) {
  auto t = T();
  AccountView v;
  v.planName = sub.plan.name;
  const int64_t used = sub.u + sub.d;
  const int64_t total = sub.transferEnable;
  v.used = TrafficGb(used);
  v.total = TrafficGb(total);
  // A total below 1 gives 0 instead of a division by zero, and use beyond the quota stays at 1, so
  // the bar and the percentage never pass 100%.
  v.ratio = total < 1 ? 0.0 : std::clamp(static_cast<double>(used) / static_cast<double>(total), 0.0, 1.0);
  v.percent = std::to_string(static_cast<int64_t>(std::lround(v.ratio * 100))) + "%";
  // The limits are strict: exactly 0.9 is still orange and exactly 0.7 still primary. With 72 of
  // 100 used the tone is orange and the percentage reads 72%.
  v.tone = v.ratio > 0.9 ? UsageTone::kError : v.ratio > 0.7 ? UsageTone::kOrange : UsageTone::kPrimary;
  v.percentOnBar = v.ratio > 0.85;

  std::optional<int64_t> expiry;
  if (sub.expiredAt) expiry = panel::UnixEpochToMillis(*sub.expiredAt);
  // Integer division drops the fraction toward zero: 36 hours ahead gives 1, and anything less
  // than a day before or after the expiry gives 0. A negative count starts one full day after the
  // expiry. Without an expiry daysLeft stays unset, which the tests below rely on.
  if (expiry) v.daysLeft = (*expiry - nowMs) / kDayMs;
  const bool soon = v.daysLeft && *v.daysLeft >= 0 && *v.daysLeft <= 5;
  v.warning = soon || (v.daysLeft && *v.daysLeft < 0);
  v.hasPlan = sub.plan.id != 0;
  // Offered from 80% use on while the plan still runs. The share is worked out afresh because
  // ratio is clamped and is 0 for an empty quota; total > 0 is tested first to guard the division.
  v.resetOffer = v.hasPlan && expiry && nowMs <= *expiry && total > 0 &&
                 static_cast<double>(used) / static_cast<double>(total) >= 0.8;
  if (!expiry) v.expiry = S(t.noExpired());
  else if (nowMs > *expiry) v.expiry = S(t.expired());
  else v.expiry = S(QDateTime::fromMSecsSinceEpoch(*expiry).toString(QStringLiteral("yyyy-MM-dd")));

  if (sub.deviceLimit) {
    v.devicesRow = true;
    // A limit of 0 means unlimited and is written as that word; an absent limit leaves out the
    // whole row. An unknown number of devices in use counts as 0.
    v.devices = std::to_string(sub.aliveIp.value_or(0)) + " / " +
                (*sub.deviceLimit == 0 ? S(t.unlimited()) : std::to_string(*sub.deviceLimit));
  }
  // daysLeft is set whenever expiry is, so reading it here is valid. Not soon and not negative
  // together mean six days or more.
  if (expiry && sub.resetDay && !soon && *v.daysLeft >= 0)
    v.resetLine = S(t.trafficResetDate(QString::number(*sub.resetDay)));

  // A plan without an expiry and below 80% use gets no button, as there is nothing to renew or
  // reset.
  v.planButton = storeEnabled && (!v.hasPlan || v.warning || v.resetOffer || (v.daysLeft && *v.daysLeft > 5));
  // The first match wins, so the order ranks the cases: a plan with 3 days left and 85% used shows
  // the remaining days, not the reset package. The warning branches may read daysLeft because
  // warning is true only when it is set.
  if (!v.hasPlan) {
    v.planButtonKey = "buyPlan";
    v.planButtonText = S(t.buyPlan());
    v.planButtonIcon = "cart";
  } else if (v.warning && *v.daysLeft < 0) {
    v.planButtonKey = "alreadyExpired";
    v.planButtonText = S(t.alreadyExpired());
    v.planButtonIcon = "autorenew";
  } else if (v.warning && *v.daysLeft == 0) {
    v.planButtonKey = "todayExpired";
    v.planButtonText = S(t.todayExpired());
    v.planButtonIcon = "autorenew";
  } else if (v.warning) {
    v.planButtonKey = "remainingDaysPrefix";
    v.planButtonText = S(t.remainingDaysPrefix(QString::number(*v.daysLeft)));
    v.planButtonIcon = "autorenew";
  } else if (v.resetOffer) {
    v.planButtonKey = "buyResetPackage";
    v.planButtonText = S(t.buyResetPackage());
    v.planButtonIcon = "refresh";
  } else {
    v.planButtonKey = "renewPlan";
    v.planButtonText = S(t.renewPlan());
    v.planButtonIcon = "autorenew";
  }
  // Covers the same cases as planButton, since in whole days "> 5" and ">= 6" agree. Change the
  // two together, or a visible button may do nothing when tapped.
  if (!storeEnabled) v.action = PlanAction::kNone;
  else if (!v.hasPlan) v.action = PlanAction::kToPlans;
  else if (v.warning || v.resetOffer || (v.daysLeft && *v.daysLeft >= 6)) v.action = PlanAction::kPlanDetail;
  return v;
}

AccountModel::AccountModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  openUrl = [](const QUrl& url) { return CanOpenOutside(url) && QDesktopServices::openUrl(url); };
  // These two subscriptions are made once here and are not closed by stop(), unlike refreshSub_,
  // which start() opens anew each time.
  currencySub_ = s_.container->Listen(panel::currencySymbolStateProvider,
                                      [this](const std::string&, const std::string&) { Q_EMIT changed(); });
  badgesSub_ = s_.container->Listen(panel::ticketUnreadStateProvider,
                                    [this](const panel::TicketBadges&, const panel::TicketBadges&) { Q_EMIT changed(); });
  // The plan card's texts are made here: a new language makes them again.
  connect(&l10n::Localization::instance(), &l10n::Localization::localeChanged, this, [this] {
    if (started_) Rebuild();
  });
}

AccountModel::~AccountModel() { stop(); }

void AccountModel::start() {
  if (started_) return;
  started_ = true;
  // A fresh flag, not the old one set back to true: steps left over from before a stop() still
  // hold the old flag and must stay stopped.
  alive_ = std::make_shared<bool>(true);
  // A new page starts from nothing: another user may have signed in.
  user_.reset();
  sub_.reset();
  view_ = AccountView{};
  loading_ = true;
  error_.clear();
  emailVisible_ = true;
  // Remembers the present tick so that only a later refresh counts as news.
  lastTick_ = s_.container->Read(panel::panelRefreshSignalProvider).tick;
  refreshSub_ = s_.container->Listen(panel::panelRefreshSignalProvider,
                                     [this](const panel::PanelRefresh&, const panel::PanelRefresh& next) {
                                       if (!started_ || next.tick == lastTick_) return;
                                       lastTick_ = next.tick;
                                       // Refreshes of other kinds only move lastTick_ on; a
                                       // payment loads visibly, since it may have changed the plan
                                       // or the balance.
                                       if (next.kind == panel::PanelRefreshKind::kPayment) FetchData(false);
                                     });
  LoadDataIfNeeded();
}

void AccountModel::stop() {
  started_ = false;
  *alive_ = false;  // the flag the running steps hold
  refreshSub_.Close();
}

void AccountModel::setEmailVisible(bool on) {
  if (on == emailVisible_) return;
  emailVisible_ = on;
  Q_EMIT changed();
}

QString AccountModel::email() const {
  const std::string e = user_ ? user_->email : std::string();
  return Q(emailVisible_ ? e : MaskEmail(e));
}

QString AccountModel::balance() const { return Q(MoneyText(user_ ? user_->balance : 0)); }

QString UsageToneName(UsageTone tone) {
  switch (tone) {
    case UsageTone::kError: return QStringLiteral("error");
    case UsageTone::kOrange: return QStringLiteral("orange");
    default: return QStringLiteral("primary");
  }
}

QString AccountModel::tone() const { return UsageToneName(view_.tone); }

QVariantList AccountModel::supportRows() const {
  // A missing configuration is passed on as a null pointer, so SupportRows decides which rows
  // remain.
  auto config = s_.config ? s_.config->currentConfig() : nullptr;
  const std::string money = MoneyText(user_ ? user_->commissionBalance : 0);
  const std::string commission = S(T().commissionBalance()) + money;
  const panel::TicketBadges b = s_.container->Read(panel::ticketUnreadStateProvider);
  const SupportBadges badges{static_cast<int>(b.pendingOrders), static_cast<int>(b.pendingTickets), b.hasUnreadReply};
  QVariantList out;
  for (const auto& r : SupportRows(config.get(), mobile_, badges, commission))
    out.push_back(QVariantMap{{QStringLiteral("key"), Q(r.key)},
                              {QStringLiteral("badge"), r.badge > 0 ? Q(BadgeText(r.badge)) : QString()},
                              {QStringLiteral("dot"), r.dot},
                              {QStringLiteral("trailing"), Q(r.trailing)},
                              // The commission's label and amount, which the row sets apart.
                              {QStringLiteral("trailingAmount"), r.trailing == commission ? Q(money) : QString()},
                              {QStringLiteral("enabled"), r.enabled}});
  return out;
}

void AccountModel::setMobile(bool on) {
  if (on == mobile_) return;
  mobile_ = on;
  Q_EMIT changed();
}

// openPage has the first say, and a true answer ends the matter. After it come the three page
// handlers, the chat and the two outside links; other keys are ignored.
void AccountModel::openSupport(const QString& key) {
  if (openPage && openPage(key)) return;
  auto config = s_.config ? s_.config->currentConfig() : nullptr;
  const std::pair<const char*, std::function<void()>*> pages[] = {
      {"orders", &openOrders}, {"myTickets", &openTickets}, {"knowledgeCenter", &openKnowledge}};
  for (const auto& [name, page] : pages) {
    if (key != QLatin1String(name)) continue;
    if (*page) (*page)();
    return;
  }
  if (key == QLatin1String("onlineCustomerService")) {
    // Without a configuration the link is empty and openChat still gets it, with whatever user and
    // subscription are loaded. A returned text is the problem to show; no value means nothing to
    // report.
    const std::string link = config ? config->crisp : std::string();
    const auto problem = openChat ? openChat(link, user_, sub_) : std::optional<QString>(T().noFoundSubscription());
    if (problem) Q_EMIT snack(*problem, false);
    return;
  }
  if (key != QLatin1String("officialWebsite") && key != QLatin1String("joinGroup")) return;
  const SupportLink link = SupportLinkFor(config.get(), key == QLatin1String("officialWebsite") ? "website" : "group");
  if (link.errorKey) {
    const std::string& k = *link.errorKey;
    Q_EMIT snack(k == "cannotGetConfigError"          ? T().cannotGetConfigError()
                 : k == "cannotGetOfficialWebsiteUrl" ? T().cannotGetOfficialWebsiteUrl()
                 : k == "cannotGetGroupUrl"           ? T().cannotGetGroupUrl()
                                                      : T().unknownLinkType(),
                 false);
    return;
  }
  // Whether the handler took it is not reported.
  const QUrl url(Q(link.address), QUrl::StrictMode);
  if (!url.isValid()) {
    Q_EMIT snack(T().unableToOpenLink() + QStringLiteral(":") + url.errorString(), false);
    return;
  }
  if (openUrl) (void)openUrl(url);
}

bool AccountModel::StoreEnabled() const {
  auto config = s_.config ? s_.config->currentConfig() : nullptr;
  // A configuration not loaded yet counts as an enabled store; only an explicit 0 turns it off.
  return !config || config->store != 0;
}

void AccountModel::refresh() { FetchData(false); }
void AccountModel::logout() { Logout(); }

void AccountModel::signOut() {
  if (s_.api) s_.api->NavigateToLoginAfterSessionExpired();
}

// An absent record leaves the earlier one in place, so a partial answer does not blank the page.
void AccountModel::Show(const std::optional<panel::UserInfo>& user, const std::optional<panel::SubscribeInfo>& sub) {
  if (user) user_ = user;
  if (sub) sub_ = sub;
  Rebuild();
}

void AccountModel::Rebuild() {
  // Reads the clock on each call, so the days left are brought up to date even when only the
  // language changed. The avatar has to be set after this line, which replaces the whole view.
  view_ = sub_ ? MakeAccountView(*sub_, StoreEnabled(), NowMs()) : AccountView{};
  const std::string e = user_ ? user_->email : std::string();
  view_.avatar = e.empty() ? "?" : QString::fromStdString(e.substr(0, 1)).toUpper().toStdString();
  if (sub_) s_.container->NotifierOf(panel::subscriptionStatusProvider).Sync(*sub_);
  Q_EMIT changed();
}

// Nothing here touches the model after the awaited fetch, so no alive test is needed at that
// point.
QCoro::Task<void> AccountModel::LoadDataIfNeeded() {
  auto& c = *s_.container;
  // Without a session (a local profile, or just signed out) there is no
  // account to ask for, and no reason to send anyone to the login page.
  if (!s_.api || !s_.api->token()) {
    loading_ = false;
    Q_EMIT changed();
    co_return;
  }
  c.NotifierOf(panel::userInfoStateProvider).RestoreFromCache();
  c.NotifierOf(panel::subscribeInfoStateProvider).RestoreFromCache();
  const auto user = c.Read(panel::userInfoStateProvider);
  const auto sub = c.Read(panel::subscribeInfoStateProvider);
  if (!user || !sub) {
    co_await FetchData(false);
    co_return;
  }
  ShowRecords(user, sub);
  // Not awaited: the task runs on by itself while the restored records are already on screen.
  FetchData(true);
}

void AccountModel::ShowRecords(const std::optional<panel::UserInfo>& user,
                               const std::optional<panel::SubscribeInfo>& sub) {
  loading_ = false;
  error_.clear();
  Show(user, sub);
}

QCoro::Task<void> AccountModel::FetchData(bool silent) {
  // Copied before the wait: start() may put a new flag in alive_, and the model itself may be gone
  // when the step resumes.
  auto alive = alive_;
  if (!*alive) co_return;
  if (!s_.api || !s_.api->token()) {
    loading_ = false;
    Q_EMIT changed();
    co_return;
  }
  auto& c = *s_.container;
  if (!silent) {
    loading_ = true;
    error_.clear();
    Q_EMIT changed();
  }
  // The shared refresh: the user record, the subscription and the badge
  // counts; a silent one keeps to the throttle and swallows failures, and
  // one already running is joined.
  panel::PanelRefreshOptions options;
  options.includeSubscribe = true;
  options.swallowErrors = silent;
  auto refreshing = panel::PanelAction(c).RefreshPanelDataSilently(!silent, options);
  std::optional<std::string> failure = co_await std::move(refreshing);
  if (!*alive) co_return;
  // An expired login has been signed out on the way.
  if (!s_.api->token()) co_return;
  const auto user = c.Read(panel::userInfoStateProvider);
  const auto sub = c.Read(panel::subscribeInfoStateProvider);
  // A visible load that reports success but leaves a record missing counts as a failure; a silent
  // one shows what there is.
  if (!failure && !silent && (!user || !sub)) failure = S(T().checkError());
  if (failure) {
    if (panel::IsSessionInvalidApiError(*failure)) {
      co_await s_.api->NavigateToLoginAfterSessionExpired();
      co_return;
    }
    // A silent failure changes nothing on the page, and loading_ stays as it was.
    if (!silent) {
      // Over a page that stays shown the failure is told as a notice.
      if (!user_) error_ = Q(AccountErrorText(*failure));
      else Q_EMIT snack(Q(AccountErrorText(*failure)), true);
      loading_ = false;
      Q_EMIT changed();
    }
    co_return;
  }
  if (!silent) loading_ = false;
  Show(user, sub);
}

void AccountModel::tapPlanButton() {
  // The plan detail case below reads sub_, so there must be a record before the action is looked
  // at.
  if (!sub_) return;
  switch (view_.action) {
    case PlanAction::kToPlans: Q_EMIT toPlans(); break;
    case PlanAction::kPlanDetail: NavigateToPlanDetail(sub_->plan.id); break;
    case PlanAction::kNone: break;
  }
}

// Takes the services by value, so the coroutine's frame has its own copy across the waits. The
// caller gets one of four outcomes: a detail, a plan that is gone, an ended session or a failure
// text.
QCoro::Task<PlanDetailLookup> LookUpPlanDetail(ViewServices s, int64_t planId) {
  PlanDetailLookup out;
  QFuture<panel::Result<panel::PlanDetail>> detail = panel::Share(panel::FetchPlanDetail(*s.api, planId));
  co_await panel::WaitAtMost(QFuture<void>(detail), std::chrono::seconds(30));
  // Still unfinished after the 30 seconds means a timeout; result() is read only once finished, as
  // it would otherwise block.
  if (detail.isFinished() && detail.result().ok()) {
    out.detail = detail.result().value();
    co_return out;
  }
  const std::string failure = detail.isFinished() ? detail.result().error() : S(T().requestTimeout());
  if (panel::IsSubscriptionPlanNotExistError(failure)) {
    out.planGone = true;
    co_return out;
  }
  if (panel::IsSessionInvalidApiError(failure)) {
    co_await s.api->NavigateToLoginAfterSessionExpired();
    out.sessionEnded = true;
    co_return out;
  }
  std::string text = AccountErrorText(failure);
  // The server's own words for "not logged in" are replaced with the localized text about the
  // expired login.
  if (text.find("未登录") != std::string::npos) text = S(T().loginStatusExpired());
  out.failure = T().gettingPlanInfoFailed() + QStringLiteral(": ") + QString::fromStdString(text);
  co_return out;
}

// The loading dialog is closed before the outcome is handled, so a page or notice does not open
// beneath it.
QCoro::Task<void> AccountModel::NavigateToPlanDetail(int64_t id) {
  auto alive = alive_;
  Q_EMIT loadingDialog(true);
  PlanDetailLookup found = co_await LookUpPlanDetail(s_, id);
  if (!*alive) co_return;
  Q_EMIT loadingDialog(false);
  // The lookup has already gone to the login page, so no further message is given.
  if (found.sessionEnded) co_return;
  if (found.detail) {
    if (openPlanDetail) openPlanDetail(*found.detail, false);
    Q_EMIT planDetailReady(PlanDetailMap(*found.detail));
    co_return;
  }
  if (found.planGone) {
    if (StoreEnabled()) Q_EMIT toPlans();
    Q_EMIT snack(T().planNotExistRedirectToPlans(), false);
    co_return;
  }
  Q_EMIT snack(found.failure, true);
}

// The badge counts are reset so that they do not carry over to the next user, and the login page
// is asked for only after the subscription profile has been dropped.
QCoro::Task<void> AccountModel::Logout() {
  s_.api->ClearLocalPanelSession();
  s_.container->NotifierOf(panel::ticketUnreadStateProvider).Reset();
  s_.secure->plain().SetBool("hasLoggedInBefore", false);
  co_await DropSubscriptionProfile(s_);
  Q_EMIT navigateRequested(QStringLiteral("/login"));
}

}  // namespace talvane::views
