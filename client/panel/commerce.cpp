/*
 * Reaches the panel for store and account pages: the plan, coupon and check-in calls choose a path
 * by IsPpanel(), await api.Send and fold the answer into a Result with a readable error. Plan rows
 * of the second dialect are converted to the first one's JSON shape, so the same FromJson
 * functions read both. The converted catalogue is kept in the ApiService under its language; the
 * plan list fills it and the plan detail looks there before asking the panel. The remaining
 * functions filter notices, keep a per-account read date in Preferences, and load the link
 * document over HTTP or from DNS TXT records.
 */
#include "client/panel/commerce.hpp"

#include <QtCore/QDate>
#include <QtCore/QDebug>

#include <algorithm>
#include <memory>

#include <qcoro/qcorofuture.h>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/dns_txt.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

namespace {

// Booleans are turned away before Ni sees them, so a true in the row cannot pass for an amount.
std::optional<int64_t> Price(const Json& m, const char* key) {
  const Json& v = At(m, key);
  if (v.is_boolean()) return std::nullopt;
  return Ni(v);
}

// A body without "data" that names its failure.
std::optional<std::string> MessageWithoutData(const Json& body) {
  // A message beside data is not treated as a failure here. A body that is no object gives none as
  // well, so the caller has to check the shape itself.
  if (!body.is_object() || Has(body, "data")) return std::nullopt;
  if (auto m = FailureMessage(body)) return m;
  return std::nullopt;
}

// A notice without a readable time counts as 0 and so sorts behind dated ones.
int64_t CreatedAt(const Json& n) { return Ni(At(n, "created_at")).value_or(0); }

void SortNewestFirst(std::vector<Json>& list) {
  // Stable, so notices with equal times keep the order the panel sent: times 5, 9, none, 9 come
  // out as 9, 9, 5, none.
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return CreatedAt(a) > CreatedAt(b); });
}

// A blank email gives the bare key, which accounts without an email then share.
std::string WithEmail(const std::string& key, const std::string& email) {
  const std::string e = Trim(email);
  return e.empty() ? key : key + "_" + e;
}

// The contains test comes first because operator[] on a const JSON object must not be given a
// missing key.
bool IsText(const Json& m, const char* key) { return m.is_object() && m.contains(key) && m[key].is_string(); }

}  // namespace

// Reads a row leniently: an unreadable id becomes 0, and a null name or content leaves the member
// at its default instead of passing through TextForm. Dropping unusable rows is left to the
// caller.
Plan Plan::FromJson(const Json& m) {
  Plan p;
  p.id = Ni(At(m, "id")).value_or(0);
  if (const Json& n = At(m, "name"); !n.is_null()) p.name = TextForm(n);
  p.transferEnable = Price(m, "transfer_enable");
  if (const Json& c = At(m, "content"); !c.is_null()) p.content = TextForm(c);
  p.monthPrice = Price(m, "month_price");
  p.quarterPrice = Price(m, "quarter_price");
  p.halfYearPrice = Price(m, "half_year_price");
  p.yearPrice = Price(m, "year_price");
  p.twoYearPrice = Price(m, "two_year_price");
  p.threeYearPrice = Price(m, "three_year_price");
  p.onetimePrice = Price(m, "onetime_price");
  p.resetPrice = Price(m, "reset_price");
  return p;
}

// Tests whether a price is present, not its size: a monthly price of 0 still makes the plan
// periodic.
bool Plan::HasPeriodicPrice() const {
  return monthPrice || quarterPrice || halfYearPrice || yearPrice || twoYearPrice || threeYearPrice;
}

// A reset price alone is enough. A plan with a one-time price of 500 and a monthly price of 0
// gives false, and so does a plan with no prices.
bool Plan::HasOnetimeOnly() const { return (onetimePrice || resetPrice) && !HasPeriodicPrice(); }

namespace {

// The second dialect's catalogue, converted, from the cache when it was
// fetched in the current language.
QCoro::Task<Result<Json>> SubscribeCatalog(ApiService& api) {
  // Resolved once, before the await, and used for both the query and the cache tag, so a language
  // switch during the request cannot file the answer under the wrong language.
  const std::string language = ResolvePpanelLanguage();
  // A hit has no age limit here; what makes it miss is another language. The caller gets a copy,
  // so it can move the plans out without emptying the cache.
  if (auto& cache = api.catalogCache(); cache && cache->language == language) co_return Result<Json>(Json(cache->plans));
  PanelCall call{"GET", "public/subscribe/list", {}, "application/json", {{"language", language}}, true};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<Json>(HandleError(r.failure(), S(T().gettingPlanInfoFailed())));
  const auto json = BodyJson(r.value());
  std::optional<Json> rows;
  // A status other than 200, a body that is not JSON and an envelope without a list all leave rows
  // unset and share one error text.
  if (r.value().status == 200 && json) rows = ListFromEnvelope(*json);
  if (!rows) co_return TextFailure<Json>(S(T().gettingPlanInfoFailed()));
  Json plans = SubscribeCatalogToLegacyPlans(*rows);
  // Stored only after a successful conversion, so a failed request leaves the earlier catalogue in
  // place. The cache takes its copy before plans is moved into the result.
  api.catalogCache() = ApiService::Catalog{language, plans};
  co_return Result<Json>(std::move(plans));
}

// Gives one plan in the first dialect's shape. Cached rows are already converted and returned as
// they are, while a row from a fresh reply is looked up raw and converted afterwards. The fresh
// reply is not written to the cache.
QCoro::Task<Result<Json>> PpanelPlanDetailJson(ApiService& api, int64_t id) {
  const std::string language = ResolvePpanelLanguage();
  if (auto& cache = api.catalogCache(); cache && cache->language == language) {
    // An id that the cache does not hold is no error yet: control falls through to a request, so a
    // plan added since the catalogue was fetched can still be found.
    for (const auto& p : cache->plans)
      if (Ni(At(p, "id")) == id) co_return Result<Json>(Json(p));
  }
  PanelCall call{"GET", "public/subscribe/list", {}, "application/json", {{"language", language}}, true};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<Json>(HandleError(r.failure(), S(T().getPlanDetailFailed())));
  if (r.value().status != 200)
    co_return TextFailure<Json>(S(T().getPlanDetailFailed()) + ": " + std::to_string(r.value().status));
  const auto json = BodyJson(r.value());
  const std::optional<Json> rows = json ? ListFromEnvelope(*json) : std::nullopt;
  if (!rows) co_return TextFailure<Json>(S(T().getPlanDetailFailedFormatError()));
  // Reaching the line below means the list was readable but lacks the id, which is reported
  // differently from a malformed reply.
  if (auto row = FindSubscribeRowById(*rows, id)) co_return Result<Json>(SubscribeRowToLegacyPlanJson(*row));
  co_return TextFailure<Json>(S(T().subscriptionPlanNotExist()));
}

}  // namespace

// Both dialects end in one JSON value, data, which is checked and parsed once at the bottom.
QCoro::Task<Result<std::vector<Plan>>> FetchPlans(ApiService& api) {
  const std::string fallback = S(T().gettingPlanInfoFailed());
  if (!api.token()) co_return TextFailure<std::vector<Plan>>(S(T().notLoggedInCannotGetData()));
  Json data;
  if (api.IsPpanel()) {
    auto catalog = co_await SubscribeCatalog(api);
    if (!catalog.ok()) co_return TextFailure<std::vector<Plan>>(catalog.error());
    data = std::move(catalog.value());
  } else {
    PanelCall call{"GET", "/user/plan/fetch", {}, "application/json", {}, false};
    Result<HttpResponse> r = co_await api.Send(call);
    if (!r.ok()) co_return TextFailure<std::vector<Plan>>(HandleError(r.failure(), fallback));
    const auto json = BodyJson(r.value());
    if (!json || !json->is_object()) co_return TextFailure<std::vector<Plan>>(fallback);
    // Checked before data is read, so the panel's own reason reaches the user instead of the
    // general text.
    if (auto m = MessageWithoutData(*json)) co_return TextFailure<std::vector<Plan>>(*m);
    data = At(*json, "data");
  }
  // A missing or wrongly typed data ends here with the general text. An empty array is a success
  // with no plans, and rows that are not objects are skipped without failing the list.
  if (!data.is_array()) co_return TextFailure<std::vector<Plan>>(fallback);
  std::vector<Plan> plans;
  for (const auto& row : data)
    if (row.is_object()) plans.push_back(Plan::FromJson(row));
  co_return Result<std::vector<Plan>>(std::move(plans));
}

// Turns either dialect's answer into a PlanDetail. The first dialect reports an unknown plan by a
// fixed Chinese message, which can arrive inside a failure or in an ordinary answer, so both
// branches look for it.
QCoro::Task<Result<PlanDetail>> FetchPlanDetail(ApiService& api, int64_t id) {
  if (!api.token()) co_return TextFailure<PlanDetail>(S(T().notLoggedInCannotGetData()));
  if (api.IsPpanel()) {
    auto plan = co_await PpanelPlanDetailJson(api, id);
    if (!plan.ok()) co_return TextFailure<PlanDetail>(plan.error());
    co_return Result<PlanDetail>(PlanDetail::FromJson(plan.value()));
  }
  PanelCall call{"GET", "/user/plan/fetch", {}, "application/json", {{"id", std::to_string(id)}}, true};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) {
    const Failure& f = r.failure();
    // A failure such as a timeout carries no response, so both pointers are tested before the body
    // is read.
    if (f.http && f.http->response) {
      if (auto body = BodyJson(*f.http->response); body && body->is_object() &&
                                                  TextForm(At(*body, "message")) == "订阅计划不存在")
        co_return TextFailure<PlanDetail>(S(T().subscriptionPlanNotExist()));
    }
    co_return TextFailure<PlanDetail>(HandleError(f, S(T().getPlanDetailFailed())));
  }
  const auto json = BodyJson(r.value());
  // Comes before the status check so that the precise reason wins: a 500 with this message says
  // the plan does not exist, while a 500 without it gives the general text followed by ": 500".
  if (json && json->is_object() && TextForm(At(*json, "message")) == "订阅计划不存在")
    co_return TextFailure<PlanDetail>(S(T().subscriptionPlanNotExist()));
  if (r.value().status != 200)
    co_return TextFailure<PlanDetail>(S(T().getPlanDetailFailed()) + ": " + std::to_string(r.value().status));
  // Missing data is a format error; data that is present but no object gets the parse error below.
  if (!json || !json->is_object() || !Has(*json, "data"))
    co_return TextFailure<PlanDetail>(S(T().getPlanDetailFailedFormatError()));
  const Json& data = (*json)["data"];
  if (!data.is_object()) co_return TextFailure<PlanDetail>(S(T().parsePlanDetailFailed()));
  co_return Result<PlanDetail>(PlanDetail::FromJson(data));
}

// The code is taken by value because a coroutine's parameters live in its frame, while a reference
// could dangle once the caller's string is gone.
QCoro::Task<Result<Json>> CheckCoupon(ApiService& api, std::string code, int64_t planId) {
  const std::string fallback = S(T().checkCouponFailed());
  if (!api.token()) co_return TextFailure<Json>(S(T().notLoggedInCannotCheckCoupon()));
  const bool ppanel = api.IsPpanel();
  PanelCall call;
  call.method = "POST";
  // With any status accepted, a refusal comes back as a response and its message can be read
  // below.
  call.acceptAnyStatus = true;
  call.idempotent = false;
  if (ppanel) {
    call.path = "public/user/coupon/check";
    Json body = Json::object();
    body["code"] = code;
    // A JSON number here, but decimal text in the form fields of the other dialect.
    body["plan_id"] = planId;
    call.body = body.dump();
  } else {
    call.path = "/user/coupon/check";
    call.contentType = "application/x-www-form-urlencoded";
    const std::vector<std::pair<std::string, std::string>> fields{{"code", code}, {"plan_id", std::to_string(planId)}};
    call.body = FormBody(fields);
  }
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<Json>(HandleError(r.failure(), fallback));
  const auto json = BodyJson(r.value());
  // A message counts as a refusal only when data is absent; beside data it is ignored.
  if (json && json->is_object() && Has(*json, "message") && !Has(*json, "data"))
    co_return TextFailure<Json>(HandleError(Failure::Text(TextForm((*json)["message"])), fallback));
  if (r.value().status == 200 && json && json->is_object() && Has(*json, "data")) {
    if (!(*json)["data"].is_object()) co_return TextFailure<Json>(fallback);
    co_return Result<Json>(Json((*json)["data"]));
  }
  // Reached by an unreadable body, or by data under a status other than 200.
  co_return TextFailure<Json>(S(T().checkCouponFailedServerError()));
}

QCoro::Task<Result<PpanelOrderPre>> PreviewPpanelOrder(ApiService& api, std::optional<std::string> coupon,
                                                       int64_t quantity, int64_t planId) {
  // The first dialect is refused before any request is sent.
  if (!api.IsPpanel()) co_return TextFailure<PpanelOrderPre>("previewPpanelOrder is only for PPanel");
  Json body = Json::object();
  // The plan id goes out as text and the quantity as a number: plan 7 with quantity 2 is sent as
  // "7" and 2.
  body["subscribe_id"] = std::to_string(planId);
  body["quantity"] = quantity;
  body["payment"] = "1";
  body["coupon"] = coupon ? Trim(*coupon) : std::string();
  PanelCall call{"POST", "public/order/pre", body.dump(), "application/json", {}, true};
  call.idempotent = false;
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<PpanelOrderPre>(HandleError(r.failure(), S(T().createOrderFailedServerError())));
  const auto json = BodyJson(r.value());
  if (json) {
    // The envelope is tried first and the status is not consulted. Only when no price can be read
    // is the body searched for a message, with "message" preferred to "msg".
    if (auto pre = PpanelOrderPre::FromEnvelope(*json)) co_return Result<PpanelOrderPre>(PpanelOrderPre(*pre));
    if (json->is_object()) {
      const std::string m = Has(*json, "message") ? TextForm((*json)["message"]) : Has(*json, "msg") ? TextForm((*json)["msg"]) : "";
      if (!m.empty()) co_return TextFailure<PpanelOrderPre>(m);
    }
  }
  co_return TextFailure<PpanelOrderPre>(S(T().createOrderFailedServerError()));
}

// Built afresh on each call, so the two recognisers below follow a language switch with nothing to
// invalidate.
PanelTexts CurrentPanelTexts() {
  PanelTexts t;
  t.subscriptionPlanNotExist = S(T().subscriptionPlanNotExist());
  t.orderUnpaid = S(T().orderUnpaid());
  t.openingService = S(T().openingService());
  return t;
}

bool IsSubscriptionPlanNotExistError(const std::string& text) {
  return talvane::IsSubscriptionPlanNotExistError(text, CurrentPanelTexts());
}

bool MessageIndicatesPendingOrder(const std::string& message) {
  return talvane::MessageIndicatesPendingOrder(message, CurrentPanelTexts());
}

QCoro::Task<Result<std::string>> CheckIn(ApiService& api) {
  const std::string fallback = S(T().checkinFailed());
  if (!api.token()) co_return TextFailure<std::string>(S(T().pleaseLogin()));
  PanelCall call{"GET", api.IsPpanel() ? "public/user/checkin" : "/user/checkin", {}, "application/json", {}, false};
  // Although sent as a GET, a check-in changes the account, so it is not marked as repeatable.
  call.idempotent = false;
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<std::string>(HandleError(r.failure(), fallback));
  const auto json = BodyJson(r.value());
  if (json && json->is_object()) {
    // A non-blank message is the result whatever data holds. Without one, data must be the boolean
    // true: {"data":true} gives the success text, {"data":1} the failure text.
    const std::string message = Has(*json, "message") ? Trim(TextForm((*json)["message"])) : std::string();
    if (!message.empty()) co_return Result<std::string>(std::string(message));
    if (At(*json, "data").is_boolean() && At(*json, "data").get<bool>())
      co_return Result<std::string>(S(T().checkinSuccess()));
  }
  co_return TextFailure<std::string>(fallback);
}

std::vector<Json> ClientNotices(const std::vector<Json>& notices) {
  std::vector<Json> out;
  for (const auto& n : notices) {
    if (!n.is_object()) continue;
    const Json& show = At(n, "show");
    // Accepts true, 1 and 1.0; the text "1" or the number 2 hides the notice.
    const bool shown = (show.is_boolean() && show.get<bool>()) || (show.is_number() && show.get<double>() == 1);
    if (!shown) continue;
    const Json& tags = At(n, "tags");
    if (!tags.is_array()) continue;
    // Tags are compared exactly, including case. A notice with both tags is still added once.
    const bool ours = std::any_of(tags.begin(), tags.end(), [](const Json& t) {
      return t.is_string() && (t.get<std::string>() == "OpenVorta" || t.get<std::string>() == "Pellick");
    });
    if (ours) out.push_back(n);
  }
  SortNewestFirst(out);
  return out;
}

std::string NoticePopupLastReadPrefsKey(const std::string& email) {
  return WithEmail("notice_popup_last_read_date", email);
}

std::string CheckinPrefsKey(const std::string& email) { return WithEmail("checkin_last_shown_date", email); }

std::string TodayText() { return QDate::currentDate().toString(Qt::ISODate).toStdString(); }

// Compares for equality, so yesterday's mark lapses at local midnight without being removed, and a
// clock set back also makes the popup unread.
bool HasReadNoticePopupToday(Preferences& prefs, const std::string& email) {
  const auto v = prefs.GetString(NoticePopupLastReadPrefsKey(email));
  return v && *v == TodayText();
}

// Overwrites the account's single key, so marks do not pile up day by day.
void MarkNoticePopupReadToday(Preferences& prefs, const std::string& email) {
  prefs.SetString(NoticePopupLastReadPrefsKey(email), TodayText());
}

// All or nothing: one link without its text rejects the whole document, so no half-filled menu is
// shown. An empty groups array is accepted and gives a config with no groups.
std::optional<MoreLinkConfig> MoreLinkConfig::FromJson(const Json& m) {
  if (!m.is_object() || !At(m, "groups").is_array()) return std::nullopt;
  MoreLinkConfig out;
  for (const auto& g : m["groups"]) {
    if (!IsText(g, "name") || !At(g, "list").is_array()) return std::nullopt;
    MoreLinkGroup group{g["name"].get<std::string>(), {}};
    for (const auto& l : g["list"]) {
      if (!IsText(l, "text") || !IsText(l, "icon") || !IsText(l, "link")) return std::nullopt;
      // Optional, unlike the texts: anything but a boolean true reads as false and does not reject
      // the document.
      const Json& need = At(l, "needConnected");
      group.list.push_back({l["text"].get<std::string>(), l["icon"].get<std::string>(), l["link"].get<std::string>(),
                            need.is_boolean() && need.get<bool>()});
    }
    out.groups.push_back(std::move(group));
  }
  return out;
}

namespace {

// A resolver's reply as a link document: its TXT records joined and decoded.
std::optional<Json> ProcessMoreConfigDnsTxtResponse(const Json& reply) {
  std::optional<std::string> joined = JoinedTxtRecords(reply);
  if (!joined) return std::nullopt;
  std::optional<Json> json = ParseOssRemoteJson(*joined);
  // Checked here already, so that a reply which decodes but is no link document is reported to the
  // race as none.
  if (!json || !MoreLinkConfig::FromJson(*json)) return std::nullopt;
  return json;
}

}  // namespace

QCoro::Task<std::optional<MoreLinkConfig>> FetchMoreLinkConfig(HttpClient& http, DiscoverySettings settings,
                                                               std::string source) {
  // The source is the coroutine's own copy, so trimming it and using it across awaits does not
  // touch the caller's string.
  source = Trim(source);
  // A blank source means there is nothing to fetch, and it ends without a warning.
  if (source.empty()) co_return std::nullopt;
  // rfind with position 0 matches only at the start, so a scheme later in the text does not count.
  // Anything without the prefix is looked up as a DNS name.
  if (source.rfind("http://", 0) != 0 && source.rfind("https://", 0) != 0) {
    // A TXT lookup that finds nothing gives none without a log line.
    auto racing = RaceDnsTxt(http, settings, source, ProcessMoreConfigDnsTxtResponse);
    std::optional<Json> json = co_await std::move(racing);
    co_return json ? MoreLinkConfig::FromJson(*json) : std::nullopt;
  }
  HttpRequest r;
  r.url = source;
  r.connectTimeout = std::chrono::seconds(8);
  r.sendTimeout = std::chrono::seconds(8);
  r.receiveTimeout = std::chrono::seconds(10);
  // Lets a 404 through as a response, so it is logged with its status number rather than as a
  // failed request.
  r.acceptAnyStatus = true;
  HttpOutcome out = co_await http.Send(r);
  // Each branch below leaves either a config or a reason here, and the single warning at the end
  // prints the reason. The caller just sees none.
  std::string failure;
  std::optional<MoreLinkConfig> config;
  if (!out.ok()) {
    failure = out.error().message.empty() ? "request failed" : out.error().message;
  } else if (out.response().status != 200) {
    failure = S(T().serverReturnedError()) + ": " + std::to_string(out.response().status);
  } else if (std::optional<Json> json = ParseOssRemoteJson(out.response().body)) {
    config = MoreLinkConfig::FromJson(*json);
    if (!config) failure = "unreadable document";
  } else {
    failure = S(T().configParseFailed());
  }
  // noquote stops Qt from wrapping the text in quotes and escaping it.
  if (!config) qWarning().noquote() << QString::fromStdString("获取更多链接配置失败: " + failure);
  co_return config;
}

}  // namespace talvane::panel
