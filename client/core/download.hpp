// HTTP downloads that the user asks for (subscription profiles, texts).
// Kept behind a small interface so the panel's HTTP client can take over.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include <qcoro/qcorotask.h>

namespace talvane::core {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Throws std::runtime_error with the reason for a failed transfer or a
  // status outside 200-299.
  virtual QCoro::Task<HttpResponse> Get(std::string url, std::string userAgent) = 0;
};

// Qt's network stack, redirects followed, every transfer bounded.
class QtDownloader : public Downloader {
 public:
  explicit QtDownloader(std::chrono::milliseconds bound = std::chrono::seconds(30)) : bound_(bound) {}
  QCoro::Task<HttpResponse> Get(std::string url, std::string userAgent) override;

 private:
  std::chrono::milliseconds bound_;
};

}  // namespace talvane::core
