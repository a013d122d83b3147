#include "client/panel/invite.hpp"

#include <QtCore/QDebug>

#include <cctype>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

namespace {

// A number made integral; 0 when missing or null; anything else does not read.
bool ReadInt(const Json& m, const char* key, int64_t& out) {
  const Json& v = At(m, key);
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>();
  return true;
}

// Truth values as 0/1, numbers, numeric texts; other texts 0.
bool ReadFlag(const Json& m, const char* key, int64_t& out) {
  const Json& v = At(m, key);
  if (v.is_null()) return true;
  if (!v.is_boolean() && !v.is_number() && !v.is_string()) return false;
  out = Ni(v).value_or(0);
  return true;
}

bool ReadText(const Json& m, const char* key, std::string& out) {
  const Json& v = At(m, key);
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

template <class T>
bool ReadRecords(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_object()) return false;
    auto r = T::FromJson(e);
    if (!r) return false;
    out.push_back(std::move(*r));
  }
  return true;
}

int64_t NiOr0(const Json& v) { return Ni(v).value_or(0); }

// "message" present while "data" is not: the panel's reason.
std::optional<std::string> ReasonWithoutData(const std::optional<Json>& body) {
  if (!body || !body->is_object() || !Has(*body, "message") || Has(*body, "data")) return std::nullopt;
  return TextForm((*body)["message"]);
}

std::optional<std::string> ReasonOf(const std::optional<Json>& body) {
  if (!body || !body->is_object() || !Has(*body, "message")) return std::nullopt;
  return TextForm((*body)["message"]);
}

PanelCall Get(std::string path) { return PanelCall{"GET", std::move(path), {}, "application/json", {}, true}; }

// The second dialect's user record ("data" of a successful envelope).
QCoro::Task<Result<Json>> FetchUserRawMap(ApiService& api) {
  Result<HttpResponse> r = co_await api.Send(Get("public/user/info"));
  if (!r.ok()) co_return Result<Json>(r.failure());
  const auto body = BodyJson(r.value());
  if (r.value().status == 200 && body) {
    if (auto data = MapFromEnvelope(*body)) co_return Result<Json>(std::move(*data));
  }
  co_return TextFailure<Json>(S(T().getUserInfoFailedServerError()));
}

QCoro::Task<Result<Json>> PpanelInviteJson(ApiService& api) {
  Result<Json> user = co_await FetchUserRawMap(api);
  if (!user.ok()) co_return user;
  Json counts;
  Result<HttpResponse> r = co_await api.Send(Get("public/user/affiliate/count"));
  if (!r.ok()) co_return Result<Json>(r.failure());
  const auto body = BodyJson(r.value());
  if (r.value().status == 200) {
    if (body) counts = MapFromEnvelope(*body).value_or(Json());
  } else if (body && body->is_object()) {
    if (auto m = FailureMessage(*body)) co_return TextFailure<Json>(*m);
  }
  Json site;
  if (Result<Json> s = co_await api.LoadSiteConfigForWithdraw(); s.ok()) site = s.value();
  co_return Result<Json>(adapters::InviteCodeResponseToLegacyJson(counts, site, user.value()));
}

QCoro::Task<Result<Json>> V2InviteJson(ApiService& api) {
  const auto t = T();
  Result<HttpResponse> r = co_await api.Send(Get("/user/invite/fetch"));
  if (!r.ok()) co_return Result<Json>(r.failure());
  if (r.value().status != 200)
    co_return TextFailure<Json>(S(t.getInviteCodeFailed()) + ": HTTP " + std::to_string(r.value().status));
  const auto body = BodyJson(r.value());
  if (!body || body->is_null()) co_return TextFailure<Json>(S(t.getInviteCodeFailedEmptyResponse()));
  if (auto m = ReasonWithoutData(body)) co_return TextFailure<Json>(*m);
  const Json& data = At(*body, "data");
  if (data.is_null()) co_return TextFailure<Json>(S(t.getInviteCodeFailedEmptyData()));
  if (!data.is_object()) co_return TextFailure<Json>(S(t.getInviteCodeFailedFormatError()));
  if (!data.contains("codes") || !data.contains("stat"))
    co_return TextFailure<Json>(S(t.getInviteCodeFailedMissingFields()));
  co_return Result<Json>(Json(data));
}

QCoro::Task<Result<Json>> CommissionJson(ApiService& api) {
  const auto t = T();
  const bool ppanel = api.IsPpanel();
  PanelCall call = Get(ppanel ? "public/user/commission_log" : "/user/invite/details");
  if (ppanel) call.query = {{"page", "1"}, {"size", "50"}};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return Result<Json>(r.failure());
  if (r.value().status != 200)
    co_return TextFailure<Json>(S(t.getCommissionFailed()) + ": HTTP " + std::to_string(r.value().status));
  const auto body = BodyJson(r.value());
  if (!body || body->is_null()) co_return TextFailure<Json>(S(t.getCommissionFailedEmptyResponse()));
  if (auto m = ReasonWithoutData(body)) co_return TextFailure<Json>(*m);
  co_return Result<Json>(ppanel ? adapters::CommissionLogsEnvelopeToLegacyJson(*body) : Json(*body));
}

// 200 is a success whatever the envelope says; otherwise the body's reason.
Result<bool> PpanelCommissionAnswer(const HttpResponse& r, const std::string& abnormal) {
  if (r.status == 200) return Result<bool>(true);
  if (const auto body = BodyJson(r); body && body->is_object())
    if (auto m = FailureMessage(*body)) return TextFailure<bool>(*m);
  return TextFailure<bool>(abnormal);
}

// The first dialect's yes-or-no answer of withdrawal and transfer.
Result<bool> V2BoolAnswer(const HttpResponse& r, const std::string& abnormal) {
  const auto body = BodyJson(r);
  if (auto m = ReasonWithoutData(body)) return TextFailure<bool>(*m);
  if (r.status == 200 && body && body->is_object() && Has(*body, "data"))
    return Result<bool>(DataAsBool((*body)["data"]));
  return TextFailure<bool>(abnormal);
}

QCoro::Task<Result<bool>> PpanelWithdraw(ApiService& api, const std::string& account, const std::string& method) {
  Result<Json> user = co_await FetchUserRawMap(api);
  if (!user.ok()) co_return Result<bool>(user.failure());
  const Json& u = user.value();
  const int64_t amount = NiOr0(Has(u, "commission") ? u["commission"] : At(u, "commission_balance"));
  if (amount < 1) co_return TextFailure<bool>(S(T().withdrawFailed()));
  const Json body{{"amount", amount}, {"content", method + ": " + account}};
  Result<HttpResponse> r = co_await api.Send(OneShotPost("public/user/commission_withdraw", body.dump(), true));
  if (!r.ok()) co_return Result<bool>(r.failure());
  co_return PpanelCommissionAnswer(r.value(), S(T().submitWithdrawFailedServerError()));
}

// Both gift-card forms: "data" true, or "status" "success" in the Xboard
// form; otherwise the panel's message or the fallback.
Result<bool> GiftCardAnswer(const HttpResponse& r, bool xboard) {
  const std::string failed = S(T().redeemGiftCardFailed());
  const auto body = BodyJson(r);
  const bool object = body && body->is_object();
  if (xboard && r.status == 200 && object) {
    const Json& status = At(*body, "status");
    if (status == "success") return Result<bool>(true);
    if (status == "fail") return TextFailure<bool>(ReasonOf(body).value_or(failed));
  }
  if (!xboard && object && At(*body, "data") == Json(true)) return Result<bool>(true);
  return TextFailure<bool>(ReasonOf(body).value_or(failed));
}

QCoro::Task<Result<bool>> Redeem(ApiService& api, const std::string& code, bool xboard) {
  const std::string failed = S(T().redeemGiftCardFailed());
  if (!api.token()) co_return TextFailure<bool>(S(T().notLoggedInCannotRedeemGiftCard()));
  const bool ppanel = api.IsPpanel();
  const std::string path = std::string(ppanel ? "public/user/" : "/user/") + (xboard ? "gift-card/redeem" : "redeemgiftcard");
  const Json body = xboard ? Json{{"code", code}} : Json{{"giftcard", code}};
  // The first dialect fails statuses outside 2xx in the frame.
  Result<HttpResponse> r = co_await api.Send(OneShotPost(path, body.dump(), true, ppanel));
  if (!r.ok()) co_return TextFailure<bool>(HandleError(r.failure(), failed));
  Result<bool> answer = GiftCardAnswer(r.value(), xboard);
  if (!answer.ok()) co_return TextFailure<bool>(HandleError(answer.failure(), failed));
  co_return answer;
}

}  // namespace

std::optional<InviteCode> InviteCode::FromJson(const Json& m) {
  InviteCode c;
  if (!m.is_object() || !ReadInt(m, "id", c.id) || !ReadInt(m, "user_id", c.userId) || !ReadText(m, "code", c.code) ||
      !ReadFlag(m, "status", c.status) || !ReadInt(m, "pv", c.pv) || !ReadInt(m, "created_at", c.createdAt) ||
      !ReadInt(m, "updated_at", c.updatedAt))
    return std::nullopt;
  return c;
}

std::optional<InviteCodeResponse> InviteCodeResponse::FromJson(const Json& m) {
  InviteCodeResponse r;
  if (!m.is_object() || !ReadRecords(At(m, "codes"), r.codes)) return std::nullopt;
  const Json& stat = At(m, "stat");
  if (!stat.is_array()) return std::nullopt;
  for (const auto& v : stat) {
    if (!v.is_number()) return std::nullopt;
    r.stat.push_back(v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>());
  }
  return r;
}

std::optional<CommissionRecord> CommissionRecord::FromJson(const Json& m) {
  CommissionRecord c;
  if (!m.is_object() || !ReadFlag(m, "id", c.id) || !ReadText(m, "trade_no", c.tradeNo) ||
      !ReadFlag(m, "order_amount", c.orderAmount) || !ReadFlag(m, "get_amount", c.getAmount) ||
      !ReadFlag(m, "created_at", c.createdAt))
    return std::nullopt;
  return c;
}

std::optional<CommissionRecordsResponse> CommissionRecordsResponse::FromJson(const Json& m) {
  CommissionRecordsResponse r;
  if (!m.is_object() || !ReadRecords(At(m, "data"), r.data) || !ReadFlag(m, "total", r.total)) return std::nullopt;
  return r;
}

namespace {

// "Name(a: 1, b: x)" from the fields in order.
std::string Debug(const char* name, const std::vector<std::pair<const char*, std::string>>& fields) {
  std::string out = std::string(name) + "(";
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + std::string(fields[i].first) + ": " + fields[i].second;
  return out + ")";
}

template <class T>
std::string DebugList(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    if constexpr (std::is_integral_v<T>) out += std::to_string(list[i]);
    else out += list[i].DebugText();
  }
  return out + "]";
}

template <class T>
Json JsonList(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& e : list) {
    if constexpr (std::is_integral_v<T>) out.push_back(e);
    else out.push_back(e.ToJson());
  }
  return out;
}

}  // namespace

Json InviteCode::ToJson() const {
  return Json{{"id", id}, {"user_id", userId}, {"code", code}, {"status", status}, {"pv", pv}, {"created_at", createdAt},
              {"updated_at", updatedAt}};
}

std::string InviteCode::DebugText() const {
  return Debug("InviteCode", {{"id", std::to_string(id)}, {"userId", std::to_string(userId)}, {"code", code},
                              {"status", std::to_string(status)}, {"pv", std::to_string(pv)},
                              {"createdAt", std::to_string(createdAt)}, {"updatedAt", std::to_string(updatedAt)}});
}

Json InviteCodeResponse::ToJson() const { return Json{{"codes", JsonList(codes)}, {"stat", JsonList(stat)}}; }

std::string InviteCodeResponse::DebugText() const {
  return Debug("InviteCodeResponse", {{"codes", DebugList(codes)}, {"stat", DebugList(stat)}});
}

Json CommissionRecord::ToJson() const {
  return Json{{"id", id}, {"trade_no", tradeNo}, {"order_amount", orderAmount}, {"get_amount", getAmount},
              {"created_at", createdAt}};
}

std::string CommissionRecord::DebugText() const {
  return Debug("CommissionRecord", {{"id", std::to_string(id)}, {"tradeNo", tradeNo},
                                    {"orderAmount", std::to_string(orderAmount)},
                                    {"getAmount", std::to_string(getAmount)}, {"createdAt", std::to_string(createdAt)}});
}

Json CommissionRecordsResponse::ToJson() const { return Json{{"data", JsonList(data)}, {"total", total}}; }

std::string CommissionRecordsResponse::DebugText() const {
  return Debug("CommissionRecordsResponse", {{"data", DebugList(data)}, {"total", std::to_string(total)}});
}

namespace adapters {

Json InviteConfigFromSiteData(const Json& site) {
  const Json& invite = At(site, "invite");
  return invite.is_object() ? invite : Json();
}

int64_t ResolveReferralPercentage(const Json& site, const Json& user) {
  if (const int64_t own = NiOr0(At(user, "referral_percentage")); own > 0) return own;
  return NiOr0(At(InviteConfigFromSiteData(site), "referral_percentage"));
}

Json InviteCodeResponseToLegacyJson(const Json& counts, const Json& site, const Json& user) {
  const int64_t id = NiOr0(At(user, "id"));
  const Json& refer = At(user, "refer_code");
  const std::string code = refer.is_null() ? std::string() : Trim(TextForm(refer));
  Json codes = Json::array();
  if (!code.empty()) {
    Json c = Json::object();
    c["id"] = id;
    c["user_id"] = id;
    c["code"] = code;
    c["status"] = 0;
    c["pv"] = 0;
    c["created_at"] = NiOr0(At(user, "created_at"));
    c["updated_at"] = NiOr0(At(user, "updated_at"));
    codes.push_back(std::move(c));
  }
  const Json& commission = Has(user, "commission") ? user["commission"] : At(user, "commission_balance");
  Json stat = Json::array({NiOr0(At(counts, "registers")), NiOr0(At(counts, "total_commission")), NiOr0(commission),
                           ResolveReferralPercentage(site, user)});
  Json out = Json::object();
  out["codes"] = std::move(codes);
  out["stat"] = std::move(stat);
  return out;
}

Json CommissionLogToLegacyJson(const Json& row, int64_t position) {
  auto text = [&](const char* key) { return Has(row, key) ? TextForm(row[key]) : std::string(); };
  std::string tradeNo = text("order_no");
  if (tradeNo.empty()) tradeNo = text("trade_no");
  Json out = Json::object();
  out["id"] = Ni(At(row, "id")).value_or(position);
  out["trade_no"] = tradeNo;
  out["order_amount"] = NiOr0(At(row, "order_amount"));
  out["get_amount"] = NiOr0(Has(row, "amount") ? row["amount"] : At(row, "get_amount"));
  out["created_at"] = NiOr0(Has(row, "timestamp") ? row["timestamp"] : At(row, "created_at"));
  return out;
}

Json CommissionLogsEnvelopeToLegacyJson(const Json& body) {
  Json rows;
  int64_t total = 0;
  if (!body.is_object()) return Json{{"data", Json::array()}, {"total", 0}};
  if (const Json& data = At(body, "data"); data.is_object()) {
    if (At(data, "list").is_array()) rows = data["list"];
    const auto t = Ni(At(data, "total"));
    total = t ? *t : (rows.is_array() ? static_cast<int64_t>(rows.size()) : 0);
  } else {
    if (auto list = ListFromEnvelope(body)) rows = std::move(*list);
    total = rows.is_array() ? static_cast<int64_t>(rows.size()) : 0;
  }
  Json converted = Json::array();
  if (rows.is_array()) {
    int64_t n = 0;
    for (const auto& row : rows)
      if (row.is_object()) converted.push_back(CommissionLogToLegacyJson(row, ++n));
  }
  if (total == 0) total = static_cast<int64_t>(converted.size());
  Json out = Json::object();
  out["data"] = std::move(converted);
  out["total"] = total;
  return out;
}

}  // namespace adapters

bool DataAsBool(const Json& data) {
  if (data.is_boolean()) return data.get<bool>();
  if (data.is_string()) {
    std::string s = data.get<std::string>();
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s == "true";
  }
  if (data.is_number_integer()) return data.get<int64_t>() != 0;
  return false;
}

QCoro::Task<Result<InviteCodeResponse>> FetchInviteCodes(ApiService& api) {
  const auto t = T();
  const std::string fallback = S(t.getInviteCodeFailed());
  if (!api.token()) co_return TextFailure<InviteCodeResponse>(S(t.notLoggedInCannotGetInviteCode()));
  Result<Json> json;
  if (api.IsPpanel()) json = co_await PpanelInviteJson(api);
  else json = co_await V2InviteJson(api);
  if (!json.ok()) co_return TextFailure<InviteCodeResponse>(HandleError(json.failure(), fallback));
  auto read = InviteCodeResponse::FromJson(json.value());
  if (!read) co_return TextFailure<InviteCodeResponse>(S(t.getInviteCodeFailedFormatError()));
  co_return Result<InviteCodeResponse>(std::move(*read));
}

QCoro::Task<Result<Done>> CreateInviteCode(ApiService& api) {
  const auto t = T();
  const std::string fallback = S(t.createInviteCodeFailed());
  if (!api.token()) co_return TextFailure<Done>(S(t.notLoggedInCannotCreateInviteCode()));
  if (api.IsPpanel()) {
    // One referral code per user; nothing is created.
    Result<Json> user = co_await FetchUserRawMap(api);
    if (!user.ok()) co_return TextFailure<Done>(HandleError(user.failure(), fallback));
    const Json& refer = At(user.value(), "refer_code");
    if (!refer.is_null() && !Trim(TextForm(refer)).empty()) co_return Done{};
    co_return TextFailure<Done>(fallback);
  }
  Result<HttpResponse> r = co_await api.Send(Get("/user/invite/save"));
  if (!r.ok()) co_return TextFailure<Done>(HandleError(r.failure(), fallback));
  const auto body = BodyJson(r.value());
  const auto message = ReasonOf(body);
  if (r.value().status != 200) co_return TextFailure<Done>(message.value_or(S(t.serverErrorWithStatus(r.value().status))));
  if (!body || body->is_null()) co_return TextFailure<Done>(S(t.createInviteCodeFailedEmptyResponse()));
  const Json& data = At(*body, "data");
  if (data.is_null()) co_return TextFailure<Done>(message.value_or(S(t.createInviteCodeFailedInvalidResponse())));
  if (data == Json(true)) co_return Done{};
  co_return TextFailure<Done>(message.value_or(fallback));
}

QCoro::Task<Result<CommissionRecordsResponse>> FetchCommissionDetails(ApiService& api) {
  const auto t = T();
  const std::string fallback = S(t.getCommissionFailed());
  if (!api.token()) co_return TextFailure<CommissionRecordsResponse>(S(t.notLoggedInCannotGetCommission()));
  Result<Json> json = co_await CommissionJson(api);
  if (!json.ok()) co_return TextFailure<CommissionRecordsResponse>(HandleError(json.failure(), fallback));
  auto read = CommissionRecordsResponse::FromJson(json.value());
  if (!read) co_return TextFailure<CommissionRecordsResponse>(fallback);
  co_return Result<CommissionRecordsResponse>(std::move(*read));
}

QCoro::Task<Result<bool>> SubmitWithdraw(ApiService& api, std::string account, std::string method) {
  const auto t = T();
  const std::string fallback = S(t.submitWithdrawFailed());
  if (!api.token()) co_return TextFailure<bool>(S(t.notLoggedInCannotSubmitWithdraw()));
  Result<bool> answer;
  if (api.IsPpanel()) {
    answer = co_await PpanelWithdraw(api, account, method);
  } else {
    const std::string form = FormBody({{"withdraw_account", account}, {"withdraw_method", method}});
    Result<HttpResponse> r = co_await api.Send(OneShotPost("/user/ticket/withdraw", form, false));
    answer = r.ok() ? V2BoolAnswer(r.value(), S(t.submitWithdrawFailedServerError())) : Result<bool>(r.failure());
  }
  if (answer.ok()) co_return answer;
  // No usable answer at all reads as a request that never went through.
  if (const auto& http = answer.failure().http; http && !http->response)
    co_return TextFailure<bool>(S(t.getApiRequestFailed()));
  co_return TextFailure<bool>(HandleError(answer.failure(), fallback));
}

QCoro::Task<Result<bool>> TransferCommission(ApiService& api, int64_t amount) {
  const auto t = T();
  const std::string fallback = S(t.transferCommissionFailed());
  const std::string abnormal = S(t.transferCommissionFailedServerError());
  if (!api.token()) co_return TextFailure<bool>(S(t.notLoggedInCannotTransfer()));
  Result<bool> answer;
  if (api.IsPpanel()) {
    if (amount < 1) co_return Result<bool>(false);
    const Json body{{"amount", amount}, {"content", "transfer_to_balance"}};
    Result<HttpResponse> r = co_await api.Send(OneShotPost("public/user/commission_withdraw", body.dump(), true));
    answer = r.ok() ? PpanelCommissionAnswer(r.value(), abnormal) : Result<bool>(r.failure());
  } else {
    const std::string form = FormBody({{"transfer_amount", std::to_string(amount)}});
    Result<HttpResponse> r = co_await api.Send(OneShotPost("/user/transfer", form, false));
    answer = r.ok() ? V2BoolAnswer(r.value(), abnormal) : Result<bool>(r.failure());
    if (answer.ok() && answer.value()) qInfo("划转佣金成功");
  }
  if (answer.ok()) co_return answer;
  co_return TextFailure<bool>(HandleError(answer.failure(), fallback));
}

QCoro::Task<Result<bool>> RedeemGiftCard(ApiService& api, std::string code) { co_return co_await Redeem(api, code, false); }

QCoro::Task<Result<bool>> RedeemXboardGiftCard(ApiService& api, std::string code) {
  co_return co_await Redeem(api, code, true);
}

}  // namespace talvane::panel
