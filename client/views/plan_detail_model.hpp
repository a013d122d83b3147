// The plan detail page: every way a plan can be bought (period prices, or
// the second dialect's billing options priced by the panel's previews), the
// traffic-reset option for an eligible subscription, the coupon, the payment
// summary, and Buy now, which creates the order (first dialect) and hands
// the choice to the payment page.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/panel/catalog.hpp"
#include "client/panel/subscribe.hpp"
#include "client/viewkit/page_life.hpp"
#include "client/viewkit/payment_params.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

struct PriceOption {
  std::string period;  // the card's label
  int64_t price = 0;
  int64_t months = 0;
  std::string type;  // the order's period key
  std::optional<int64_t> tierListPrice;
  std::optional<double> tierDiscountOffPercent;
  std::optional<int64_t> ppanelQuantity;
  bool isPreLoading = false;
  // The reset option while the subscription record is not known.
  bool isLoading = false;
};

struct Previews {
  std::map<int64_t, panel::PpanelOrderPre> stored;  // by quantity
  std::set<int64_t> inFlight;
};

bool ShouldShowResetPackage(const panel::PlanDetail& plan, const std::optional<panel::SubscribeInfo>& sub,
                            int64_t nowSeconds);
std::vector<PriceOption> PriceOptions(const panel::PlanDetail& plan, const std::optional<panel::SubscribeInfo>& sub,
                                      const Previews& previews, int64_t nowSeconds);
// "-15% Sale", "-16.67% Sale".
std::string TierDiscountBadge(double percent);
std::optional<int64_t> QuantityOf(const PriceOption& option);
// What the option costs with the coupon or the panel's preview.
int64_t AmountToPay(const PriceOption& option, bool previewMode, const Previews& previews,
                    const std::optional<panel::Coupon>& coupon);

// One row of the payment summary.
struct SummaryRow {
  std::string label, value;
  std::string tone;  // "", "error", "primary", "faded"
  bool strike = false, bold = false, total = false, title = false;
  bool operator==(const SummaryRow&) const = default;
};
std::vector<SummaryRow> PaymentSummary(const PriceOption& option, bool previewMode, const Previews& previews,
                                       const std::optional<panel::Coupon>& coupon);

class PlanDetailModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString infoLine READ infoLine NOTIFY changed)
  // The line's parts, which the page sets apart: traffic, and the devices' count.
  Q_PROPERTY(QString infoTraffic READ infoTraffic NOTIFY changed)
  Q_PROPERTY(QString infoDevices READ infoDevices NOTIFY changed)
  // [{period, price, strike, strikeTone, badge, subtitle, selected, reset,
  //   waiting, preLoading, verifying}]
  Q_PROPERTY(QVariantList options READ options NOTIFY changed)
  Q_PROPERTY(int selected READ selected NOTIFY changed)
  Q_PROPERTY(bool hasTierBadge READ hasTierBadge NOTIFY changed)
  Q_PROPERTY(QVariantList summary READ summary NOTIFY changed)
  Q_PROPERTY(QString notice READ notice NOTIFY changed)
  Q_PROPERTY(bool noticeIsReset READ noticeIsReset NOTIFY changed)
  Q_PROPERTY(QString couponText READ couponText WRITE setCouponText NOTIFY changed)
  Q_PROPERTY(bool checkingCoupon READ checkingCoupon NOTIFY changed)
  Q_PROPERTY(QString couponError READ couponError NOTIFY changed)
  Q_PROPERTY(QString couponName READ couponName NOTIFY changed)
  Q_PROPERTY(QString couponDescription READ couponDescription NOTIFY changed)
  Q_PROPERTY(bool buying READ buying NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)

 public:
  explicit PlanDetailModel(ViewServices s, QObject* parent = nullptr);
  ~PlanDetailModel() override;

  bool shown() const { return page_.shown(); }
  QString name() const;
  QString infoLine() const;
  QString infoTraffic() const;
  QString infoDevices() const;
  QVariantList options() const;
  int selected() const;
  bool hasTierBadge() const;
  QVariantList summary() const;
  QString notice() const;
  bool noticeIsReset() const;
  QString couponText() const { return couponText_; }
  void setCouponText(const QString& t);
  bool checkingCoupon() const { return checking_; }
  QString couponError() const { return couponError_; }
  QString couponName() const;
  QString couponDescription() const;
  bool buying() const { return buying_; }
  bool refreshing() const { return refreshing_; }

  const std::vector<PriceOption>& Options() const { return options_; }
  const std::optional<PriceOption>& Selection() const { return selection_; }
  const std::optional<panel::Coupon>& AppliedCoupon() const { return coupon_; }
  bool PreviewMode() const;

  // Shows a fetched detail (a new page: selection, coupon and previews
  // start afresh).
  void Show(const panel::PlanDetail& plan, bool resetPreference);
  Q_INVOKABLE void close();
  Q_INVOKABLE void select(int index);
  Q_INVOKABLE void checkCoupon();
  Q_INVOKABLE void buyNow();
  Q_INVOKABLE void refresh();

  QCoro::Task<void> LoadPpanelPrePrices(std::optional<std::string> coupon);
  QCoro::Task<void> CheckCoupon();
  QCoro::Task<void> HandleBuyNow();
  QCoro::Task<void> RefreshData();

  // The payment page for the choice.
  std::function<void(const PaymentParams&)> openPayment;

 Q_SIGNALS:
  void changed();
  void shownChanged();
  // pendingOrder: the panel refused because of an unpaid order (the snack
  // stays until dismissed).
  void snack(const QString& text, const QString& tone, bool pendingOrder);

 private:
  void Rebuild();
  void AutoSelect();
  std::optional<panel::SubscribeInfo> Subscription() const;

  ViewServices s_;
  PageLife page_;
  panel::PlanDetail plan_;
  bool resetPreference_ = false;
  std::vector<PriceOption> options_;
  std::optional<PriceOption> selection_;
  bool initialSelection_ = false;
  Previews previews_;
  QString couponText_;
  bool checking_ = false;
  std::optional<panel::Coupon> coupon_;
  QString couponError_;
  bool buying_ = false, refreshing_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  state::Subscription subSub_, currencySub_;
};

}  // namespace talvane::views
