// HTTP downloads that the user asks for (subscription profiles, texts).
// Kept behind a small interface so the panel's HTTP client can take over.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/told.hpp"

namespace talvane::core {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The most a download reads, after decoding: the kernel's bound on what
// its providers fetch.
inline constexpr int64_t kDownloadLimitBytes = int64_t{64} << 20;

// A failed download. kUnknown: the transfer failed for no named reason;
// kBadResponse: a status outside 200-299; kTransfer: a time-out, a cancel,
// a refused or broken connection or a certificate failure; kTooLarge: the
// answer declared or sent more than the limit (its text is the user's).
class DownloadError : public std::runtime_error {
 public:
  enum class Kind { kUnknown, kBadResponse, kTransfer, kTooLarge };
  DownloadError(Kind kind, const std::string& reason) : std::runtime_error(reason), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The same, once its reason is in the log.
class DownloadErrorTold : public DownloadError, public Told {
 public:
  using DownloadError::DownloadError;
};

// What the user is told of a failed profile download: the translated
// "unknown network error" or "network exception" texts, or the transfer's
// own reason.
std::string DownloadFailureText(const std::exception& e);
// The kind of a failure; kUnknown for one that is no DownloadError.
DownloadError::Kind DownloadErrorKind(const std::exception& e);

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Throws DownloadError (a std::runtime_error) with the reason for a failed
  // transfer or a status outside 200-299.
  virtual QCoro::Task<HttpResponse> Get(std::string url, std::string userAgent) = 0;
};

// Qt's network stack, redirects followed, every transfer bounded in time
// and in size: an answer that declares more than limit bytes fails before
// its body is read, one that sends more fails once it has.
class QtDownloader : public Downloader {
 public:
  explicit QtDownloader(std::chrono::milliseconds bound = std::chrono::seconds(30),
                        int64_t limit = kDownloadLimitBytes)
      : bound_(bound), limit_(limit) {}
  QCoro::Task<HttpResponse> Get(std::string url, std::string userAgent) override;

 private:
  std::chrono::milliseconds bound_;
  int64_t limit_;
};

}  // namespace talvane::core
