// The dashboard's subscription card: expiry, used traffic with its bar, the
// days to the next traffic reset, and the buy or renew and the early
// next-period buttons; fed by the cached subscription record and kept fresh
// through the panel refresh.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/panel/catalog.hpp"
#include "client/panel/subscribe.hpp"
#include "client/viewkit/services.hpp"
#include "client/views/account_model.hpp"

namespace talvane::views {

// How the action button looks.
enum class CardButtonLook { kFilled, kOutlined, kWarning };

// What the card shows for a record (none: nothing fetched yet) at a time in
// milliseconds.
struct SubscriptionCardView {
  std::string expiry;
  bool expiryWarning = false;  // the chip in the error colour
  std::string usage;           // "12.50 GB/100.00 GB"
  double ratio = 0;
  std::string percent;
  UsageTone tone = UsageTone::kPrimary;
  std::optional<int64_t> daysLeft;
  bool resetWanted = false;
  std::optional<std::string> resetLine;
  bool nextPeriodButton = false;
  bool actionButton = false;
  std::string actionKey;  // the label's text key
  std::string actionText, actionIcon;
  CardButtonLook actionLook = CardButtonLook::kFilled;
  PlanAction action = PlanAction::kNone;
};
SubscriptionCardView MakeSubscriptionCardView(const std::optional<panel::SubscribeInfo>& sub, bool storeEnabled,
                                              int64_t nowMs);

// The failure text of an early next period.
std::string NextPeriodFailureText(const std::string& error);

class SubscriptionCardModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString expiry READ expiry NOTIFY changed)
  Q_PROPERTY(bool expiryWarning READ expiryWarning NOTIFY changed)
  Q_PROPERTY(QString usage READ usage NOTIFY changed)
  Q_PROPERTY(double ratio READ ratio NOTIFY changed)
  Q_PROPERTY(QString percent READ percent NOTIFY changed)
  // "primary", "orange" or "error".
  Q_PROPERTY(QString tone READ tone NOTIFY changed)
  Q_PROPERTY(QString resetLine READ resetLine NOTIFY changed)
  Q_PROPERTY(bool nextPeriodButton READ nextPeriodButton NOTIFY changed)
  Q_PROPERTY(bool advancing READ advancing NOTIFY changed)
  Q_PROPERTY(bool actionButton READ actionButton NOTIFY changed)
  Q_PROPERTY(QString actionText READ actionText NOTIFY changed)
  Q_PROPERTY(QString actionIcon READ actionIcon NOTIFY changed)
  // "filled", "outlined" or "warning".
  Q_PROPERTY(QString actionLook READ actionLook NOTIFY changed)

 public:
  explicit SubscriptionCardModel(ViewServices s, QObject* parent = nullptr);
  ~SubscriptionCardModel() override;

  bool loading() const { return loading_; }
  QString errorText() const { return error_; }
  QString expiry() const { return Q(view_.expiry); }
  bool expiryWarning() const { return view_.expiryWarning; }
  QString usage() const { return Q(view_.usage); }
  double ratio() const { return view_.ratio; }
  QString percent() const { return Q(view_.percent); }
  QString tone() const;
  QString resetLine() const { return view_.resetLine ? Q(*view_.resetLine) : QString(); }
  bool nextPeriodButton() const { return view_.nextPeriodButton; }
  bool advancing() const { return advancing_; }
  bool actionButton() const { return view_.actionButton; }
  QString actionText() const { return Q(view_.actionText); }
  QString actionIcon() const { return Q(view_.actionIcon); }
  QString actionLook() const;
  const SubscriptionCardView& view() const { return view_; }

  // The card is shown / goes.
  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  // Retry, and the refresh after a payment.
  Q_INVOKABLE void refreshData();
  Q_INVOKABLE void tapAction();
  // The confirmed early next period.
  Q_INVOKABLE void advanceNextPeriod();

  QCoro::Task<void> LoadDataIfNeeded();
  QCoro::Task<void> FetchData(bool silent);
  QCoro::Task<void> NavigateToPlanDetail(int64_t planId);
  QCoro::Task<void> AdvanceNextPeriod();

  // Opens the plan detail page (the reset preference second).
  std::function<void(const panel::PlanDetail&, bool)> openPlanDetail;
  std::function<int64_t()> nowMs;

 Q_SIGNALS:
  void changed();
  void toPlans();
  void loadingDialog(bool shown);
  void snack(const QString& text, bool error);

 private:
  static QString Q(const std::string& s) { return QString::fromStdString(s); }
  bool StoreEnabled() const;
  void Rebuild();

  ViewServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
  bool started_ = false;
  bool loading_ = true;
  QString error_;
  bool advancing_ = false;
  SubscriptionCardView view_;
  state::Subscription subSub_, refreshSub_;
  int64_t lastTick_ = -1;
};

}  // namespace talvane::views
