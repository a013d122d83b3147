/*
 * Carries the account calls to the panel: email suffix options, captcha, email codes,
 * registration, password changes and traffic records. Each function builds a request for one of
 * two panel dialects, chosen by api.IsPpanel() except for the captcha, sends it and turns the
 * answer into a Result. Failures prefer the panel's own reason and fall back to a localized text.
 * Sending a code, registering and resetting a password share DataAnswer() for this, while the
 * others read the body themselves because they need its content. The suffix options are kept in a
 * process-wide cache.
 */
#include "client/panel/account.hpp"

#include <QtCore/QByteArray>

#include <algorithm>
#include <cstdlib>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/ppanel.hpp"
#include "client/panel/subscribe.hpp"

namespace talvane::panel {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Account forms are never sent twice: a registration or a code that reached
// the panel must not be repeated.
PanelCall JsonPost(std::string path, const Json& body) { return OneShotPost(std::move(path), body.dump(), true); }
// The form-encoded counterpart, used for the dialect that is not ppanel; ppanel bodies go out as
// JSON.
PanelCall FormPost(std::string path, const Fields& fields) { return OneShotPost(std::move(path), FormBody(fields), false); }

struct Fallbacks {
  std::string failed;           // the transport failed
  std::string noData;           // an answer without data or reason
  bool statusText = false;      // a refused status without reason names the status
};

// Success when the answer carries data (an accepted envelope in the second
// dialect); else the panel's reason, or the fallbacks.
Result<Done> DataAnswer(const Result<HttpResponse>& r, bool ppanel, const Fallbacks& f) {
  // Without a response there is no body to search for a reason, so the transport text is used.
  if (!r.ok()) return TextFailure<Done>(HandleError(r.failure(), f.failed));
  const auto body = BodyJson(r.value());
  const int status = r.value().status;
  if (body && body->is_object()) {
    // Data alone is not enough: a 400 that carries "data" is still a refusal, and so is a ppanel
    // 200 whose envelope is not OK.
    const bool accepted = status == 200 && (!ppanel || IsOkEnvelope(*body));
    if (accepted && Has(*body, "data")) return Result<Done>(Done{});
    if (auto m = FailureMessage(*body)) return TextFailure<Done>(*m);
  }
  // Reached when the body gave no reason. With statusText set, a 500 is reported with its number,
  // while a 200 without data gets the noData text.
  if (f.statusText && status != 200) return TextFailure<Done>(S(T().serverErrorWithStatus(status)));
  return TextFailure<Done>(f.noData);
}

// The bytes of a picture given as Base64 or as a data address.
std::optional<std::string> PictureBytes(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string t = Trim(v.get<std::string>());
  if (t.empty()) return std::nullopt;
  // For a data address only the part after the first comma is the picture:
  // "data:image/png;base64,AAAA" leaves "AAAA". Without a comma there is nothing to decode.
  if (t.rfind("data:", 0) == 0) {
    const size_t comma = t.find(',');
    if (comma == std::string::npos) return std::nullopt;
    t = t.substr(comma + 1);
  }
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(t));
  if (!decoded || decoded.decoded.isEmpty()) return std::nullopt;
  return decoded.decoded.toStdString();
}

// Registration options read once per panel kind.
struct OptionsCache {
  // Empty until a first load succeeds. The other two fields say which panel kind and address the
  // options belong to.
  std::optional<Json> options;
  bool ppanel = false;
  std::string base;
};
OptionsCache& Cached() {
  // A function-local static: built on the first call and shared by every caller from then on.
  static OptionsCache cache;
  return cache;
}

}  // namespace

// Gives each suffix exactly one form for comparison: "example.com" becomes "@example.com" and
// "@example.org" stays. Null and blank entries are dropped, order and duplicates are kept, and
// anything but an array gives an empty array.
Json NormalizeWhitelistSuffixes(const Json& suffixes) {
  Json out = Json::array();
  if (!suffixes.is_array()) return out;
  for (const Json& e : suffixes) {
    std::string t = e.is_null() ? std::string() : Trim(TextForm(e));
    if (t.empty()) continue;
    if (t[0] != '@') t = "@" + t;
    out.push_back(t);
  }
  return out;
}

// Tries three sources in order: the cache, the guest configuration that ConfigService already
// holds, then a request to the panel. Whichever of the last two succeeds fills the cache.
QCoro::Task<Result<Json>> FetchEmailWhitelistConfig(ApiService& api, ConfigService& config) {
  const std::string failed = S(T().fetchEmailWhitelistConfigFailed());
  co_await config.EnsureOssConfigLoaded();
  if (!api.apiBaseUrl() || api.apiBaseUrl()->empty()) {
    const bool ok = co_await config.CheckAvailability(false);
    if (!ok) co_return TextFailure<Json>(S(T().cannotConnectApiHost()));
  }
  // Read after the awaits above, so that the cache is compared with the panel in use now.
  const bool ppanel = api.IsPpanel();
  const std::string base = api.clientBaseUrl();
  // Callers can rely on an object whose "email_whitelist_suffix" is an array, even if the panel
  // sent neither.
  auto finish = [](Json options) {
    if (!options.is_object()) options = Json::object();
    options["email_whitelist_suffix"] = NormalizeWhitelistSuffixes(At(options, "email_whitelist_suffix"));
    return options;
  };
  OptionsCache& cache = Cached();
  // There is one entry, so a change of kind or address misses here and is overwritten by the next
  // success. The caller gets a copy and can change it without touching the cache.
  if (cache.options && cache.ppanel == ppanel && cache.base == base) co_return Result<Json>(Json(*cache.options));
  // The host check read the guest configuration already.
  if (config.commConfig() && config.commConfig()->is_object() && config.commConfigIsPpanel() == ppanel) {
    cache = {finish(*config.commConfig()), ppanel, base};
    co_return Result<Json>(Json(*cache.options));
  }
  PanelCall call{"GET", ppanel ? "common/site/config" : "/guest/comm/config", {}, "application/json", {}, true};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<Json>(HandleError(r.failure(), failed));
  const auto body = BodyJson(r.value());
  if (!body || !body->is_object()) co_return TextFailure<Json>(failed);
  // Only the ppanel dialect wraps its answers in an envelope with a verdict of its own.
  if (ppanel && !IsOkEnvelope(*body)) {
    if (auto m = FailureMessage(*body)) co_return TextFailure<Json>(*m);
    co_return TextFailure<Json>(failed);
  }
  const Json& data = At(*body, "data");
  if (!data.is_object()) {
    if (auto m = FailureMessage(*body)) co_return TextFailure<Json>(*m);
    co_return TextFailure<Json>(failed);
  }
  // Every failure has returned by now, so errors are never cached and the next call asks again.
  // Ppanel data is first converted to the field layout of the other dialect.
  cache = {finish(ppanel ? SiteConfigDataToLegacyCommConfig(data) : data), ppanel, base};
  co_return Result<Json>(Json(*cache.options));
}

QCoro::Task<Result<Captcha>> FetchPpanelCaptchaGenerate(ApiService& api) {
  const std::string failed = S(T().captchaLoadFailed());
  Result<HttpResponse> r = co_await api.Send(JsonPost("auth/captcha/generate", Json::object()));
  if (!r.ok()) co_return TextFailure<Captcha>(HandleError(r.failure(), failed));
  const int status = r.value().status;
  const auto body = BodyJson(r.value());
  if (status != 200) {
    if (auto m = body ? FailureMessage(*body) : std::nullopt) co_return TextFailure<Captcha>(*m);
    co_return TextFailure<Captcha>(S(T().captchaLoadFailedWithStatus(status)));
  }
  // This check also protects the lookup below: operator[] on a const Json requires the key to
  // exist.
  if (!body || !body->is_object() || !IsOkEnvelope(*body) || !At(*body, "data").is_object()) {
    if (auto m = body ? FailureMessage(*body) : std::nullopt) co_return TextFailure<Captcha>(*m);
    co_return TextFailure<Captcha>(failed);
  }
  const Json& data = (*body)["data"];
  Captcha c;
  c.id = Has(data, "id") ? Trim(TextForm(data["id"])) : std::string();
  // An answer cannot be matched to a captcha without its id, so a blank one is a failure.
  if (c.id.empty()) co_return TextFailure<Captcha>(failed);
  // The first key that yields a picture wins. If none does, the captcha is still returned, with
  // its id and no imageBytes.
  for (const char* k : {"image", "img", "image_base64"})
    if (!c.imageBytes) c.imageBytes = PictureBytes(At(data, k));
  co_return Result<Captcha>(std::move(c));
}

QCoro::Task<Result<Done>> SendEmailVerify(ApiService& api, std::string email, bool forPasswordReset) {
  const bool ppanel = api.IsPpanel();
  PanelCall call;
  if (ppanel) {
    // Ppanel learns the purpose of the code from type: 2 for a password reset, otherwise 1. The
    // other dialect's form does not carry it.
    call = JsonPost("common/send_code", Json{{"email", email}, {"type", forPasswordReset ? 2 : 1}});
  } else {
    call = FormPost("/passport/comm/sendEmailVerify", {{"email", email}, {"recaptcha_data", ""}});
  }
  // DataAnswer() judges the status itself and looks for the panel's reason in refused answers too.
  call.acceptAnyStatus = true;
  const std::string failed = S(T().sendEmailCodeFailed());
  Result<HttpResponse> r = co_await api.Send(call);
  co_return DataAnswer(r, ppanel, {failed, failed, true});
}

QCoro::Task<Result<Done>> Register(ApiService& api, RegisterRequest q) {
  const bool ppanel = api.IsPpanel();
  // An absent value and an empty one are treated alike.
  auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  PanelCall call;
  if (ppanel) {
    Json body{{"identifier", q.email}, {"email", q.email}, {"password", q.password}};
    if (!q.inviteCode.empty()) body["invite"] = q.inviteCode;
    if (given(q.emailCode)) body["code"] = *q.emailCode;
    if (given(q.turnstileToken)) body["cf_token"] = *q.turnstileToken;
    // Here the answer is sent only together with an id, and under two keys. The form below adds id
    // and answer independently of each other.
    if (q.captchaId) {
      body["captcha_id"] = *q.captchaId;
      if (given(q.captchaAnswer)) {
        body["captcha"] = *q.captchaAnswer;
        body["captcha_code"] = *q.captchaAnswer;
      }
    }
    call = JsonPost("auth/register", body);
  } else {
    // These four fields are always present, empty if not given, whereas the JSON body above leaves
    // out an empty invite or email code.
    Fields f{{"email", q.email}, {"password", q.password}, {"invite_code", q.inviteCode},
             {"email_code", q.emailCode.value_or("")}};
    if (given(q.captchaId)) f.emplace_back("captcha_id", *q.captchaId);
    if (given(q.captchaAnswer)) f.emplace_back("captcha", *q.captchaAnswer);
    if (given(q.turnstileToken)) f.emplace_back("cf_token", *q.turnstileToken);
    call = FormPost("/passport/auth/register", f);
  }
  call.acceptAnyStatus = true;
  Result<HttpResponse> r = co_await api.Send(call);
  co_return DataAnswer(r, ppanel, {S(T().registerFailed()), S(T().registerFailedRetryLater())});
}

QCoro::Task<Result<Done>> ResetPassword(ApiService& api, std::string email, std::string emailCode,
                                        std::string password) {
  const bool ppanel = api.IsPpanel();
  PanelCall call;
  if (ppanel) {
    Json body{{"identifier", email}, {"email", email}, {"password", password}};
    // An empty code is left out here but sent as an empty field in the form.
    if (!emailCode.empty()) body["code"] = emailCode;
    call = JsonPost("auth/reset", body);
  } else {
    call = FormPost("/passport/auth/forget", {{"email", email}, {"password", password}, {"email_code", emailCode}});
  }
  call.acceptAnyStatus = true;
  Result<HttpResponse> r = co_await api.Send(call);
  co_return DataAnswer(r, ppanel, {S(T().resetPasswordFailed()), S(T().resetPasswordFailedRetryLater())});
}

QCoro::Task<Result<bool>> ChangePassword(ApiService& api, std::string oldPassword, std::string newPassword) {
  const std::string failed = S(T().changePasswordFailed());
  // Without a token the call ends here and nothing is sent.
  if (!api.token()) co_return TextFailure<bool>(S(T().notLoggedInCannotChangePassword()));
  const bool ppanel = api.IsPpanel();
  const PanelCall call =
      ppanel ? JsonPost("public/user/changePassword", Json{{"old_password", oldPassword}, {"new_password", newPassword}})
             : FormPost("/user/changePassword", {{"old_password", oldPassword}, {"new_password", newPassword}});
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<bool>(HandleError(r.failure(), failed));
  const auto body = BodyJson(r.value());
  if (body && body->is_object()) {
    const Json& data = At(*body, "data");
    const bool accepted = !ppanel || IsOkEnvelope(*body);
    // Only a literal true counts as changed; data of 1, "true" or an object falls through to the
    // failure texts.
    if (accepted && data.is_boolean() && data.get<bool>()) co_return Result<bool>(true);
    if (auto m = FailureMessage(*body)) co_return TextFailure<bool>(*m);
  }
  co_return TextFailure<bool>(failed);
}

QCoro::Task<Result<std::vector<TrafficLog>>> FetchTrafficLogs(ApiService& api) {
  using List = std::vector<TrafficLog>;
  const std::string failed = S(T().getTrafficLogFailed());
  if (!api.token()) co_return TextFailure<List>(S(T().notLoggedInCannotGetTrafficLog()));
  const bool ppanel = api.IsPpanel();
  PanelCall call{"GET", ppanel ? "public/user/traffic_stats" : "/user/stat/getTrafficLog", {}, "application/json", {}, true};
  if (ppanel) {
    // The records belong to one subscription row: the one the subscription
    // record was read from.
    if (!adapters::LastUserSubscribeId()) (void)co_await api.FetchSubscribeInfo(false);
    // Looked up again because the fetch above may have set it. If there is still no id, the
    // request goes out with the day range alone.
    if (const auto id = adapters::LastUserSubscribeId()) call.query.emplace_back("user_subscribe_id", std::to_string(*id));
    call.query.emplace_back("days", "30");
  }
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return TextFailure<List>(HandleError(r.failure(), failed));
  const auto body = BodyJson(r.value());
  // Keeps "no list in the answer" apart from "an empty list": the first is a failure, the second a
  // success with no records.
  std::optional<Json> rows;
  if (body && body->is_object()) {
    if (ppanel) rows = ListFromEnvelope(*body);
    else if (At(*body, "data").is_array()) rows = (*body)["data"];
  }
  if (!rows) {
    if (auto m = body ? FailureMessage(*body) : std::nullopt) co_return TextFailure<List>(*m);
    co_return TextFailure<List>(failed);
  }
  List out;
  // Rows that are not objects are skipped without failing the whole list.
  for (const Json& row : *rows)
    if (row.is_object()) out.push_back(TrafficLog::Read(row));
  if (ppanel) {
    // Dates come in seconds or in milliseconds.
    auto ms = [](int64_t t) { return std::llabs(t) >= 100'000'000'000LL ? t : t * 1000; };
    // Newest first; the stable sort leaves records with equal dates in the order the panel sent.
    // Lists from the other dialect are not sorted.
    std::stable_sort(out.begin(), out.end(),
                     [&](const TrafficLog& a, const TrafficLog& b) { return ms(a.recordAt) > ms(b.recordAt); });
  }
  co_return Result<List>(std::move(out));
}

}  // namespace talvane::panel
