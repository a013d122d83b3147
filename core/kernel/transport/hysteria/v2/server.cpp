/*
 * Runs the server end of a connection around one shared ConnState, whose mutex guards the
 * authentication flag, the user and the session map. ServeConn starts a deadline task and a
 * datagram loop, then serves HTTP/3; a matching request sets the flag, which opens the way for
 * streams and datagrams. Streams go through HandleStream to onStream, and datagrams are sorted by
 * session id into ServerSession objects handed to onUdp. What is written to a session travels back
 * over the same connection.
 */
#include "core/kernel/transport/hysteria/v2/server.hpp"

#include <charconv>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/transport/hysteria/common.hpp"
#include "core/kernel/transport/hysteria/v2/client.hpp"
#include "core/kernel/transport/quic/congestion/brutal.hpp"

namespace ostrel::transport::hysteria2 {

namespace {

struct ConnState;

// One UDP session of a client, as the server sees it: reads give what the
// client sent with its destination, writes go back with their source.
class ServerSession final : public net::PacketConn {
 public:
  ServerSession(std::shared_ptr<ConnState> st, std::uint32_t id) : st_(std::move(st)), id_(id), queue_(1024) {}
  ~ServerSession() override { Close(); }
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    return hysteria::ReadQueued(queue_, p, [](const UdpMessage& m) { return AddrFromText(m.address); });
  }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& from) override;
  void Close() override;
  net::Addr LocalAddr() const override;
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  bool Push(UdpMessage m) { return queue_.Push(std::move(m)); }
  // Closes the queue without touching the session map, for the datagram loop, which has already
  // emptied the map by then.
  void End() { queue_.Close(); }

 private:
  std::shared_ptr<ConnState> st_;
  std::uint32_t id_;
  hysteria::MessageQueue<UdpMessage> queue_;
};

struct ConnState {
  quic::QuicConnPtr conn;
  std::shared_ptr<const ServerConfig> cfg;
  std::mutex mu;
  bool authed = false;
  std::string user;
  // Weak because a session holds the state strongly; a strong pointer here would form a cycle that
  // lasts until the entry is erased.
  std::map<std::uint32_t, std::weak_ptr<ServerSession>> sessions;
  // Used by the Datagrams loop alone, which is why it is fed without holding mu.
  Defragger defrag;
};

Task<IoResult> ServerSession::WriteTo(std::span<const std::byte> p, const net::Addr& from) {
  UdpMessage m;
  m.sessionId = id_;
  m.address = from.String();
  auto b = quic::AsBytes(p);
  m.data.assign(b.begin(), b.end());
  if (Error e = co_await hysteria::SendMessage(*st_->conn, std::move(m), st_->cfg->udpMtu)) co_return IoResult{0, e};
  co_return IoResult{p.size(), Error{}};
}

void ServerSession::Close() {
  // A session already ended or closed stops here, so the destructor can follow an explicit Close
  // without erasing the id a second time.
  if (queue_.Closed()) return;
  queue_.Close();
  std::lock_guard lk(st_->mu);
  st_->sessions.erase(id_);
}

net::Addr ServerSession::LocalAddr() const { return st_->conn->LocalAddr(); }

// The answer to an authentication request, or nothing when it is not one.
std::optional<transport::http3::Response> Authenticate(ConnState& st, const transport::http3::Request& r) {
  // A request that differs in any of the three gives nothing, as a refused password does below,
  // and HandleRequest then answers both like an ordinary visit.
  if (r.method != "POST" || r.path != kAuthPath || r.authority != kAuthHost) return std::nullopt;
  std::string password, clientRx;
  for (auto& [k, v] : r.headers) {
    if (k == kHeaderAuth) password = v;
    else if (k == kHeaderCCRX) clientRx = v;
  }
  // Without an authenticate callback every login is refused.
  auto user = st.cfg->authenticate ? st.cfg->authenticate(password) : std::nullopt;
  if (!user) return std::nullopt;
  bool first = false;
  {
    std::lock_guard lk(st.mu);
    // Only the first login picks the congestion control; a repeated one just replaces the user.
    first = !st.authed;
    st.authed = true;
    st.user = *user;
  }
  if (first) {
    // Brutal at the client's receive rate (capped by ours) unless the client
    // gave none or we ignore it; BBR otherwise.
    std::uint64_t rx = 0;
    // Text that does not start with a number, or a number too large for 64 bits, leaves rx at 0,
    // which counts as no rate given.
    std::from_chars(clientRx.data(), clientRx.data() + clientRx.size(), rx);
    std::uint64_t rate = st.cfg->ignoreClientBandwidth ? 0 : rx;
    // With up at 50000 and a client rate of 80000 the sender gets 50000; an up of 0 sets no cap.
    if (rate && st.cfg->up) rate = std::min(rate, st.cfg->up);
    if (rate) st.conn->SetCongestionController(std::make_unique<quic::congestion::BrutalSender>(rate));
    else if (st.cfg->bbr) st.cfg->bbr(*st.conn);
  }
  transport::http3::Response resp;
  resp.status = kStatusAuthOK;
  std::string rxText = st.cfg->ignoreClientBandwidth || st.cfg->down == 0 ? "auto" : std::to_string(st.cfg->down);
  resp.headers = {{std::string(kHeaderUDP), st.cfg->udp ? "true" : "false"},
                  {std::string(kHeaderCCRX), rxText},
                  {std::string(kHeaderPadding), Padding(256, 2048)}};
  return resp;
}

Task<void> HandleStream(std::shared_ptr<ConnState> st, net::ConnPtr s) {
  std::string user;
  {
    std::lock_guard lk(st->mu);
    // Copied under the lock because a repeated login may replace the user while this stream is
    // still waiting for its request.
    user = st->user;
  }
  (void)s->SetReadDeadline(Clock::now() + st->cfg->requestTimeout);
  auto [addr, err] = co_await ReadTcpRequest(*s);
  if (err) {
    s->Close();
    co_return;
  }
  (void)s->SetReadDeadline({});
  // The positive answer is sent before onStream is called, so it says nothing about whether the
  // requested address can be reached.
  auto resp = PackTcpResponse(true, "");
  if (auto w = co_await s->Write(std::as_bytes(std::span(resp))); w.err()) {
    s->Close();
    co_return;
  }
  if (st->cfg->onStream) st->cfg->onStream(std::move(s), std::move(addr), std::move(user));
  else s->Close();
}

Task<void> Datagrams(std::shared_ptr<ConnState> st) {
  for (;;) {
    auto [d, err] = co_await st->conn->ReceiveDatagram();
    if (err) break;
    std::string user;
    {
      std::lock_guard lk(st->mu);
      if (!st->authed) continue;  // nothing is kept for a client that has not authenticated
      user = st->user;
    }
    if (!st->cfg->udp) continue;
    auto [m, merr] = Unpack(d);
    if (merr) continue;
    // Kept apart because the message is moved into Feed before the loop is done.
    std::uint32_t id = m.sessionId;
    // Declared outside the locked block: if this becomes the last reference, the destructor runs
    // Close, which locks mu itself.
    std::shared_ptr<ServerSession> s;
    bool fresh = false;
    {
      std::lock_guard lk(st->mu);
      auto it = st->sessions.find(id);
      if (it != st->sessions.end()) s = it->second.lock();
      if (!s) {
        // When the map is full, a datagram that would open a session is dropped before it reaches
        // the defragmenter, while live sessions carry on.
        if (st->sessions.size() >= st->cfg->maxUdpSessions) continue;
        s = std::make_shared<ServerSession>(st, id);
        st->sessions[id] = s;
        fresh = true;
      }
    }
    auto whole = st->defrag.Feed(std::move(m));
    // The first datagram of a session opens it even if it is just a fragment. The handler gets the
    // session before any message is queued; with no handler it is closed, which also takes it out
    // of the map.
    if (fresh) {
      if (st->cfg->onUdp) st->cfg->onUdp(s, st->conn->RemoteAddr(), user);
      else s->Close();
    }
    if (whole) s->Push(std::move(*whole));
  }
  std::map<std::uint32_t, std::weak_ptr<ServerSession>> sessions;
  {
    std::lock_guard lk(st->mu);
    // Swapping the map out lets the sessions be ended without holding mu.
    sessions.swap(st->sessions);
  }
  for (auto& [id, w] : sessions)
    if (auto s = w.lock()) s->End();
}

Task<void> AuthDeadline(std::shared_ptr<ConnState> st) {
  co_await rt::Sleep(st->cfg->authTimeout);
  bool authed;
  {
    std::lock_guard lk(st->mu);
    authed = st->authed;
  }
  if (!authed) (void)st->conn->CloseWithError(kCloseProtocolError, "authentication timeout");
}

Task<transport::http3::Response> HandleRequest(std::weak_ptr<ConnState> weak, transport::http3::Request r) {
  auto st = weak.lock();
  if (!st) co_return transport::http3::Response{404, {}, ""};
  if (auto resp = Authenticate(*st, r)) co_return *resp;
  // Copied first, since the configuration is reached through the state that is released next.
  auto masquerade = st->cfg->masquerade;
  st.reset();  // a slow upstream does not keep the connection's state
  if (masquerade) co_return co_await masquerade(std::move(r));
  co_return transport::http3::Response{404, {}, ""};
}

// Takes the handler and the request by value so that the coroutine frame owns both while it
// exists.
Task<transport::http3::Response> Answer(transport::http3::Server::Handler h, transport::http3::Request r) {
  co_return h(r);
}

}  // namespace

Masquerade SyncMasquerade(transport::http3::Server::Handler h) {
  return [h](transport::http3::Request r) { return Answer(h, std::move(r)); };
}

Task<void> ServeConn(quic::QuicConnPtr conn, std::shared_ptr<const ServerConfig> cfg) {
  auto st = std::make_shared<ConnState>();
  st->conn = conn;
  st->cfg = cfg;
  rt::Spawn(rt::NewStrand(), AuthDeadline(st), "hysteria2 auth deadline");
  rt::Spawn(conn->strand(), Datagrams(st), "hysteria2 datagrams");
  // The callbacks hold the state weakly; a strong capture would keep it, and the connection inside
  // it, alive as long as the callbacks themselves.
  std::weak_ptr<ConnState> weak = st;
  auto handler = [weak](transport::http3::Request r) { return HandleRequest(weak, std::move(r)); };
  transport::http3::Server::Hijacker hijack;
  hijack.wants = [](std::uint64_t type) { return type == kFrameTypeTcpRequest; };
  hijack.take = [weak](std::int64_t id, std::vector<std::uint8_t> rest) {
    auto st = weak.lock();
    if (!st) return;
    bool authed;
    {
      std::lock_guard lk(st->mu);
      authed = st->authed;
    }
    auto& core = st->conn->core();
    if (!authed) {
      // Ends both directions: the reset covers our sending side, the stop-sending asks the client
      // to quit its own.
      core.StreamReset(static_cast<std::uint64_t>(id), 0);
      core.StreamStopSending(static_cast<std::uint64_t>(id), 0);
      st->conn->Kick();
      return;
    }
    net::ConnPtr s = std::make_shared<quic::QuicStream>(st->conn, static_cast<std::uint64_t>(id));
    // Bytes handed over along with the stream go in front of it, so that ReadTcpRequest starts at
    // the right place.
    if (!rest.empty()) {
      std::vector<std::byte> head(rest.size());
      std::memcpy(head.data(), rest.data(), rest.size());
      s = net::NewCachedConn(std::move(s), std::move(head));
    }
    rt::Spawn(st->conn->strand(), HandleStream(st, std::move(s)), "hysteria2 stream");
  };
  // Nothing before authentication needs a body: keep what a visitor can make
  // us hold small.
  co_await transport::http3::Server::ServeAsync(conn, std::move(handler), std::move(hijack), cfg->maxRequestBody);
  (void)conn->CloseWithError(kCloseOK, "");
}

Task<void> Serve(std::shared_ptr<quic::QuicListener> l, std::shared_ptr<const ServerConfig> cfg) {
  for (;;) {
    auto [c, err] = co_await l->Accept();
    if (err) co_return;
    // Each connection runs as its own task, so a slow one does not hold up Accept, and those
    // already started are not ended by this loop returning.
    rt::Spawn(c->strand(), ServeConn(c, cfg), "hysteria2 connection");
  }
}

}  // namespace ostrel::transport::hysteria2
