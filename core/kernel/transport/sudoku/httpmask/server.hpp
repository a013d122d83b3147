// The HTTP tunnel server in front of the Sudoku server handshake: it tells
// plain Sudoku and legacy heads from tunnel requests, answers the stream and
// poll session requests (uploads, pulls, "fin", "close") from its session
// table, upgrades WebSocket tunnels, and hands each new tunnel's Sudoku side
// to the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/transport/sudoku/httpmask/mask.hpp"
#include "core/kernel/transport/sudoku/httpmask/pipes.hpp"

namespace ostrel::transport::sudoku::httpmask {

inline constexpr std::size_t kMaxHeadLine = 4096;
inline constexpr std::size_t kMaxHeadBytes = 32768;
inline constexpr std::size_t kMaxUploadBytes = 1 << 20;
// Downlink bytes written to an acknowledging client beyond its last
// acknowledgement; a pull that reaches it ends, and the next one's
// acknowledgement frees them.
inline constexpr std::size_t kMaxUnackedBytes = 1 << 20;

// The time bound a client puts on one pull, unless configured otherwise.
inline constexpr Duration kStreamPullBound = std::chrono::seconds(120);
inline constexpr Duration kPollPullBound = std::chrono::seconds(30);
inline Duration PullBoundOr(Duration configured, bool poll) {
  if (configured > Duration::zero()) return configured;
  return poll ? kPollPullBound : kStreamPullBound;
}
// How long the server keeps one pull open: a quarter of the client's bound
// early, so a pull ends with its end of body while the client still reads.
inline Duration ServerPullLifetime(Duration bound) { return bound - bound / 4; }

struct RequestHeader {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

enum class HeadState { NeedMore, Done, Bad };
struct HeadParse {
  HeadState state = HeadState::NeedMore;
  std::size_t consumed = 0;
  Error err;
};
// One request head from the front of data, line by line, within the line
// and head limits.
HeadParse ParseTunnelRequestHead(std::string_view data, RequestHeader& out);

// Request target split into path and first query values.
struct RequestTarget {
  std::string path;
  std::map<std::string, std::string> query;
  std::string Query(const std::string& k) const {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  }
  bool Has(const std::string& k) const { return query.count(k) != 0; }
};
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);

// The simple answer, the token answer and the streaming head.
std::string SimpleHTTPResponse(int code, std::string_view body);
std::string TokenHTTPResponse(std::string_view token, std::span<const std::uint8_t> early);
extern const std::string_view kTunnelResponseHead;

// Replays bytes already read, then reads the connection.
class ReplayConn final : public net::ConnWrapper<ReplayConn>, public net::HalfCloser {
 public:
  ReplayConn(net::ConnPtr c, Bytes buf, bool rejected = false);
  Error CloseWrite() override;
  bool IsHTTPMaskRejected() const { return rejected_; }
  Bytes GetBufferedAndRecorded() const { return recorded_; }

 private:
  net::ConnPtr raw_;
  Bytes recorded_;
  bool rejected_;
};

enum class HandleOutcome { PassThrough = 0, StartTunnel = 1, Done = 2 };
struct HandleResult {
  HandleOutcome outcome = HandleOutcome::Done;
  net::ConnPtr conn;
  Error err;
};

struct TunnelServerOptions {
  std::string Mode;
  std::string PathRoot;
  std::string AuthKey;
  std::chrono::seconds AuthSkew{0};
  bool PassThroughOnReject = false;
  Duration PullReadTimeout{};
  // The clients' pull bound; zero: 120 s (stream), 30 s (poll).
  Duration PullBound{};
  Duration SessionTTL{};
  std::optional<TunnelServerEarlyHandshake> EarlyHandshake;
  // Sessions held at once; 0: the default.
  std::size_t MaxSessions = 0;
};

std::string NormalizeTunnelMode(std::string_view mode);

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  static constexpr std::size_t kDefaultMaxSessions = 1024;
  static std::shared_ptr<TunnelServer> New(TunnelServerOptions o);
  Task<HandleResult> HandleConn(net::ConnPtr conn);
  std::size_t Sessions() const;
  const std::string& Mode() const { return mode_; }
  // Before serving: the bound shortened clients use.
  void SetPullBoundForTest(Duration d) { pullBound_ = d; }

 private:
  struct Session {
    std::shared_ptr<HalfPipeConn> conn;
    TimePoint lastActive;
    // Downlink bytes taken from the session and not known to have arrived:
    // those a pull could not write and, for clients that acknowledge what
    // they received ("ack" on each pull), those written since the last
    // acknowledgement. The next pull sends them first. pendingEnd is the
    // downlink offset just past them.
    std::mutex pendingMu;
    Bytes pending;
    std::uint64_t pendingEnd = 0;
    // The Sudoku side ended its downlink: the next pull says so with 410.
    std::atomic<bool> downDone{false};
    // One pull reads the session at a time; a newer one retires the older,
    // whose client has given up on it.
    std::atomic<std::uint64_t> pullGen{0};
    queue::AsyncMutex pullMu;
    // The highest upload number ("seq") taken: a client that sends one
    // resends a batch whose answer it lost under the same number, and the
    // copy is answered without being written again.
    std::atomic<std::uint64_t> pushSeq{0};
  };
  using SessionPtr = std::shared_ptr<Session>;
  struct Req;

  Task<HandleResult> reject(Req& r, int code, std::string_view text);
  Task<HandleResult> answer(net::ConnPtr c, int code, std::string_view text);
  Task<HandleResult> handleWS(Req& r);
  Task<HandleResult> handleSession(Req& r, const std::string& kind);
  Task<HandleResult> sessionAuthorize(Req& r, const std::string& early);
  Task<HandleResult> push(Req& r, const std::string& kind, const std::string& token,
                          std::optional<std::uint64_t> seq);
  Task<HandleResult> pull(Req& r, const std::string& kind, const std::string& token,
                          std::optional<std::uint64_t> ack);
  net::ConnPtr bodyReader(Req& r);

  SessionPtr sessionGet(const std::string& token);
  bool sessionHas(const std::string& token);
  void sessionClose(const std::string& token);
  void sessionCloseWrite(const std::string& token);
  static Task<void> reapLater(std::weak_ptr<TunnelServer> self, std::string token, Duration ttl);

  std::string mode_, pathRoot_;
  bool passThroughOnReject_ = false;
  TunnelAuthPtr auth_;
  Duration pullReadTimeout_{}, pullBound_{}, sessionTTL_{};
  std::optional<TunnelServerEarlyHandshake> early_;
  std::size_t maxSessions_ = kDefaultMaxSessions;
  mutable std::mutex mu_;
  std::unordered_map<std::string, SessionPtr> sessions_;
};
using TunnelServerPtr = std::shared_ptr<TunnelServer>;

}  // namespace ostrel::transport::sudoku::httpmask
