/*
 * Loads the panel's plans, sorts them into three lists and turns them into the maps the store page
 * draws. A load that succeeds ends in SetPlans, which parses the descriptions and fills the lists;
 * pages() builds the cards afresh at each read, so a state change only has to emit changed. The
 * coroutines copy the alive_ flag before their first wait and test it before they touch the model
 * again, since stop() may have run meanwhile. start() makes a new flag, so steps left from an
 * earlier showing stay dead.
 */
#include "client/views/plans_model.hpp"

#include <qcoro/qcorotimer.h>

#include "client/common/qt_text.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/localization.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/ppanel.hpp"
#include "client/viewkit/session_model.hpp"

namespace talvane::views {

namespace {

// Reads one entry of a feature list. A "feature" text that is blank after trimming gives way to a
// non-null "label"; with neither, the line keeps an empty text.
PlanFeature FeatureLine(const Json& e) {
  PlanFeature f;
  const std::string feature = panel::Trim(e.contains("feature") ? panel::TextForm(e["feature"]) : std::string());
  if (!feature.empty()) f.text = feature;
  else if (e.contains("label") && !e["label"].is_null()) f.text = panel::TextForm(e["label"]);
  // No key leaves support unset, true gives yes, and anything else, such as 1 or the string
  // "true", counts as no.
  if (e.contains("support")) f.support = e["support"].is_boolean() && e["support"].get<bool>();
  return f;
}

ParsedContent Features(const Json& list, std::optional<std::string> description) {
  ParsedContent c;
  c.features = true;
  c.description = std::move(description);
  // Entries that are not objects, such as a bare string, are dropped without failing the list.
  for (const auto& e : list)
    if (e.is_object()) c.lines.push_back(FeatureLine(e));
  return c;
}

ParsedContent Html(std::string text) {
  ParsedContent c;
  c.html = std::move(text);
  return c;
}

}  // namespace

ParsedContent ParsePlanContent(const std::string& text) {
  const std::string trimmed = panel::Trim(text);
  if (trimmed.empty()) return Html({});
  // With exceptions off, text that is not JSON gives a discarded value. That is neither an array
  // nor an object, so it falls through to the HTML form at the end.
  const Json j = Json::parse(trimmed, nullptr, false);
  if (j.is_array()) return Features(j, std::nullopt);
  if (j.is_object()) {
    std::optional<std::string> description;
    if (j.contains("description") && !j["description"].is_null()) {
      std::string d = panel::Trim(panel::TextForm(j["description"]));
      if (!d.empty()) description = d;
    }
    // An object needs a non-empty features array to be shown as lines. Otherwise its description
    // alone becomes the HTML, and if that is missing or blank the original text does.
    const Json& features = panel::At(j, "features");
    if (features.is_array() && !features.empty()) return Features(features, description);
    if (description) return Html(*description);
  }
  return Html(text);
}

std::vector<PlanPrice> PricesOf(const panel::Plan& p) {
  const std::pair<const std::optional<int64_t>*, const char*> order[] = {
      {&p.monthPrice, "month"},     {&p.quarterPrice, "quarter"}, {&p.halfYearPrice, "halfYear"},
      {&p.yearPrice, "year"},       {&p.twoYearPrice, "twoYear"}, {&p.threeYearPrice, "threeYear"},
      {&p.onetimePrice, "oneTime"}, {&p.resetPrice, "resetPrice"}};
  std::vector<PlanPrice> out;
  // The test is for presence, not amount: a price of 0 is listed, an unset one is left out.
  for (const auto& [price, key] : order)
    if (*price) out.push_back(PlanPrice{**price, key});
  return out;
}

// The first price in the order of PricesOf, not the cheapest: a plan sold by quarter and by year
// shows its quarter price on the card.
std::optional<PlanPrice> PriceOf(const panel::Plan& p) {
  auto all = PricesOf(p);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// The keys must match those PricesOf hands out; an unknown key gives an empty label.
QString PeriodLabel(const std::string& key) {
  auto t = T();
  if (key == "month") return t.month();
  if (key == "quarter") return t.quarter();
  if (key == "halfYear") return t.halfYear();
  if (key == "year") return t.year();
  if (key == "twoYear") return t.twoYear();
  if (key == "threeYear") return t.threeYear();
  if (key == "oneTime") return t.oneTime();
  if (key == "resetPrice") return t.resetPrice();
  return {};
}

// One column takes the whole width. Otherwise 24 and a gap of 10 between neighbours come off
// first: 1000 gives three columns of (1000 - 24 - 20) / 3, about 318.7, while 960 still gives two
// of (960 - 24 - 10) / 2 = 463.
PlanGrid PlanGridFor(double width) {
  if (width <= 600) return {1, width};
  const int columns = width > 960 ? 3 : 2;
  return {columns, (width - 24 - (columns - 1) * 10) / columns};
}

QVariantMap PlanDetailMap(const panel::Plan& p) {
  QVariantList prices;
  for (const auto& price : PricesOf(p))
    prices.push_back(QVariantMap{{QStringLiteral("label"), PeriodLabel(price.labelKey)}, {QStringLiteral("price"), Q(MoneyText(price.cents))}});
  return {{QStringLiteral("id"), QVariant::fromValue<qint64>(p.id)}, {QStringLiteral("name"), Q(p.name)}, {QStringLiteral("prices"), prices}};
}

PlansModel::PlansModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  // Prices are turned into text when the cards are read, so a new currency symbol needs a redraw
  // but no new load.
  currencySub_ = s_.container->Listen(panel::currencySymbolStateProvider,
                                      [this](const std::string&, const std::string&) { Q_EMIT changed(); });
  // The cards' period names are read at each build of the cards.
  connect(&l10n::Localization::instance(), &l10n::Localization::localeChanged, this, [this] { Q_EMIT changed(); });
}

PlansModel::~PlansModel() { stop(); }

// A repeated call while the page is shown does nothing, so the list is not loaded twice.
void PlansModel::start() {
  if (started_) return;
  started_ = true;
  alive_ = std::make_shared<bool>(true);
  FetchPlans();
}

void PlansModel::stop() {
  started_ = false;
  *alive_ = false;  // the flag the running steps hold
}

void PlansModel::fetchPlans() { FetchPlans(); }
void PlansModel::refresh() { HandleRefresh(); }
void PlansModel::buy(qint64 id) { FetchAndShowPlanDetail(id); }

QVariantMap PlansModel::grid(double width) {
  const PlanGrid g = PlanGridFor(width);
  return {{QStringLiteral("columns"), g.columns}, {QStringLiteral("cardWidth"), g.cardWidth}};
}

// The filter is an index into the lists of pages(): 0 all, 1 periodic, 2 one-time. filter_ is set
// before either signal, so a handler that reads it sees the new value.
void PlansModel::switchFilter(int filter) {
  if (filter == filter_ || filter < 0 || filter > 2) return;
  filter_ = filter;
  Q_EMIT changed();
  Q_EMIT filterSwitched(filter);
}

QCoro::Task<void> PlansModel::FetchPlans() {
  auto alive = alive_;
  if (!*alive) co_return;
  if (!s_.api || !s_.api->token()) {
    // No session (a local profile): nothing to ask, nobody to sign out.
    error_ = T().gettingPlanInfoFailed();
    loading_ = false;
    Q_EMIT changed();
    co_return;
  }
  loading_ = true;
  error_.clear();
  Q_EMIT changed();
  auto fetching = panel::FetchPlans(*s_.api);
  auto r = co_await std::move(fetching);
  // The page may have gone during the wait; the result is then dropped before any member is
  // touched.
  if (!*alive) co_return;
  if (!r.ok()) {
    // An expired session leads to the login page instead of an error text on this one.
    if (panel::IsSessionInvalidApiError(r.error())) {
      co_await s_.api->NavigateToLoginAfterSessionExpired();
      co_return;
    }
    error_ = T().gettingPlanInfoFailed();
    loading_ = false;
    Q_EMIT changed();
    co_return;
  }
  SetPlans(r.value());
}

void PlansModel::SetPlans(std::vector<panel::Plan> plans) {
  // Descriptions are parsed once per load, never while drawing.
  parsed_.clear();
  // This pass reads the plans and so must come before the list is moved into all_.
  for (const auto& p : plans)
    if (p.content && !p.content->empty()) parsed_[p.id] = ParsePlanContent(*p.content);
  all_ = std::move(plans);
  periodic_.clear();
  onetime_.clear();
  // The two tests are independent, and a plan that passes neither is still found in the full list.
  for (const auto& p : all_) {
    if (p.HasPeriodicPrice()) periodic_.push_back(p);
    if (p.HasOnetimeOnly()) onetime_.push_back(p);
  }
  loading_ = false;
  error_.clear();
  Q_EMIT changed();
}

QCoro::Task<void> PlansModel::HandleRefresh() {
  if (refreshing_) co_return;
  auto alive = alive_;
  refreshing_ = true;
  Q_EMIT changed();
  co_await FetchPlans();
  // Keeps the refreshing state up for another half second after the load, so that a fast answer
  // does not make it flicker.
  co_await QCoro::sleepFor(std::chrono::milliseconds(500));
  if (!*alive) co_return;
  refreshing_ = false;
  Q_EMIT changed();
}

QCoro::Task<void> PlansModel::FetchAndShowPlanDetail(int64_t id) {
  auto alive = alive_;
  // The marks are kept per plan: a second press on the same plan is ignored while its detail
  // loads, but another plan can load alongside.
  if (!*alive || detailMarks_.count(id)) co_return;
  detailMarks_.insert(id);
  Q_EMIT changed();
  auto fetching = panel::FetchPlanDetail(*s_.api, id);
  auto r = co_await std::move(fetching);
  if (!*alive) co_return;
  // Cleared before the result is looked at, so the card stops showing its loading state on success
  // and failure alike.
  detailMarks_.erase(id);
  Q_EMIT changed();
  if (r.ok()) {
    if (openPlanDetail) openPlanDetail(r.value(), false);
    Q_EMIT planDetailReady(PlanDetailMap(r.value()));
    co_return;
  }
  if (panel::IsSessionInvalidApiError(r.error())) {
    co_await s_.api->NavigateToLoginAfterSessionExpired();
    co_return;
  }
  Q_EMIT snack(T().gettingPlanInfoFailed() + QStringLiteral(": ") + Q(StripException(r.error())), true);
}

QVariantMap PlansModel::Card(const panel::Plan& p) const {
  QVariantMap m;
  m[QStringLiteral("id")] = QVariant::fromValue<qint64>(p.id);
  m[QStringLiteral("name")] = Q(p.name);
  std::optional<double> traffic;
  if (p.transferEnable) traffic = static_cast<double>(*p.transferEnable);
  m[QStringLiteral("traffic")] = Q(utils::FormatPlanTransferEnable(traffic, s_.api && s_.api->IsPpanel(), T().unlimited().toStdString()));
  const auto price = PriceOf(p);
  m[QStringLiteral("hasPrice")] = price.has_value();
  m[QStringLiteral("price")] = price ? Q(MoneyText(price->cents)) : QString();
  m[QStringLiteral("period")] = price ? PeriodLabel(price->labelKey) : QString();
  m[QStringLiteral("detailLoading")] = DetailLoading(p.id);
  // Without parsed content the map has only hasContent = false, and the keys set below are absent.
  auto it = parsed_.find(p.id);
  m[QStringLiteral("hasContent")] = it != parsed_.end();
  if (it != parsed_.end()) {
    const ParsedContent& c = it->second;
    m[QStringLiteral("features")] = c.features;
    m[QStringLiteral("html")] = Q(c.html);
    m[QStringLiteral("description")] = c.description ? Q(*c.description) : QString();
    QVariantList lines;
    for (const auto& l : c.lines)
      lines.push_back(QVariantMap{{QStringLiteral("text"), Q(l.text)},
                                  {QStringLiteral("support"), !l.support ? QStringLiteral("none") : *l.support ? QStringLiteral("yes")
                                                                                                : QStringLiteral("no")}});
    m[QStringLiteral("lines")] = lines;
  }
  return m;
}

QVariantList PlansModel::pages() const {
  QVariantList out;
  // This order is what the filter numbers of switchFilter refer to. A plan in two lists gets a
  // card in each, both drawing on the one parsed description.
  for (const auto* list : {&all_, &periodic_, &onetime_}) {
    QVariantList cards;
    for (const auto& p : *list) cards.push_back(Card(p));
    out.push_back(cards);
  }
  return out;
}

}  // namespace talvane::views
