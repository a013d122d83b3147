// XHTTP settings shared by the client and the server handler: the randomised
// ranges, the normalised value of every setting, session identifiers, and
// where a request carries its session and sequence number.
#pragma once

#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/convert/url.hpp"
#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/transport/http/h1.hpp"
#include "core/kernel/transport/xhttp/settings.hpp"

namespace ostrel::transport::xhttp {

// Both bounds included.
struct Range {
  std::int64_t Min = 0;
  std::int64_t Max = 0;
  // A value drawn uniformly from Min to Max (fast generator).
  std::int64_t Rand() const;
  friend bool operator==(const Range&, const Range&) = default;
};

// A blank text parses defaultText instead.
errors::Result<Range> ParseRange(std::string_view text, std::string_view defaultText);

// Uniform in [0, n) from the process-wide fast generator (n > 0).
std::uint64_t FastRandN(std::uint64_t n);
// Fills p from the cryptographic source; false when it fails.
bool SecureRandom(std::span<std::uint8_t> p);

namespace detail {
// ASCII lower case, for header names and tokens the client and server compare.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace detail

struct ReuseConfig {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
};

// One outgoing or incoming request as the carrier sees it: method, URL and
// headers. Cookies live in the Cookie header.
struct Request {
  std::string method = "GET";
  convert::URL url;
  transport::http::Fields header;
  // Fixed body bytes (packet-up posts); streaming bodies travel beside it.
  std::string body;
  bool hasBody = false;
  std::int64_t contentLength = -1;  // -1: unknown

  // The cookie values of name, in order.
  std::vector<std::string> Cookies(std::string_view name) const;
  void AddCookie(std::string_view name, std::string_view value);
  // The first value of key in the URL's query, and whether it is there.
  std::pair<std::string, bool> QueryValue(std::string_view key) const;
  // "https://host/path?query".
  std::string URLText() const { return url.String(); }
};

struct Config : Settings {
  Config() = default;
  explicit Config(const Settings& s) : Settings(s) {}

  std::optional<ReuseConfig> Reuse;
  std::shared_ptr<Config> DownloadConfig;

  errors::Result<Range> GetNormalizedXPaddingBytes() const;
  errors::Result<Range> GetNormalizedScMaxEachPostBytes() const;
  errors::Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  errors::Result<Range> GetNormalizedScStreamUpServerSecs() const;
  errors::Result<Range> GetNormalizedScMaxBufferedPosts() const;
  errors::Result<Range> GetNormalizedUplinkChunkSize() const;

  std::string NormalizedPath() const;
  std::string NormalizedMode() const;
  std::string GetNormalizedUplinkHTTPMethod() const;
  std::string GetNormalizedSessionPlacement() const;
  std::string GetNormalizedSessionKey() const;
  std::string GetNormalizedSeqPlacement() const;
  std::string GetNormalizedSeqKey() const;
  std::string GetNormalizedUplinkDataPlacement() const;
  // An uplink data placement that no peer reads is refused up front, so
  // that no tunnel loses its upload silently.
  Error CheckUplinkDataPlacement() const;

  using SessionIDGenerator = std::function<std::string()>;
  errors::Result<SessionIDGenerator> GetGenerateSessionID() const;

  // Writes session and sequence into an outgoing request; empty values are
  // not written.
  void ApplyMetaToRequest(Request& req, std::string_view session, std::string_view seq) const;
  // Reads them back; basePath is the normalised path, a prefix of the
  // request path.
  std::pair<std::string, std::string> ExtractMetaFromRequest(const Request& req, std::string_view basePath) const;
};

// Sets key to value in the URL's query (replacing earlier values) and writes
// the query anew, keys sorted, values escaped.
void SetQuery(convert::URL& url, std::string_view key, std::string_view value);

}  // namespace ostrel::transport::xhttp
