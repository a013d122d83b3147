/*
 * Creates, pays, looks up and cancels orders and lists the payment methods, in both panel
 * dialects. The public calls that send a request check for a token first; the helpers in the
 * unnamed namespace rely on that. Second-dialect rows are rewritten with the first dialect's keys,
 * so PaymentMethod and OrderDetail each need one reader. An order number from one of the creating
 * calls goes into SubmitPayment, whose Checkout says what to open or show, and then into
 * CheckOrderStatus, FetchOrderDetail or CancelOrder. Failures carry the panel's message where one
 * is found and a localized text otherwise.
 */
#include "client/panel/orders.hpp"

#include <QtCore/QUrl>

#include <cctype>
#include <cmath>
#include <regex>

#include "client/common/qt_text.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/catalog.hpp"
#include "client/panel/ppanel.hpp"
#include "client/panel/subscribe.hpp"

namespace talvane::panel {

namespace {

// A text or nothing; anything else does not read.
bool TextField(const Json& m, const char* key, std::string& out) {
  // On null the target keeps what it held, which for a fresh record is the empty text; false is
  // kept for a value of the wrong kind.
  const Json& v = At(m, key);
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// "message" present and "data" missing (or, with checkStatus, any status
// but 200): the panel's reason.
std::optional<std::string> PanelReason(const std::optional<Json>& body, int status, bool checkStatus) {
  if (!body || !body->is_object() || !Has(*body, "message")) return std::nullopt;
  // With checkStatus, a status of 500 with both message and data still yields the message. Without
  // it the same answer yields nothing here, and the caller's own status test has to deal with it.
  if (!Has(*body, "data") || (checkStatus && status != 200)) return TextForm((*body)["message"]);
  return std::nullopt;
}

// The order number of a second-dialect answer.
Result<std::string> OrderNoFromResponse(const HttpResponse& r) {
  const std::string abnormal = S(T().createOrderFailedServerError());
  const auto body = BodyJson(r);
  if (!body || !body->is_object()) return TextFailure<std::string>(abnormal);
  const std::string message = Has(*body, "message") ? TextForm((*body)["message"])
                              : Has(*body, "msg")   ? TextForm((*body)["msg"])
                                                    : std::string();
  const Json& data = At(*body, "data");
  // A message beside null or false data is a refusal, whatever the HTTP status. Beside any other
  // data the message is passed over, so a friendly text next to an order number does not turn
  // success into failure.
  if (!message.empty() && (data.is_null() || (data.is_boolean() && !data.get<bool>()))) return TextFailure<std::string>(message);
  if (r.status == 200 && !data.is_null()) {
    // The number may sit in data.order_no or be data itself: {"order_no": "A1"} and a bare "A1"
    // both give A1.
    if (data.is_object() && Has(data, "order_no") && !TextForm(data["order_no"]).empty())
      return Result<std::string>(TextForm(data["order_no"]));
    // An object without an order number is no order number either.
    if (!data.is_object()) {
      std::string t = TextForm(data);
      if (!t.empty() && t != "null") return Result<std::string>(std::move(t));
    }
  }
  return TextFailure<std::string>(abnormal);
}

QCoro::Task<Result<std::string>> PpanelCreateOrder(ApiService& api, int64_t planId, std::string period,
                                                   std::optional<std::string> coupon) {
  const std::string failed = S(T().createOrderFailed());
  PanelCall call;
  // A reset order names the user's subscription and not a plan, so planId and the coupon go unused
  // on this path. Without a remembered subscription id nothing is sent.
  if (period == "reset_price") {
    const auto sub = adapters::LastUserSubscribeId();
    if (!sub) co_return TextFailure<std::string>(failed);
    Json body = Json::object();
    body["user_subscribe_id"] = *sub;
    call = OneShotPost("public/order/reset", body.dump(), true);
  } else {
    // A period that maps to no quantity ends the call before any request, so no order comes into
    // being.
    const auto quantity = PeriodTypeToQuantity(period);
    if (!quantity) co_return TextFailure<std::string>(failed);
    Json body = Json::object();
    body["subscribe_id"] = std::to_string(planId);
    body["quantity"] = *quantity;
    // A blank coupon is left out of the body altogether, whereas CreatePpanelPlanOrderWithPayment
    // sends the key with an empty text.
    if (coupon && !Trim(*coupon).empty()) body["coupon"] = Trim(*coupon);
    call = OneShotPost("public/order/purchase", body.dump(), true);
  }
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<std::string>(HandleError(r.failure(), failed));
  co_return OrderNoFromResponse(r.value());
}

QCoro::Task<Result<std::vector<PaymentMethod>>> PpanelPaymentMethods(ApiService& api) {
  const std::string abnormal = S(T().getPaymentMethodFailedServerError());
  std::optional<Json> raw;
  // Holds the reason of the latest failed attempt and is returned only when neither path gives an
  // answer that can be used.
  Failure last = Failure::Text(abnormal);
  // The second path is asked only when the first fails, be it in transport, through a panel reason
  // or by an unusable answer.
  for (const char* path : {"public/portal/payment-method", "public/user/order/getPaymentMethod"}) {
    PanelCall call{"GET", path, {}, "application/json", {}, true};
    Result<HttpResponse> r = co_await api.Send(call);
    if (!r.ok()) {
      last = r.failure();
      continue;
    }
    const auto body = BodyJson(r.value());
    if (auto reason = PanelReason(body, r.value().status, true)) {
      last = Failure::Text(Trim(*reason));
      continue;
    }
    if (r.value().status == 200 && body && body->is_object()) {
      const Json& data = At(*body, "data");
      // The rows are data itself or data.list. An answer with neither counts as an empty list and
      // not as a failure, so raw is set and the other path is not tried.
      if (data.is_array()) raw = data;
      else if (At(data, "list").is_array()) raw = data["list"];
      else raw = Json::array();
      break;
    }
    last = Failure::Text(abnormal);
  }
  if (!raw) co_return Result<std::vector<PaymentMethod>>(last);
  std::vector<PaymentMethod> methods;
  for (const auto& row : *raw) {
    if (!row.is_object()) continue;
    auto m = PaymentMethod::FromJson(NormalizePpanelPaymentMethodRow(row));
    // A row that is no map was skipped above, but a map whose name or payment is no text fails the
    // whole list.
    if (!m) co_return TextFailure<std::vector<PaymentMethod>>(S(T().getPaymentMethodFailed()));
    methods.push_back(*m);
  }
  co_return Result<std::vector<PaymentMethod>>(std::move(methods));
}

QCoro::Task<Result<Checkout>> PpanelSubmitPayment(ApiService& api, std::string orderNo, std::optional<std::string> returnUrl) {
  Json body = Json::object();
  // The checkout and close requests spell this key "orderNo", while the detail request asks with
  // "order_no"; the two are not interchangeable in this code.
  body["orderNo"] = orderNo;
  if (returnUrl && !Trim(*returnUrl).empty()) body["returnUrl"] = Trim(*returnUrl);
  const PanelCall call = OneShotPost("public/portal/order/checkout", body.dump(), true);
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return Result<Checkout>(r.failure());
  const auto json = BodyJson(r.value());
  if (json) {
    // A body without a readable checkout comes back as an empty optional and not as a failure.
    // That is why the envelope's message is tried next, and the general text only after it.
    auto checkout = CheckoutResultFromEnvelope(*json);
    if (!checkout.ok()) co_return Result<Checkout>(checkout.failure());
    if (checkout.value()) co_return Result<Checkout>(Checkout(*checkout.value()));
    if (auto m = FailureMessage(*json)) co_return TextFailure<Checkout>(*m);
  }
  co_return TextFailure<Checkout>(S(T().submitPaymentFailedServerError()));
}

// Serves both FetchOrderDetail and CheckOrderStatus, so both see the status after its mapping to
// the first dialect's numbers. Failures leave here as they are; the two callers work their own
// fallback text in.
QCoro::Task<Result<OrderDetail>> PpanelOrderDetail(ApiService& api, std::string orderNo) {
  PanelCall call{"GET", "public/order/detail", {}, "application/json", {{"order_no", orderNo}}, true};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return Result<OrderDetail>(r.failure());
  const auto body = BodyJson(r.value());
  // Looked at before the HTTP status, so a refusal with a message is reported in the panel's words
  // even when the status is 200.
  if (body && body->is_object() && !IsOkEnvelope(*body)) {
    if (auto m = FailureMessage(*body)) co_return TextFailure<OrderDetail>(*m);
  }
  if (r.value().status == 200 && body) {
    if (auto data = MapFromEnvelope(*body)) {
      if (auto d = OrderDetail::FromJson(OrderRowToLegacyOrderJson(*data))) co_return Result<OrderDetail>(OrderDetail(*d));
    }
  }
  co_return TextFailure<OrderDetail>(S(T().getOrderDetailFailedServerError()));
}

}  // namespace

// Only a name or payment of the wrong kind refuses the method. An id that does not read becomes 0,
// and the two fees are kept as texts whether the panel sent numbers or strings.
std::optional<PaymentMethod> PaymentMethod::FromJson(const Json& m) {
  PaymentMethod p;
  p.id = SafeParseInt(At(m, "id")).value_or(0);
  if (!TextField(m, "name", p.name) || !TextField(m, "payment", p.payment)) return std::nullopt;
  p.icon = SafeParseString(At(m, "icon"));
  p.handlingFeeFixed = SafeParseString(At(m, "handling_fee_fixed"));
  p.handlingFeePercent = SafeParseString(At(m, "handling_fee_percent"));
  return p;
}

// Either mark is enough: a payment of "Balance" with the id 7 matches, and so does an empty
// payment with the id -1.
bool PaymentMethod::IsBalance() const { return utils::AsciiLower(payment) == "balance" || id == -1; }

// A recharge paid out of the balance would add nothing to it, so those methods are left out; the
// rest keep their order.
std::vector<PaymentMethod> RechargeEligiblePaymentMethods(const std::vector<PaymentMethod>& methods) {
  std::vector<PaymentMethod> out;
  for (const auto& m : methods)
    if (!m.IsBalance()) out.push_back(m);
  return out;
}

// Works on its own copy of the row. Keys of the first dialect that are already filled win, so a
// row in that shape keeps its payment and fees.
Json NormalizePpanelPaymentMethodRow(Json row) {
  const std::optional<std::string> platform = Has(row, "platform") ? std::optional(TextForm(row["platform"])) : std::nullopt;
  if (platform && !platform->empty() && (!Has(row, "payment") || TextForm(row["payment"]).empty())) row["payment"] = *platform;
  // A blank icon is removed so that PaymentMethod::FromJson reads it as no icon and not as an
  // empty text.
  if (At(row, "icon").is_string() && Trim(row["icon"].get<std::string>()).empty()) row.erase("icon");
  // The fees only change their key and become texts: a "fee_percent" of 3 gives a
  // "handling_fee_percent" of "3".
  if (!Has(row, "handling_fee_percent") && Has(row, "fee_percent")) row["handling_fee_percent"] = TextForm(row["fee_percent"]);
  if (!Has(row, "handling_fee_fixed") && Has(row, "fee_amount")) row["handling_fee_fixed"] = TextForm(row["fee_amount"]);
  return row;
}

// Writes the keys Order::FromJson and OrderDetail::FromJson read. Numbers that are optional there
// become null when they do not read and the plain ones 0, because the strict reader of Order would
// throw on a numeric text passed through unchanged.
Json OrderRowToLegacyOrderJson(const Json& row) {
  auto ni = [&](const char* k) { return Ni(At(row, k)); };
  // The first key wins as soon as it is present. If its value then does not read as a number, the
  // second key is not tried.
  auto either = [&](const char* a, const char* b) -> const Json& { return Has(row, a) ? row[a] : At(row, b); };
  auto orNull = [](std::optional<int64_t> v) { return v ? Json(*v) : Json(); };
  const std::string tradeNo = Has(row, "trade_no") ? Trim(TextForm(row["trade_no"])) : std::string();
  const std::string orderNo = Has(row, "order_no") ? Trim(TextForm(row["order_no"])) : std::string();
  std::optional<int64_t> paymentId;
  std::optional<std::string> method;
  // The payment object comes first for both id and name; "payment_id" and "method" fill in only
  // what it left open.
  if (At(row, "payment").is_object()) {
    const Json& p = row["payment"];
    paymentId = Ni(At(p, "id"));
    if (Has(p, "name")) method = TextForm(p["name"]);
    else if (Has(p, "platform")) method = TextForm(p["platform"]);
  }
  if (!paymentId) paymentId = ni("payment_id");
  if (!method && Has(row, "method")) method = TextForm(row["method"]);
  const int64_t type = ni("type").value_or(0);
  int64_t status = 0;
  // Maps the second dialect's status to the first's: 2 becomes 1 (opening service), 3 and 4 become
  // 2 (cancelled), 5 becomes 3 (completed). The rest, 1 and unknown numbers included, read as 0
  // (waiting), and 4 (deduction) does not come out of this mapping.
  switch (ni("status").value_or(0)) {
    case 2: status = 1; break;
    case 3: case 4: status = 2; break;
    case 5: status = 3; break;
    default: status = 0;
  }
  Json plan;
  if (At(row, "subscribe").is_object()) {
    plan = SubscribeRowToLegacyPlanJson(row["subscribe"]);
  } else {
    // Without a subscribe object only the id is known. The name must still be a text, if an empty
    // one, because OrderPlanJson refuses a plan without it and Order::FromJson would then throw.
    plan = Json{{"id", Ni(either("subscribe_id", "plan_id")).value_or(0)}, {"group_id", 0}, {"transfer_enable", 0}, {"name", ""},
                {"show", 1}, {"renew", 1}, {"created_at", 0}, {"updated_at", 0}};
  }
  Json o = Json::object();
  o["id"] = orNull(ni("id"));
  o["invite_user_id"] = orNull(ni("invite_user_id"));
  o["user_id"] = orNull(ni("user_id"));
  o["plan_id"] = Ni(either("subscribe_id", "plan_id")).value_or(0);
  o["coupon_id"] = orNull(ni("coupon_id"));
  o["payment_id"] = orNull(paymentId);
  o["type"] = type;
  // The first dialect names the billing period, so it is derived here from the order's type and
  // quantity.
  o["period"] = OrderTypeToPeriod(type, ni("quantity"));
  // The later calls identify an order by "trade_no", so the order number steps in when the row has
  // no trade number. With only an order_no of "A1", trade_no is "A1" and callback_no null; with a
  // trade_no of "T9" as well, both are "T9".
  o["trade_no"] = !tradeNo.empty() ? tradeNo : orderNo;
  o["callback_no"] = tradeNo.empty() ? Json() : Json(tradeNo);
  o["total_amount"] = Ni(either("amount", "total_amount")).value_or(0);
  o["handling_amount"] = orNull(Ni(either("fee_amount", "handling_amount")));
  auto discount = ni("coupon_discount");
  // The test is for presence and not for the amount: a coupon_discount of 0 is kept, and
  // discount_amount is used only when the former does not read.
  o["discount_amount"] = orNull(discount ? discount : ni("discount_amount"));
  o["status"] = status;
  o["commission_status"] = ni("commission_status").value_or(0);
  o["commission_balance"] = Ni(either("commission", "commission_balance")).value_or(0);
  o["paid_at"] = orNull(ni("paid_at"));
  o["created_at"] = ni("created_at").value_or(0);
  o["updated_at"] = ni("updated_at").value_or(0);
  o["plan"] = plan;
  o["payment_method"] = method ? Json(*method) : Json();
  o["payment_url"] = Has(row, "checkout_url") ? Json(TextForm(row["checkout_url"])) : Json();
  return o;
}

// Has three outcomes: a failure with the panel's message, success with an empty optional when no
// checkout is found, and success with the checkout. The middle one lets the caller decide:
// PpanelSubmitPayment makes it a failure, CreatePpanelBalanceRechargeOrder accepts it.
Result<std::optional<Checkout>> CheckoutResultFromEnvelope(const Json& body) {
  using R = Result<std::optional<Checkout>>;
  if (!body.is_object()) return R(std::optional<Checkout>());
  if (!IsOkEnvelope(body)) {
    if (auto m = FailureMessage(body)) return R(Failure::Text(*m));
    return R(std::optional<Checkout>());
  }
  const Json& data = At(body, "data");
  Json rawType = At(body, "type");
  // A type beside data wins over one inside it.
  if (rawType.is_null() && data.is_object()) rawType = At(data, "type");
  std::optional<std::string> text;
  if (data.is_object()) {
    // The order of the keys matters: the first one present ends the search even if its text is
    // empty, and after that only a stripe object can still supply an address.
    for (const char* k : {"checkout_url", "check_url", "url", "qrcode", "qr_code"}) {
      if (Has(data, k)) {
        text = TextForm(data[k]);
        break;
      }
    }
    if ((!text || text->empty()) && At(data, "stripe").is_object()) {
      const Json& stripe = data["stripe"];
      if (Has(stripe, "url")) text = TextForm(stripe["url"]);
      else if (Has(stripe, "checkout_url")) text = TextForm(stripe["checkout_url"]);
      else text.reset();
    }
  } else if (!data.is_null()) {
    text = TextForm(data);
  }
  if (!text || text->empty() || *text == "null") return R(std::optional<Checkout>());
  const std::string lower = utils::AsciiLower(*text);
  // Such a text only confirms success and holds no address, so it skips the guess by type: data of
  // "success" gives type 1 with "success" as its data.
  if (lower == "true" || lower == "1" || lower == "success") return R(std::optional<Checkout>(Checkout{1, *text}));
  return R(std::optional<Checkout>(Checkout{CheckoutTypeToInt(rawType, *text), *text}));
}

// Gives 0 for a QR code and 1 for a link. An integer type decides at once, 0 staying 0 and any
// other becoming 1; then come the words listed below, and only a missing or unknown type is judged
// by the text.
int CheckoutTypeToInt(const Json& rawType, const std::string& text) {
  if (rawType.is_number_integer()) return rawType.get<int64_t>() == 0 ? 0 : 1;
  const std::string t = rawType.is_null() ? std::string() : utils::AsciiLower(Trim(TextForm(rawType)));
  for (const char* qr : {"0", "qrcode", "qr", "qr_code", "native"})
    if (t == qr) return 0;
  for (const char* link : {"link", "url", "redirect", "stripe"})
    if (t == link) return 1;
  const std::string lower = utils::AsciiLower(text);
  // An address is a link unless "qr" occurs anywhere in it. A text that does not begin with "http"
  // falls to the last line and is taken as the content of a QR code.
  if (lower.rfind("http", 0) == 0) return lower.find("qr") != std::string::npos ? 0 : 1;
  return 0;
}

std::optional<std::string> CheckoutReturnUrl(const std::string& address, const std::string& orderNo) {
  const std::string no = Trim(orderNo);
  // Without an order number or an origin there is no return address, and PpanelSubmitPayment then
  // leaves "returnUrl" out of its body.
  if (no.empty()) return std::nullopt;
  const std::string origin = PortalOriginFromApiBase(address);
  if (origin.empty()) return std::nullopt;
  // The number is put in double quotes before encoding, so A1 ends the address as
  // order_no=%22A1%22. The query stands behind the "#", so a browser keeps it for the page and
  // does not send it to the server.
  return origin + "/#/payment?order_no=" + UrlEncode("\"" + no + "\"");
}

std::vector<std::pair<std::string, std::string>> CheckoutContextHeaders(const std::string& base) {
  const std::string t = Trim(base);
  if (t.empty()) return {};
  // StrictMode rejects a malformed address, where QUrl's default mode would try to repair it. An
  // empty result means the checkout goes out without these headers.
  const QUrl u(QString::fromStdString(t), QUrl::StrictMode);
  if (!u.isValid() || u.scheme().isEmpty() || u.host().isEmpty()) return {};
  std::string origin = u.scheme().toStdString() + "://" + u.host().toStdString();
  const int port = u.port();
  // QUrl gives -1 when the address names no port. That and the scheme's own port are left out, as
  // is usual in an Origin: https with 443 gets no suffix, https with 8443 gets ":8443".
  const bool defaultPort = port < 0 || (u.scheme() == QLatin1String("https") && port == 443) ||
                           (u.scheme() == QLatin1String("http") && port == 80);
  if (!defaultPort) origin += ":" + std::to_string(port);
  return {{"Origin", origin}, {"Referer", origin + "/"}};
}

QCoro::Task<Result<std::vector<PaymentMethod>>> FetchPaymentMethods(ApiService& api) {
  const std::string fallback = S(T().getPaymentMethodFailed());
  if (!api.token()) co_return TextFailure<std::vector<PaymentMethod>>(S(T().notLoggedInCannotGetPaymentMethod()));
  if (api.IsPpanel()) {
    auto r = co_await PpanelPaymentMethods(api);
    co_return Mapped(std::move(r), fallback);
  }
  PanelCall call{"GET", "/user/order/getPaymentMethod", {}, "application/x-www-form-urlencoded", {}, true};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<std::vector<PaymentMethod>>(HandleError(r.failure(), fallback));
  const auto body = BodyJson(r.value());
  if (auto reason = PanelReason(body, r.value().status, true))
    co_return TextFailure<std::vector<PaymentMethod>>(HandleError(Failure::Text(*reason), fallback));
  if (r.value().status != 200 || !body || !Has(*body, "data"))
    co_return TextFailure<std::vector<PaymentMethod>>(S(T().getPaymentMethodFailedServerError()));
  const Json& data = (*body)["data"];
  if (!data.is_array()) co_return TextFailure<std::vector<PaymentMethod>>(fallback);
  std::vector<PaymentMethod> methods;
  for (const auto& row : data) {
    std::optional<PaymentMethod> m;
    if (row.is_object()) m = PaymentMethod::FromJson(row);
    // Stricter than the second dialect's path: a row that is no map also fails the list here.
    if (!m) co_return TextFailure<std::vector<PaymentMethod>>(fallback);
    methods.push_back(*m);
  }
  co_return Result<std::vector<PaymentMethod>>(std::move(methods));
}

QCoro::Task<Result<std::string>> CreateOrder(ApiService& api, int64_t planId, std::string period,
                                             std::optional<std::string> coupon) {
  const std::string failed = S(T().createOrderFailed());
  if (!api.token()) co_return TextFailure<std::string>(S(T().notLoggedInCannotCreateOrder()));
  if (api.IsPpanel()) {
    auto r = co_await PpanelCreateOrder(api, planId, period, coupon);
    co_return Mapped(std::move(r), failed);
  }
  // The coupon field is always part of the form, empty when there is no coupon.
  const std::vector<std::pair<std::string, std::string>> fields{
      {"period", period}, {"plan_id", std::to_string(planId)}, {"coupon_code", coupon ? *coupon : std::string()}};
  const PanelCall call = OneShotPost("/user/order/save", FormBody(fields), false);
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) {
    const Failure& f = r.failure();
    // An error status can still bring the panel's reason in its body, such as a refused coupon.
    // That text is returned unchanged and has to be looked for before the network text below,
    // which would hide it.
    if (f.http && f.http->response) {
      if (auto body = BodyJson(*f.http->response); body && body->is_object() && Has(*body, "message")) {
        const std::string m = TextForm((*body)["message"]);
        if (!m.empty()) co_return TextFailure<std::string>(m);
      }
    }
    // An HTTP failure without such a message is told as a network problem; failures of other kinds
    // go to HandleError.
    if (f.http) co_return TextFailure<std::string>(S(T().createOrderFailedNetwork()));
    co_return TextFailure<std::string>(HandleError(f, failed));
  }
  const auto body = BodyJson(r.value());
  if (auto reason = PanelReason(body, r.value().status, true)) co_return TextFailure<std::string>(HandleError(Failure::Text(*reason), failed));
  // The data is the new order's number, which the later calls take as orderNo.
  if (r.value().status == 200 && body && Has(*body, "data")) co_return Result<std::string>(TextForm((*body)["data"]));
  co_return TextFailure<std::string>(S(T().createOrderFailedServerError()));
}

// Posts to the second dialect's path without asking which dialect the service speaks, so the
// caller must have checked that. The payment method goes in with the order, which
// PpanelCreateOrder does not do.
QCoro::Task<Result<CreatedOrder>> CreatePpanelPlanOrderWithPayment(ApiService& api, std::optional<std::string> coupon,
                                                                   int64_t methodId, std::string period, int64_t planId,
                                                                   std::optional<int64_t> quantity) {
  if (!api.token()) co_return TextFailure<CreatedOrder>(S(T().notLoggedInCannotCreateOrder()));
  // Settled before the request, so a period and quantity that do not resolve leave no order
  // behind.
  const auto q = ResolvePurchaseQuantity(period, quantity);
  if (!q) co_return TextFailure<CreatedOrder>(S(T().createOrderFailed()));
  Json body = Json::object();
  body["subscribe_id"] = std::to_string(planId);
  body["quantity"] = *q;
  body["payment"] = std::to_string(methodId);
  body["coupon"] = coupon ? Trim(*coupon) : std::string();
  const PanelCall call = OneShotPost("public/order/purchase", body.dump(), true);
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<CreatedOrder>(HandleError(r.failure(), S(T().createOrderFailed())));
  auto no = OrderNoFromResponse(r.value());
  if (!no.ok()) co_return Result<CreatedOrder>(no.failure());
  // Only the number is filled in; the checkout for it is fetched by a later SubmitPayment.
  CreatedOrder created;
  created.orderNo = no.value();
  co_return Result<CreatedOrder>(std::move(created));
}

QCoro::Task<Result<Checkout>> SubmitPayment(ApiService& api, std::string orderNo, int64_t methodId) {
  const std::string fallback = S(T().submitPaymentFailed());
  if (!api.token()) co_return TextFailure<Checkout>(S(T().notLoggedInCannotSubmitPayment()));
  if (api.IsPpanel()) {
    // The second dialect's checkout request carries the order number and a return address but no
    // method: methodId is used only in the first dialect's form below.
    const auto returnUrl = CheckoutReturnUrl(api.apiBaseUrl().value_or(""), orderNo);
    auto r = co_await PpanelSubmitPayment(api, orderNo, returnUrl);
    co_return Mapped(std::move(r), fallback);
  }
  const std::vector<std::pair<std::string, std::string>> fields{{"trade_no", orderNo}, {"method", std::to_string(methodId)}};
  PanelCall call = OneShotPost("/user/order/checkout", FormBody(fields), false);
  // Gives this request the Origin and Referer of the panel's address, or of the client's base
  // address when the former is not set.
  call.headers = CheckoutContextHeaders(api.apiBaseUrl().value_or(api.clientBaseUrl()));
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<Checkout>(HandleError(r.failure(), fallback));
  const auto body = BodyJson(r.value());
  if (auto reason = PanelReason(body, r.value().status, true)) co_return TextFailure<Checkout>(HandleError(Failure::Text(*reason), fallback));
  if (r.value().status == 200 && body && Has(*body, "data")) {
    const Json& rawType = At(*body, "type");
    // A missing type counts as 1, a link. A numeric text is read, so "0" gives 0, and a text that
    // is no number falls back to 1 too.
    Json type = 1;
    if (rawType.is_number_integer()) type = rawType;
    else if (rawType.is_string()) type = SafeParseInt(rawType).value_or(1);
    Checkout checkout;
    checkout.type = type;
    checkout.data = TextForm((*body)["data"]);
    co_return Result<Checkout>(std::move(checkout));
  }
  co_return TextFailure<Checkout>(S(T().submitPaymentFailedServerError()));
}

QCoro::Task<Result<std::string>> CreateBalanceRechargeOrder(ApiService& api, int64_t amount, int64_t methodId) {
  const std::string failed = S(T().createOrderFailed());
  if (!api.token()) co_return TextFailure<std::string>(S(T().notLoggedInCannotCreateOrder()));
  if (api.IsPpanel()) {
    auto created = co_await CreatePpanelBalanceRechargeOrder(api, amount, methodId);
    if (!created.ok()) co_return TextFailure<std::string>(HandleError(created.failure(), failed));
    // Only the number is passed on. A checkout that came with the order is dropped here;
    // CreatePpanelBalanceRechargeOrder returns both.
    co_return Result<std::string>(std::string(created.value().orderNo));
  }
  // In the first dialect a recharge is an order with the period "deposit" and plan 0. The method
  // is not part of the form; it is named when SubmitPayment is called.
  const std::vector<std::pair<std::string, std::string>> fields{
      {"period", "deposit"}, {"deposit_amount", std::to_string(amount)}, {"plan_id", "0"}};
  const PanelCall call = OneShotPost("/user/order/save", FormBody(fields), false);
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<std::string>(HandleError(r.failure(), failed));
  const auto body = BodyJson(r.value());
  if (auto reason = PanelReason(body, r.value().status, true)) co_return TextFailure<std::string>(HandleError(Failure::Text(*reason), failed));
  if (r.value().status == 200 && body && Has(*body, "data")) co_return Result<std::string>(TextForm((*body)["data"]));
  co_return TextFailure<std::string>(S(T().createOrderFailedServerError()));
}

// Like CreatePpanelPlanOrderWithPayment, this leaves the check of the dialect to the caller.
QCoro::Task<Result<CreatedOrder>> CreatePpanelBalanceRechargeOrder(ApiService& api, int64_t amount, int64_t methodId) {
  if (!api.token()) co_return TextFailure<CreatedOrder>(S(T().notLoggedInCannotCreateOrder()));
  Json body = Json::object();
  body["amount"] = amount;
  body["payment"] = std::to_string(methodId);
  const PanelCall call = OneShotPost("public/order/recharge", body.dump(), true);
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<CreatedOrder>(HandleError(r.failure(), S(T().createOrderFailed())));
  auto no = OrderNoFromResponse(r.value());
  if (!no.ok()) co_return Result<CreatedOrder>(no.failure());
  std::optional<Checkout> checkout;
  // The answer may bring a checkout along with the number. If it does not read, it is left empty
  // and no failure is raised: the order exists by now, and the caller needs its number to pay or
  // cancel it.
  if (const auto json = BodyJson(r.value())) {
    auto c = CheckoutResultFromEnvelope(*json);
    if (c.ok()) checkout = c.value();
  }
  CreatedOrder created;
  created.checkout = checkout;
  created.orderNo = no.value();
  co_return Result<CreatedOrder>(std::move(created));
}

QCoro::Task<Result<OrderDetail>> FetchOrderDetail(ApiService& api, std::string orderNo) {
  const std::string fallback = S(T().getOrderDetailFailed());
  if (!api.token()) co_return TextFailure<OrderDetail>(HandleError(Failure::Text(S(T().notLoggedInCannotGetOrderDetail())), fallback));
  if (api.IsPpanel()) {
    auto r = co_await PpanelOrderDetail(api, orderNo);
    co_return Mapped(std::move(r), fallback);
  }
  PanelCall call{"GET", "/user/order/detail?trade_no=" + orderNo, {}, "application/json", {}, true};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<OrderDetail>(HandleError(r.failure(), fallback));
  const auto body = BodyJson(r.value());
  if (auto reason = PanelReason(body, r.value().status, true)) co_return TextFailure<OrderDetail>(HandleError(Failure::Text(*reason), fallback));
  if (r.value().status == 200 && body && Has(*body, "data")) {
    const Json& data = (*body)["data"];
    std::optional<OrderDetail> d;
    // Data that is no map is not given to the reader and ends in the same fallback as a detail
    // that does not read.
    if (data.is_object()) d = OrderDetail::FromJson(data);
    if (!d) co_return TextFailure<OrderDetail>(fallback);
    co_return Result<OrderDetail>(OrderDetail(*d));
  }
  co_return TextFailure<OrderDetail>(S(T().getOrderDetailFailedServerError()));
}

QCoro::Task<Result<int64_t>> CheckOrderStatus(ApiService& api, std::string orderNo) {
  const std::string fallback = S(T().checkOrderStatusFailed());
  if (!api.token()) co_return TextFailure<int64_t>(S(T().notLoggedInCannotCheckOrderStatus()));
  if (api.IsPpanel()) {
    // The second dialect's status comes out of the full order detail. It is already mapped there,
    // so callers can compare the same numbers in both dialects.
    auto d = co_await PpanelOrderDetail(api, orderNo);
    if (!d.ok()) co_return TextFailure<int64_t>(HandleError(d.failure(), fallback));
    co_return Result<int64_t>(int64_t(d.value().status));
  }
  PanelCall call{"GET", "/user/order/check?trade_no=" + orderNo, {}, "application/json", {}, false};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<int64_t>(HandleError(r.failure(), fallback));
  const auto body = BodyJson(r.value());
  // Asked without the status, so a message beside data is not taken for a refusal. With a status
  // other than 200 such an answer ends in the general text at the bottom.
  if (auto reason = PanelReason(body, r.value().status, false)) co_return TextFailure<int64_t>(HandleError(Failure::Text(*reason), fallback));
  if (r.value().status == 200 && body && Has(*body, "data")) {
    const Json& data = (*body)["data"];
    if (data.is_number_integer()) co_return Result<int64_t>(data.get<int64_t>());
    // A status sent as text is read, "3" giving 3; one that does not read counts as 0, waiting.
    co_return Result<int64_t>(SafeParseInt(Json(TextForm(data))).value_or(0));
  }
  co_return TextFailure<int64_t>(S(T().checkOrderStatusFailedServerError()));
}

QCoro::Task<Result<bool>> CancelOrder(ApiService& api, std::string orderNo) {
  const std::string failed = S(T().cancelOrderFailed());
  if (!api.token()) co_return TextFailure<bool>(S(T().notLoggedInCannotCancelOrder()));
  const bool ppanel = api.IsPpanel();
  const std::vector<std::pair<std::string, std::string>> fields{{"trade_no", orderNo}};
  Json body0 = Json::object();
  body0["orderNo"] = orderNo;
  const PanelCall call = ppanel ? OneShotPost("public/order/close", body0.dump(), true)
                                : OneShotPost("/user/order/cancel", FormBody(fields), false);
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<bool>(HandleError(r.failure(), failed));
  const auto body = BodyJson(r.value());
  const int status = r.value().status;
  if (ppanel) {
    if (status == 200) co_return Result<bool>(true);
    if (auto m = body ? FailureMessage(*body) : std::nullopt) co_return TextFailure<bool>(HandleError(Failure::Text(*m), failed));
    co_return TextFailure<bool>(failed);
  }
  if (auto reason = PanelReason(body, status, false)) co_return TextFailure<bool>(HandleError(Failure::Text(*reason), failed));
  if (status == 200 && body && Has(*body, "data")) {
    const Json& data = (*body)["data"];
    // A false here is a successful result that holds false: the panel answered but did not confirm
    // the cancellation. Callers have to look at the value as well as at ok().
    if (data.is_boolean()) co_return Result<bool>(data.get<bool>());
    // Only the word "true", in any case, counts as yes for a text, so "1" gives false while the
    // number 1 gives true.
    if (data.is_string()) co_return Result<bool>(utils::AsciiLower(data.get<std::string>()) == "true");
    if (data.is_number_integer()) co_return Result<bool>(data.get<int64_t>() != 0);
    co_return Result<bool>(false);
  }
  co_return TextFailure<bool>(failed);
}

}  // namespace talvane::panel
