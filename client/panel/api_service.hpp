// The panel client: one request frame for every panel call (base address,
// token header, time-outs, retries of idempotent calls, one fail-over round
// through discovery, one re-send through the embedded proxy), the token and
// base-address store, the failure-to-text rules, and the operations of both
// dialects: sign-in and session expiry, subscription, account and withdrawal
// configuration. Runs on the UI loop.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/panel/config_service.hpp"
#include "client/panel/embedded_proxy.hpp"
#include "client/panel/http_client.hpp"
#include "client/panel/result.hpp"
#include "client/panel/secure_preferences.hpp"
#include "client/panel/subscribe.hpp"

namespace talvane::panel {

struct PanelCall {
  std::string method = "GET";
  std::string path;  // relative to the base address (or an absolute address)
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> query;
  bool acceptAnyStatus = false;
  // Every status below this one is an answer (0: the default rule).
  int answerBelowStatus = 0;
  // Safe to send again after a failure that may have reached the panel.
  bool idempotent = true;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Turns any failure into the text an operation shows.
std::string HandleError(const Failure& failure, const std::string& fallback);
// r if it succeeded, else its failure as that text.
template <class T>
Result<T> Mapped(Result<T> r, const std::string& fallback) {
  if (r.ok()) return r;
  return TextFailure<T>(HandleError(r.failure(), fallback));
}
// A POST that is never sent twice: it may have reached the panel. The body is
// JSON or a form; every status is an answer unless anyStatus is false.
inline PanelCall OneShotPost(std::string path, std::string body, bool json, bool anyStatus = true) {
  PanelCall call{"POST", std::move(path), std::move(body), json ? "application/json" : "application/x-www-form-urlencoded",
                 {}, anyStatus};
  call.idempotent = false;
  return call;
}
// The failure means the session is gone.
bool IsSessionInvalidApiError(const std::string& text);

class ApiService {
 public:
  ApiService(HttpClient& http, ConfigService& config, SecurePreferences& prefs, EmbeddedProxy* proxy = nullptr);
  ~ApiService();

  // --- frame
  QCoro::Task<Result<HttpResponse>> Send(PanelCall call);
  const std::optional<std::string>& apiBaseUrl() const { return apiBaseUrl_; }
  // The base address as the client uses it (one trailing slash).
  std::string clientBaseUrl() const;
  void UpdateBaseUrl(const std::optional<std::string>& address);
  void PersistApiBaseUrl();
  void LoadSavedApiBaseUrl();
  bool IsPpanel() const { return config_.ApiUsesPpanelRoutes(); }
  std::vector<std::chrono::milliseconds> retryDelays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                     std::chrono::seconds(3)};
  std::chrono::milliseconds connectTimeout{30000}, sendTimeout{30000}, receiveTimeout{35000};

  // --- token
  const std::optional<std::string>& token() const { return token_; }
  void SaveToken(const std::string& token);
  void LoadSavedToken();
  void ClearSavedToken();

  // --- request slots (at most 10 at once)
  template <class T>
  QCoro::Task<T> ExecuteRequest(std::function<QCoro::Task<T>()> op);
  int activeRequests() const { return activeRequests_; }
  size_t slotWaiters() const { return slotWaiters_.size(); }

  // --- sign-in and session
  QCoro::Task<Result<Json>> Login(std::string email, std::string password, std::string cfToken = {});
  QCoro::Task<bool> RefreshTokenOnAppStartup();
  QCoro::Task<> AwaitStartupSessionReady(std::chrono::milliseconds limit);
  QCoro::Task<> PrepareSubscribeSession();
  QCoro::Task<std::optional<Json>> LoadPpanelSiteDataIfNeeded();
  // Clears every local trace of the session, then runs the hooks.
  void ClearLocalPanelSession();
  QCoro::Task<> NavigateToLoginAfterSessionExpired();
  std::vector<std::function<void()>> onSessionCleared;
  std::function<bool()> isAppInForeground = [] { return true; };
  std::function<void(const std::string&)> navigate = [](const std::string&) {};

  // --- subscription, account, withdrawal configuration
  QCoro::Task<Result<SubscribeInfo>> FetchSubscribeInfo(bool forceRefresh = false);
  QCoro::Task<Result<SubscribeInfo>> FetchSubscribeInfoResolvingUrl(bool forceRefresh = false);
  QCoro::Task<Result<UserInfo>> FetchUserInfo();
  QCoro::Task<Result<Done>> StartNextSubscriptionPeriod();
  QCoro::Task<Result<Json>> FetchWithdrawConfig();
  std::vector<std::chrono::milliseconds> subscribeUrlRetryDelays{
      std::chrono::milliseconds(800), std::chrono::seconds(2), std::chrono::seconds(3)};

  // --- second-dialect site configuration (cached per base address)
  QCoro::Task<Result<Json>> LoadSiteConfigForWithdraw();
  void ClearPpanelCaches();
  // The second dialect's converted catalogue and the language it came in.
  struct Catalog {
    std::string language;
    Json plans;
  };
  std::optional<Catalog>& catalogCache() { return catalog_; }

  // --- user statistics (unpaid orders, open tickets, ...): none on any
  // failure; callers that arrive while it runs share one request
  QCoro::Task<std::optional<std::vector<int64_t>>> FetchUserStat();

  // --- the last notice list, served for 60 s, and the one fetch in flight
  // (FetchNotices in notices.hpp); emptied with the base address and the token
  struct NoticesCache {
    std::optional<std::vector<Json>> list;
    std::optional<std::chrono::steady_clock::time_point> at;
    std::optional<Flight<Result<std::vector<Json>>>> inFlight;
    uint64_t flights = 0;
  };
  NoticesCache& noticesCache() { return notices_; }
  void ClearNoticesCache();
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };

 private:
  QCoro::Task<Result<HttpResponse>> SendOnce(const PanelCall& call, const std::string& base, bool viaProxyRetry);
  QCoro::Task<Result<HttpResponse>> Failover(PanelCall call, HttpError last);
  QCoro::Task<Result<HttpResponse>> RetryWithEmbeddedProxyOrFail(PanelCall call);
  Failure RejectAfterRetries() const;
  QCoro::Task<> WaitForRequestSlot();
  void ReleaseRequestSlot();

  QCoro::Task<Result<Json>> PpanelLogin(const std::string& email, const std::string& password,
                                        const std::string& cfToken);
  QCoro::Task<Result<SubscribeInfo>> PerformFetchSubscribeInfo();
  QCoro::Task<Result<SubscribeInfo>> PpanelFetchSubscribeInfo(std::optional<Json> siteData);
  QCoro::Task<Result<UserInfo>> PerformFetchUserInfo();
  QCoro::Task<std::optional<std::vector<int64_t>>> PerformFetchUserStat();

  HttpClient& http_;
  ConfigService& config_;
  SecurePreferences& prefs_;
  EmbeddedProxy* proxy_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::optional<std::string> apiBaseUrl_;
  std::optional<std::string> token_;
  bool failoverInProgress_ = false;
  int activeRequests_ = 0;
  std::deque<std::shared_ptr<QPromise<Done>>> slotWaiters_;
  std::optional<QFuture<bool>> startupTokenRefresh_;
  bool navigatingToLogin_ = false;
  std::optional<QFuture<Result<SubscribeInfo>>> subscribeInFlight_;
  std::optional<QFuture<Result<UserInfo>>> userInFlight_;
  std::optional<QFuture<std::optional<std::vector<int64_t>>>> userStatInFlight_;
  NoticesCache notices_;
  std::optional<Json> siteConfig_;
  std::optional<std::string> siteConfigBase_;
  std::optional<Catalog> catalog_;
};

template <class T>
QCoro::Task<T> ApiService::ExecuteRequest(std::function<QCoro::Task<T>()> op) {
  co_await config_.EnsureOssConfigLoaded();
  co_await WaitForRequestSlot();
  T result = co_await op();
  ReleaseRequestSlot();
  co_return result;
}

}  // namespace talvane::panel
