#include "client/panel/order_list.hpp"

#include "client/l10n/app_localizations.hpp"
#include "client/panel/orders.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

namespace {

l10n::AppLocalizations Texts() { return {}; }
std::string S(const QString& q) { return q.toStdString(); }

// A number (a real truncated) or nothing; anything else does not read.
bool Number(const Json& m, const char* key, std::optional<int64_t>& out) {
  const Json& v = At(m, key);
  if (v.is_null()) return true;
  if (v.is_number_integer()) out = v.get<int64_t>();
  else if (v.is_number()) out = static_cast<int64_t>(v.get<double>());
  else return false;
  return true;
}

bool Number(const Json& m, const char* key, int64_t& out) {
  std::optional<int64_t> v;
  if (!Number(m, key, v)) return false;
  out = v.value_or(0);
  return true;
}

bool Text(const Json& m, const char* key, std::string& out) {
  const Json& v = At(m, key);
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

std::optional<Order> Order::FromJson(const Json& m) {
  if (!m.is_object()) return std::nullopt;
  Order o;
  if (!Text(m, "trade_no", o.tradeNo) || !Text(m, "period", o.period) || !Number(m, "plan_id", o.planId) ||
      !Number(m, "type", o.type) || !Number(m, "total_amount", o.totalAmount) || !Number(m, "status", o.status) ||
      !Number(m, "created_at", o.createdAt) || !Number(m, "discount_amount", o.discountAmount) ||
      !Number(m, "paid_at", o.paidAt))
    return std::nullopt;
  const Json& plan = At(m, "plan");
  if (plan.is_null()) {
    o.planName = S(Texts().unknownPlanName());
  } else {
    if (!plan.is_object()) return std::nullopt;
    if (Has(plan, "name")) o.planName = TextForm(plan["name"]);
  }
  return o;
}

QCoro::Task<Result<std::vector<Order>>> FetchOrders(ApiService& api) {
  using R = Result<std::vector<Order>>;
  const std::string fallback = S(Texts().getOrderDataFailed());
  const std::string abnormal = S(Texts().getOrderDataFailedServerError());
  auto fail = [&](const std::string& text) { return R(Failure::Text(HandleError(Failure::Text(text), fallback))); };
  if (!api.token()) co_return fail(S(Texts().notLoggedInCannotGetOrder()));
  const bool ppanel = api.IsPpanel();
  PanelCall call = ppanel ? PanelCall{"GET", "public/order/list", {}, "application/json", {{"page", "1"}, {"size", "10"}}, true}
                          : PanelCall{"GET", "/user/order/fetch", {}, "application/json", {}, false};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return R(Failure::Text(HandleError(r.failure(), fallback)));
  const auto body = BodyJson(r.value());
  if (body && body->is_object() && Has(*body, "message") && !Has(*body, "data")) co_return fail(TextForm((*body)["message"]));
  std::optional<Json> rows;
  if (r.value().status == 200 && body) {
    if (ppanel) rows = ListFromEnvelope(*body);
    else if (body->is_object() && Has(*body, "data")) rows = (*body)["data"];
  }
  if (!rows) co_return fail(abnormal);
  if (!rows->is_array()) co_return fail(fallback);
  std::vector<Order> out;
  for (const auto& row : *rows) {
    if (!row.is_object()) {
      if (ppanel) continue;
      co_return fail(fallback);
    }
    auto o = Order::FromJson(ppanel ? OrderRowToLegacyOrderJson(row) : row);
    if (!o) co_return fail(fallback);
    out.push_back(std::move(*o));
  }
  co_return R(std::move(out));
}

}  // namespace talvane::panel
