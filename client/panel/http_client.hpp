// The client's HTTP stack for the panel and its discovery: one interface, so
// tests and the retrying panel frame sit on the same transport. Requests carry
// their own time-outs, size cap and status rule; the route (direct or through
// a local proxy) is asked of the client's proxy finder for every request.
#pragma once

#include <QtCore/QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace talvane::panel {

using std::chrono::milliseconds;

// A cancellation handle shared by the requests that carry it.
class CancelToken {
 public:
  static std::shared_ptr<CancelToken> Make() { return std::make_shared<CancelToken>(); }
  void Cancel(const std::string& reason);
  bool IsCancelled() const { return cancelled_; }
  const std::string& Reason() const { return reason_; }
  // Called once at cancellation (at once when already cancelled); the id
  // removes it again.
  size_t OnCancel(std::function<void()> fn);
  void Forget(size_t id);

 private:
  bool cancelled_ = false;
  std::string reason_;
  size_t next_ = 0;
  std::map<size_t, std::function<void()>> callbacks_;
};
using CancelTokenPtr = std::shared_ptr<CancelToken>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  milliseconds connectTimeout{30000};
  milliseconds sendTimeout{30000};
  milliseconds receiveTimeout{35000};
  // Every status is an answer; otherwise only 2xx are, and the rest fail as
  // bad responses that still carry the response.
  bool acceptAnyStatus = false;
  // Bodies above this many bytes (declared or received) are refused.
  size_t maxBodyBytes = 10 * 1024 * 1024;
  CancelTokenPtr cancel;
  // Re-sends made so far and whether the embedded proxy was tried.
  int retryCount = 0;
  bool embeddedProxyRetried = false;

  void SetHeader(const std::string& name, const std::string& value);
  std::optional<std::string> Header(const std::string& name) const;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string url;  // the final address after redirects
};

struct HttpError {
  enum class Kind { kConnectTimeout, kSendTimeout, kReceiveTimeout, kConnection, kBadResponse, kCancel, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string message;     // the transport's own wording; may be empty
  std::string errorValue;  // a text carried instead of a message (size refusals)
  bool tooLarge = false;   // the body passed the request's size cap
  std::optional<HttpResponse> response;

  bool IsTimeout() const {
    return kind == Kind::kConnectTimeout || kind == Kind::kSendTimeout || kind == Kind::kReceiveTimeout;
  }
  static const char* KindName(Kind k);
};

// An answer or the transport's failure.
class HttpOutcome {
 public:
  HttpOutcome() : v_(HttpError{}) {}
  HttpOutcome(HttpResponse r) : v_(std::move(r)) {}
  HttpOutcome(HttpError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  const HttpResponse& response() const { return std::get<0>(v_); }
  const HttpError& error() const { return std::get<1>(v_); }

 private:
  std::variant<HttpResponse, HttpError> v_;
};

// "DIRECT" or "PROXY host:port", asked for every request's address.
using ProxyFinder = std::function<std::string(const std::string& url)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual QCoro::Task<HttpOutcome> Send(HttpRequest request) = 0;
};

// The Qt Network implementation. Redirects are followed (at most 3, never
// from https to http); persistent connections are kept.
class QtHttpClient : public HttpClient {
 public:
  explicit QtHttpClient(ProxyFinder finder = {}, std::string userAgent = DefaultUserAgent());
  ~QtHttpClient() override;
  QCoro::Task<HttpOutcome> Send(HttpRequest request) override;
  void SetProxyFinder(ProxyFinder finder);
  const std::string& userAgent() const { return userAgent_; }

  // "Mozilla/5.0 (<runtime>) Kestrune".
  static std::string DefaultUserAgent();

 private:
  friend void InstallProcessProxyFinder(ProxyFinder finder);
  struct Factory;
  std::shared_ptr<ProxyFinder> finder_;
  std::string userAgent_;
  std::unique_ptr<QNetworkAccessManager> nam_;
};

// The route of every HTTP request of the process made without a finder of
// its own (network images among them); an empty finder removes it.
void InstallProcessProxyFinder(ProxyFinder finder);

// Percent-encodes a query value (unreserved characters stay).
std::string UrlEncode(const std::string& text);
// "a=1&b=2" from ordered pairs, values encoded.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace talvane::panel
