// A small HTTP/1.1 server over kernel connections: one task per connection,
// keep-alive, bodies by length or chunked up to a limit, replies with a
// length or as a chunked stream, and connection take-over for upgrades.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/http/h1.hpp"
#include "core/kernel/transport/http/h2.hpp"

namespace ostrel::transport::http {

struct ServerRequest {
  RequestHead head;
  std::string path;   // the escaped path of the target, "/" at least
  std::string query;  // after "?", without it
  std::string body;
  // The body was longer than the server's limit; body holds the first
  // limit + 1 bytes and the connection is closed after the reply.
  bool bodyTooLarge = false;
  Error bodyErr;  // a framing or read error of the body
  // The body as a stream, when the server's streamBody chose so (body is
  // then empty and never read by the server).
  net::ConnPtr bodyStream;
  // With a streamed body: watchGone() makes `gone` fire once the client has
  // gone (its connection closed or its stream reset), and at the latest
  // when the handler has returned; the connection is then not used for
  // another request.
  std::function<void()> watchGone;
  std::shared_ptr<net::detail::AsyncEvent> gone;
  net::Addr remote;
  net::Addr local;

  // The first value of a query parameter, percent-decoded; empty when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  const std::string& Method() const { return head.method; }
  std::string Header(std::string_view name) const { return head.fields.Get(name); }
};

class ResponseWriter {
 public:
  explicit ResponseWriter(net::ConnPtr conn) : conn_(std::move(conn)) {}
  // A reply on an HTTP/2 stream.
  explicit ResponseWriter(h2::StreamPtr stream) : conn_(stream), stream_(std::move(stream)) {}

  Fields& Headers() { return headers_; }
  // The whole reply with a Content-Length (none for 204 and 304).
  Task<Error> Reply(int status, std::string_view body);
  // Starts a chunked reply; each Chunk goes out at once.
  Task<Error> StartStream(int status);
  Task<Error> Chunk(std::string_view data);
  // Ends a chunked reply with its last chunk (HTTP/2: ends the stream).
  Task<Error> EndStream();
  // Takes the connection over: the server neither writes nor reads it again.
  net::ConnPtr Hijack();
  // The reply travels on an HTTP/2 stream (no upgrade there).
  bool OnStream() const { return stream_ != nullptr; }
  // Ends the reply: the end of a stream's body.
  Task<void> Finish();
  // Told once when the reply becomes a stream (StartStream).
  std::function<void()> onStream;

  bool Started() const { return started_; }
  bool Hijacked() const { return hijacked_; }
  bool Streaming() const { return streaming_; }
  int Status() const { return status_; }
  const net::ConnPtr& Conn() const { return conn_; }

 private:
  h2::HeaderList StreamHead(int status) const;

  net::ConnPtr conn_;
  h2::StreamPtr stream_;
  Fields headers_;
  bool started_ = false, hijacked_ = false, streaming_ = false, ended_ = false;
  int status_ = 0;
};

using Handler = std::function<Task<void>(ServerRequest&, ResponseWriter&)>;

struct ServerOptions {
  Limits head;
  std::size_t maxBody = 1 << 20;
};

// Serves the connections of a listener until Close. Closing closes the
// listener and every connection not taken over.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Handler handler, ServerOptions options = {}) : handler_(std::move(handler)), options_(options) {}
  // Accepts until the listener fails or the server is closed; the error
  // that ended it (none after Close).
  Task<Error> Serve(net::ListenerPtr listener);
  // Each connection may be wrapped (TLS) before it is served.
  std::function<Task<errors::Result<net::ConnPtr>>(net::ConnPtr)> wrap;
  // Whether a request's body is read at all: a request that cannot pass
  // the handler's authentication is answered without it, so nobody
  // unauthenticated makes the server hold a body. Empty: every body.
  std::function<bool(const RequestHead&)> readBody;
  // Whether a request's body reaches the handler as a stream, read while
  // the reply goes out. Empty: no request's.
  std::function<bool(const RequestHead&)> streamBody;
  // Whether a (wrapped) connection speaks HTTP/2: its ALPN said "h2".
  std::function<bool(const net::ConnPtr&)> isH2;
  void Close();
  // Stops accepting and closes the connections that wait for a request and
  // those whose reply is a stream; a connection amid a request closes once
  // its reply is out, so the request finishes.
  void Drain();
  bool Closed() const;

  // One connection's request loop.
  Task<void> ServeConn(net::ConnPtr conn);
  // Serves one accepted connection as HTTP/2 or HTTP/1.1, closed with the
  // server.
  static Task<void> ServeOne(std::shared_ptr<Server> self, net::ConnPtr conn, bool h2);
  // One HTTP/2 request stream of a connection served by serveH2.
  static Task<void> serveStream(std::shared_ptr<Server> self, h2::StreamPtr stream);

 private:
  void track(const net::ConnPtr& c);
  void untrack(const net::ConnPtr& c);
  // The tracked raw connection replaced by its wrapped form; false when the
  // server closed it meanwhile.
  bool retrack(const net::ConnPtr& raw, const net::ConnPtr& wrapped);
  // A request of c begins; false when c was closed by the server.
  bool enter(const net::ConnPtr& c);
  // Its reply has become a stream.
  void streaming(const net::ConnPtr& c);
  // Its request is over; false when the server has stopped meanwhile.
  bool leave(const net::ConnPtr& c);
  static Task<void> connTask(std::shared_ptr<Server> self, net::ConnPtr conn);
  Task<void> serveH2(net::ConnPtr conn);

  Handler handler_;
  ServerOptions options_;
  mutable std::mutex mu_;
  bool closed_ = false;
  net::ListenerPtr listener_;
  std::unordered_set<net::ConnPtr> conns_;
  // The connections amid a request, and whether its reply is a stream.
  std::unordered_map<net::ConnPtr, bool> busy_;
};

// "%41b" -> "Ab"; false on a bad escape. plusAsSpace for query values.
bool Unescape(std::string_view in, std::string& out, bool plusAsSpace);

}  // namespace ostrel::transport::http
