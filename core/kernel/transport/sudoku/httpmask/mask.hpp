// The HTTP mask: the one-off random request head of the legacy mode, the path
// root shared by every tunnel path, the tunnel token and early-data carriers,
// and the disguise texts the tunnel requests draw from.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"

namespace ostrel::transport::sudoku::httpmask {

using Bytes = std::vector<std::uint8_t>;

extern const std::array<std::string_view, 10> kMaskPaths;
extern const std::array<std::string_view, 3> kMaskContentTypes;
extern const std::array<std::string_view, 8> kMaskUserAgents;
extern const std::array<std::string_view, 4> kMaskAccepts;
extern const std::array<std::string_view, 5> kMaskAcceptLanguages;
extern const std::array<std::string_view, 3> kMaskAcceptEncodings;

// A pooled, time-seeded generator for disguise draws (not for secrets).
class MaskRand {
 public:
  MaskRand();
  // Uniform in [lo, hi].
  std::int64_t Range(std::int64_t lo, std::int64_t hi);
  template <class A>
  std::string_view Pick(const A& a) {
    return a[static_cast<std::size_t>(Range(0, static_cast<std::int64_t>(a.size()) - 1))];
  }

 private:
  std::mt19937_64 g_;
};

// The random request head of the legacy mode, written in one call.
std::string RandomRequestHeader(std::string_view host, std::string_view pathRoot, MaskRand& r);
Task<Error> WriteRandomRequestHeaderWithPathRoot(net::Conn& w, std::string_view host, std::string_view pathRoot);

// Reads one request head off the front of a stream: every byte read comes
// back in `consumed`, also on failure, so it can be replayed to a fallback.
struct ConsumeResult {
  Bytes consumed;
  Error err;
};
// `first` is what was read off the stream already; lines longer than
// maxLine fail with "bufio: buffer full".
Task<ConsumeResult> ConsumeHeader(net::Conn& r, Bytes first, std::size_t maxLine = 4096);
bool LooksLikeHTTPRequestStart(std::span<const std::uint8_t> b);

std::string TrimPortForHost(std::string_view host);
std::string NormalizePathRoot(std::string_view root);
std::string JoinPathRoot(std::string_view root, std::string_view path);
// The path below the root, or nullopt when the path is outside it.
std::optional<std::string> StripPathRoot(std::string_view root, std::string_view path);
bool IsMaskPath(std::string_view p);

// Unpadded URL-safe Base64.
std::string Base64URL(std::span<const std::uint8_t> b);
std::string Base64URL(std::string_view s);
bool DecodeBase64URL(std::string_view s, std::string& out);

// The short-lived request token: issue time and an HMAC over mode, method,
// path and time.
class TunnelAuth {
 public:
  // Nullptr for a blank secret: no tokens, everything accepted.
  static std::shared_ptr<TunnelAuth> New(std::string_view secret, std::chrono::seconds skew = {});
  std::string Token(std::string_view mode, std::string_view method, std::string_view path,
                    std::chrono::system_clock::time_point now) const;
  bool Verify(std::string_view value, std::string_view mode, std::string_view method, std::string_view path,
              std::chrono::system_clock::time_point now) const;
  std::array<std::uint8_t, 16> Sign(std::string_view mode, std::string_view method, std::string_view path,
                                    std::int64_t unix) const;

 private:
  Bytes key_;
  std::chrono::seconds skew_{60};
};
using TunnelAuthPtr = std::shared_ptr<TunnelAuth>;
// Without an authenticator every value passes.
bool VerifyTunnelAuth(const TunnelAuthPtr& a, std::string_view value, std::string_view mode, std::string_view method,
                      std::string_view path);

struct AuthorizeResponse {
  std::string token;
  std::string earlyPayload;
};
errors::Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body);
// The rest of the first line starting with prefix, trimmed.
std::string FindAuthorizeField(std::string_view body, std::string_view prefix);

// What the Sudoku early handshake gives the tunnels.
struct ClientEarlyHandshake {
  Bytes RequestPayload;
  std::function<Task<Error>(Bytes)> HandleResponse;
  std::function<bool()> Ready;
  std::function<errors::Result<net::ConnPtr>(net::ConnPtr)> WrapConn;
};
struct PreparedServerEarlyHandshake {
  Bytes ResponsePayload;
  std::function<errors::Result<net::ConnPtr>(net::ConnPtr)> WrapConn;
  std::string UserHash;
};
struct TunnelServerEarlyHandshake {
  std::function<Task<errors::Result<PreparedServerEarlyHandshake>>(Bytes)> Prepare;
};

// A tunnel end that finished the Sudoku handshake inside the HTTP exchange.
class EarlyHandshakeConn;
net::ConnPtr WrapEarlyHandshakeConn(net::ConnPtr c, std::string userHash);
std::optional<std::string> EarlyHandshakeUserHash(const net::ConnPtr& c);

}  // namespace ostrel::transport::sudoku::httpmask
