/*
 * Serves the helper's routes over HTTP/1.1 and HTTP/2 on one loopback port. run_server settles on
 * a port, and the accept loop gives each socket its own strand and a ServeConnection coroutine,
 * whose first bytes decide between ServeHttp1 and ServeH2. Requests of both protocols reach Answer
 * as a WireRequest, which checks the caller and runs handle_routes. The coroutines share one
 * Server, with atomics for its stop state and a mutex around its connection registry. Once the
 * ShutdownSignal fires, run_server stops accepting, tells the connections to finish and waits
 * until the registry is empty.
 */
#include "helper/hub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "helper/h2.hpp"
#include "helper/peer_uid.hpp"
#include "helper/start_params.hpp"

namespace talvane::helper {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---- ShutdownSignal ----

struct ShutdownSignal::State {
  // Guards fired and waiter. There is one waiter slot, so a later OnFire before the signal
  // replaces the earlier callback.
  std::mutex mu;
  bool fired = false;
  std::function<void()> waiter;

  // Idempotent: the first call flips fired and takes the waiter, later calls return at once. The
  // callback runs after the lock is released, so it may call Fired() or OnFire() without
  // deadlocking on mu.
  void Fire() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      if (fired) return;
      fired = true;
      fn = std::move(waiter);
    }
    if (fn) fn();
  }
};

// The signal this sender held counts as dropped unsent, so it fires before the new state is taken
// over. The self check keeps a self-move from firing a signal that is still held.
ShutdownSignal::Sender& ShutdownSignal::Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    if (state_) state_->Fire();
    state_ = std::move(o.state_);
  }
  return *this;
}

ShutdownSignal::Sender::~Sender() {
  if (state_) state_->Fire();
}

void ShutdownSignal::Sender::Send() {
  // Moving state_ out leaves it null, so a second Send() and the destructor do nothing.
  if (auto s = std::move(state_)) s->Fire();
}

// The check and the store happen under one lock, so a Fire() on another thread either sees the
// waiter and runs it, or has already set fired and this returns true. Without that a signal could
// slip in between and be lost.
bool ShutdownSignal::Receiver::OnFire(std::function<void()> fn) {
  std::lock_guard lk(state_->mu);
  if (state_->fired) return true;
  state_->waiter = std::move(fn);
  return false;
}

bool ShutdownSignal::Receiver::Fired() const {
  std::lock_guard lk(state_->mu);
  return state_->fired;
}

std::pair<ShutdownSignal::Sender, ShutdownSignal::Receiver> ShutdownSignal::Make() {
  auto s = std::make_shared<State>();
  return {Sender(s), Receiver(s)};
}

void Diag(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  size_t left = out.size();
  // write may take only part of the line, so the loop goes on from where it stopped. EINTR is
  // retried; another error drops the rest.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// ---- Routes ----

namespace {

constexpr const char* kTextUtf8 = "text/plain; charset=utf-8";

// Why one route entry did not take the request. handle_routes collects these and only afterwards
// picks the one to report.
enum class Outcome { NotFound, MethodNotAllowed, UnsupportedMediaType, BodyRead, BodyDeserialize };

struct Rejection {
  Outcome outcome;
  int status;
  std::string body;
};

// The first segment of the request path: after the leading "/" up to the
// next "/", without the query.
std::string_view FirstSegment(std::string_view target) {
  // The query goes first, so a "/" or "://" inside it cannot be taken for part of the path.
  // "/ping?x=1" becomes "/ping" and gives "ping".
  if (size_t q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.starts_with('/')) {
    // absolute form: scheme://authority/path
    size_t scheme = target.find("://");
    // Neither a path nor an absolute URL, such as "*": returned whole for the caller to compare.
    if (scheme == std::string_view::npos) return target;
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  target.remove_prefix(1);
  return target.substr(0, target.find('/'));
}

RouteReply Text(std::string body, const char* type = kTextUtf8) {
  return RouteReply{200, std::move(body), std::string(type)};
}

}  // namespace

// Walks the route table in order; the first entry that matches method and segment answers, and
// entries that do not fit leave a Rejection behind. A refused caller gets its 403 at once, not as
// a Rejection, so a refusal never competes with the 405 or 400 of other entries.
RouteReply handle_routes(const RouteRequest& req, const RouteHandlers& h) {
  struct Route {
    std::string_view name;
    std::string_view method;
  };
  static constexpr Route kRoutes[] = {
      {"ping", "GET"}, {"start", "POST"}, {"stop", "POST"}, {"logs", "GET"}, {"shutdown", "POST"}};
  std::string_view segment = FirstSegment(req.target);

  std::vector<Rejection> rejections;
  for (const Route& r : kRoutes) {
    // The method is compared before the segment, so a GET to /start is recorded as 405 by the
    // start entry.
    if (req.method != r.method) {
      rejections.push_back({Outcome::MethodNotAllowed, 405, "HTTP method not allowed"});
      continue;
    }
    if (segment != r.name) {
      rejections.push_back({Outcome::NotFound, 404, ""});
      continue;
    }
    if (r.name == "ping") return Text(h.ping());
    // Everything that acts on the core, or shows its output, is for the
    // helper's own user only.
    if (req.caller != Caller::Allowed) return RouteReply{403, RefusalText(req.caller), std::string(kTextUtf8)};
    if (r.name == "start") {
      // A request without a Content-Type is let through to the decoder; only one that names a type
      // other than JSON gets 415.
      if (req.content_type && !IsJsonContentType(*req.content_type)) {
        rejections.push_back(
            {Outcome::UnsupportedMediaType, 415, "The request's content-type is not supported"});
        continue;
      }
      // Must come before decoding: on a read error the body was left empty, and the decoder would
      // report that instead of the real cause. The other routes ignore the body and its error.
      if (req.body_error) {
        rejections.push_back({Outcome::BodyRead, 400, "Request body read error: " + *req.body_error});
        continue;
      }
      DecodedStartParams d = DecodeStartParams(req.body);
      if (!d.params) {
        rejections.push_back(
            {Outcome::BodyDeserialize, 400, "Request body deserialize error: " + d.error});
        continue;
      }
      return Text(h.start(*d.params));
    }
    if (r.name == "stop") return Text(h.stop());
    if (r.name == "logs") return Text(h.logs(), "text/plain");
    // Only the shutdown entry is left here; a new row in kRoutes needs its own branch above, or it
    // would shut the helper down. The handler runs before the reply is written, and an HTTP/1.1
    // connection is marked busy by then, so a drain started here lets the reply out.
    h.shutdown();
    return Text("");
  }

  // Picks the most telling rejection: any other reason beats 405, and among equals the higher
  // status wins. A POST to /start with a malformed body collects 405 from ping and logs and 400
  // from start, and the client gets the 400 although 405 is the larger number.
  const Rejection* best = nullptr;
  for (const Rejection& r : rejections) {
    if (r.outcome == Outcome::NotFound) continue;
    if (best == nullptr) {
      best = &r;
      continue;
    }
    bool best_mna = best->outcome == Outcome::MethodNotAllowed;
    bool r_mna = r.outcome == Outcome::MethodNotAllowed;
    if (best_mna && !r_mna) {
      best = &r;
    } else if (best_mna == r_mna && r.status > best->status) {
      best = &r;
    }
  }
  if (best == nullptr) return RouteReply{404, "", std::nullopt};
  return RouteReply{best->status, best->body, std::string(kTextUtf8)};
}

// The socket's owner is checked before the token, so another user's request is reported as
// OtherUser whatever token it carries.
Caller CheckCaller(std::optional<uid_t> peer_uid, uid_t allowed_uid,
                   const std::optional<std::string>& token_header, const std::string& token) {
  if (!CallerAllowed(peer_uid, allowed_uid)) return Caller::OtherUser;
  if (!token_header || token_header->empty()) return Caller::NoToken;
  // With no token configured, a header that carries one ends here as WrongToken, so Allowed is out
  // of reach.
  if (token.empty() || !TokenEquals(*token_header, token)) return Caller::WrongToken;
  return Caller::Allowed;
}

const char* RefusalText(Caller caller) {
  switch (caller) {
    case Caller::NoToken:
      return kNoTokenText;
    case Caller::WrongToken:
      return kWrongTokenText;
    case Caller::Allowed:
    case Caller::OtherUser:
      break;
  }
  return kForbiddenText;
}

// ---- Server ----

namespace {

// Inclusive: a body of exactly 65536 bytes is accepted, 65537 is not. ServeHttp1 applies it
// directly, and HTTP/2 receives it through H2Link.
constexpr std::uint64_t kMaxBody = 64 * 1024;  // a real /start body is a few hundred bytes
constexpr int kBacklog = 128;

std::string ErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return SystemErrorText(ec.value());
  return ec.message();
}

SocketEndpoint ToSocketEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return SocketEndpoint::V4(a.to_v4().to_bytes(), ep.port());
  return SocketEndpoint::V6(a.to_v6().to_bytes(), ep.port());
}

// Shared by its coroutine, the registry and posted drain work, so the socket outlives whichever of
// them ends first.
struct Connection {
  explicit Connection(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  // Touched only on the connection's strand.
  bool busy = false;
  std::function<void()> drain;  // set while the connection speaks HTTP/2
};

// One per run_server call, held by shared_ptr in the accept loop and each connection. The fields
// up to request_time_limit are set before the accept loop starts and only read afterwards, so they
// need no lock.
struct Server {
  RouteHandlers handlers;
  uid_t allowed_uid = 0;
  std::string token;
  std::chrono::milliseconds request_time_limit{30000};
  std::atomic<bool> stopping{false};
  std::atomic<bool> accepting{false};

  std::mutex mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> conns;
  std::uint64_t next_id = 0;

  std::uint64_t Add(std::shared_ptr<Connection> c) {
    std::lock_guard lk(mu);
    conns.emplace(next_id, std::move(c));
    return next_id++;
  }
  void Remove(std::uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
  }
  size_t Open() {
    std::lock_guard lk(mu);
    return conns.size();
  }
  // An idle connection closes now; a busy one after its reply.
  void TellAllToFinish() {
    // Copied under the lock and used after it, so mu is not held while work is posted. The
    // shared_ptr in each posted function keeps its connection alive even if Remove runs first.
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lk(mu);
      for (auto& [id, c] : conns) all.push_back(c);
    }
    for (auto& c : all) {
      // busy and drain belong to the connection's strand, so they are looked at there. Cancelling
      // makes the pending read of an idle connection fail, which ends its loop; a busy one sees
      // stopping when it comes round for the next request.
      asio::post(c->sock.get_executor(), [c] {
        if (c->drain) {
          c->drain();
        } else if (!c->busy) {
          error_code ignored;
          c->sock.cancel(ignored);
        }
      });
    }
  }
};

// bind, listen with a backlog of 128, not inherited. SO_REUSEADDR on Linux
// only lets a restarted helper bind over its old connections in TIME_WAIT;
// it never lets a second socket listen on a port that is taken.
void OpenListener(tcp::acceptor& a, uint16_t port, error_code& ec, bool listen = true) {
  // Stops at the first failing step and leaves its error in ec. With listen false the port is
  // bound but takes no connections, which is all the probe in run_server needs.
  a.open(tcp::v4(), ec);
  if (ec) return;
  ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return;
  a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec || !listen) return;
  a.listen(kBacklog, ec);
}

// What the peer of a connection is, for every request on it.
struct PeerInfo {
  std::optional<uid_t> uid;
  uint16_t own_port = 0;
};

// Runs once per connection, since the socket's two ends do not change between requests. If either
// endpoint cannot be read, uid stays unset and CheckCaller has to judge a caller of unknown owner.
PeerInfo ReadPeer(tcp::socket& sock) {
  PeerInfo info;
  error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec) return info;
  auto self = sock.local_endpoint(ec);
  if (ec) return info;
  info.uid = PeerSocketOwner(ToSocketEndpoint(peer), ToSocketEndpoint(self));
  info.own_port = self.port();
  return info;
}

// The routes' answer to one request, whichever protocol carried it.
WireReply Answer(const Server& srv, const PeerInfo& peer, const WireRequest& in) {
  RouteRequest rq;
  rq.method = in.method;
  rq.target = in.target;
  rq.content_type = in.content_type;
  rq.body = in.body;
  rq.body_error = in.body_error;
  rq.caller = CheckCaller(peer.uid, srv.allowed_uid, in.token, srv.token);
  // Handlers run right here on the connection's strand. Different connections have different
  // strands, so with several threads on the io_context two handlers may run at the same time.
  RouteReply rep = handle_routes(rq, srv.handlers);
  WireReply out;
  out.status = rep.status;
  if (rep.content_type) out.headers.emplace_back("Content-Type", *rep.content_type);
  // Only the real helper can answer a challenge: the client sends nothing
  // secret before it has checked this answer.
  if (in.challenge && rep.status == 200 && in.method == "GET" && FirstSegment(in.target) == "ping" &&
      ValidChallenge(*in.challenge) && !srv.token.empty()) {
    out.headers.emplace_back(kProofHeader, ProofFor(srv.token, *in.challenge, peer.own_port));
  }
  out.body = std::move(rep.body);
  return out;
}

// Keeps an absent field (nullopt) apart from one sent with an empty value.
std::optional<std::string> Field(const http::request<http::string_body>& msg, std::string_view name) {
  auto it = msg.find(name);
  if (it == msg.end()) return std::nullopt;
  return std::string(it->value());
}

// Handles one request per turn, in order, on the connection's strand. buf must be the buffer the
// protocol check read into, since it already holds the first bytes of the request, and it carries
// pipelined bytes from one turn to the next.
asio::awaitable<void> ServeHttp1(std::shared_ptr<Server> srv, std::shared_ptr<Connection> conn, PeerInfo peer,
                                 boost::beast::flat_buffer& buf) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  while (!srv->stopping) {
    conn->busy = false;
    http::request_parser<http::string_body> parser;
    // Without this, Beast's own default limit could fail the header read for a large
    // Content-Length, and the client would lose the connection instead of getting a reply.
    parser.body_limit(boost::none);  // checked once the header is known
    auto [hec, hn] = co_await http::async_read_header(conn->sock, buf, parser, tok);
    if (hec) break;
    conn->busy = true;
    // From its header on, a request is read, handled and answered within
    // the limit, or its connection is closed: a client that stalls its body
    // holds a connection no longer than that.
    asio::steady_timer limit(conn->sock.get_executor(), srv->request_time_limit);
    // The weak pointer keeps a running timer from holding the connection alive. The timer uses the
    // socket's executor, so closing happens on the strand, and the read or write under way then
    // fails and ends the loop.
    limit.async_wait([c = std::weak_ptr<Connection>(conn)](const error_code& tec) {
      if (tec) return;
      if (auto live = c.lock()) {
        error_code ignored;
        live->sock.shutdown(tcp::socket::shutdown_both, ignored);
        live->sock.close(ignored);
      }
    });

    auto& msg = parser.get();
    WireRequest rq;
    rq.method = std::string(msg.method_string());
    rq.target = std::string(msg.target());
    rq.content_type = Field(msg, "Content-Type");
    rq.token = Field(msg, kTokenHeader);
    rq.challenge = Field(msg, kChallengeHeader);
    bool keep_alive = msg.keep_alive();
    unsigned version = msg.version();

    if (!parser.is_done()) {
      if (auto it = msg.find(http::field::expect); it != msg.end() &&
                                                   boost::beast::iequals(it->value(), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        auto [cec, cn] = co_await http::async_write(conn->sock, cont, tok);
        if (cec) break;
      }
      auto len = parser.content_length();
      // A declared length over the limit is answered without reading the body. The unread bytes
      // would be taken for the next request, so the connection must close after the reply.
      if (len && *len > kMaxBody) {
        rq.body_error = "length limit exceeded";
        keep_alive = false;
      } else {
        // A chunked body declares no length, so for it the parser enforces the limit while
        // reading.
        parser.body_limit(kMaxBody);
        auto [bec, bn] = co_await http::async_read(conn->sock, buf, parser, tok);
        if (bec) {
          rq.body_error = bec.message();
          keep_alive = false;
        }
      }
    }
    if (!rq.body_error) rq.body = std::move(msg.body());

    WireReply rep = Answer(*srv, peer, rq);
    http::response<http::string_body> res{static_cast<http::status>(rep.status), version};
    for (auto& [name, value] : rep.headers) res.set(name, value);
    res.body() = std::move(rep.body);
    res.keep_alive(keep_alive);
    // Sets Content-Length from the body, so it must run before a HEAD reply is emptied: a HEAD
    // request gets 405 with a Content-Length of 23 and no body bytes.
    res.prepare_payload();
    if (msg.method() == http::verb::head) res.body().clear();  // the length stays, the body does not go
    auto [wec, wn] = co_await http::async_write(conn->sock, res, tok);
    limit.cancel();
    if (wec || !keep_alive) break;
  }
}

// Reads until the first bytes tell the protocol: true when they are the
// HTTP/2 preface (all of it is then in buf).
asio::awaitable<bool> OpensWithH2Preface(tcp::socket& sock, boost::beast::flat_buffer& buf) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    std::string_view seen(static_cast<const char*>(buf.data().data()), buf.size());
    size_t n = std::min(seen.size(), kH2Preface.size());
    // Compares only as many bytes as have arrived, so a mismatch shows early: "POST" shares its
    // "P" with the preface and is ruled out by the second byte. An empty buffer matches trivially
    // and leads to the first read.
    if (seen.substr(0, n) != kH2Preface.substr(0, n)) co_return false;
    if (n == kH2Preface.size()) co_return true;
    auto [ec, got] = co_await sock.async_read_some(buf.prepare(4096), tok);
    if (ec) co_return false;  // the HTTP/1.1 reader meets the same end
    buf.commit(got);
  }
}

asio::awaitable<void> ServeRequests(std::shared_ptr<Server> srv, std::shared_ptr<Connection> conn) {
  PeerInfo peer = ReadPeer(conn->sock);
  boost::beast::flat_buffer buf;
  bool h2 = co_await OpensWithH2Preface(conn->sock, buf);
  if (!h2) {
    co_await ServeHttp1(srv, conn, peer, buf);
    co_return;
  }
  // Until the session fills drain, this keeps TellAllToFinish from cancelling the socket under it.
  conn->busy = true;
  // Nothing was consumed from buf, so this holds the preface and whatever the client sent right
  // behind it.
  std::string received(static_cast<const char*>(buf.data().data()), buf.size());
  H2Link link;
  link.drain = &conn->drain;
  link.stopping = &srv->stopping;
  link.request_limit = srv->request_time_limit;
  link.max_body = kMaxBody;
  // Named, not a temporary of the co_await: g++ 12 destroys such a
  // temporary twice.
  WireAnswer answer = [srv, peer](const WireRequest& rq) { return Answer(*srv, peer, rq); };
  co_await ServeH2(conn->sock, std::move(received), std::move(answer), link);
}

// A fault in one connection ends only that connection, and it always leaves
// the registry so the drain can finish.
asio::awaitable<void> ServeConnection(std::shared_ptr<Server> srv, std::shared_ptr<Connection> conn,
                                      std::uint64_t id) {
  try {
    co_await ServeRequests(srv, conn);
  } catch (const std::exception& e) {
    Diag(std::string("helper: connection failed: ") + e.what());
  } catch (...) {
    Diag("helper: connection failed");
  }
  error_code ec;
  conn->sock.shutdown(tcp::socket::shutdown_send, ec);
  conn->sock.close(ec);
  srv->Remove(id);
}

asio::awaitable<void> AcceptConnections(std::shared_ptr<Server> srv,
                                        std::shared_ptr<tcp::acceptor> acceptor) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  // The cast is valid only while the acceptor runs on an io_context, directly or through a strand.
  auto& ioc = static_cast<asio::io_context&>(
      asio::query(acceptor->get_executor(), asio::execution::context));
  while (!srv->stopping) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(ioc), tok);
    // Closing the acceptor in run_server ends the pending accept with operation_aborted.
    if (srv->stopping || ec == asio::error::operation_aborted) break;
    if (ec) {
      // These concern only the client that just went away, so the next accept follows without a
      // pause.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::connection_refused) {
        continue;
      }
      // Out of descriptors or memory: give it a second, then go on.
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(tok);
      continue;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    auto conn = std::make_shared<Connection>(std::move(sock));
    // Registered before the coroutine starts, so Open() counts the connection from the beginning
    // and the drain cannot miss it.
    std::uint64_t id = srv->Add(conn);
    auto ex = conn->sock.get_executor();
    asio::co_spawn(ex, ServeConnection(srv, conn, id), asio::detached);
  }
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server> srv, std::shared_ptr<tcp::acceptor> acceptor) {
  try {
    co_await AcceptConnections(srv, acceptor);
  } catch (const std::exception& e) {
    Diag(std::string("helper: accept loop failed: ") + e.what());
  } catch (...) {
    Diag("helper: accept loop failed");
  }
  // Reached on every way out, exceptions included; run_server waits for this flag and would
  // otherwise never complete.
  srv->accepting = false;
}

std::string PortList(const std::vector<uint16_t>& ports) {
  std::string s = "[";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(ports[i]);
  }
  return s + "]";
}

}  // namespace

asio::awaitable<std::string> run_server(ShutdownSignal::Receiver shutdown, ServerOptions options,
                                        RouteHandlers handlers) {
  auto ex = co_await asio::this_coro::executor;
  auto srv = std::make_shared<Server>();
  srv->handlers = std::move(handlers);
  srv->allowed_uid = options.allowed_uid;
  srv->token = options.token;
  srv->request_time_limit = options.request_time_limit;

  // Port search: probe each port, settle on the first that binds.
  std::optional<uint16_t> chosen;
  std::string last_error;
  for (uint16_t port : options.ports) {
    tcp::acceptor probe(ex);
    error_code ec;
    // The probe only binds: a listening probe could take a client's
    // connection into its backlog and hold the port past its close.
    OpenListener(probe, port, ec, false);
    if (ec) {
      last_error = ErrorText(ec);
      Diag("helper: bind 127.0.0.1:" + std::to_string(port) + " \u2014 " + last_error);
      // Only a foreign listener on the first port stops the search. If the owner is unknown or is
      // the helper's own uid, the next port is tried.
      if (port == options.ports.front() && ec == asio::error::address_in_use) {
        std::optional<uid_t> owner = ListenerOwner(port);
        if (owner && *owner != ::geteuid()) {
          co_return "Service run error: helper: 127.0.0.1:" + std::to_string(port) +
              " is held by a socket of uid " + std::to_string(*owner) +
              "; the client would reach it before the helper, so the helper does not start";
        }
      }
      continue;
    }
    // Reads the port back from the socket, so an entry of 0 yields the number the system assigned.
    // The probe must be closed before the real acceptor binds the same port.
    auto ep = probe.local_endpoint(ec);
    probe.close();
    if (ec) {
      last_error = ErrorText(ec);
      break;
    }
    chosen = ep.port();
    break;
  }
  if (!chosen) {
    co_return "Service run error: helper: 127.0.0.1 \u4e0a\u65e0\u53ef\u7528\u7aef\u53e3\uff08\u5df2\u8bd5 " +
        PortList(options.ports) + "\uff09: " + last_error;
  }

  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  {
    error_code ec;
    OpenListener(*acceptor, *chosen, ec);
    if (!ec) acceptor->non_blocking(true, ec);
    // The port was free for a moment after the probe closed, so another process may have taken it.
    // That ends the run with an error; the remaining ports are not tried.
    if (ec) {
      co_return "Service run error: helper: could not bind the HTTP server to 127.0.0.1:" +
          std::to_string(*chosen) + ": " + ErrorText(ec);
    }
  }
  Diag("helper: listening on 127.0.0.1:" + std::to_string(*chosen));

  // Set before the loop is spawned, so a signal that has already fired cannot make the drain below
  // believe the loop has ended.
  srv->accepting = true;
  asio::co_spawn(ex, AcceptLoop(srv, acceptor), asio::detached);

  // A timer that never expires serves as an event: cancelling it wakes the wait below.
  auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The signal may fire on any thread, so the cancel is posted to this coroutine's strand. It
  // therefore runs only after the coroutine has suspended in async_wait; a cancel before that
  // would find nothing to wake.
  bool already = shutdown.OnFire([wake, ex] { asio::post(ex, [wake] { wake->cancel(); }); });
  if (!already) co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));

  // Graceful shutdown: stop accepting, let every connection finish, wait.
  srv->stopping = true;
  error_code ignored;
  acceptor->close(ignored);
  // stopping is already set here, which matters: a connection that finishes its reply between
  // these steps leaves its loop instead of waiting for another request.
  srv->TellAllToFinish();
  asio::steady_timer tick(ex);
  // Checks every 10 ms until the accept loop has ended and the last connection has removed itself.
  // There is no overall deadline here; an HTTP/1.1 request in progress is bounded by its own time
  // limit.
  while (srv->accepting || srv->Open() > 0) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::string();
}

}  // namespace talvane::helper
