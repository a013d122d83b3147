// HTTP/2 over any kernel stream connection, on nghttp2: a client and a
// server session, each stream a full-duplex byte stream (a net::Conn) with its
// heads. Flow control follows what the application has read, so a slow reader
// holds its peer back instead of growing buffers. The session answers and
// sends PINGs and can keep itself alive with a health check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"

namespace ostrel::transport::http::h2 {

struct HeaderField {
  std::string name;  // lower case; pseudo fields (":method") first
  std::string value;
};
using HeaderList = std::vector<HeaderField>;

// The first value of name, empty when absent.
std::string Find(const HeaderList& h, std::string_view name);

// The client connection preface (prior knowledge starts with it).
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Session;

// One stream. Read gives the peer's DATA bytes (EOF at its END_STREAM);
// Write sends DATA; CloseWrite ends our half; Close resets an unfinished
// stream.
class Stream : public net::Conn, public net::HalfCloser {
 public:
  virtual std::int32_t Id() const = 0;
  // The request head (server side: known when the handler starts).
  virtual const HeaderList& Request() const = 0;
  // Client side: waits for the final response head (1xx heads skipped).
  virtual Task<errors::Result<HeaderList>> Response() = 0;
  // Server side: sends the response head; endStream: no body follows.
  virtual Error Respond(HeaderList head, bool endStream = false) = 0;
  // Completes once the stream is closed (both halves ended, reset, or the
  // session gone).
  virtual Task<void> Closed() = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

struct Options {
  // Server: accept extended CONNECT (":protocol", RFC 8441).
  bool enableConnectProtocol = false;
  // A PING goes out when nothing arrived for this long; 0: no health check.
  Duration pingIdle{};
  Duration pingTimeout = std::chrono::seconds(15);
  // Client: the connection closes once it had no open stream for this long;
  // 0: never.
  Duration idleClose{};
  std::uint32_t streamWindow = 1 << 20;  // what each stream may have unread
  std::uint32_t connWindow = 4 << 20;
  std::uint32_t maxConcurrentStreams = 256;  // server: announced limit
  std::uint32_t maxHeaderListSize = 64 * 1024;
};

using Handler = std::function<Task<void>(StreamPtr)>;

class Session {
 public:
  virtual ~Session() = default;
  // Client side: opens a stream with the request head (":method", ":scheme",
  // ":authority", ":path" / ":protocol" ...). endStream: no body.
  virtual errors::Result<StreamPtr> Open(HeaderList request, bool endStream) = 0;
  // Sends a PING and waits for its acknowledgement.
  virtual Task<Error> Ping(Duration timeout) = 0;
  // False once closed, failed or told to go away: open a new session.
  virtual bool Usable() const = 0;
  virtual std::size_t ActiveStreams() const = 0;
  // The peer's SETTINGS_ENABLE_CONNECT_PROTOCOL, once its settings arrived.
  virtual bool PeerAllowsExtendedConnect() const = 0;
  // Waits until the peer's first SETTINGS arrived (or the session ended).
  virtual Task<Error> Ready() = 0;
  // Ends every stream and the connection.
  virtual void Close() = 0;
  // Completes when the session has ended; gives the reason.
  virtual Task<Error> Wait() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// The client preface is sent at once.
SessionPtr NewClient(net::ConnPtr conn, Options o = {});
// The handler runs for every request stream, on the connection's executor.
SessionPtr NewServer(net::ConnPtr conn, Handler handler, Options o = {});

}  // namespace ostrel::transport::http::h2
