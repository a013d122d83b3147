/*
 * Accepts QUIC connections and serves each one after a successful hello. Serve starts a ServeConn
 * for every connection, which checks the hello, agrees the rates and then starts Datagrams and one
 * HandleRequest per further stream. These share a ConnState. A UDP request registers a
 * ServerSession there under a new id, and Datagrams uses that id to put incoming messages into the
 * session's queue. Sessions own the state while the state refers to them weakly, so neither keeps
 * the other alive in a cycle.
 */
#include "core/kernel/transport/hysteria/server.hpp"

#include <openssl/crypto.h>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::transport::hysteria {

namespace {

struct ConnState;

// A UDP session seen as a packet socket: reads come from queue_, writes go out as datagrams on the
// shared connection. The stream carries no payload; it marks how long the session lives.
class ServerSession final : public net::PacketConn {
 public:
  ServerSession(std::shared_ptr<ConnState> st, std::shared_ptr<quic::QuicStream> stream, std::uint32_t id)
      : st_(std::move(st)), stream_(std::move(stream)), id_(id), queue_(1024) {}
  // A session dropped by its owner must still leave the map, or its entry would go on counting
  // against maxUdpSessions.
  ~ServerSession() override { Close(); }
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    return ReadQueued(queue_, p, [](const UdpMessage& m) { return UdpAddr(m.host, m.port); });
  }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& from) override;
  void Close() override;
  net::Addr LocalAddr() const override;
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  bool Push(UdpMessage m) { return queue_.Push(std::move(m)); }
  std::shared_ptr<quic::QuicStream> stream() const { return stream_; }

 private:
  std::shared_ptr<ConnState> st_;
  std::shared_ptr<quic::QuicStream> stream_;
  std::uint32_t id_;
  MessageQueue<UdpMessage> queue_;
};

// mu guards nextId and sessions. The other fields need no lock: conn, cfg and user are set before
// the coroutines that read them are spawned, and defrag is used by the Datagrams loop alone.
struct ConnState {
  quic::QuicConnPtr conn;
  std::shared_ptr<const ServerConfig> cfg;
  std::string user;
  std::mutex mu;
  std::uint32_t nextId = 1;
  std::map<std::uint32_t, std::weak_ptr<ServerSession>> sessions;
  Defragger<UdpMessage> defrag;
};

Task<IoResult> ServerSession::WriteTo(std::span<const std::byte> p, const net::Addr& from) {
  auto [hp, err] = net::SplitHostPort(from.String());
  if (err) co_return IoResult{0, err};
  UdpMessage m;
  m.sessionId = id_;
  m.host = hp.host;
  net::ParsePort(hp.port, m.port);
  auto b = quic::AsBytes(p);
  m.data.assign(b.begin(), b.end());
  if (Error e = co_await SendMessage(*st_->conn, std::move(m), 65535)) co_return IoResult{0, e};
  co_return IoResult{p.size(), Error{}};
}

void ServerSession::Close() {
  // Close is reached from the owner, from HoldSession and from the destructor; a later call ends
  // here.
  if (queue_.Closed()) return;
  queue_.Close();
  {
    std::lock_guard lk(st_->mu);
    st_->sessions.erase(id_);
  }
  stream_->Close();  // ends the client's session too
}

net::Addr ServerSession::LocalAddr() const { return st_->conn->LocalAddr(); }

// The session ends with its stream.
Task<void> HoldSession(std::weak_ptr<ServerSession> weak, std::shared_ptr<quic::QuicStream> stream) {
  // What the client sends on this stream is read and thrown away; the loop waits for the error
  // that ends the stream. The weak pointer keeps this wait from holding the session alive.
  std::vector<std::byte> buf(1024);
  for (;;) {
    auto [n, err] = co_await stream->Read(buf);
    if (err) break;
  }
  if (auto s = weak.lock()) s->Close();
}

Task<void> HandleRequest(std::shared_ptr<ConnState> st, std::shared_ptr<quic::QuicStream> s) {
  (void)s->SetReadDeadline(Clock::now() + st->cfg->helloTimeout);
  // The deadline set above covers the request alone. It is lifted afterwards, because the stream
  // then stays open as long as its traffic needs.
  auto [req, err] = co_await ReadClientRequest(*s);
  if (err) {
    s->Close();
    co_return;
  }
  (void)s->SetReadDeadline({});
  if (!req.udp) {
    // The response goes out before onStream gets the stream, so its bytes precede anything the
    // handler writes.
    ServerResponse ok{true, 0, ""};
    if (Error e = co_await WriteServerResponse(*s, ok)) {
      s->Close();
      co_return;
    }
    if (st->cfg->onStream) st->cfg->onStream(s, JoinHostPort(req.host, req.port), st->user);
    else s->Close();
    co_return;
  }
  std::shared_ptr<ServerSession> u;
  std::uint32_t id = 0;
  {
    // Count, id and insertion share one lock, so two requests cannot both take the last free
    // place.
    std::lock_guard lk(st->mu);
    if (st->sessions.size() < st->cfg->maxUdpSessions) {
      id = st->nextId++;
      u = std::make_shared<ServerSession>(st, s, id);
      st->sessions[id] = u;
    }
  }
  if (!u) {
    ServerResponse refused{false, 0, "too many UDP sessions"};
    co_await WriteServerResponse(*s, refused);
    s->Close();
    co_return;
  }
  ServerResponse resp{true, id, ""};
  // The session is registered before the client learns its id, so a datagram sent right after the
  // response finds it. If the response fails, Close takes it out again.
  if (Error e = co_await WriteServerResponse(*s, resp)) {
    u->Close();
    co_return;
  }
  rt::Spawn(st->conn->strand(), HoldSession(u, s), "hysteria udp session");
  if (st->cfg->onUdp) st->cfg->onUdp(u, st->user);
  else u->Close();
}

Task<void> Datagrams(std::shared_ptr<ConnState> st) {
  for (;;) {
    auto [d, err] = co_await st->conn->ReceiveDatagram();
    if (err) break;
    auto [m, merr] = Unpack(d);
    // A malformed datagram is skipped, as is one for an unknown session below; an error from the
    // connection itself ends the loop.
    if (merr) continue;
    auto whole = st->defrag.Feed(std::move(m));
    if (!whole) continue;
    // Declared outside the locked block: if this becomes the last reference, the destructor runs
    // Close, which locks mu itself, and std::mutex must not be locked twice by one thread.
    std::shared_ptr<ServerSession> u;
    {
      std::lock_guard lk(st->mu);
      auto it = st->sessions.find(whole->sessionId);
      if (it != st->sessions.end()) u = it->second.lock();
    }
    if (u) u->Push(std::move(*whole));
  }
}

// 0 stands for "no limit given": (0, 5) and (10, 5) both give 5, and (0, 0) stays 0.
std::uint64_t Lower(std::uint64_t ours, std::uint64_t theirs) {
  if (!ours) return theirs;
  if (!theirs) return ours;
  return std::min(ours, theirs);
}

}  // namespace

Task<void> ServeConn(quic::QuicConnPtr conn, std::shared_ptr<const ServerConfig> cfg) {
  auto st = std::make_shared<ConnState>();
  st->conn = conn;
  st->cfg = cfg;
  // The hello must come first and soon; nothing else is read before it.
  auto timer = std::make_shared<Timer>(conn->strand());
  // The timer spans both AcceptStream and ReadClientHello, so a client that never opens a stream
  // is closed as well.
  timer->expires_after(cfg->helloTimeout);
  timer->async_wait([conn](const boost::system::error_code& ec) {
    // Cancelling also runs this handler, with an error code set; without the test a good hello
    // would close its own connection.
    if (!ec) (void)conn->CloseWithError(1, "protocol error");
  });
  auto [ctl, err] = co_await conn->AcceptStream();
  if (err) co_return;
  auto [hello, herr] = co_await ReadClientHello(*ctl);
  timer->cancel();
  if (herr) {
    (void)conn->CloseWithError(1, "protocol error");
    co_return;
  }
  // Without an authenticate callback nobody is let in.
  auto user = cfg->authenticate ? cfg->authenticate(hello.auth) : std::nullopt;
  ServerHello sh;
  sh.ok = user.has_value();
  // The directions cross over: what we send is what the client receives. With up = 100 and a
  // client recvBps of 40, we send at 40.
  sh.sendBps = Lower(cfg->up, hello.recvBps);
  sh.recvBps = Lower(cfg->down, hello.sendBps);
  sh.message = sh.ok ? "" : "authentication failed";
  if (Error e = co_await WriteServerHello(*ctl, sh)) co_return;
  if (!sh.ok) {
    // The client closes; a client that does not is closed at the deadline.
    co_await rt::Sleep(cfg->helloTimeout);
    (void)conn->CloseWithError(2, "auth error");
    co_return;
  }
  st->user = *user;
  // With no agreed rate, or no controller from the callback, the connection keeps the congestion
  // control it has.
  if (cfg->congestion && sh.sendBps) {
    if (auto cc = cfg->congestion(sh.sendBps)) conn->SetCongestionController(std::move(cc));
  }
  // Started after the hello was accepted, so datagrams of a refused client are never read here.
  rt::Spawn(conn->strand(), Datagrams(st), "hysteria datagrams");
  for (;;) {
    auto [s, serr] = co_await conn->AcceptStream();
    if (serr) break;
    rt::Spawn(conn->strand(), HandleRequest(st, s), "hysteria request");
  }
}

Task<void> Serve(std::shared_ptr<quic::QuicListener> l, std::shared_ptr<const ServerConfig> cfg) {
  for (;;) {
    auto [c, err] = co_await l->Accept();
    if (err) co_return;
    // Each connection gets its own coroutine on its own strand, so a slow hello does not hold up
    // the next Accept.
    rt::Spawn(c->strand(), ServeConn(c, cfg), "hysteria connection");
  }
}

}  // namespace ostrel::transport::hysteria
