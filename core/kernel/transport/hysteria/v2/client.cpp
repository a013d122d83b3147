/*
 * Turns dial requests into streams and UDP sessions over a shared QUIC connection. DialTCP and
 * ListenUDP both go through Connected, which reuses cur_ while it is alive and otherwise runs
 * Connect to dial, authenticate and choose the congestion controller. Connect then starts
 * ReceiveLoop, which hands incoming datagrams to sessions by id until receiving fails, then closes
 * their queues. Sessions own the Conn strongly while the Conn holds them weakly, so they form no
 * ownership cycle. mu_ is held across awaits to serialise connecting; stateMu_ and Conn::mu guard
 * short sections with no await inside.
 */
#include "core/kernel/transport/hysteria/v2/client.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/quic/congestion/brutal.hpp"

namespace ostrel::transport::hysteria2 {

net::Addr AddrFromText(std::string_view text, std::string network) {
  auto [hp, err] = net::SplitHostPort(text);
  if (err) return net::Addr::Text(std::move(network), std::string(text));
  std::uint16_t port = 0;
  net::ParsePort(hp.port, port);
  boost::asio::ip::address ip;
  if (net::ParseIp(hp.host, ip)) return net::Addr::Ip(std::move(network), ip, port);
  return net::Addr::Fqdn(std::move(network), hp.host, port);
}

// --- UDP sessions ------------------------------------------------------------

UdpSession::~UdpSession() { Close(); }

Task<net::PacketReadResult> UdpSession::ReadFrom(std::span<std::byte> p) {
  return hysteria::ReadQueued(queue_, p, [](const UdpMessage& m) { return AddrFromText(m.address); });
}

Task<IoResult> UdpSession::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  if (queue_.Closed()) co_return IoResult{0, errors::NetClosed()};
  UdpMessage m;
  m.sessionId = id_;
  m.address = to.String();
  auto b = quic::AsBytes(p);
  m.data.assign(b.begin(), b.end());
  if (Error e = co_await hysteria::SendMessage(*conn_, std::move(m), mtu_)) co_return IoResult{0, e};
  co_return IoResult{p.size(), Error{}};
}

void UdpSession::Close() {
  // The queue's closed state doubles as the session's, so a second call returns here. So does a
  // call after ReceiveLoop has closed the queue, when the map no longer holds this session.
  if (queue_.Closed()) return;
  queue_.Close();
  std::lock_guard lk(c_->mu);
  c_->sessions.erase(id_);
}

// --- client -----------------------------------------------------------------

std::shared_ptr<Client> Client::New(ClientConfig cfg) { return std::shared_ptr<Client>(new Client(std::move(cfg))); }

Client::~Client() { Close(); }

void Client::Close() {
  std::shared_ptr<UdpSession::Conn> c;
  {
    std::lock_guard lk(stateMu_);
    if (closed_) return;
    closed_ = true;
    // Moving cur_ out leaves it null, and the connection is then closed outside the lock.
    c = std::move(cur_);
  }
  if (c) (void)c->quic->CloseWithError(kCloseOK, "");
}

Task<errors::Result<std::shared_ptr<UdpSession::Conn>>> Client::Connected() {
  co_await mu_.Lock();
  // Holding mu_ across Connect makes concurrent callers wait for one handshake and, if it
  // succeeds, reuse its connection instead of each dialling their own.
  packet::AsyncUnlock unlock(mu_);
  std::shared_ptr<UdpSession::Conn> c;
  {
    std::lock_guard lk(stateMu_);
    if (closed_) co_return Error::New("hysteria2: client closed");
    c = cur_;
  }
  if (c && !c->quic->Finished()) co_return errors::Result<std::shared_ptr<UdpSession::Conn>>(c, Error{});
  co_return co_await Connect();
}

Task<errors::Result<std::shared_ptr<UdpSession::Conn>>> Client::Connect() {
  auto [q, err] = co_await cfg_.dial();
  if (err) co_return err;
  auto [h3, herr] = co_await transport::http3::Client::New(q);
  if (herr) {
    (void)q->CloseWithError(kCloseProtocolError, "");
    co_return herr;
  }
  transport::http3::Request req;
  req.method = "POST";
  req.authority = std::string(kAuthHost);
  req.path = std::string(kAuthPath);
  req.headers = {{std::string(kHeaderAuth), cfg_.password},
                 {std::string(kHeaderCCRX), std::to_string(cfg_.recvBps)},
                 {std::string(kHeaderPadding), Padding(256, 2048)}};
  auto [resp, rerr] = co_await h3->RoundTrip(std::move(req), 64 * 1024);
  if (rerr) {
    (void)q->CloseWithError(kCloseProtocolError, "");
    co_return rerr;
  }
  if (resp.status != kStatusAuthOK) {
    (void)q->CloseWithError(kCloseProtocolError, "");
    co_return Error::New(Sprintf("hysteria2: authentication failed, status code %d", resp.status));
  }
  bool udp = false;
  std::string rx;
  for (auto& [k, v] : resp.headers) {
    if (k == kHeaderUDP) udp = v == "true";
    else if (k == kHeaderCCRX) rx = v;
  }
  // The server's receive rate caps ours; "auto" (or nothing known) means BBR.
  std::uint64_t rate = 0;
  // With sendBps 1000, a server value of 600 gives 600 and one of 5000 gives 1000. A missing, zero
  // or unparsable value leaves the rate at 1000.
  if (rx != "auto" && cfg_.sendBps > 0) {
    std::uint64_t srx = 0;
    auto [p, ec] = std::from_chars(rx.data(), rx.data() + rx.size(), srx);
    (void)p;
    rate = ec == std::errc() && srx > 0 ? std::min(srx, cfg_.sendBps) : cfg_.sendBps;
  }
  if (rate > 0) q->SetCongestionController(std::make_unique<quic::congestion::BrutalSender>(rate));
  else if (cfg_.bbr) cfg_.bbr(*q);
  auto c = std::make_shared<UdpSession::Conn>();
  c->quic = q;
  c->h3 = h3;
  {
    // cur_ is set only after authentication has succeeded, together with the rate and UDP flag
    // that belong to it.
    std::lock_guard lk(stateMu_);
    sendRate_ = rate;
    serverUdp_ = udp;
    cur_ = c;
  }
  rt::Spawn(q->strand(), ReceiveLoop(c), "hysteria2 datagrams");
  co_return errors::Result<std::shared_ptr<UdpSession::Conn>>(c, Error{});
}

bool Client::ConnectionEnded() {
  std::lock_guard lk(stateMu_);
  return cur_ && cur_->ended.load();
}

// Static and given only the Conn, so the running loop does not keep the Client alive and its
// destructor can still close the connection.
Task<void> Client::ReceiveLoop(std::shared_ptr<UdpSession::Conn> c) {
  for (;;) {
    auto [d, err] = co_await c->quic->ReceiveDatagram();
    if (err) {
      c->ended = true;
      break;
    }
    auto [m, merr] = Unpack(d);
    if (merr) continue;
    auto whole = c->defrag.Feed(std::move(m));
    if (!whole) continue;
    // Declared outside the locked block on purpose: if this turns out to be the last reference,
    // the session's destructor calls Close, which takes c->mu and would deadlock if it were still
    // held here.
    std::shared_ptr<UdpSession> s;
    {
      std::lock_guard lk(c->mu);
      auto it = c->sessions.find(whole->sessionId);
      if (it != c->sessions.end()) s = it->second.lock();
    }
    if (s) s->queue_.Push(std::move(*whole));
  }
  // The map is swapped out under the lock so the queues can be closed without holding it.
  std::map<std::uint32_t, std::weak_ptr<UdpSession>> sessions;
  {
    std::lock_guard lk(c->mu);
    sessions.swap(c->sessions);
  }
  for (auto& [id, w] : sessions)
    if (auto s = w.lock()) s->queue_.Close();
}

Task<errors::Result<net::ConnPtr>> Client::DialTCP(std::string address) {
  auto [c, err] = co_await Connected();
  if (err) co_return err;
  auto [s, serr] = co_await c->quic->OpenStream();
  if (serr) co_return serr;
  auto req = PackTcpRequest(address);
  // From here on a failure closes only this stream; the shared connection stays up for its other
  // users.
  if (auto w = co_await s->Write(std::as_bytes(std::span(req))); w.err()) {
    s->Close();
    co_return w.err();
  }
  // A connection that died silently shows here rather than hanging the dial.
  (void)s->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  auto [resp, rerr] = co_await ReadTcpResponse(*s);
  (void)s->SetReadDeadline({});
  if (rerr) {
    s->Close();
    co_return rerr;
  }
  if (!resp.ok) {
    s->Close();
    co_return Error::New(Sprintf("hysteria2: connection rejected: %s", resp.message));
  }
  co_return errors::Result<net::ConnPtr>(s, Error{});
}

Task<errors::Result<std::shared_ptr<UdpSession>>> Client::ListenUDP() {
  auto [c, err] = co_await Connected();
  if (err) co_return err;
  if (!serverUdp_) co_return Error::New("hysteria2: UDP not enabled by the server");
  std::uint32_t id;
  {
    std::lock_guard lk(stateMu_);
    // The counter belongs to the client, not the connection, so ids keep rising across reconnects.
    id = nextSession_++;
  }
  std::shared_ptr<UdpSession> s(new UdpSession(c, id));
  s->conn_ = c->quic;
  s->mtu_ = cfg_.udpMtu ? cfg_.udpMtu : 1197;
  {
    std::lock_guard lk(c->mu);
    // Registered before the session is returned, so ReceiveLoop can already route the first reply
    // to it.
    c->sessions[id] = s;
  }
  co_return errors::Result<std::shared_ptr<UdpSession>>(s, Error{});
}

}  // namespace ostrel::transport::hysteria2
