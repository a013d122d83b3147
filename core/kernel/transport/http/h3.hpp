// HTTP/3 client on our QUIC connections, with nghttp3 doing the framing and
// QPACK. One client per QUIC connection; requests may run in parallel.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/transport/http/h2.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"

struct nghttp3_conn;

namespace ostrel::transport::http3 {

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Sets up the control and QPACK streams once the handshake is done; with
  // early, at once, so that the first requests may go as 0-RTT data on a
  // connection that can send it.
  static Task<errors::Result<std::shared_ptr<Client>>> New(quic::QuicConnPtr conn, bool early = false);
  ~Client();
  // The whole response; bodyLimit bounds what is kept.
  Task<errors::Result<Response>> RoundTrip(Request req, std::size_t bodyLimit = 1 << 24);
  void Close();
  const quic::QuicConnPtr& conn() const { return conn_; }

 private:
  struct Pending;
  explicit Client(quic::QuicConnPtr conn) : conn_(std::move(conn)) {}
  Error Setup();
  Task<void> Pump();
  Error Flush();
  void ReadAll();
  friend struct Callbacks;

  quic::QuicConnPtr conn_;
  nghttp3_conn* h3_ = nullptr;
  std::map<std::int64_t, std::shared_ptr<Pending>> requests_;
  std::vector<std::int64_t> peerStreams_;
  std::set<std::int64_t> ended_;  // streams whose end nghttp3 has seen
  Error err_;
  bool closed_ = false;
};

// HTTP/3 server side of one QUIC connection: each request, once complete,
// goes to the handler, whose response is sent back.
class Server : public std::enable_shared_from_this<Server> {
 public:
  using Handler = std::function<Response(const Request&)>;
  // Takes over bidirectional streams that begin with a frame type HTTP/3
  // does not define: wants(type) decides, take gets the stream and the bytes
  // read after the type.
  struct Hijacker {
    std::function<bool(std::uint64_t type)> wants;
    std::function<void(std::int64_t id, std::vector<std::uint8_t> rest)> take;
  };
  // Serves the connection until it ends; request bodies beyond maxBody are
  // cut there. The defaults are value-initialised, not `{}`: g++ 12 destroys
  // a braced temporary in a co_await expression twice.
  static Task<Error> Serve(quic::QuicConnPtr conn, Handler handler, Hijacker hijack = Hijacker(),
                           std::size_t maxBody = 1 << 20);
  // The same with a handler that may wait; each response goes out when its
  // handler has finished, unless the stream has gone by then.
  using AsyncHandler = std::function<Task<Response>(Request)>;
  static Task<Error> ServeAsync(quic::QuicConnPtr conn, AsyncHandler handler, Hijacker hijack = Hijacker(),
                                std::size_t maxBody = 1 << 20);
  ~Server();

 private:
  struct Incoming;
  Server(quic::QuicConnPtr conn, Handler h) : conn_(std::move(conn)), handler_(std::move(h)) {}
  static Task<Error> Run(std::shared_ptr<Server> srv);
  static Task<void> Respond(std::weak_ptr<Server> weak, std::int64_t id, std::shared_ptr<Incoming> in);
  int Submit(std::int64_t id, Incoming& in, Response resp);
  Error Setup();
  // Reads the first bytes of new streams until their kind is known.
  Error Sort();
  friend struct ServerCallbacks;

  quic::QuicConnPtr conn_;
  Handler handler_;
  AsyncHandler async_;
  Hijacker hijack_;
  std::size_t maxBody_ = 1 << 20;
  std::map<std::int64_t, std::vector<std::uint8_t>> unsorted_;
  nghttp3_conn* h3_ = nullptr;
  std::map<std::int64_t, std::shared_ptr<Incoming>> requests_;
  std::vector<std::int64_t> streams_;
  std::set<std::int64_t> ended_;
};

// Streamed HTTP/3 behind the HTTP/2 stream and session interfaces, so code
// written for HTTP/2 streams (full-duplex bodies, heads, resets) runs over
// HTTP/3 unchanged. Bodies are read as the application asks for them and
// written as it writes.
Task<errors::Result<http::h2::SessionPtr>> NewStreamClient(quic::QuicConnPtr conn);
// Serves the connection's request streams to handler until it ends.
Task<Error> ServeStreams(quic::QuicConnPtr conn, http::h2::Handler handler);

// Settings of a streamed HTTP/3 endpoint beyond the defaults.
struct StreamOptions {
  // Accept (server) or announce extended CONNECT (":protocol", RFC 9220).
  bool enableConnectProtocol = false;
  // SETTINGS entries sent besides nghttp3's own (HTTP datagrams, which
  // nghttp3 does not know).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extraSettings;
};
Task<errors::Result<http::h2::SessionPtr>> NewStreamClient(quic::QuicConnPtr conn, StreamOptions o);
Task<Error> ServeStreams(quic::QuicConnPtr conn, http::h2::Handler handler, StreamOptions o);
// A value of the peer's SETTINGS of a streamed HTTP/3 session, once they
// arrived (after the session's Ready); nothing when absent or not known.
std::optional<std::uint64_t> PeerSetting(const http::h2::Session& s, std::uint64_t id);

inline constexpr std::uint64_t kSettingEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kSettingH3Datagram = 0x33;

}  // namespace ostrel::transport::http3
