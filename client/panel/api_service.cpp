/*
 * Sends requests to a panel that speaks one of two dialects, picked by IsPpanel, and keeps the
 * session state they share: address, token, caches and running fetches. A call goes through Send,
 * which repeats SendOnce after delays, then asks Failover for another host, and last tries the
 * embedded proxy. Public fetches turn failures into display text with HandleError, and several of
 * them share one running request through StartFlight. Coroutines copy alive_ before they wait and
 * test it afterwards, because the service can be destroyed meanwhile. Login needs the
 * configuration loaded first, since that decides the dialect.
 */
#include "client/panel/api_service.hpp"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QUrl>

#include <regex>

#include <qcoro/qcorotimer.h>

#include "client/common/log_mask.hpp"
#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

namespace {

// Parses without exceptions. A body holding the literal null parses well and gives a JSON null
// rather than nullopt, which is why callers test for both.
std::optional<Json> JsonBody(const HttpResponse& r) {
  Json j = Json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool ShouldRetry(const HttpError& e) {
  return e.IsTimeout() || e.kind == HttpError::Kind::kConnection;
}

// A failure that may have reached the panel (so a write must not be re-sent).
bool MayHaveArrived(const HttpError& e) {
  // A plain connection failure is left out, so a write is still repeated after one.
  return e.kind == HttpError::Kind::kSendTimeout || e.kind == HttpError::Kind::kReceiveTimeout;
}

// Gives the lower-case host without scheme or port, so the token check in SendOnce compares hosts
// alone.
std::string HostOf(const std::string& url) {
  return QUrl(QString::fromStdString(url)).host().toLower().toStdString();
}

// Joins base and path; a path that is itself an address stands alone.
std::string JoinAddress(const std::string& base, const std::string& path) {
  if (path.rfind("http:", 0) == 0 || path.rfind("https:", 0) == 0) return path;
  std::string joined = base + path;
  const auto mark = joined.find(":/");
  // Squeezes double slashes behind the scheme: "host/v1/" joined with "/user/info" gives
  // "host/v1//user/info" and ends as "host/v1/user/info". A second ":/" means that another address
  // is nested in the path, and squeezing would damage it, so the text is then left alone.
  if (mark != std::string::npos && joined.find(":/", mark + 2) == std::string::npos) {
    std::string rest = joined.substr(mark + 2);
    // The search starts from the front after each replacement, so a run of three or more slashes
    // also shrinks to one.
    for (size_t p; (p = rest.find("//")) != std::string::npos;) rest.replace(p, 2, "/");
    joined = joined.substr(0, mark + 2) + rest;
  }
  return joined;
}

// The message of a V2Board-style answer: "message", else "msg", else "".
std::string BodyMessage(const Json& body) {
  if (!body.is_object()) return {};
  if (Has(body, "message")) return TextForm(body["message"]);
  if (Has(body, "msg")) return TextForm(body["msg"]);
  return {};
}
// Null and false count as no data, while 0, an empty string and an empty list count as data.
// Callers use this to tell a panel's error message from a message that comes along with a result.
bool DataMissing(const Json& body) {
  const Json& d = At(body, "data");
  return d.is_null() || (d.is_boolean() && !d.get<bool>());
}

// The first non-empty key in this order wins, so an empty "auth_data" falls through to "token".
// Login treats a found token as the sign of success.
std::optional<std::string> TokenFrom(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  for (const char* k : {"auth_data", "token", "access_token"})
    if (Has(data, k)) {
      std::string t = TextForm(data[k]);
      if (!t.empty()) return t;
    }
  return std::nullopt;
}

std::string LoginErrorText(const Json& body) {
  if (auto m = FailureMessage(body)) return *m;
  return S(T().loginFailedRetry());
}

// What is wrong with a subscription answer in either dialect, if anything:
// the panel's message without data, or the operation's texts.
std::optional<std::string> SubscribeAnswerProblem(const HttpResponse& r, const std::optional<Json>& json) {
  if (json && json->is_object()) {
    // The panel's own message is looked at before the status, so a 400 with {"message": "x",
    // "data": null} shows "x" and not the general server error. A message beside real data is no
    // problem.
    const std::string m = BodyMessage(*json);
    if (!m.empty() && DataMissing(*json)) return m;
  }
  if (r.status != 200 || !json || json->is_null()) return S(T().getSubscribeInfoFailedServerError());
  if (!json->is_object()) return S(T().getSubscribeInfoFailed());
  return std::nullopt;
}

// Runs task as the slot's shared flight; the slot empties when it ends.
template <class T>
QCoro::Task<T> StartFlight(std::optional<QFuture<T>>* slot, QCoro::Task<T> task, std::shared_ptr<bool> alive) {
  // The shared future goes into the slot before the wait, so callers that arrive meanwhile can
  // await the same request.
  QFuture<T> mine = Share(std::move(task));
  *slot = mine;
  T r = co_await mine;
  // The slot is a member of the service, so alive is tested before it is touched. A waiter that
  // resumed earlier may already have put a new, unfinished flight there; isFinished keeps that one
  // from being dropped.
  if (*alive && *slot && (*slot)->isFinished()) slot->reset();
  co_return r;
}

template <class T>
Result<T> Fail(std::string text) {
  return Result<T>(Failure::Text(std::move(text)));
}
}  // namespace

// Order matters here: a text failure is passed on as it is, a 401 or 403 becomes the expired-login
// text whatever the body says, then comes the panel's message, then the fallback with the
// transport's message. Running the result through again as a text failure leaves it unchanged.
std::string HandleError(const Failure& f, const std::string& fallback) {
  if (!f.http) {
    std::string t = Trim(f.text);
    return t.empty() ? fallback : f.text;
  }
  const HttpError& e = *f.http;
  if (e.response && (e.response->status == 401 || e.response->status == 403)) return S(T().loginStatusExpired());
  if (e.response) {
    if (auto body = JsonBody(*e.response); body && body->is_object()) {
      // "msg" is read only when "message" is absent; a blank "message" leads on to the fallback
      // text.
      const Json& v = Has(*body, "message") ? (*body)["message"] : At(*body, "msg");
      if (!v.is_null() && !Trim(TextForm(v)).empty()) return TextForm(v);
    }
  }
  if (!Trim(e.message).empty()) return fallback + ": " + e.message;
  return fallback + ": " + S(T().networkRequestFailed());
}

// Works on display text, since the fetches hand out failures as text with the status already lost.
bool IsSessionInvalidApiError(const std::string& text) {
  for (const char* s : {"未登录", "登陆已过期", "登录已过期"})
    if (text.find(s) != std::string::npos) return true;
  static const std::regex isExpired("token\\s+is\\s+expired", std::regex::icase);
  static const std::regex expired("token\\s+expired", std::regex::icase);
  if (std::regex_search(text, isExpired) || std::regex_search(text, expired)) return true;
  for (const char* s : {"Unauthenticated", "Unauthorized", "status: 401", "HTTP 401", "statusCode: 401",
                        "status: 403", "HTTP 403", "statusCode: 403"})
    if (text.find(s) != std::string::npos) return true;
  // HandleError replaces a 401 or 403 by one of these localized texts, which holds no status
  // number, so the texts themselves must be recognized too.
  const auto t = T();
  for (const QString& s : {t.loginStatusExpired(), t.notLoggedInCannotGetUserInfo(), t.notLoggedInCannotGetSubscribe(),
                           t.notLoggedInCannotGetAuth()})
    if (text.find(S(s)) != std::string::npos) return true;
  return false;
}

ApiService::ApiService(HttpClient& http, ConfigService& config, SecurePreferences& prefs, EmbeddedProxy* proxy)
    : http_(http), config_(config), prefs_(prefs), proxy_(proxy) {
  // The configuration service gets a pointer back to this object, so the destructor has to detach
  // it again.
  config_.Attach(this, proxy);
}

// Coroutines that are still waiting hold their own copy of the shared flag and see false when they
// resume, which tells them to return without using members.
ApiService::~ApiService() {
  *alive_ = false;
  config_.Attach(nullptr, proxy_);
}

// ---------------------------------------------------------------- frame

std::string ApiService::clientBaseUrl() const {
  // A non-empty address ends in a slash, so paths written without a leading one can be appended.
  // An empty address stays empty, and SendOnce then adds no token.
  std::string b = Trim(apiBaseUrl_.value_or(""));
  if (!b.empty() && b.back() != '/') b += '/';
  return b;
}

void ApiService::UpdateBaseUrl(const std::optional<std::string>& address) {
  const auto old = apiBaseUrl_;
  std::optional<std::string> next = address;
  // Normalizing comes before the comparison with the old address; otherwise another spelling of
  // the same address would empty the caches.
  if (next && !Trim(*next).empty() && IsPpanel()) next = NormalizePpanelApiBase(*next);
  if (next && Trim(*next).empty()) next.reset();
  apiBaseUrl_ = next;
  if (apiBaseUrl_ != old) ClearPpanelCaches();
  if (apiBaseUrl_ != old) ClearNoticesCache();
  // Clearing the address leaves the stored one in place, so LoadSavedApiBaseUrl can still find it.
  if (apiBaseUrl_) prefs_.SetString("api_base_url", *apiBaseUrl_);
}

void ApiService::PersistApiBaseUrl() {
  if (apiBaseUrl_ && !apiBaseUrl_->empty()) prefs_.SetString("api_base_url", *apiBaseUrl_);
}

void ApiService::LoadSavedApiBaseUrl() {
  // The panel kind is loaded first because the decision below to normalize the saved address
  // depends on it.
  config_.LoadCachedOssPanelKind();
  auto saved = prefs_.GetString("api_base_url");
  if (!saved || saved->empty()) return;
  apiBaseUrl_ = config_.cachedUsesPpanelRoutes() ? NormalizePpanelApiBase(*saved) : *saved;
}

QCoro::Task<Result<HttpResponse>> ApiService::SendOnce(const PanelCall& call, const std::string& base,
                                                       bool viaProxyRetry) {
  HttpRequest r;
  r.method = call.method;
  std::string url = JoinAddress(base, call.path);
  // The path may already carry a query, in which case the further fields are joined with "&".
  if (!call.query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + FormBody(call.query);
  r.url = QUrl(QString::fromStdString(url)).adjusted(QUrl::NormalizePathSegments).toString().toStdString();
  r.body = call.body;
  r.connectTimeout = connectTimeout;
  r.sendTimeout = sendTimeout;
  r.receiveTimeout = receiveTimeout;
  // With a status limit the client must let every status through, because the limit is applied
  // further down.
  r.acceptAnyStatus = call.acceptAnyStatus || call.answerBelowStatus > 0;
  r.embeddedProxyRetried = viaProxyRetry;
  r.SetHeader("Content-Type", call.contentType);
  r.SetHeader("Accept", "application/json");
  for (const auto& [name, value] : call.headers) r.SetHeader(name, value);
  // The token goes only to the panel's own host, never to another address.
  if (token_ && !base.empty() && HostOf(r.url) == HostOf(base)) r.SetHeader("Authorization", *token_);
  HttpOutcome out = co_await http_.Send(r);
  if (!out.ok()) {
    HttpError e = out.error();
    if (e.tooLarge) e.errorValue = S(T().responseDataTooLarge());
    co_return Failure::Http(std::move(e));
  }
  const HttpResponse& resp = out.response();
  // With a limit of 500, a 404 comes back as an answer whose body the caller can read, while a 502
  // becomes a failure. The response is kept in that failure so that HandleError can still find the
  // panel's message.
  if (call.answerBelowStatus > 0 && resp.status >= call.answerBelowStatus)
    co_return Failure::Http(HttpError{HttpError::Kind::kBadResponse, "HTTP " + std::to_string(resp.status), {}, false, resp});
  co_return resp;
}

// Makes one attempt more than there are delays: with two delays, attempts 0 and 1 are each
// followed by a wait, and a failure of attempt 2 goes to Failover. Only timeouts and connection
// failures get that far; other failures return at once.
QCoro::Task<Result<HttpResponse>> ApiService::Send(PanelCall call) {
  auto alive = alive_;
  // Read once, so all the repeats go to the same address even if another call changes it during a
  // wait.
  const std::string base = clientBaseUrl();
  for (size_t attempt = 0;; ++attempt) {
    Result<HttpResponse> r = co_await SendOnce(call, base, false);
    if (!*alive || r.ok() || !r.failure().http) co_return r;
    const HttpError& e = *r.failure().http;
    if (e.kind == HttpError::Kind::kCancel || !ShouldRetry(e)) co_return r;
    // A write that timed out while sending or receiving ends here with its own failure, before a
    // repeat, another host or the proxy could deliver it a second time.
    if (!call.idempotent && MayHaveArrived(e)) co_return r;
    if (attempt >= retryDelays.size()) co_return co_await Failover(call, e);
    co_await QCoro::sleepFor(retryDelays[attempt]);
    if (!*alive) co_return r;
  }
}

Failure ApiService::RejectAfterRetries() const {
  HttpError e;
  e.kind = HttpError::Kind::kUnknown;
  e.errorValue = S(T().requestFailedRetries());
  return Failure::Http(e);
}

// Drops the current address, lets the configuration service look for a reachable host and sends
// the call there once. If no other host turns up, or that one cannot be reached either, the call
// goes on to the embedded proxy.
QCoro::Task<Result<HttpResponse>> ApiService::Failover(PanelCall call, HttpError) {
  // One search at a time: calls that fail while it runs skip to the proxy, as a second reset would
  // pull the address away from the first search.
  if (failoverInProgress_) co_return co_await RetryWithEmbeddedProxyOrFail(call);
  failoverInProgress_ = true;
  auto alive = alive_;
  const auto old = apiBaseUrl_;
  // Must be taken before ResetApiUrl, as it is what Restore puts back when no host is found.
  ConfigService::InForce kept = config_.Kept();
  config_.ResetApiUrl();
  const bool available = co_await config_.CheckAvailability(true);
  if (!*alive) co_return RejectAfterRetries();
  // Finding the old address again counts as no result, since the call has just used up its
  // attempts there.
  if (!available || !apiBaseUrl_ || apiBaseUrl_->empty() || apiBaseUrl_ == old) {
    // No host found: the reset must not leave later requests without an
    // address (they would go to a bare path); the old panel stays in force.
    if ((!apiBaseUrl_ || apiBaseUrl_->empty()) && old && !old->empty()) {
      config_.Restore(std::move(kept));
      UpdateBaseUrl(old);
    }
    // Cleared before the proxy attempt, so later failures may start a search of their own while
    // this one is still waiting.
    failoverInProgress_ = false;
    co_return co_await RetryWithEmbeddedProxyOrFail(call);
  }
  PersistApiBaseUrl();
  Result<HttpResponse> r = co_await SendOnce(call, clientBaseUrl(), false);
  if (!*alive) co_return r;
  failoverInProgress_ = false;
  // An answer from the new host is final even when it is an error; a timeout or connection failure
  // moves on to the proxy.
  if (r.ok() || !r.failure().http || !ShouldRetry(*r.failure().http)) co_return r;
  co_return co_await RetryWithEmbeddedProxyOrFail(call);
}

QCoro::Task<Result<HttpResponse>> ApiService::RetryWithEmbeddedProxyOrFail(PanelCall call) {
  if (!proxy_) co_return RejectAfterRetries();
  std::optional<std::string> probe;
  // The probe is a small configuration request in the panel's dialect. Without an address it stays
  // empty, and the proxy has to decide without one.
  if (apiBaseUrl_ && !apiBaseUrl_->empty()) {
    std::string b = *apiBaseUrl_;
    while (!b.empty() && b.back() == '/') b.pop_back();
    probe = IsPpanel() ? SiteConfigUrl(b) : b + "/guest/comm/config";
  }
  auto alive = alive_;
  // The local keeps the configuration alive during the wait, because the proxy is given a bare
  // pointer.
  auto config = config_.currentConfig();
  const bool on = co_await proxy_->EnableFromRemoteConfig(probe, config.get());
  if (!*alive || !on) co_return RejectAfterRetries();
  Result<HttpResponse> r = co_await SendOnce(call, clientBaseUrl(), true);
  // A host that is still out of reach gives the general "retries failed" failure; other failures
  // keep their details.
  if (!r.ok() && r.failure().http && ShouldRetry(*r.failure().http)) co_return RejectAfterRetries();
  co_return r;
}

// Lets ten requests run at once and queues the rest in order of arrival. Each finished wait must
// be paired with one ReleaseRequestSlot, or the count stays too high and later callers wait on.
QCoro::Task<> ApiService::WaitForRequestSlot() {
  auto alive = alive_;
  // A loop and not a single test, because another caller may take the freed slot before the woken
  // one runs.
  while (activeRequests_ >= 10) {
    auto waiter = std::make_shared<QPromise<Done>>();
    waiter->start();
    QFuture<Done> f = waiter->future();
    slotWaiters_.push_back(waiter);
    co_await f;
    if (!*alive) co_return;
  }
  ++activeRequests_;
}

void ApiService::ReleaseRequestSlot() {
  // The count drops before the waiter is woken, so that its new test finds room: with ten active
  // and one waiting, the count goes to 9, and the waiter raises it to 10 again.
  if (activeRequests_ > 0) --activeRequests_;
  if (!slotWaiters_.empty()) {
    auto w = slotWaiters_.front();
    slotWaiters_.pop_front();
    if (!w->future().isFinished()) {
      w->addResult(Done{});
      w->finish();
    }
  }
}

// ---------------------------------------------------------------- token

void ApiService::SaveToken(const std::string& token) {
  // An empty token means signed out, in memory as on disk.
  token_ = token.empty() ? std::nullopt : std::optional<std::string>(token);
  if (token.empty()) prefs_.Remove("auth_token");
  else prefs_.SetString("auth_token", token);
}

void ApiService::LoadSavedToken() {
  auto t = prefs_.GetString("auth_token");
  // A missing or empty entry leaves the token in memory untouched.
  if (t && !t->empty()) token_ = *t;
}

void ApiService::ClearPpanelCaches() {
  siteConfig_.reset();
  siteConfigBase_.reset();
  catalog_.reset();
  // This id is held by the adapters and not by the service, so it has to be reset separately or it
  // would outlast the account or address it belongs to.
  adapters::LastUserSubscribeId().reset();
}

void ApiService::ClearNoticesCache() {
  // The flight counter stays, so a fetch that ends later never takes a
  // newer one for its own.
  notices_.list.reset();
  notices_.at.reset();
  notices_.inFlight.reset();
}

// Goes further than SaveToken with an empty token: the remembered email and password are removed
// as well, so RefreshTokenOnAppStartup has nothing left to sign in with. The panel address stays.
void ApiService::ClearSavedToken() {
  ClearPpanelCaches();
  ClearNoticesCache();
  token_.reset();
  prefs_.Remove("auth_token");
  prefs_.plain().SetBool("autoLogin", false);
  prefs_.plain().SetBool("rememberAccount", false);
  prefs_.Remove("email");
  prefs_.Remove("password");
}

// ---------------------------------------------------------------- sign-in

QCoro::Task<Result<Json>> ApiService::PpanelLogin(const std::string& email, const std::string& password,
                                                  const std::string& cfToken) {
  // The email is sent under both names, "identifier" and "email".
  Json body = {{"identifier", email}, {"email", email}, {"password", password}};
  if (!cfToken.empty()) body["cf_token"] = cfToken;
  PanelCall call{"POST", "auth/login", body.dump(), "application/json", {}, true};
  Result<HttpResponse> r = co_await Send(call);
  if (!r.ok()) co_return r.failure();
  const auto json = JsonBody(r.value());
  if (!json || json->is_null()) co_return Fail<Json>(S(T().loginFailedEmptyData()));
  if (!json->is_object())
    co_return Fail<Json>(S(T().loginFailedFormatError()) + "（" + std::to_string(r.value().status) + "）");
  // A token in "data" decides success here, not the status; a 200 without one is reported as a
  // failed login.
  if (TokenFrom(At(*json, "data"))) co_return Result<Json>((*json)["data"]);
  co_return Fail<Json>(LoginErrorText(*json));
}

// Checks the input, loads the configuration, signs in with the panel's dialect and stores the
// token. The email is sent trimmed, but the password goes out as typed; its trimmed form serves
// only for the checks.
QCoro::Task<Result<Json>> ApiService::Login(std::string email, std::string password, std::string cfToken) {
  email = Trim(email);
  const std::string trimmed = Trim(password);
  if (email.empty()) co_return Fail<Json>(S(T().pleaseInputEmail()));
  if (trimmed.empty()) co_return Fail<Json>(S(T().pleaseInputPassword()));
  // Counted in UTF-16 units and not in bytes: three Chinese characters take nine bytes in UTF-8
  // but count as three and are refused.
  if (QString::fromStdString(trimmed).size() < 6) co_return Fail<Json>(S(T().passwordTooShort()));
  auto alive = alive_;
  // Has to come before the choice below, as the dialect is taken from the loaded configuration.
  co_await config_.EnsureOssConfigLoaded();
  if (!*alive) co_return Fail<Json>(S(T().loginFailed()));
  Result<Json> data;
  if (config_.currentConfig() && IsPpanel()) {
    data = co_await PpanelLogin(email, password, cfToken);
  } else {
    std::vector<std::pair<std::string, std::string>> fields = {{"email", email}, {"password", password}};
    if (!cfToken.empty()) fields.emplace_back("cf_token", cfToken);
    PanelCall call{"POST", "/passport/auth/login", FormBody(fields), "application/x-www-form-urlencoded", {}, true};
    Result<HttpResponse> r = co_await Send(call);
    if (!r.ok()) {
      data = r.failure();
    } else {
      const auto json = JsonBody(r.value());
      if (!json || json->is_null()) data = Fail<Json>(S(T().loginFailedEmptyData()));
      else if (!json->is_object())
        data = Fail<Json>(S(T().loginFailedFormatError()) + "（" + std::to_string(r.value().status) + "）");
      else if (TokenFrom(At(*json, "data"))) data = (*json)["data"];
      else data = Fail<Json>(LoginErrorText(*json));
    }
  }
  if (!*alive) co_return Fail<Json>(S(T().loginFailed()));
  if (!data.ok()) co_return Fail<Json>(HandleError(data.failure(), S(T().loginFailed())));
  // The token is certain to exist, because both branches report success only after TokenFrom has
  // found one in the same data.
  SaveToken(*TokenFrom(data.value()));
  co_await PrepareSubscribeSession();
  co_return data;
}

QCoro::Task<bool> ApiService::RefreshTokenOnAppStartup() {
  if (!startupTokenRefresh_) {
    // The service and the flag are passed as arguments and not captured: arguments are copied into
    // the coroutine's frame, while the lambda object is gone by the time the coroutine resumes.
    startupTokenRefresh_ = Share([](ApiService* self, std::shared_ptr<bool> alive) -> QCoro::Task<bool> {
      bool result = false;
      if (self->token_ && self->apiBaseUrl_ && !self->apiBaseUrl_->empty()) {
        co_await self->config_.EnsureOssConfigLoaded();
        if (!*alive) co_return false;
        // A failed sign-in, like missing credentials, gives false and leaves the saved token as it
        // was.
        const std::string email = Trim(self->prefs_.GetString("email").value_or(""));
        const std::string password = Trim(self->prefs_.GetString("password").value_or(""));
        if (!email.empty() && !password.empty()) {
          Result<Json> r = co_await self->Login(email, password);
          if (!*alive) co_return false;
          if (r.ok()) {
            self->prefs_.plain().SetInt("last_token_refresh_at", QDateTime::currentMSecsSinceEpoch());
            result = true;
          }
        }
      }
      if (*alive) self->startupTokenRefresh_.reset();
      co_return result;
    }(this, alive_));
  }
  // Copied out of the slot, since the flight empties the slot when it ends.
  QFuture<bool> f = *startupTokenRefresh_;
  co_return co_await f;
}

QCoro::Task<> ApiService::AwaitStartupSessionReady(std::chrono::milliseconds limit) {
  if (!startupTokenRefresh_) co_return;
  QFuture<bool> f = *startupTokenRefresh_;
  co_await WaitAtMost(QFuture<void>(f), limit);
}

QCoro::Task<> ApiService::PrepareSubscribeSession() {
  auto alive = alive_;
  // Login also calls this, and during the startup refresh it runs inside the very flight that is
  // awaited here. That flight cannot end first, so the time limit is what lets the sign-in go on.
  co_await AwaitStartupSessionReady(std::chrono::milliseconds(1500));
  if (!*alive) co_return;
  if (!config_.currentConfig() || !apiBaseUrl_ || apiBaseUrl_->empty()) {
    QFuture<bool> check = Share(config_.CheckAvailability());
    co_await WaitAtMost(QFuture<void>(check), std::chrono::seconds(3));
    if (!*alive) co_return;
  }
  // The result is ignored on purpose: this only fills the cache early, and
  // PpanelFetchSubscribeInfo asks again when the data is missing.
  if (config_.currentConfig() && IsPpanel()) (void)co_await LoadPpanelSiteDataIfNeeded();
}

QCoro::Task<std::optional<Json>> ApiService::LoadPpanelSiteDataIfNeeded() {
  if (config_.ppanelSiteData()) co_return config_.ppanelSiteData();
  auto alive = alive_;
  Result<Json> r = co_await LoadSiteConfigForWithdraw();
  if (!*alive || !r.ok()) co_return std::nullopt;
  config_.CachePpanelSiteData(r.value());
  co_return std::optional<Json>(r.value());
}

QCoro::Task<Result<Json>> ApiService::LoadSiteConfigForWithdraw() {
  // Noted before the request, so that if the address changes meanwhile, the stored base no longer
  // matches and the next call fetches again.
  const std::string base = clientBaseUrl();
  if (siteConfig_ && siteConfigBase_ == base) co_return Result<Json>(*siteConfig_);
  auto alive = alive_;
  PanelCall call{"GET", "common/site/config", {}, "application/json", {}, true};
  Result<HttpResponse> r = co_await Send(call);
  if (!*alive) co_return Fail<Json>(S(T().getWithdrawConfigFailedServerError()));
  if (!r.ok()) co_return r.failure();
  const auto json = JsonBody(r.value());
  // Only a complete answer is cached; after a failure the next call asks the panel again.
  if (r.value().status == 200 && json && json->is_object() && IsOkEnvelope(*json) && At(*json, "data").is_object()) {
    siteConfig_ = (*json)["data"];
    siteConfigBase_ = base;
    co_return Result<Json>(*siteConfig_);
  }
  co_return Fail<Json>(S(T().getWithdrawConfigFailedServerError()));
}

void ApiService::ClearLocalPanelSession() {
  // The session is cleared before the hooks run, so they already find the service signed out.
  ClearSavedToken();
  for (auto& hook : onSessionCleared) {
    try {
      hook();
    } catch (const std::exception& e) {
      qWarning("clearLocalPanelSession provider cleanup failed: %s", e.what());
      // The first hook that throws ends the round; the hooks after it are not called.
      break;
    }
  }
}

QCoro::Task<> ApiService::NavigateToLoginAfterSessionExpired() {
  // In the background nothing happens and the session is kept. The flag stops a hook or the
  // navigation itself from entering here again.
  if (navigatingToLogin_ || !isAppInForeground()) co_return;
  navigatingToLogin_ = true;
  ClearLocalPanelSession();
  navigate("/login");
  navigatingToLogin_ = false;
}

// ---------------------------------------------------------------- subscription and account

QCoro::Task<Result<SubscribeInfo>> ApiService::FetchSubscribeInfo(bool forceRefresh) {
  if (!token_) co_return Fail<SubscribeInfo>(S(T().notLoggedInCannotGetSubscribe()));
  auto alive = alive_;
  if (subscribeInFlight_) {
    QFuture<Result<SubscribeInfo>> running = *subscribeInFlight_;
    // An ordinary call shares the running request. A forced one waits for it to end and then
    // starts its own, because the running one may have been answered before the change the caller
    // wants to see.
    if (!forceRefresh) co_return co_await running;
    (void)co_await running;
    if (!*alive) co_return Fail<SubscribeInfo>(S(T().getSubscribeInfoFailed()));
  }
  co_return co_await StartFlight(&subscribeInFlight_, PerformFetchSubscribeInfo(), alive);
}

QCoro::Task<Result<SubscribeInfo>> ApiService::PerformFetchSubscribeInfo() {
  const std::string fallback = S(T().getSubscribeInfoFailed());
  const std::string serverError = S(T().getSubscribeInfoFailedServerError());
  if (!token_) co_return Fail<SubscribeInfo>(S(T().notLoggedInCannotGetSubscribe()));
  if (IsPpanel()) {
    auto alive = alive_;
    std::optional<Json> site = co_await LoadPpanelSiteDataIfNeeded();
    if (!*alive) co_return Fail<SubscribeInfo>(fallback);
    Result<SubscribeInfo> r = co_await PpanelFetchSubscribeInfo(site);
    if (!r.ok()) co_return Fail<SubscribeInfo>(HandleError(r.failure(), fallback));
    co_return r;
  }
  PanelCall call{"GET", "/user/getSubscribe", {}, "application/json", {}, false};
  // Answers below 500 come back with their body, so the panel's own message on a 4xx reaches
  // SubscribeAnswerProblem; from 500 on HandleError makes the text.
  call.answerBelowStatus = 500;
  Result<HttpResponse> r = co_await Send(call);
  if (!r.ok()) co_return Fail<SubscribeInfo>(HandleError(r.failure(), fallback));
  const auto json = JsonBody(r.value());
  if (auto problem = SubscribeAnswerProblem(r.value(), json)) co_return Fail<SubscribeInfo>(*problem);
  auto info = SubscribeResponseFromJson(*json);
  if (!info) co_return Fail<SubscribeInfo>(fallback);
  co_return *info;
}

QCoro::Task<Result<SubscribeInfo>> ApiService::PpanelFetchSubscribeInfo(std::optional<Json> siteData) {
  auto alive = alive_;
  const std::string serverError = S(T().getSubscribeInfoFailedServerError());
  const std::string fallback = S(T().getSubscribeInfoFailed());
  // A failure here does not end the fetch; the list is converted without site data.
  if (!siteData) {
    Result<Json> s = co_await LoadSiteConfigForWithdraw();
    if (!*alive) co_return Fail<SubscribeInfo>(fallback);
    if (s.ok()) siteData = s.value();
  }
  PanelCall call{"GET", "public/user/subscribe", {}, "application/json", {}, true};
  Result<HttpResponse> r = co_await Send(call);
  if (!*alive) co_return Fail<SubscribeInfo>(fallback);
  if (!r.ok()) co_return r.failure();
  const auto json = JsonBody(r.value());
  if (auto problem = SubscribeAnswerProblem(r.value(), json)) co_return Fail<SubscribeInfo>(*problem);
  const std::string apiBase = NormalizePpanelApiBase(clientBaseUrl());
  auto info = adapters::UserSubscribeListToSubscribeResponse(*json, apiBase, siteData ? &*siteData : nullptr);
  if (!info) co_return Fail<SubscribeInfo>(fallback);
  // A second conversion is tried only when the first had no site data and gave no address. If it
  // fails too, the first result is returned without one.
  if ((!info->subscribeUrl || Trim(*info->subscribeUrl).empty()) && !siteData) {
    Result<Json> s = co_await LoadSiteConfigForWithdraw();
    if (!*alive) co_return Fail<SubscribeInfo>(fallback);
    if (s.ok())
      if (auto again = adapters::UserSubscribeListToSubscribeResponse(*json, apiBase, &s.value())) co_return *again;
  }
  co_return *info;
}

QCoro::Task<Result<SubscribeInfo>> ApiService::FetchSubscribeInfoResolvingUrl(bool forceRefresh) {
  auto alive = alive_;
  co_await PrepareSubscribeSession();
  if (!*alive) co_return Fail<SubscribeInfo>(S(T().getSubscribeInfoFailed()));
  Result<SubscribeInfo> r = co_await FetchSubscribeInfo(forceRefresh);
  const auto hasUrl = [](const Result<SubscribeInfo>& x) {
    return x.ok() && x.value().subscribeUrl && !Trim(*x.value().subscribeUrl).empty();
  };
  if (!r.ok() || hasUrl(r)) co_return r;
  // Each round asks for the subscription again with force, since a shared older answer would lack
  // the address too. When the delays run out the last answer is still a success, so callers must
  // be ready for a missing address.
  for (auto delay : subscribeUrlRetryDelays) {
    co_await QCoro::sleepFor(delay);
    if (!*alive) co_return r;
    if (config_.currentConfig() && IsPpanel()) {
      Result<Json> s = co_await LoadSiteConfigForWithdraw();
      if (!*alive) co_return r;
      if (s.ok()) config_.CachePpanelSiteData(s.value());
    }
    r = co_await FetchSubscribeInfo(true);
    if (!*alive || !r.ok() || hasUrl(r)) co_return r;
  }
  co_return r;
}

QCoro::Task<Result<UserInfo>> ApiService::FetchUserInfo() {
  if (!token_) co_return Fail<UserInfo>(S(T().notLoggedInCannotGetUserInfo()));
  if (userInFlight_) {
    QFuture<Result<UserInfo>> running = *userInFlight_;
    co_return co_await running;
  }
  co_return co_await StartFlight(&userInFlight_, PerformFetchUserInfo(), alive_);
}

QCoro::Task<Result<UserInfo>> ApiService::PerformFetchUserInfo() {
  const std::string fallback = S(T().getUserInfoFailed());
  const std::string serverError = S(T().getUserInfoFailedServerError());
  if (!token_) co_return Fail<UserInfo>(S(T().notLoggedInCannotGetUserInfo()));
  const bool ppanel = IsPpanel();
  PanelCall call{"GET", ppanel ? "public/user/info" : "/user/info", {}, "application/json", {}, ppanel};
  if (!ppanel) call.answerBelowStatus = 500;
  Result<HttpResponse> r = co_await Send(call);
  if (!r.ok()) co_return Fail<UserInfo>(HandleError(r.failure(), fallback));
  const auto json = JsonBody(r.value());
  if (!json || !json->is_object()) co_return Fail<UserInfo>(serverError);
  const std::string m = BodyMessage(*json);
  // As with subscriptions, a message without data wins over the status check below.
  if (!m.empty() && DataMissing(*json)) co_return Fail<UserInfo>(m);
  if (r.value().status != 200) co_return Fail<UserInfo>(serverError);
  co_return ppanel ? adapters::UserToUserInfo(*json) : UserInfoResponseFromJson(*json);
}

QCoro::Task<Result<Done>> ApiService::StartNextSubscriptionPeriod() {
  const std::string fallback = S(T().advanceNextPeriodFailed());
  if (!token_) co_return Fail<Done>(S(T().notLoggedInCannotGetSubscribe()));
  const bool ppanel = IsPpanel();
  PanelCall call{"POST", ppanel ? "public/user/newPeriod" : "/user/newPeriod", {}, "application/x-www-form-urlencoded",
                 {}, true};
  // Each arrival asks the panel for a new period, so Send must not repeat the call after a timeout
  // that may have reached it.
  call.idempotent = false;
  Result<HttpResponse> r = co_await Send(call);
  if (!r.ok()) co_return Fail<Done>(HandleError(r.failure(), fallback));
  const auto json = JsonBody(r.value());
  if (!json || !json->is_object()) co_return Fail<Done>(fallback);
  const std::string message = Has(*json, "message") ? TextForm((*json)["message"]) : std::string();
  const bool dataOk = !DataMissing(*json);
  // Both a 200 and usable data are needed: {"data": true} succeeds, while {"data": false} fails
  // with the panel's message, or with the fallback if that is empty.
  if (r.value().status == 200 && dataOk) co_return Done{};
  co_return Fail<Done>(message.empty() ? fallback : message);
}

QCoro::Task<Result<Json>> ApiService::FetchWithdrawConfig() {
  const std::string fallback = S(T().getWithdrawConfigFailed());
  if (!token_) co_return Fail<Json>(S(T().notLoggedInCannotGetWithdrawConfig()));
  if (IsPpanel()) {
    Result<Json> s = co_await LoadSiteConfigForWithdraw();
    if (!s.ok()) co_return Fail<Json>(HandleError(s.failure(), fallback));
    co_return Result<Json>(adapters::WithdrawCompatFromSiteConfig(s.value()));
  }
  PanelCall call{"GET", "/user/comm/config", {}, "application/x-www-form-urlencoded", {}, false};
  Result<HttpResponse> r = co_await Send(call);
  if (!r.ok()) co_return Fail<Json>(HandleError(r.failure(), fallback));
  const auto json = JsonBody(r.value());
  if (json && json->is_object() && Has(*json, "message") && !Has(*json, "data"))
    co_return Fail<Json>(TextForm((*json)["message"]));
  if (r.value().status == 200 && json && json->is_object() && Has(*json, "data")) {
    // Data that is present but not an object gets the format error, apart from the server error
    // for a bad status or body.
    if ((*json)["data"].is_object()) co_return Result<Json>((*json)["data"]);
    co_return Fail<Json>(S(T().getWithdrawConfigFailedFormatError()));
  }
  co_return Fail<Json>(S(T().getWithdrawConfigFailedServerError()));
}

// ---------------------------------------------------------------- user statistics

QCoro::Task<std::optional<std::vector<int64_t>>> ApiService::FetchUserStat() {
  if (userStatInFlight_) {
    QFuture<std::optional<std::vector<int64_t>>> running = *userStatInFlight_;
    co_return co_await running;
  }
  co_return co_await StartFlight(&userStatInFlight_, PerformFetchUserStat(), alive_);
}

// Any failure, a missing token included, gives nullopt without a reason, so callers can tell only
// that there are no counts.
QCoro::Task<std::optional<std::vector<int64_t>>> ApiService::PerformFetchUserStat() {
  using Stat = std::optional<std::vector<int64_t>>;
  if (!token_) co_return Stat();
  const bool ppanel = IsPpanel();
  PanelCall call{"GET", ppanel ? "public/user/getStat" : "/user/getStat", {}, "application/json", {}, ppanel};
  if (!ppanel) call.answerBelowStatus = 500;
  Result<HttpResponse> r = co_await Send(call);
  if (!r.ok()) co_return Stat();
  const auto json = JsonBody(r.value());
  if (!json || !json->is_object()) co_return Stat();
  const Json& data = At(*json, "data");
  // Fewer than three entries make the answer unusable; further entries are kept. [1, 0, 2] is
  // returned as it is, [1, 0] gives nullopt.
  if (!data.is_array() || data.size() < 3) co_return Stat();
  std::vector<int64_t> counts;
  for (const auto& v : data) {
    // Counts come as integers; anything else makes the list unusable.
    if (!v.is_number_integer()) co_return Stat();
    counts.push_back(v.get<int64_t>());
  }
  co_return Stat(std::move(counts));
}

}  // namespace talvane::panel
