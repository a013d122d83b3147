// The account page: the user and plan card (masked e-mail, expiry, wallet,
// usage, devices, reset countdown, the buy or renew button), its refreshes
// and the logout.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/panel/catalog.hpp"
#include "client/panel/subscribe.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// Whole days of a subscription's time left count in these.
inline constexpr int64_t kDayMs = 86'400'000;

std::string MaskEmail(const std::string& email);
// Bytes as GB with two decimals.
std::string TrafficGb(int64_t bytes);
// A failure's text for the account page.
std::string AccountErrorText(const std::string& text);

enum class PlanAction { kNone, kToPlans, kPlanDetail };
enum class UsageTone { kPrimary, kOrange, kError };
// "primary", "orange" or "error".
QString UsageToneName(UsageTone tone);

// The plan detail for a plan page, or what to do instead.
struct PlanDetailLookup {
  std::optional<panel::PlanDetail> detail;
  bool planGone = false;      // switch to the store and say so
  bool sessionEnded = false;  // the forced sign-out has run
  QString failure;            // the snack text otherwise
};
QCoro::Task<PlanDetailLookup> LookUpPlanDetail(ViewServices s, int64_t planId);

// What the card shows for the records at a time (milliseconds).
struct AccountView {
  std::string avatar, planName, expiry, used, total, percent;
  double ratio = 0;
  UsageTone tone = UsageTone::kPrimary;
  bool percentOnBar = false;  // white over the bar
  std::optional<int64_t> daysLeft;
  bool warning = false;
  bool hasPlan = false;
  bool resetOffer = false;
  bool devicesRow = false;
  std::string devices;
  std::optional<std::string> resetLine;
  bool planButton = false;
  std::string planButtonKey;  // the label's text key
  std::string planButtonText, planButtonIcon;
  PlanAction action = PlanAction::kNone;
};
AccountView MakeAccountView(const panel::SubscribeInfo& sub, bool storeEnabled, int64_t nowMs);

class AccountModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool hasData READ hasData NOTIFY changed)
  Q_PROPERTY(bool emailVisible READ emailVisible WRITE setEmailVisible NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(QString avatar READ avatar NOTIFY changed)
  Q_PROPERTY(QString planName READ planName NOTIFY changed)
  Q_PROPERTY(QString expiry READ expiry NOTIFY changed)
  Q_PROPERTY(bool warning READ warning NOTIFY changed)
  Q_PROPERTY(QString balance READ balance NOTIFY changed)
  Q_PROPERTY(QString usage READ usage NOTIFY changed)
  Q_PROPERTY(double ratio READ ratio NOTIFY changed)
  Q_PROPERTY(QString percent READ percent NOTIFY changed)
  Q_PROPERTY(QString tone READ tone NOTIFY changed)
  Q_PROPERTY(bool percentOnBar READ percentOnBar NOTIFY changed)
  Q_PROPERTY(bool devicesRow READ devicesRow NOTIFY changed)
  Q_PROPERTY(QString devices READ devices NOTIFY changed)
  Q_PROPERTY(QString resetLine READ resetLine NOTIFY changed)
  Q_PROPERTY(bool planButton READ planButton NOTIFY changed)
  Q_PROPERTY(QString planButtonText READ planButtonText NOTIFY changed)
  Q_PROPERTY(QString planButtonIcon READ planButtonIcon NOTIFY changed)
  Q_PROPERTY(bool planButtonWarning READ planButtonWarning NOTIFY changed)
  // The help and support card: [{key, badge, dot, trailing, enabled}].
  Q_PROPERTY(QVariantList supportRows READ supportRows NOTIFY changed)
  Q_PROPERTY(bool mobile READ mobile WRITE setMobile NOTIFY changed)

 public:
  explicit AccountModel(ViewServices s, QObject* parent = nullptr);
  ~AccountModel() override;

  bool loading() const { return loading_; }
  QString errorText() const { return error_; }
  bool hasData() const { return user_ && sub_; }
  bool emailVisible() const { return emailVisible_; }
  void setEmailVisible(bool on);
  QString email() const;
  QString avatar() const { return Q(view_.avatar); }
  QString planName() const { return Q(view_.planName); }
  QString expiry() const { return Q(view_.expiry); }
  bool warning() const { return view_.warning; }
  QString balance() const;
  QString usage() const { return Q(view_.used + " / " + view_.total); }
  double ratio() const { return view_.ratio; }
  QString percent() const { return Q(view_.percent); }
  QString tone() const;
  bool percentOnBar() const { return view_.percentOnBar; }
  bool devicesRow() const { return view_.devicesRow; }
  QString devices() const { return Q(view_.devices); }
  QString resetLine() const { return view_.resetLine ? Q(*view_.resetLine) : QString(); }
  bool planButton() const { return view_.planButton; }
  QString planButtonText() const { return Q(view_.planButtonText); }
  QString planButtonIcon() const { return Q(view_.planButtonIcon); }
  bool planButtonWarning() const { return view_.hasPlan && view_.warning; }
  const AccountView& view() const { return view_; }
  QVariantList supportRows() const;
  bool mobile() const { return mobile_; }
  void setMobile(bool on);

  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  // Pull-to-refresh, the refresh button and Retry.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void tapPlanButton();
  // The logout dialog's "Yes".
  Q_INVOKABLE void logout();
  // The error view's logout: the forced sign-out.
  Q_INVOKABLE void signOut();
  // A tap on a support entry (its key).
  Q_INVOKABLE void openSupport(const QString& key);
  // Opens the client's own page of an entry; false when it has none.
  std::function<bool(const QString&)> openPage;
  // Opens an address outside (known schemes only).
  std::function<bool(const QUrl&)> openUrl;
  // Opens the chat that the customer-service link names with the shown
  // records; gives the snack bar's text when the link cannot be used.
  std::function<std::optional<QString>(const std::string&, std::optional<panel::UserInfo>,
                                       std::optional<panel::SubscribeInfo>)>
      openChat;

  // Shows the records at once (an absent one keeps what is shown).
  void ShowRecords(const std::optional<panel::UserInfo>& user, const std::optional<panel::SubscribeInfo>& sub);
  QCoro::Task<void> LoadDataIfNeeded();
  QCoro::Task<void> FetchData(bool silent);
  QCoro::Task<void> NavigateToPlanDetail(int64_t id);
  QCoro::Task<void> Logout();
  // Opens the plan detail page (the reset preference second).
  std::function<void(const panel::PlanDetail&, bool)> openPlanDetail;
  // The orders, tickets and usage documentation pages.
  std::function<void()> openOrders, openTickets, openKnowledge;

 Q_SIGNALS:
  void changed();
  void toPlans();
  void planDetailReady(const QVariantMap& detail);
  void loadingDialog(bool shown);
  void snack(const QString& text, bool error);
  void navigateRequested(const QString& route);

 private:
  static QString Q(const std::string& s) { return QString::fromStdString(s); }
  void Show(const std::optional<panel::UserInfo>& user, const std::optional<panel::SubscribeInfo>& sub);
  void Rebuild();
  bool StoreEnabled() const;

  ViewServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool started_ = false;
  std::optional<panel::UserInfo> user_;
  std::optional<panel::SubscribeInfo> sub_;
  AccountView view_;
  bool loading_ = true;
  QString error_;
  bool emailVisible_ = true;
  state::Subscription refreshSub_, currencySub_;
  state::Subscription badgesSub_;
  int64_t lastTick_ = -1;
  bool mobile_ = false;
};

}  // namespace talvane::views
