/*
 * Runs TCP streams and UDP sessions over one shared QUIC connection that is dialled on demand.
 * DialTCP and DialUDP get a stream from OpenStream, which calls Connect when there is no live
 * connection; Connect exchanges hellos on a control stream and starts ReceiveLoop. That loop sorts
 * incoming datagrams by session id into the queues that UdpConn::ReadFrom drains. mu_ is held
 * across a whole connect, stateMu_ just briefly for cur_ and closed_, and a session's own mu
 * guards its map of UDP sessions.
 */
#include "core/kernel/transport/hysteria/client.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::transport::hysteria {

namespace {

// Codes given to the peer when the control stream exchange fails or the server refuses the hello;
// an ordinary close uses 0.
constexpr std::uint64_t kCloseProtocolError = 1, kCloseAuthError = 2;

// A TCP stream whose server response may still be due (fast open): the
// first read takes it first.
class HyTcpConn final : public net::ConnWrapper<HyTcpConn>, public net::HalfCloser {
 public:
  // Bases are initialised before members, so ConnWrapper gets its copy of s before stream_ moves
  // it away.
  HyTcpConn(std::shared_ptr<quic::QuicStream> s, bool established)
      : ConnWrapper(s), stream_(std::move(s)), established_(established) {}
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (!established_) {
      auto [resp, err] = co_await ReadServerResponse(*stream_);
      if (err) {
        stream_->Close();
        co_return IoResult{0, err};
      }
      if (!resp.ok) {
        stream_->Close();
        co_return IoResult{0, Error::New(Sprintf("connection rejected: %s", resp.message))};
      }
      // Set after an accepted response, so later reads go straight to the stream. There is no
      // lock, so reads must not overlap.
      established_ = true;
    }
    co_return co_await stream_->Read(p);
  }
  Error CloseWrite() override { return stream_->CloseWrite(); }

 private:
  std::shared_ptr<quic::QuicStream> stream_;
  bool established_;
};

// The server's answer to a request; the stream is closed on a failure.
Task<errors::Result<ServerResponse>> ReadAccepted(quic::QuicStream& stream) {
  auto [resp, err] = co_await ReadServerResponse(stream);
  if (err) {
    stream.Close();
    co_return err;
  }
  if (!resp.ok) {
    stream.Close();
    co_return Error::New(Sprintf("connection rejected: %s", resp.message));
  }
  co_return errors::Result<ServerResponse>(std::move(resp), Error{});
}

}  // namespace

std::shared_ptr<Client> Client::New(ClientConfig cfg) { return std::shared_ptr<Client>(new Client(std::move(cfg))); }

Client::~Client() { Close(); }

// The session is moved out under the lock and closed after its release. Setting closed_ also makes
// a Connect still in progress give up its connection.
void Client::Close() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(stateMu_);
    if (closed_) return;
    closed_ = true;
    s = std::move(cur_);
  }
  if (s) (void)s->conn->CloseWithError(0, "");
}

// Called with mu_ held by OpenStream, so two connects do not overlap. After a successful dial,
// each failing step closes the new connection before returning.
Task<errors::Result<std::shared_ptr<Client::Session>>> Client::Connect() {
  auto [q, err] = co_await cfg_.dial();
  if (err) co_return err;
  ++connects_;
  auto [ctl, serr] = co_await q->OpenStreamBy(Clock::now() + cfg_.helloTimeout);
  if (serr) {
    (void)q->CloseWithError(kCloseProtocolError, "protocol error");
    co_return serr;
  }
  (void)ctl->SetDeadline(Clock::now() + cfg_.helloTimeout);
  ClientHello hello{cfg_.sendBps, cfg_.recvBps, cfg_.auth};
  if (Error e = co_await WriteClientHello(*ctl, hello)) {
    (void)q->CloseWithError(kCloseProtocolError, "protocol error");
    co_return e;
  }
  auto [sh, herr] = co_await ReadServerHello(*ctl);
  if (herr) {
    (void)q->CloseWithError(kCloseProtocolError, "protocol error");
    co_return herr;
  }
  (void)ctl->SetDeadline({});
  // The server's announced receive rate is handed to the congestion factory; if that gives null,
  // the connection keeps the controller it has.
  if (sh.ok && cfg_.congestion) {
    if (auto cc = cfg_.congestion(sh.recvBps)) q->SetCongestionController(std::move(cc));
  }
  if (!sh.ok) {
    (void)q->CloseWithError(kCloseAuthError, "auth error");
    co_return Error::New(Sprintf("auth error: %s", sh.message));
  }
  auto s = std::make_shared<Session>();
  s->conn = q;
  s->control = ctl;
  {
    std::lock_guard lk(stateMu_);
    // Close may have run during the waits above, when cur_ did not yet hold this connection, so it
    // has to be closed here.
    if (closed_) {
      (void)q->CloseWithError(0, "");
      co_return Error::New("closed");
    }
    cur_ = s;
  }
  rt::Spawn(q->strand(), ReceiveLoop(s), "hysteria datagrams");
  co_return errors::Result<std::shared_ptr<Session>>(s, Error{});
}

// False before the first connection and after Close, since cur_ is null in both cases.
bool Client::ConnectionEnded() {
  std::lock_guard lk(stateMu_);
  return cur_ && cur_->ended.load();
}

Task<void> Client::ReceiveLoop(std::shared_ptr<Session> s) {
  for (;;) {
    auto [d, err] = co_await s->conn->ReceiveDatagram();
    if (err) {
      s->ended = true;
      break;
    }
    auto [m, merr] = Unpack(d);
    // A datagram that does not parse is dropped without ending the loop.
    if (merr) continue;
    auto whole = s->defrag.Feed(std::move(m));
    if (!whole) continue;
    // Declared outside the lock on purpose: if this becomes the last reference, ~UdpConn runs
    // Close, which takes s->mu itself.
    std::shared_ptr<UdpConn> u;
    {
      std::lock_guard lk(s->mu);
      auto it = s->sessions.find(whole->sessionId);
      if (it != s->sessions.end()) u = it->second.lock();
    }
    if (u) u->queue_.Push(std::move(*whole));
  }
}

Task<errors::Result<std::pair<std::shared_ptr<Client::Session>, std::shared_ptr<quic::QuicStream>>>>
Client::OpenStream() {
  using R = errors::Result<std::pair<std::shared_ptr<Session>, std::shared_ptr<quic::QuicStream>>>;
  // Held while connecting, so dials that arrive together wait and then share the new connection.
  co_await mu_.Lock();
  packet::AsyncUnlock unlock(mu_);
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(stateMu_);
    if (closed_) co_return Error::New("closed");
    s = cur_;
  }
  if (!s || s->conn->Finished()) {
    auto [fresh, err] = co_await Connect();
    if (err) co_return err;
    s = fresh;
  }
  // Never waits under the lock: a full stream budget fails this stream
  // only, and the connection stays.
  auto [st, serr] = co_await s->conn->OpenStreamBy(TimePoint::min());
  if (!serr) co_return R(std::make_pair(s, st), Error{});
  // Reconnecting here would cut off the streams already running.
  if (serr.Is(quic::StreamLimitReached())) co_return serr;
  // The connection has ended: one reconnect.
  auto [fresh, err] = co_await Connect();
  if (err) co_return err;
  auto [again, aerr] = co_await fresh->conn->OpenStreamBy(TimePoint::min());
  if (aerr) co_return aerr;
  co_return R(std::make_pair(fresh, again), Error{});
}

// With fast open this returns once the request is written, and a rejection shows up at the first
// Read of the HyTcpConn.
Task<errors::Result<net::ConnPtr>> Client::DialTCP(std::string host, std::uint16_t port) {
  auto [r, err] = co_await OpenStream();
  if (err) co_return err;
  auto stream = r.second;
  ClientRequest req{false, host, port};
  if (Error e = co_await WriteClientRequest(*stream, req)) {
    stream->Close();
    co_return e;
  }
  if (!cfg_.fastOpen) {
    auto [resp, rerr] = co_await ReadAccepted(*stream);
    if (rerr) co_return rerr;
  }
  net::ConnPtr c = std::make_shared<HyTcpConn>(stream, !cfg_.fastOpen);
  co_return errors::Result<net::ConnPtr>(c, Error{});
}

Task<errors::Result<std::shared_ptr<UdpConn>>> Client::DialUDP() {
  auto [r, err] = co_await OpenStream();
  if (err) co_return err;
  auto [s, stream] = r;
  ClientRequest req{true, "", 0};
  if (Error e = co_await WriteClientRequest(*stream, req)) {
    stream->Close();
    co_return e;
  }
  // Waited for even with fast open, because the response carries the session id.
  auto [resp, rerr] = co_await ReadAccepted(*stream);
  if (rerr) co_return rerr;
  std::shared_ptr<UdpConn> u(new UdpConn(s, stream, resp.udpSessionId));
  {
    std::lock_guard lk(s->mu);
    // The map holds a weak reference, so dropping the caller's UdpConn can still end the session.
    s->sessions[resp.udpSessionId] = u;
  }
  rt::Spawn(s->conn->strand(), UdpConn::Hold(u), "hysteria udp session");
  co_return errors::Result<std::shared_ptr<UdpConn>>(u, Error{});
}

// --- UDP sessions ------------------------------------------------------------

UdpConn::~UdpConn() { Close(); }

// Watches the session's stream and closes the UdpConn when it ends; bytes read from it are thrown
// away. The strong reference is dropped first, or this task would keep the UdpConn alive.
Task<void> UdpConn::Hold(std::shared_ptr<UdpConn> self) {
  std::weak_ptr<UdpConn> weak = self;
  auto stream = self->stream_;
  self.reset();
  std::vector<std::byte> buf(1024);
  for (;;) {
    auto [n, err] = co_await stream->Read(buf);
    if (err) break;
  }
  if (auto u = weak.lock()) u->Close();
}

Task<net::PacketReadResult> UdpConn::ReadFrom(std::span<std::byte> p) {
  return ReadQueued(queue_, p, [](const UdpMessage& m) { return UdpAddr(m.host, m.port); }, Error::New("closed"));
}

// The target address travels inside each message as host and port. The payload is copied, so p is
// not tied to the message.
Task<IoResult> UdpConn::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  if (queue_.Closed()) co_return IoResult{0, Error::New("closed")};
  auto [hp, err] = net::SplitHostPort(to.String());
  if (err) co_return IoResult{0, err};
  UdpMessage m;
  m.sessionId = id_;
  m.host = hp.host;
  if (!net::ParsePort(hp.port, m.port)) co_return IoResult{0, Error::New(Sprintf("invalid port %s", hp.port))};
  auto b = quic::AsBytes(p);
  m.data.assign(b.begin(), b.end());
  if (Error e = co_await SendMessage(*s_->conn, std::move(m), 65535)) co_return IoResult{0, e};
  co_return IoResult{p.size(), Error{}};
}

void UdpConn::Close() {
  // A closed queue marks the work as done, so the destructor does nothing after an explicit Close.
  if (queue_.Closed()) return;
  queue_.Close();
  {
    std::lock_guard lk(s_->mu);
    auto it = s_->sessions.find(id_);
    // When Close runs from the destructor, the weak entry has already expired and cannot be
    // compared with this.
    if (it != s_->sessions.end() && it->second.expired()) s_->sessions.erase(it);
    else if (it != s_->sessions.end()) {
      auto held = it->second.lock();
      // Removes a live entry just when it is this object, so another session under the same id
      // stays.
      if (held.get() == this) s_->sessions.erase(it);
    }
  }
  stream_->Close();
}

net::Addr UdpConn::LocalAddr() const { return s_->conn->LocalAddr(); }

}  // namespace ostrel::transport::hysteria
