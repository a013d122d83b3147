// An HTTP client for tests that answers from canned replies by method and
// path, in process: view models that only need some panel answers get them
// without the fake panel's process, and the test sees every request.
#pragma once

#include <QtCore/QUrl>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotimer.h>

#include "client/panel/http_client.hpp"

namespace talvane::panel::testing {

class CannedHttp : public HttpClient {
 public:
  CannedHttp() = default;
  CannedHttp(const CannedHttp&) = delete;
  CannedHttp& operator=(const CannedHttp&) = delete;
  ~CannedHttp() override { *alive_ = false; }
  struct Reply {
    int status = 200;
    std::string body;
  };

  // The reply to method on path; a target with a query ("/p?id=3") is
  // matched before its bare path.
  void Set(const std::string& method, const std::string& target, Reply reply) {
    replies_[{method, target}] = std::move(reply);
  }
  void Get(const std::string& path, std::string body) { Set("GET", path, {200, std::move(body)}); }
  void Post(const std::string& path, std::string body) { Set("POST", path, {200, std::move(body)}); }
  // Every request under the path prefix answers this status, canned or
  // not (0: off).
  void FailUnder(std::string prefix, int status) {
    failPrefix_ = std::move(prefix);
    failStatus_ = status;
  }

  const std::vector<HttpRequest>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // The requests whose path is path.
  int Count(const std::string& path) const {
    int n = 0;
    for (const auto& r : log_) n += PathOf(r.url) == path;
    return n;
  }
  static std::string PathOf(const std::string& url) { return QUrl(QString::fromStdString(url)).path().toStdString(); }

  QCoro::Task<HttpOutcome> Send(HttpRequest request) override {
    log_.push_back(request);
    // Answers come on a later turn of the loop, as a network's would.
    std::shared_ptr<bool> alive = alive_;
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // A world torn down before the answer: the request ends as cancelled.
    if (!*alive)
      co_return HttpError{.kind = HttpError::Kind::kCancel, .message = "gone", .errorValue = {}, .tooLarge = false,
                          .response = {}};
    if (request.cancel && request.cancel->IsCancelled())
      co_return HttpError{.kind = HttpError::Kind::kCancel, .message = request.cancel->Reason(), .errorValue = {},
                          .tooLarge = false, .response = {}};
    const QUrl url(QString::fromStdString(request.url));
    const std::string path = url.path().toStdString();
    Reply reply{404, R"({"message":"not found"})"};
    auto it = replies_.find({request.method, path + "?" + url.query().toStdString()});
    if (it == replies_.end()) it = replies_.find({request.method, path});
    if (failStatus_ && path.rfind(failPrefix_, 0) == 0) {
      reply = {failStatus_, R"({"message":"panel failure"})"};
    } else if (it != replies_.end()) {
      reply = it->second;
    }
    HttpResponse r{.status = reply.status, .headers = {{"content-type", "application/json"}}, .body = reply.body,
                   .url = request.url};
    if (!request.acceptAnyStatus && (reply.status < 200 || reply.status > 299))
      co_return HttpError{.kind = HttpError::Kind::kBadResponse, .message = "HTTP " + std::to_string(reply.status),
                          .errorValue = {}, .tooLarge = false, .response = r};
    co_return r;
  }

 private:
  std::map<std::pair<std::string, std::string>, Reply> replies_;
  std::vector<HttpRequest> log_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string failPrefix_;
  int failStatus_ = 0;
};

}  // namespace talvane::panel::testing
