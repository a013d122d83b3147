/*
 * Reads orders and plans out of JSON with two degrees of strictness. Order::FromJson throws
 * ReadError on a field of the wrong kind, while OrderDetail::FromJson goes through the SafeParse
 * readers, which turn most bad values into nothing or 0. Both hand the plan to OrderPlanJson,
 * which rebuilds it with a fixed set of keys. The readers expect the first dialect's keys, so a
 * second-dialect row has to be converted before it comes here.
 */
#include "client/panel/order_records.hpp"

#include <regex>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

namespace {

// A text spelling a decimal integer, white space around it allowed.
std::optional<int64_t> OrderSpelledDecimal(const std::string& text) {
  // The whole text must match before std::stoll sees it, since stoll stops at the first odd
  // character and would read "12ab" as 12.
  static const std::regex re("^[+-]?[0-9]+$");
  const std::string t = Trim(text);
  if (!std::regex_match(t, re)) return std::nullopt;
  try {
    return std::stoll(t);
  } catch (...) {
    // stoll throws beyond 64 bits, so 9223372036854775808 reads as nothing.
    return std::nullopt;
  }
}

// The plan list's readers: a truth value reads as 1 or 0.
std::optional<int64_t> PlanSafeInt(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return Ni(v);
  if (v.is_string()) return OrderSpelledDecimal(v.get<std::string>());
  return std::nullopt;
}

// Unlike PlanSafeInt, a text counts as 0 here, so a "show" of "1" comes out as false and a "show"
// of 1 as true.
int64_t PlanBoolToInt(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return Ni(v).value_or(0);
  return 0;
}

Json PlanIntOrNull(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

// The plan in its own JSON form; none when "name" or "content" does not read.
std::optional<Json> OrderPlanJson(const Json& m) {
  if (!m.is_object()) return std::nullopt;
  const Json& name = At(m, "name");
  const Json& content = At(m, "content");
  // Null is accepted for the content but not for the name. These two can refuse the whole plan; a
  // bad figure further down only becomes null or 0.
  if (!name.is_string() || !(content.is_null() || content.is_string())) return std::nullopt;
  auto safe = [&](const char* k) { return PlanIntOrNull(PlanSafeInt(At(m, k))); };
  auto required = [&](const char* k) { return PlanSafeInt(At(m, k)).value_or(0); };
  Json p = Json::object();
  p["id"] = required("id");
  p["group_id"] = required("group_id");
  p["transfer_enable"] = safe("transfer_enable");
  p["device_limit"] = safe("device_limit");
  p["name"] = name;
  p["speed_limit"] = safe("speed_limit");
  p["show"] = PlanBoolToInt(At(m, "show")) != 0;
  p["sort"] = safe("sort");
  p["renew"] = PlanBoolToInt(At(m, "renew")) != 0;
  p["content"] = content;
  for (const char* k : {"month_price", "quarter_price", "half_year_price", "year_price", "two_year_price",
                        "three_year_price", "onetime_price", "reset_price", "reset_traffic_method", "capacity_limit"})
    p[k] = safe(k);
  p["created_at"] = required("created_at");
  p["updated_at"] = required("updated_at");
  return p;
}

// Built through OrderPlanJson so that it has the same keys as a real plan. The dereference holds
// because the literal has a text name and no content, which is all OrderPlanJson insists on.
Json OrderUnknownPlan() {
  return *OrderPlanJson(Json{{"id", 0}, {"group_id", 0}, {"transfer_enable", 0}, {"name", S(T().unknownPlanName())},
                        {"show", 0}, {"renew", 0}, {"created_at", 0}, {"updated_at", 0}});
}

[[noreturn]] void RefuseOrderField(const char* key) { throw ReadError(std::string("type error in order field \"") + key + "\""); }

// A number (a real truncated toward zero) or nothing.
std::optional<int64_t> OrderNumber(const Json& m, const char* key) {
  const Json& v = At(m, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) RefuseOrderField(key);
  return Ni(v);
}

std::optional<std::string> OrderText(const Json& m, const char* key) {
  const Json& v = At(m, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) RefuseOrderField(key);
  return v.get<std::string>();
}

// A single entry that is no number refuses the whole list, where SafeParseIntList would leave that
// entry out.
std::optional<std::vector<int64_t>> OrderNumbers(const Json& m, const char* key) {
  const Json& v = At(m, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) RefuseOrderField(key);
  std::vector<int64_t> out;
  for (const auto& e : v) {
    if (!e.is_number()) RefuseOrderField(key);
    out.push_back(*Ni(e));
  }
  return out;
}

}  // namespace

// Differs from PlanSafeInt in that a truth value reads as nothing and hexadecimal text is
// accepted. For " -0x1F " the trimmed text splits into the sign "-" and the digits "0x1F", which
// gives -31.
std::optional<int64_t> SafeParseInt(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number()) return Ni(v);
  if (!v.is_string()) return std::nullopt;
  static const std::regex re("^([+-]?)(0[xX][0-9a-fA-F]+|[0-9]+)$");
  std::smatch m;
  const std::string t = Trim(v.get<std::string>());
  if (!std::regex_match(t, m, re)) return std::nullopt;
  try {
    const std::string digits = m[2].str();
    const bool hex = digits.size() > 1 && (digits[1] == 'x' || digits[1] == 'X');
    // The prefix is cut off and base 16 named; other digits are read in base 10 even with leading
    // zeros, so "010" gives 10 and not 8.
    const int64_t n = hex ? std::stoll(digits.substr(2), nullptr, 16) : std::stoll(digits);
    // The sign is applied after parsing, so the lowest 64-bit value reads as nothing: its digits
    // alone already overflow stoll.
    return m[1].str() == "-" ? -n : n;
  } catch (...) {
    return std::nullopt;
  }
}

int64_t SafeParseIntRequired(const Json& v) { return SafeParseInt(v).value_or(0); }

std::optional<std::string> SafeParseString(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return TextForm(v);
}

// Entries that do not read are left out, so the result can be shorter than the input: [1, "x",
// "3"] gives [1, 3].
std::optional<std::vector<int64_t>> SafeParseIntList(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& e : v)
    if (auto n = SafeParseInt(e)) out.push_back(*n);
  return out;
}

std::optional<Json> SafeParsePlan(const Json& v) { return OrderPlanJson(v); }

// A default-built Order holds a null plan, for which the name is empty.
std::string Order::PlanName() const { return plan.is_object() && plan.contains("name") ? TextForm(plan["name"]) : ""; }

// Null leaves an optional field empty and gives the plain ones 0 or an empty text. Numbers spelled
// as text are refused, so a "total_amount" of "100" throws; FetchOrders catches that for its list.
Order Order::FromJson(const Json& m) {
  if (!m.is_object()) throw ReadError("an order is no map");
  Order o;
  o.inviteUserId = OrderNumber(m, "invite_user_id");
  o.planId = OrderNumber(m, "plan_id").value_or(0);
  o.couponId = OrderNumber(m, "coupon_id");
  o.paymentId = OrderNumber(m, "payment_id");
  o.type = OrderNumber(m, "type").value_or(0);
  o.period = OrderText(m, "period").value_or("");
  o.tradeNo = OrderText(m, "trade_no").value_or("");
  o.callbackNo = OrderText(m, "callback_no");
  o.totalAmount = OrderNumber(m, "total_amount").value_or(0);
  o.handlingAmount = OrderNumber(m, "handling_amount");
  o.discountAmount = OrderNumber(m, "discount_amount");
  o.surplusAmount = OrderNumber(m, "surplus_amount");
  o.refundAmount = OrderNumber(m, "refund_amount");
  o.balanceAmount = OrderNumber(m, "balance_amount");
  o.surplusOrderIds = OrderNumbers(m, "surplus_order_ids");
  o.status = OrderNumber(m, "status").value_or(0);
  o.commissionStatus = OrderNumber(m, "commission_status").value_or(0);
  o.commissionBalance = OrderNumber(m, "commission_balance").value_or(0);
  o.actualCommissionBalance = OrderNumber(m, "actual_commission_balance");
  o.paidAt = OrderNumber(m, "paid_at");
  o.createdAt = OrderNumber(m, "created_at").value_or(0);
  o.updatedAt = OrderNumber(m, "updated_at").value_or(0);
  const Json& plan = At(m, "plan");
  // A missing plan gets the placeholder so that the list has a name to show; a plan that is there
  // but does not read fails the order.
  if (plan.is_null()) {
    o.plan = OrderUnknownPlan();
  } else if (auto p = OrderPlanJson(plan)) {
    o.plan = std::move(*p);
  } else {
    RefuseOrderField("plan");
  }
  return o;
}

OrderResponse OrderResponse::FromJson(const Json& m) {
  const Json& data = At(m, "data");
  if (!data.is_array()) throw ReadError("the order list's \"data\" is no list");
  OrderResponse r;
  for (const auto& row : data) r.data.push_back(Order::FromJson(row));
  return r;
}

// Takes numbers and numeric texts alike: 1999 and "1999" both give 1999, where Order::FromJson
// would throw on the second.
std::optional<OrderDetail> OrderDetail::FromJson(const Json& m) {
  OrderDetail d;
  const Json& period = At(m, "period");
  const Json& tradeNo = At(m, "trade_no");
  if (!(period.is_null() || period.is_string()) || !(tradeNo.is_null() || tradeNo.is_string())) return std::nullopt;
  if (period.is_string()) d.period = period.get<std::string>();
  if (tradeNo.is_string()) d.tradeNo = tradeNo.get<std::string>();
  auto req = [&](const char* k) { return SafeParseIntRequired(At(m, k)); };
  auto opt = [&](const char* k) { return SafeParseInt(At(m, k)); };
  d.id = req("id");
  d.inviteUserId = opt("invite_user_id");
  d.userId = req("user_id");
  d.planId = req("plan_id");
  d.couponId = opt("coupon_id");
  d.paymentId = opt("payment_id");
  d.type = req("type");
  d.callbackNo = SafeParseString(At(m, "callback_no"));
  d.totalAmount = req("total_amount");
  d.handlingAmount = opt("handling_amount");
  d.discountAmount = opt("discount_amount");
  d.surplusAmount = opt("surplus_amount");
  d.refundAmount = opt("refund_amount");
  d.balanceAmount = opt("balance_amount");
  d.surplusOrderIds = SafeParseIntList(At(m, "surplus_order_ids"));
  d.status = req("status");
  d.commissionStatus = req("commission_status");
  d.commissionBalance = req("commission_balance");
  d.actualCommissionBalance = opt("actual_commission_balance");
  d.paidAt = opt("paid_at");
  d.createdAt = req("created_at");
  d.updatedAt = req("updated_at");
  // A plan that is missing or does not read leaves this empty; unlike in Order, neither a failure
  // nor the unknown plan follows.
  d.plan = SafeParsePlan(At(m, "plan"));
  d.tryOutPlanId = req("try_out_plan_id");
  d.paymentMethod = SafeParseString(At(m, "payment_method"));
  d.paymentUrl = SafeParseString(At(m, "payment_url"));
  return d;
}

// The namespace is needed: inside the class a bare ToJson finds the member, which takes no
// argument, and the call would not compile.
Json Order::ToJson() const { return talvane::ToJson(*this); }
Json OrderResponse::ToJson() const { return talvane::ToJson(*this); }
Json OrderDetail::ToJson() const { return talvane::ToJson(*this); }

// Expects the first dialect's numbers. A second-dialect detail had its status mapped by
// OrderRowToLegacyOrderJson, so a paid-out 5 arrives here as 3.
std::string OrderDetail::StatusText() const {
  const auto t = T();
  switch (status) {
    case 0: return S(t.waitingPayment());
    case 1: return S(t.openingService());
    case 2: return S(t.canceled());
    case 3: return S(t.completed());
    case 4: return S(t.deduction());
    default: return S(t.unknownStatus());
  }
}

}  // namespace talvane::panel
