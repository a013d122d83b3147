/*
 * Works out what the subscription card shows and runs its panel actions. Rebuild feeds the shared
 * record, the store setting and the clock to MakeSubscriptionCardView, keeps the result in view_
 * and emits changed. start subscribes to the record and to the refresh signal, shows what is held,
 * then loads from the cache or the panel. The coroutines that wait for the panel hold a copy of
 * alive_; stop clears that flag, so an answer that comes later no longer changes the view.
 */
#include "client/views/dashboard/widgets/subscription_card.hpp"

#include <QtCore/QDateTime>

#include <algorithm>
#include <cmath>

#include <qcoro/qcorofuture.h>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/localization.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/commerce.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/panel_state.hpp"
#include "client/viewkit/session_model.hpp"

namespace talvane::views {

// Built from its arguments and the current language alone, so the same inputs give the same card.
// Without a record the traffic counts as zero and the card offers a plan to buy, if the store is
// on.
SubscriptionCardView MakeSubscriptionCardView(const std::optional<panel::SubscribeInfo>& sub, bool storeEnabled,
                                              int64_t nowMs) {
  auto t = T();
  SubscriptionCardView v;
  const int64_t used = sub ? sub->u + sub->d : 0;
  const int64_t total = sub ? sub->transferEnable : 0;
  v.usage = TrafficGb(used) + "/" + TrafficGb(total);
  // A total below 1 would divide by zero or give a negative share, so it counts as 0. Use beyond
  // the total is held at 1: 1200 of 1000 shows a full bar.
  v.ratio = total < 1 ? 0.0 : std::clamp(static_cast<double>(used) / static_cast<double>(total), 0.0, 1.0);
  v.percent = std::to_string(static_cast<int64_t>(std::lround(v.ratio * 100))) + "%";
  // Both limits are exclusive. With 876 of 1000 used the ratio is 0.876, the percent rounds to 88%
  // and the tone is orange.
  v.tone = v.ratio > 0.9 ? UsageTone::kError : v.ratio > 0.7 ? UsageTone::kOrange : UsageTone::kPrimary;

  std::optional<int64_t> expiry;
  // A missing expiry and one below 1 both mean that the plan has no end date.
  if (sub && sub->expiredAt && *sub->expiredAt >= 1) expiry = panel::UnixEpochToMillis(*sub->expiredAt);
  // Whole days toward zero: 23 hours past the expiry is still day 0.
  if (expiry) v.daysLeft = (*expiry - nowMs) / kDayMs;
  const bool soon = v.daysLeft && *v.daysLeft >= 0 && *v.daysLeft <= 5;
  const bool expired = v.daysLeft && *v.daysLeft < 0;
  const bool noPlan = !sub || sub->plan.id == 0;
  // Stricter than expired, which counts whole days. Two hours past the expiry daysLeft is 0, so
  // soon holds and expired does not, yet the chip already says expired while the button says that
  // the plan ends today.
  const bool afterExpiry = expiry && nowMs > *expiry;
  v.resetWanted = !noPlan && expiry && !afterExpiry && total > 0 &&
                  static_cast<double>(used) / static_cast<double>(total) >= 0.8;
  // Low means a tenth or less is left. At 85 of 100 used a reset is already wanted, but 15% is
  // left and traffic is not low; at 95 of 100 both hold.
  const bool lowTraffic =
      total > 0 && (used >= total || static_cast<double>(total - used) / static_cast<double>(total) <= 0.1);

  if (!expiry) v.expiry = S(t.noExpired());
  else if (afterExpiry) v.expiry = S(t.expired());
  else v.expiry = S(QDateTime::fromMSecsSinceEpoch(*expiry).toString(QStringLiteral("yyyy-MM-dd")));
  v.expiryWarning = soon || !expiry;

  // An expiry is taken only from a record and daysLeft is set along with it, so both can be read
  // here without a check of their own.
  if (expiry && sub->resetDay && !soon && *v.daysLeft >= 0)
    v.resetLine = S(t.trafficResetDate(QString::number(*sub->resetDay)));

  v.nextPeriodButton = sub && sub->allowNewPeriod && storeEnabled && !noPlan && !afterExpiry && lowTraffic;

  // A plan without an expiry gets no button, as there is nothing to renew.
  v.actionButton = storeEnabled && (noPlan || expiry || v.resetWanted);
  if (noPlan) {
    v.actionKey = "buyPlan";
    v.actionText = S(t.buyPlan());
    v.actionIcon = "cart";
  } else if (!soon && !expired && v.resetWanted) {
    // Reached only when the expiry is not near. With 3 days left and 90% used the button shows the
    // remaining days instead, while resetWanted stays true for the plan detail page.
    v.actionKey = "buyResetPackage";
    v.actionText = S(t.buyResetPackage());
    v.actionIcon = "refresh";
  } else if (!soon && !expired) {
    v.actionKey = "renewPlan";
    v.actionText = S(t.renewPlan());
    v.actionIcon = "autorenew";
    v.actionLook = CardButtonLook::kOutlined;
  } else {
    v.actionIcon = "autorenew";
    v.actionLook = CardButtonLook::kWarning;
    if (expired) {
      v.actionKey = "alreadyExpired";
      v.actionText = S(t.alreadyExpired());
    } else if (*v.daysLeft != 0) {
      // soon holds here and day 0 is excluded, so the number shown is between 1 and 5.
      v.actionKey = "remainingDaysPrefix";
      v.actionText = S(t.remainingDaysPrefix(QString::number(*v.daysLeft)));
    } else {
      v.actionKey = "todayExpired";
      v.actionText = S(t.todayExpired());
    }
  }
  // Kept apart from the label: with a plan, the renew, reset and expiry labels all lead to the
  // plan detail.
  if (!storeEnabled) v.action = PlanAction::kNone;
  else if (noPlan) v.action = PlanAction::kToPlans;
  else v.action = PlanAction::kPlanDetail;
  return v;
}

std::string NextPeriodFailureText(const std::string& error) {
  // Looked for before "Exception: " goes, which would also cut
  // "SocketException: ".
  if (error.find("TimeoutException") != std::string::npos) return S(T().networkConnectionTimeout());
  if (error.find("SocketException") != std::string::npos) return S(T().networkConnectionFailed());
  const auto trim = [](const std::string& t) { return QString::fromStdString(t).trimmed().toStdString(); };
  std::string text = trim(StripException(error));
  const std::string prefix = S(T().advanceNextPeriodFailed());
  // The caption is cut only when more text follows it, so an error that is just the caption is not
  // emptied. With the caption "Failed", "Failed: no traffic" becomes "no traffic".
  if (text.size() > prefix.size() && text.rfind(prefix, 0) == 0) {
    const std::string rest = trim(text.substr(prefix.size()));
    if (!rest.empty() && rest[0] == ':') text = trim(rest.substr(1));
  }
  return text;
}

SubscriptionCardModel::SubscriptionCardModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  // The card's texts are made here: a new language makes them again.
  connect(&l10n::Localization::instance(), &l10n::Localization::localeChanged, this, [this] {
    if (started_) Rebuild();
  });
}

SubscriptionCardModel::~SubscriptionCardModel() { stop(); }

void SubscriptionCardModel::start() {
  // A second start while shown would subscribe and load again.
  if (started_) return;
  started_ = true;
  // A new flag for each showing: a coroutine left over from before a stop keeps the old, cleared
  // one and is not revived by this start.
  alive_ = std::make_shared<bool>(true);
  loading_ = true;
  error_.clear();
  // An advance interrupted by stop returns before clearing this, and left set it would block the
  // button for good.
  advancing_ = false;
  auto& c = *s_.container;
  // Read before listening, so a refresh signalled before the card was shown is not taken for a new
  // one.
  lastTick_ = c.Read(panel::panelRefreshSignalProvider).tick;
  refreshSub_ = c.Listen(panel::panelRefreshSignalProvider,
                         [this](const panel::PanelRefresh&, const panel::PanelRefresh& next) {
                           if (!started_ || next.tick == lastTick_) return;
                           // Remembered for signals of any kind, though only a payment starts a
                           // fetch.
                           lastTick_ = next.tick;
                           if (next.kind == panel::PanelRefreshKind::kPayment) refreshData();
                         });
  subSub_ = c.Listen(panel::subscribeInfoStateProvider,
                     [this](const std::optional<panel::SubscribeInfo>&, const std::optional<panel::SubscribeInfo>&) {
                       if (started_) Rebuild();
                     });
  Rebuild();
  LoadDataIfNeeded();
}

void SubscriptionCardModel::stop() {
  started_ = false;
  *alive_ = false;
  refreshSub_.Close();
  subSub_.Close();
}

QString SubscriptionCardModel::tone() const { return UsageToneName(view_.tone); }

QString SubscriptionCardModel::actionLook() const {
  switch (view_.actionLook) {
    case CardButtonLook::kOutlined: return QStringLiteral("outlined");
    case CardButtonLook::kWarning: return QStringLiteral("warning");
    default: return QStringLiteral("filled");
  }
}

bool SubscriptionCardModel::StoreEnabled() const {
  auto config = s_.config ? s_.config->currentConfig() : nullptr;
  // Until a configuration is there the store counts as open; only an explicit 0 closes it.
  return !config || config->store != 0;
}

void SubscriptionCardModel::Rebuild() {
  const auto sub = s_.container->Read(panel::subscribeInfoStateProvider);
  view_ = MakeSubscriptionCardView(sub, StoreEnabled(), nowMs());
  // The status follows the record; a record with nothing to say leaves it.
  if (sub) s_.container->NotifierOf(panel::subscriptionStatusProvider).Sync(*sub);
  Q_EMIT changed();
}

void SubscriptionCardModel::refreshData() { FetchData(false); }

QCoro::Task<void> SubscriptionCardModel::LoadDataIfNeeded() {
  auto& c = *s_.container;
  // Without a login there is nothing to fetch: the loading state ends and no error is shown.
  if (!s_.api || !s_.api->token()) {
    loading_ = false;
    Q_EMIT changed();
    co_return;
  }
  c.NotifierOf(panel::userInfoStateProvider).RestoreFromCache();
  c.NotifierOf(panel::subscribeInfoStateProvider).RestoreFromCache();
  // With neither record cached there is nothing to show meanwhile, so the fetch is a visible one
  // and can report its failure.
  if (!c.Read(panel::userInfoStateProvider) && !c.Read(panel::subscribeInfoStateProvider)) {
    co_await FetchData(false);
    co_return;
  }
  loading_ = false;
  error_.clear();
  Rebuild();
  // Not awaited: the cached card stays on screen while the silent refresh runs on.
  FetchData(true);
}

QCoro::Task<void> SubscriptionCardModel::FetchData(bool silent) {
  // Copied before the wait, because the model may be gone when the coroutine resumes and alive_
  // could not be read then.
  auto alive = alive_;
  if (!*alive) co_return;
  if (!silent) {
    loading_ = true;
    error_.clear();
    Q_EMIT changed();
  }
  if (!s_.api || !s_.api->token()) {
    loading_ = false;
    Q_EMIT changed();
    co_return;
  }
  auto& c = *s_.container;
  // The shared refresh: a silent one keeps to the throttle and reads only
  // the user record and the badge counts; a visible one forces the
  // subscription record too and reports its failure.
  panel::PanelRefreshOptions options;
  options.includeSubscribe = !silent;
  options.swallowErrors = silent;
  auto refreshing = panel::PanelAction(c).RefreshPanelDataSilently(!silent, options);
  std::optional<std::string> failure = co_await std::move(refreshing);
  if (!*alive) co_return;
  // An expired login has been signed out on the way.
  if (!s_.api->token()) co_return;
  const bool cached = c.Read(panel::userInfoStateProvider) || c.Read(panel::subscribeInfoStateProvider);
  // The error appears only when neither record is there; otherwise the older data stays on the
  // card without a message.
  if (failure && !silent && !cached) error_ = QString::fromStdString(StripException(*failure));
  loading_ = false;
  Rebuild();
}

void SubscriptionCardModel::tapAction() {
  if (!view_.actionButton) return;
  switch (view_.action) {
    case PlanAction::kToPlans: Q_EMIT toPlans(); break;
    case PlanAction::kPlanDetail: {
      const auto sub = s_.container->Read(panel::subscribeInfoStateProvider);
      // The record may have been cleared since the card was built; the tap then does nothing.
      if (sub) NavigateToPlanDetail(sub->plan.id);
      break;
    }
    case PlanAction::kNone: break;
  }
}

QCoro::Task<void> SubscriptionCardModel::NavigateToPlanDetail(int64_t planId) {
  auto alive = alive_;
  Q_EMIT loadingDialog(true);
  PlanDetailLookup found = co_await LookUpPlanDetail(s_, planId);
  Q_EMIT loadingDialog(false);
  if (!*alive || found.sessionEnded) co_return;
  if (found.detail) {
    // Afresh: the record may have changed while the detail loaded.
    const auto sub = s_.container->Read(panel::subscribeInfoStateProvider);
    const bool reset = MakeSubscriptionCardView(sub, StoreEnabled(), nowMs()).resetWanted;
    if (openPlanDetail) openPlanDetail(*found.detail, reset);
    co_return;
  }
  if (found.planGone) {
    // With the store closed the plans page is not opened, but the message is still shown.
    if (StoreEnabled()) Q_EMIT toPlans();
    Q_EMIT snack(T().planNotExistRedirectToPlans(), false);
    co_return;
  }
  Q_EMIT snack(found.failure, true);
}

void SubscriptionCardModel::advanceNextPeriod() { AdvanceNextPeriod(); }

QCoro::Task<void> SubscriptionCardModel::AdvanceNextPeriod() {
  auto alive = alive_;
  if (advancing_ || !*alive || !s_.api) co_return;
  // Set before the first wait, so a second tap finds it and returns instead of starting another
  // period.
  advancing_ = true;
  Q_EMIT changed();
  auto starting = s_.api->StartNextSubscriptionPeriod();
  const panel::Result<panel::Done> r = co_await std::move(starting);
  if (!*alive) co_return;
  if (r.ok()) {
    auto& state = s_.container->NotifierOf(panel::subscribeInfoStateProvider);
    if (auto sub = s_.container->Read(panel::subscribeInfoStateProvider)) {
      // The shared record is changed by hand first, so that used traffic and the button need not
      // wait for the fetch below.
      sub->u = 0;
      sub->d = 0;
      sub->allowNewPeriod = false;
      state.UpdateSubscribeInfo(*sub);
    }
    co_await state.Fetch(true);
    if (!*alive) co_return;
    Q_EMIT snack(T().advanceNextPeriodSuccess(), false);
  } else {
    Q_EMIT snack(QString::fromStdString(NextPeriodFailureText(r.error())), true);
  }
  advancing_ = false;
  Q_EMIT changed();
}

}  // namespace talvane::views
