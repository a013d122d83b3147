/*
 * Converts between the JSON of two panel dialects and the plan, coupon and order values of the
 * store, including the price arithmetic. Second-dialect rows enter through
 * SubscribeCatalogToLegacyPlans, which turns each visible row into a first-dialect map;
 * SubscribeBillingOptionsFromRow computes that map's options, and PlanDetail::FromJson can read
 * the result back. Key names therefore have to match between the writing and the reading
 * functions. Amounts are integers, and products with a discount are rounded once at the end.
 * Unreadable fields mostly become a default or none instead of an error.
 */
#include "client/panel/catalog.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "client/common/utils.hpp"
#include "client/l10n/lookup.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

namespace {

// A number as a real, or the real a text spells; none otherwise.
std::optional<double> Real(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_null() || v.is_boolean()) return std::nullopt;
  const std::string t = Trim(TextForm(v));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // The whole text has to be a finite number: "85" and "8.5" pass, while "85%" and "inf" give
  // none.
  if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Rounds by printing and reading back, so 33.3333 becomes 33.33. Both calls follow the same C
// locale, so the decimal separator matches.
double TwoDecimals(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", d);
  return std::strtod(buf, nullptr);
}

int64_t RoundHalfAway(double d) { return static_cast<int64_t>(std::round(d)); }

std::optional<std::string> TextOrNone(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return TextForm(v);
}

std::optional<std::string> UnitOf(const Json& row) {
  if (Has(row, "unit_time")) return TextForm(row["unit_time"]);
  if (Has(row, "unitTime")) return TextForm(row["unitTime"]);
  return std::nullopt;
}

Json NiOrNull(const Json& v) {
  auto n = Ni(v);
  return n ? Json(*n) : Json();
}

// The field may hold one tier or a list of tiers; a lone object becomes a list of one, and entries
// that are not objects are dropped.
Json NormalizeDiscountTiers(const Json& v) {
  Json out = Json::array();
  if (v.is_object()) out.push_back(v);
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_object()) out.push_back(e);
  return out;
}

// The percentage is the share still paid, not the share taken off: 80 gives 0.8. Zero and negative
// values give none, which PriceForMonths treats as full price.
std::optional<double> DiscountMultiplier(const Json& v) {
  auto r = Real(v);
  if (!r || *r <= 0) return std::nullopt;
  return *r / 100.0;
}

// The price of a number of months: a tier covering exactly those months
// discounts it. Units of several months are priced pro rata per unit.
std::optional<int64_t> PriceForMonths(int64_t unitPrice, const Json& discount, int64_t months,
                                      const std::optional<std::string>& unit) {
  if (months < 1) return std::nullopt;
  // A row without a positive price costs 0 for a valid length; none is kept for an invalid number
  // of months.
  if (unitPrice < 1) return 0;
  const int u = MonthsPerBillingUnit(unit);
  double multiplier = 1;
  for (const auto& tier : NormalizeDiscountTiers(discount)) {
    const auto q = Ni(At(tier, "quantity"));
    if (!q || *q < 1) continue;
    // Tier quantities count billing units, so they are converted to months before comparing. A
    // unit without whole months (u is 0) compares the quantity directly. The first matching tier
    // wins.
    if ((u > 0 ? *q * u : *q) != months) continue;
    multiplier = DiscountMultiplier(At(tier, "discount")).value_or(1);
    break;
  }
  const double units = u > 1 ? static_cast<double>(months) / u : static_cast<double>(months);
  // For a quarterly unit at 3000 and a tier of quantity 4 at 90, 12 months match 4 * 3, make 12 /
  // 3 = 4 units and cost 3000 * 4 * 0.9 = 10800. One month of the same unit matches no tier and
  // costs a third, 1000.
  return RoundHalfAway(static_cast<double>(unitPrice) * units * multiplier);
}

}  // namespace

PlanBillingOption PlanBillingOption::FromJson(const Json& m) {
  PlanBillingOption o;
  o.quantity = Ni(At(m, "quantity")).value_or(1);
  if (Has(m, "unit_time")) o.unitTime = TextForm(m["unit_time"]);
  o.listPrice = Ni(At(m, "list_price"));
  o.price = Ni(At(m, "price")).value_or(0);
  // Without "months" the quantity is taken as the number of months, whatever the unit.
  o.months = Ni(At(m, "months")).value_or(o.quantity);
  o.type = Has(m, "type") ? TextForm(m["type"]) : PpanelQuantityToPeriodType(o.quantity);
  o.tierDiscountOffPercent = Real(At(m, "tier_discount_off_percent"));
  // A percentage sent in the map wins; otherwise it is derived from the two prices, and stays none
  // if the price is not below the list price.
  if (!o.tierDiscountOffPercent && o.listPrice) o.tierDiscountOffPercent = TierDiscountOffPercentFromPrices(*o.listPrice, o.price);
  return o;
}

PlanDetail PlanDetail::FromJson(const Json& m) {
  PlanDetail d;
  if (!m.is_object()) return d;
  if (At(m, "billing_options").is_array()) {
    std::vector<PlanBillingOption> options;
    for (const auto& e : m["billing_options"]) {
      if (!e.is_object()) continue;
      PlanBillingOption o = PlanBillingOption::FromJson(e);
      // A missing price reads as 0, so such options are dropped together with free ones.
      if (o.price > 0) options.push_back(std::move(o));
    }
    if (!options.empty()) d.billingOptions = std::move(options);
  }
  d.id = Ni(At(m, "id")).value_or(0);
  d.groupId = Ni(At(m, "group_id")).value_or(0);
  d.transferEnable = Ni(At(m, "transfer_enable")).value_or(0);
  d.deviceLimit = Ni(At(m, "device_limit"));
  if (Has(m, "name")) d.name = TextForm(m["name"]);
  d.renew = Ni(At(m, "renew")).value_or(0);
  d.content = TextOrNone(At(m, "content"));
  // These prices stay optional, because a missing price means the period is not sold, which
  // differs from a price of 0.
  d.monthPrice = Ni(At(m, "month_price"));
  d.quarterPrice = Ni(At(m, "quarter_price"));
  d.halfYearPrice = Ni(At(m, "half_year_price"));
  d.yearPrice = Ni(At(m, "year_price"));
  d.twoYearPrice = Ni(At(m, "two_year_price"));
  d.threeYearPrice = Ni(At(m, "three_year_price"));
  d.onetimePrice = Ni(At(m, "onetime_price"));
  d.resetPrice = Ni(At(m, "reset_price"));
  d.unitPrice = Ni(At(m, "unit_price"));
  d.unitTime = TextOrNone(At(m, "unit_time"));
  return d;
}

std::optional<Coupon> Coupon::FromJson(const Json& m) {
  // A malformed plan restriction rejects the whole coupon rather than being ignored; an absent or
  // null one is accepted.
  if (m.contains("limit_plan_ids") && !m["limit_plan_ids"].is_null() && !m["limit_plan_ids"].is_array())
    return std::nullopt;
  Coupon c;
  if (Has(m, "code")) c.code = TextForm(m["code"]);
  if (Has(m, "name")) c.name = TextForm(m["name"]);
  c.type = Ni(At(m, "type")).value_or(0);
  c.value = Ni(At(m, "value")).value_or(0);
  return c;
}

int64_t Coupon::DiscountedPrice(int64_t price) const {
  if (type == 1) return std::max<int64_t>(0, price - value);
  // The value is the percentage taken off, the reverse of the tier discounts above. For a price of
  // 999 and value 15, 999 * 85 / 100 = 849.15 gives 849. A value over 100 would go negative and is
  // held at 0.
  if (type == 2) return std::max<int64_t>(0, RoundHalfAway(static_cast<double>(price * (100 - value)) / 100.0));
  return price;
}

std::string Coupon::DiscountDescription() const {
  char buf[64];
  if (type == 1) {
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(value) / 100.0);
    return "-" + CurrentCurrencySymbol() + buf;
  }
  if (type == 2) {
    // Expresses the share still paid in tenths: 15 percent off gives 85 / 10 = 8.5, and 20 percent
    // off gives 8, printed without a decimal.
    const double x = static_cast<double>(100 - value) / 10.0;
    if (x == std::trunc(x)) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(x));
    else std::snprintf(buf, sizeof buf, "%.1f", x);
    return std::string(buf) + "折";
  }
  return {};
}

// Refuses a reply that is not a success envelope or whose "data" is not an object, so FromData's
// zero defaults cannot pass such a reply off as a free order.
std::optional<PpanelOrderPre> PpanelOrderPre::FromEnvelope(const Json& body) {
  if (!body.is_object() || !IsOkEnvelope(body) || !At(body, "data").is_object()) return std::nullopt;
  return FromData(body["data"]);
}

PpanelOrderPre PpanelOrderPre::FromData(const Json& d) {
  PpanelOrderPre p;
  p.price = Ni(At(d, "price")).value_or(0);
  p.amount = Ni(At(d, "amount")).value_or(0);
  p.discount = Ni(At(d, "discount")).value_or(0);
  p.couponDiscount = Ni(At(d, "coupon_discount")).value_or(0);
  p.feeAmount = Ni(At(d, "fee_amount")).value_or(0);
  return p;
}

// PpanelPeriodTypeToQuantity reverses this text, so the prefix must stay the same in both.
std::string PpanelQuantityToPeriodType(int64_t quantity) { return "ppanel_q_" + std::to_string(quantity); }

std::optional<int64_t> PpanelPeriodTypeToQuantity(const std::string& type) {
  static const std::string prefix = "ppanel_q_";
  if (type.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string rest = type.substr(prefix.size());
  // Only plain digits may follow the prefix, so signs, spaces and decimals are refused before the
  // conversion: "ppanel_q_3" gives 3, "ppanel_q_-3" gives none.
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto n = Ni(Json(rest));
  if (!n || *n < 1) return std::nullopt;
  return n;
}

std::optional<int64_t> PeriodTypeToQuantity(const std::string& key) {
  if (auto q = PpanelPeriodTypeToQuantity(key)) return q;
  static const std::pair<const char*, int64_t> periods[] = {{"month_price", 1},     {"quarter_price", 3},
                                                             {"half_year_price", 6}, {"year_price", 12},
                                                             {"two_year_price", 24}, {"three_year_price", 36}};
  for (const auto& [k, q] : periods)
    if (key == k) return q;
  return std::nullopt;
}

// An explicit quantity of at least 1 wins over the key; a missing, zero or negative one falls back
// to what the key implies.
std::optional<int64_t> ResolvePurchaseQuantity(const std::string& key, std::optional<int64_t> quantity) {
  if (quantity && *quantity >= 1) return quantity;
  return PeriodTypeToQuantity(key);
}

std::string OrderTypeToPeriod(int64_t type, std::optional<int64_t> quantity) {
  // Reset and top-up are decided before the quantity is looked at, so a quantity on such an order
  // cannot turn it into a period purchase. A renewal with quantity 3 becomes "ppanel_q_3", and
  // "ppanel_renew" only when no usable quantity is known.
  if (type == 3) return "reset_price";
  if (type == 4) return "ppanel_recharge";
  if (quantity && *quantity >= 1) return PpanelQuantityToPeriodType(*quantity);
  if (type == 2) return "ppanel_renew";
  if (type == 1) return "ppanel_new";
  return {};
}

std::string UnitTimeDisplayKey(const std::string& unit) {
  const std::string t = Trim(unit);
  return t.empty() ? "Month" : t;
}

std::optional<double> TierDiscountOffPercentFromPrices(int64_t listPrice, int64_t price) {
  // Besides hiding non-discounts, this guards the division below against a zero list price. For
  // 3000 and 2700 the result is 10.
  if (listPrice <= 0 || price >= listPrice) return std::nullopt;
  return TwoDecimals(static_cast<double>(listPrice - price) / static_cast<double>(listPrice) * 100.0);
}

// Turns the share paid into the share taken off: 85 gives 15, while 100 or more is no discount and
// gives none.
std::optional<double> TierDiscountOffPercentFromPayPercent(std::optional<double> payPercent) {
  if (!payPercent || *payPercent >= 100) return std::nullopt;
  return TwoDecimals(100 - *payPercent);
}

// Matches substrings in any letter case, so "Yearly" also gives 12. The 0 for weeks means no whole
// number of months, and callers must test for it before multiplying or dividing. Unknown units
// count as one month.
int MonthsPerBillingUnit(const std::optional<std::string>& unit) {
  const std::string u = utils::AsciiLower(Trim(unit.value_or("Month")));
  if (u.find("year") != std::string::npos) return 12;
  if (u.find("quarter") != std::string::npos || u.find("season") != std::string::npos) return 3;
  if (u.find("month") != std::string::npos) return 1;
  if (u.find("week") != std::string::npos) return 0;
  return 1;
}

// Builds one option per purchasable quantity, ordered by quantity. For a monthly price of 1000 and
// a tier of quantity 3 at 90, the result is quantity 1 at 1000, then quantity 3 at 2700 with list
// price 3000 and 10 percent off. Without a positive unit price the list is empty.
Json SubscribeBillingOptionsFromRow(const Json& row) {
  Json options = Json::array();
  const int64_t unitPrice = Ni(At(row, "unit_price")).value_or(0);
  if (unitPrice < 1) return options;
  const std::string unit = UnitOf(row).value_or("Month");
  const int u = MonthsPerBillingUnit(unit);
  auto add = [&](int64_t quantity, int64_t price, std::optional<int64_t> listPrice, std::optional<double> payPercent) {
    std::optional<double> off = TierDiscountOffPercentFromPayPercent(payPercent);
    // Prices are compared only when the paid percentage gave no discount.
    if (!off && listPrice && *listPrice > price) off = TierDiscountOffPercentFromPrices(*listPrice, price);
    Json o = Json::object();
    o["quantity"] = quantity;
    o["unit_time"] = unit;
    o["price"] = price;
    if (listPrice) o["list_price"] = *listPrice;
    if (payPercent) o["discount_percent"] = *payPercent;
    if (off) o["tier_discount_off_percent"] = *off;
    o["months"] = u >= 1 ? quantity * u : quantity;
    o["type"] = PpanelQuantityToPeriodType(quantity);
    options.push_back(std::move(o));
  };
  // Units billed by the minute get no plain single-unit option; they are sold only through their
  // tiers.
  if (utils::AsciiLower(unit).find("minute") == std::string::npos) add(1, unitPrice, std::nullopt, std::nullopt);
  for (const auto& tier : NormalizeDiscountTiers(At(row, "discount"))) {
    const auto q = Ni(At(tier, "quantity"));
    if (!q || *q < 1) continue;
    // The plain option already covers quantity 1, so a tier for it is skipped to avoid a
    // duplicate. If the plain option was left out above, the first such tier is kept.
    if (*q == 1 && std::any_of(options.begin(), options.end(), [](const Json& o) { return o["quantity"] == 1; }))
      continue;
    const Json& raw = At(tier, "discount");
    const std::optional<double> pay = raw.is_number() ? std::optional<double>(raw.get<double>())
                                                      : Real(Json(raw.is_null() ? std::string() : TextForm(raw)));
    const double multiplier = pay && *pay > 0 ? *pay / 100.0 : 1;
    const int64_t price = RoundHalfAway(static_cast<double>(unitPrice * *q) * multiplier);
    std::optional<int64_t> list;
    // A list price is set only for a tier below 100 percent, so an undiscounted tier shows no
    // higher price to compare with.
    if (pay && *pay < 100) list = unitPrice * *q;
    add(*q, price, list, pay);
  }
  // Tiers may arrive in any order; the stable sort keeps equal quantities in the order they were
  // sent.
  std::stable_sort(options.begin(), options.end(), [](const Json& a, const Json& b) {
    return Ni(At(a, "quantity")).value_or(0) < Ni(At(b, "quantity")).value_or(0);
  });
  return options;
}

// Renames and reshapes one row, for example "traffic" to "transfer_enable", "sell" to "renew" and
// "description" to "content". The row's visibility is not checked here, only recorded in "show";
// SubscribeCatalogToLegacyPlans does the filtering.
Json SubscribeRowToLegacyPlanJson(const Json& row) {
  const int64_t unitPrice = Ni(At(row, "unit_price")).value_or(0);
  const Json& tiers = At(row, "discount");
  const std::optional<std::string> unit = UnitOf(row);
  const Json options = SubscribeBillingOptionsFromRow(row);
  Json p = Json::object();
  p["id"] = Ni(At(row, "id")).value_or(0);
  p["group_id"] = Ni(At(row, "node_group_id")).value_or(0);
  // The unit price, unit and options are left out when unusable, so PlanDetail::FromJson reads
  // them as none.
  if (unitPrice > 0) p["unit_price"] = unitPrice;
  if (unit && !unit->empty()) p["unit_time"] = *unit;
  if (!options.empty()) p["billing_options"] = options;
  p["transfer_enable"] = NiOrNull(At(row, "traffic"));
  p["device_limit"] = NiOrNull(At(row, "device_limit"));
  p["name"] = Has(row, "name") ? TextForm(row["name"]) : std::string();
  p["speed_limit"] = NiOrNull(At(row, "speed_limit"));
  p["show"] = Truthy(At(row, "show")) ? 1 : 0;
  p["sort"] = Ni(At(row, "sort")).value_or(0);
  p["renew"] = Truthy(At(row, "sell")) ? 1 : 0;
  p["content"] = Has(row, "description") ? Json(TextForm(row["description"])) : Json();
  static const std::pair<const char*, int64_t> periods[] = {{"month_price", 1},     {"quarter_price", 3},
                                                             {"half_year_price", 6}, {"year_price", 12},
                                                             {"two_year_price", 24}, {"three_year_price", 36}};
  for (const auto& [key, months] : periods) {
    // Each of the six periods gets a number, since the month counts are all at least 1; a row
    // without a positive unit price gets 0 rather than null.
    auto price = PriceForMonths(unitPrice, tiers, months, unit);
    p[key] = price ? Json(*price) : Json();
  }
  p["onetime_price"] = nullptr;
  const auto reset = Ni(At(row, "replacement"));
  p["reset_price"] = reset && *reset >= 1 ? Json(*reset) : Json();
  p["reset_traffic_method"] = nullptr;
  const auto inventory = Ni(At(row, "inventory"));
  // A stock of 0 is kept as a real limit, while a negative or missing one becomes null.
  p["capacity_limit"] = inventory && *inventory >= 0 ? Json(*inventory) : Json();
  p["created_at"] = Ni(At(row, "created_at")).value_or(0);
  p["updated_at"] = Ni(At(row, "updated_at")).value_or(0);
  return p;
}

Json SubscribeCatalogToLegacyPlans(const Json& rows) {
  Json plans = Json::array();
  if (!rows.is_array()) return plans;
  for (const auto& row : rows)
    if (row.is_object() && Truthy(At(row, "show"))) plans.push_back(SubscribeRowToLegacyPlanJson(row));
  // Rows without a readable "sort" count as 0, and ties keep the panel's order.
  std::stable_sort(plans.begin(), plans.end(), [](const Json& a, const Json& b) {
    return Ni(At(a, "sort")).value_or(0) < Ni(At(b, "sort")).value_or(0);
  });
  return plans;
}

// Returns a copy of the first match, hidden rows included. A row whose id cannot be read matches
// no id, not even 0.
std::optional<Json> FindSubscribeRowById(const Json& rows, int64_t id) {
  if (!rows.is_array()) return std::nullopt;
  for (const auto& row : rows)
    if (row.is_object() && Ni(At(row, "id")) == id) return row;
  return std::nullopt;
}

std::string ResolvePpanelLanguage() {
  std::string name = l10n::currentMessageLocale().value_or("zh-CN");
  // Locale names may use an underscore, so "en_US" becomes "en-US".
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

}  // namespace talvane::panel
