// The plan store page: the panel's plans in three categories (all, periodic,
// one-time), each card's price, traffic and parsed description, and the buy
// button that loads the plan's detail.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/panel/commerce.hpp"
#include "client/viewkit/money.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// A plan's description: HTML text, or feature lines under an optional
// description.
struct PlanFeature {
  std::string text;
  std::optional<bool> support;  // none: no "support" key
  bool operator==(const PlanFeature&) const = default;
};
struct ParsedContent {
  bool features = false;
  std::string html;  // the HTML form
  std::optional<std::string> description;
  std::vector<PlanFeature> lines;
};
ParsedContent ParsePlanContent(const std::string& text);

// The prices sold, in the store's order, with their label keys.
struct PlanPrice {
  int64_t cents = 0;
  std::string labelKey;
  bool operator==(const PlanPrice&) const = default;
};
std::optional<PlanPrice> PriceOf(const panel::Plan& plan);
std::vector<PlanPrice> PricesOf(const panel::Plan& plan);
QString PeriodLabel(const std::string& key);

// Cards per row and card width for the page's available width (one column
// at 600 or less).
struct PlanGrid {
  int columns = 1;
  double cardWidth = 0;
};
PlanGrid PlanGridFor(double width);

class PlansModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(int filter READ filter NOTIFY changed)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  // Three lists of cards (all, periodic, one-time); see Card().
  Q_PROPERTY(QVariantList pages READ pages NOTIFY changed)

 public:
  explicit PlansModel(ViewServices s, QObject* parent = nullptr);
  ~PlansModel() override;

  bool loading() const { return loading_; }
  QString errorText() const { return error_; }
  bool refreshing() const { return refreshing_; }
  int filter() const { return filter_; }
  bool empty() const { return all_.empty(); }
  QVariantList pages() const;

  const std::vector<panel::Plan>& all() const { return all_; }
  const std::vector<panel::Plan>& periodic() const { return periodic_; }
  const std::vector<panel::Plan>& onetime() const { return onetime_; }
  bool DetailLoading(int64_t id) const { return detailMarks_.count(id) > 0; }

  // The page is shown (first load) or gone.
  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  Q_INVOKABLE void fetchPlans();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void switchFilter(int filter);
  Q_INVOKABLE void buy(qint64 id);
  Q_INVOKABLE static QVariantMap grid(double width);

  QCoro::Task<void> FetchPlans();
  // Shows a loaded list (sorted into the categories).
  void SetPlans(std::vector<panel::Plan> plans);
  QCoro::Task<void> HandleRefresh();
  QCoro::Task<void> FetchAndShowPlanDetail(int64_t id);
  // Opens the plan detail page (the reset preference second).
  std::function<void(const panel::PlanDetail&, bool)> openPlanDetail;

 Q_SIGNALS:
  void changed();
  // A filter change the page view follows (animated).
  void filterSwitched(int filter);
  // The detail of a plan arrived: {id, name, prices: [{label, price}]}.
  void planDetailReady(const QVariantMap& detail);
  void snack(const QString& text, bool error);

 private:
  QVariantMap Card(const panel::Plan& p) const;
  ViewServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool started_ = false;
  std::vector<panel::Plan> all_, periodic_, onetime_;
  std::map<int64_t, ParsedContent> parsed_;
  std::set<int64_t> detailMarks_;
  bool loading_ = true;
  bool refreshing_ = false;
  QString error_;
  int filter_ = 0;
  state::Subscription currencySub_;
};

// The detail of a plan as the page shows it: name and every price sold.
QVariantMap PlanDetailMap(const panel::Plan& p);

}  // namespace talvane::views
