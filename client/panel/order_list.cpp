/*
 * Loads the user's orders from either panel dialect and turns the rows into Orders. Without a
 * token nothing is sent; a failed request, a panel message or an unexpected body each end as a
 * failure text. Second-dialect rows pass through OrderRowToLegacyOrderJson first, so
 * Order::FromJson meets a single shape.
 */
#include "client/panel/order_list.hpp"

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/orders.hpp"
#include "client/panel/ppanel.hpp"
#include "client/models/common_print.hpp"

namespace talvane::panel {

QCoro::Task<Result<std::vector<Order>>> FetchOrders(ApiService& api) {
  using R = Result<std::vector<Order>>;
  const std::string fallback = S(T().getOrderDataFailed());
  const std::string abnormal = S(T().getOrderDataFailedServerError());
  auto fail = [&](const std::string& text) { return R(Failure::Text(HandleError(Failure::Text(text), fallback))); };
  if (!api.token()) co_return fail(S(T().notLoggedInCannotGetOrder()));
  const bool ppanel = api.IsPpanel();
  PanelCall call =
      ppanel ? PanelCall{"GET", "public/order/list", {}, "application/json", {{"page", "1"}, {"size", "10"}}, true}
             : PanelCall{"GET", "/user/order/fetch", {}, "application/json", {}, false};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return R(Failure::Text(HandleError(r.failure(), fallback)));
  const auto body = BodyJson(r.value());
  // A message without data is the panel's refusal whatever the HTTP status, so this runs before
  // the status test and the panel's own words win over the general text.
  if (body && body->is_object() && Has(*body, "message") && !Has(*body, "data"))
    co_return fail(TextForm((*body)["message"]));
  std::optional<Json> rows;
  if (r.value().status == 200 && body) {
    if (ppanel)
      rows = ListFromEnvelope(*body);
    else if (body->is_object() && Has(*body, "data"))
      rows = (*body)["data"];
  }
  if (!rows) co_return fail(abnormal);
  if (!rows->is_array()) co_return fail(fallback);
  std::vector<Order> out;
  for (const auto& row : *rows) {
    if (!row.is_object()) {
      if (ppanel) continue;
      co_return fail(fallback);
    }
    try {
      // One field of the wrong kind drops the orders read so far: the caller gets the list or a
      // failure, not a part.
      out.push_back(Order::FromJson(ppanel ? OrderRowToLegacyOrderJson(row) : row));
    } catch (const ReadError& e) {
      CommonPrint::Instance().Log(std::string("order list ===> ") + e.what(), LogLevel::kWarning);
      co_return fail(fallback);
    }
  }
  co_return R(std::move(out));
}

}  // namespace talvane::panel
