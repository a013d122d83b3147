/*
 * Runs the protocol state machine, Connection, over real sockets and offers it to callers as
 * coroutines. Received datagrams go into Connection::Receive, then Kick wakes SendLoop, which
 * writes out what Connection::Send produces and calls Notify; blocked callers then look at the
 * state again. The loops and the stream and datagram calls work on the connection's strand, which
 * stands in for a lock. A client connection owns its socket, while server connections share the
 * strand and socket of a QuicListener, which sorts datagrams by connection ID and turns fitting
 * unknown ones into new connections. Finish ends a connection once, fixing the error that later
 * calls report.
 */
#include "core/kernel/transport/quic/endpoint.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/kernel/common/net/socket.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/quic/batch_recv.hpp"
#include "core/kernel/transport/quic/batch_send.hpp"

namespace ostrel::transport::quic {
namespace {


// Connection counts time in these nanoseconds; ToTimePoint turns them back, so both must use the
// same Clock.
Time NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

TimePoint ToTimePoint(Time t) {
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(t)));
}

// Runs t on strand s and resumes the caller where it was.
template <class T>
Task<T> Hop(Strand s, Task<T> t) {
  // Already on the strand, the task runs in place, without the cost of spawning it.
  if (s.running_in_this_thread()) co_return co_await std::move(t);
  co_return co_await asio::co_spawn(s, std::move(t), asio::use_awaitable);
}

// A strand on the socket's own io_context, so that its readiness and the
// connection's work never hop between threads.
Strand StrandFor(const net::PacketConnPtr& pc) {
  // A packet connection that is not our UDP type has no executor to share, so it gets a strand of
  // the runtime's choosing.
  if (auto* udp = dynamic_cast<net::UdpConn*>(pc.get())) {
    auto ex = udp->GetExecutor();
    // Every socket of the kernel lives on one of the runtime's io_contexts.
    auto& ctx = asio::query(ex, asio::execution::context);
    return asio::make_strand(static_cast<asio::io_context&>(ctx));
  }
  return rt::NewStrand();
}

// The mark that DatagramTooLargeLimit looks for inside a wrapped error.
const Error kTooLarge = Error::New("DATAGRAM frame too large");
const Error kListenerClosed = Error::New("quic: server closed");
const Error kNotClient = Error::New("quic: only a client moves to another socket");
const Error kCannotMove = Error::New("quic: the connection cannot move now");
const Error kStreamLimit = Error::New("quic: connection closed while opening a stream");

std::span<const std::byte> AsStd(Bytes b) { return {reinterpret_cast<const std::byte*>(b.data()), b.size()}; }

// Only our own UDP sockets, read in batches, carry ECN marks both ways.
bool CanMark(const net::PacketConnPtr& pc, const Config& cfg) {
  return cfg.batchReceive && dynamic_cast<net::UdpConn*>(pc.get()) != nullptr;
}

// Derives the token from secret and ID alone, so it can be computed again after the connection is
// gone. The leading "rst" keeps these inputs apart from those MakeToken authenticates with the
// same secret.
std::array<std::uint8_t, 16> ResetTokenFor(const std::array<std::uint8_t, 32>& secret, const ConnectionId& cid) {
  std::uint8_t mac[32];
  unsigned len = 0;
  std::vector<std::uint8_t> in = {'r', 's', 't'};
  in.insert(in.end(), cid.b, cid.b + cid.len);
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), in.data(), in.size(), mac, &len);
  std::array<std::uint8_t, 16> t{};
  // A stateless reset token has 16 bytes, so half of the 32-byte MAC is used.
  std::memcpy(t.data(), mac, 16);
  return t;
}

}  // namespace

Error StreamResetError(std::uint64_t code, bool remote) {
  return Error::New(Sprintf("stream reset with error code %d (%s)", code, std::string(remote ? "remote" : "local")));
}

// DatagramTooLargeLimit reads the number back out of this text, so the words "maximum: " must stay
// the same in both.
Error DatagramTooLarge(std::size_t maxPayload) {
  return Error::Wrap(Sprintf("DATAGRAM frame too large (maximum: %d bytes)", maxPayload), kTooLarge);
}

const Error& StreamLimitReached() {
  static const Error e = Error::New("too many open streams");
  return e;
}

std::optional<std::size_t> DatagramTooLargeLimit(const Error& e) {
  if (!e.Is(kTooLarge)) return std::nullopt;
  const std::string& t = e.Text();
  constexpr std::string_view kMaximum = "maximum: ";
  auto p = t.find(kMaximum);
  if (p == std::string::npos) return std::nullopt;
  // stoull stops at the first character that is no digit, which leaves out the " bytes)" after the
  // number.
  return static_cast<std::size_t>(std::stoull(t.substr(p + kMaximum.size())));
}

// --- QuicConn ------------------------------------------------------------------

QuicConn::QuicConn(Strand strand)
    : strand_(strand), wake_(strand), timer_(strand), sendWake_(strand) {
  // Both timers serve as condition variables: they are set never to expire, and cancelling one
  // wakes whoever waits on it.
  wake_.expires_at(TimePoint::max());
  sendWake_.expires_at(TimePoint::max());
}

QuicConn::~QuicConn() = default;

// The constructor is called through new here, and the object must be owned by a shared_ptr before
// Start, because the loops call shared_from_this.
std::shared_ptr<QuicConn> QuicConn::Make(Strand strand, std::unique_ptr<Connection> c, Options o) {
  std::shared_ptr<QuicConn> q(new QuicConn(strand));
  q->c_ = std::move(c);
  q->cfg_ = o.cfg;
  q->remote_ = o.remote;
  q->local_ = o.local;
  q->socket_ = std::move(o.socket);
  q->listener_ = o.listener;
  // Path 0 is the starting path. A server connection has no socket of its own and sends through
  // its listener's.
  if (q->socket_) q->sockets_.push_back({0, q->socket_});
  q->peers_.push_back({0, q->remote_});
  q->tx_ = BatchSender(std::max<std::size_t>(o.cfg.maxPacketSize, 1500));
  return q;
}

Time QuicConn::Now() const { return NowNs(); }

// A second call does nothing. Without a socket there is no receive loop: the listener hands in the
// datagrams through Take and Deliver.
void QuicConn::Start() {
  if (started_) return;
  started_ = true;
  auto self = shared_from_this();
  rt::Spawn(strand_, SendLoop(), "quic send");
  rt::Spawn(strand_, TimerLoop(), "quic timer");
  if (socket_) rt::Spawn(strand_, RecvLoop(socket_, 0), "quic receive");
}

// Wakes those waiting at this moment and is not remembered. That is enough because waiters test
// their condition on the strand and start waiting without giving it up in between.
void QuicConn::Notify() { wake_.cancel(); }

// The flag remembers the wish to send while SendLoop is busy in a flush and not waiting, when
// cancelling the timer would wake nobody.
void QuicConn::Kick() {
  sending_ = true;
  sendWake_.cancel();
}

Task<void> QuicConn::WaitChange() {
  // The cancellation comes back as a value rather than an exception. A wake-up says only that
  // something may have changed, so callers test again in a loop.
  co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
}

// For a single datagram. The listener's batches call Take for each datagram and Settle once at the
// end.
void QuicConn::Deliver(std::span<std::uint8_t> datagram, const net::Addr& from, std::uint8_t ecn) {
  Take(datagram, from, ecn, Now());
  Settle();
}

void QuicConn::Take(std::span<std::uint8_t> datagram, const net::Addr& from, std::uint8_t ecn, Time now) {
  if (finished_) return;
  c_->Receive(datagram, now, PathOf(from), ecn);
}

void QuicConn::Settle() {
  if (finished_) return;
  FollowPath();
  // The listener learns of IDs added or retired by the datagrams just taken before the send loop
  // gets its turn.
  if (auto l = listener_.lock()) l->SyncCids(this);
  Kick();
}

// Gives each peer address a small number that Connection uses as its path. An address dropped from
// the list gets a new number if it returns.
std::uint64_t QuicConn::PathOf(const net::Addr& from) {
  for (const auto& [id, a] : peers_)
    if (a == from) return id;
  // A few recent addresses; the one in use and the one being validated stay.
  if (peers_.size() >= 4) {
    // Drops the oldest entry that is not needed: with paths 0 to 3 known, 0 in use and 3 being
    // validated, path 1 goes.
    auto old = std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) {
      return p.first != c_->path() && !(c_->PathValidating() && p.first == c_->sendPath());
    });
    if (old != peers_.end()) peers_.erase(old);
  }
  peers_.push_back({nextPath_, from});
  return nextPath_++;
}

net::PacketConnPtr QuicConn::SocketFor(std::uint64_t path) const {
  for (const auto& [id, s] : sockets_)
    if (id == path) return s;
  return socket_;
}

net::Addr QuicConn::AddrFor(std::uint64_t path) const {
  for (const auto& [id, a] : peers_)
    if (id == path) return a;
  return remote_;
}

// Brings sockets and addresses in line with the path Connection has settled on. A client switches
// sockets, a server merely sends to another address.
void QuicConn::FollowPath() {
  std::uint64_t path = c_->path();
  if (socket_) {
    // Until validation ends either path may win, so both sockets stay open.
    if (c_->PathValidating()) return;
    auto cur = SocketFor(path);
    if (cur != socket_) {
      socket_ = cur;
      local_ = cur->LocalAddr();
    }
    // Closing a socket left behind makes its RecvLoop fail, see that it is no longer the current
    // one and end quietly.
    for (auto& [id, s] : sockets_)
      if (id != path) s->Close();
    std::erase_if(sockets_, [&](const auto& p) { return p.first != path; });
    return;
  }
  remote_ = AddrFor(path);
}

Task<Error> QuicConn::Migrate(net::PacketConnPtr socket, bool rebinding) {
  auto self = shared_from_this();
  // The state is passed as parameters, which live in the coroutine's own frame, so q holds the
  // connection across the waits.
  co_return co_await Hop(strand_, [](QuicConnPtr q, net::PacketConnPtr s, bool rebinding) -> Task<Error> {
    if (!q->socket_) co_return kNotClient;
    // A client may move once the handshake is confirmed, and (unless only
    // rebound) once the server gave it a connection ID to move with; those
    // come with the confirmation, so a short wait covers a lost one.
    Timer giveUp(q->strand_);
    // Shared with the timer's handler, which may still run after this coroutine has returned.
    auto waited = std::make_shared<bool>(false);
    bool armed = false;
    for (;;) {
      if (q->finished_) {
        s->Close();
        co_return q->finalError_;
      }
      if (q->c_->HandshakeConfirmed()) {
        if (rebinding || q->c_->SparePeerCids() > 0 || *waited) break;
        // Armed once only; otherwise each wake-up would start the second anew.
        if (!armed) {
          armed = true;
          giveUp.expires_after(std::chrono::seconds(1));
          giveUp.async_wait([q, waited](const boost::system::error_code& ec) {
            if (ec) return;
            *waited = true;
            q->Notify();
          });
        }
      }
      // SendLoop's Notify brings us back here, as does the timer above.
      co_await q->WaitChange();
    }
    giveUp.cancel();
    std::uint64_t id = q->nextPath_++;
    if (!q->c_->Migrate(id, q->Now(), rebinding)) {
      s->Close();
      co_return kCannotMove;
    }
    // Must be listed before Kick: SocketFor falls back to the old socket for a path it does not
    // know.
    q->sockets_.push_back({id, s});
    rt::Spawn(q->strand_, q->RecvLoop(s, id), "quic receive");
    // The old socket is closed by FollowPath once a datagram came in after
    // the move; closing it here, at once, stalled a rebound connection.
    q->Kick();
    co_return Error{};
  }(self, std::move(socket), rebinding));
}

// Reads one client socket until it fails or the connection ends. The path comes from the socket,
// not from the sender's address, so after a move two such loops can run side by side.
Task<void> QuicConn::RecvLoop(net::PacketConnPtr socket, std::uint64_t path) {
  auto self = shared_from_this();
  BatchReceiver rx(socket, cfg_.batchReceive);
  while (!finished_) {
    Error err = co_await rx.Receive();
    if (finished_) co_return;
    if (err) {
      if (errors::IsTimeout(err)) continue;
      // A socket we moved away from.
      if (socket != socket_) co_return;
      // The socket is gone: nothing more will arrive.
      c_->Close(false, 0, "socket closed", Now());
      // Set before Finish, which fills in an error only where none stands, so callers see the
      // socket's own failure.
      finalError_ = err;
      Finish();
      co_return;
    }
    // One read's datagrams arrived together: one clock reading for them.
    Time now = Now();
    for (const auto& d : rx.Datagrams()) c_->Receive(d.data, now, path, d.ecn);
    FollowPath();
    Kick();
  }
}

// Sends until Connection has nothing more, then deals with the consequences: handshake done,
// timer, waiters, end of the connection. It is also what wakes readers, since received data leads
// here through Kick.
Task<void> QuicConn::SendLoop() {
  auto self = shared_from_this();
  bool handshakeSeen = false;
  while (!finished_) {
    // Cleared before the round, so that a Kick arriving during a flush sets it again and is
    // noticed below.
    sending_ = false;
    bool gone = false;
    // A round is limited to 256 packets, so that a large transfer lets others on the strand have
    // their turn.
    for (int i = 0; i < 256 && !gone; ++i) {
      auto slot = tx_.Next();
      // An empty slot means the batch is full; it has to be written out before the next packet can
      // be built.
      if (slot.empty()) {
        gone = co_await FlushSends();
        if (gone || finished_) break;
        slot = tx_.Next();
      }
      std::size_t n = c_->Send(slot, Now());
      if (!n) break;
      // The socket is held for the write: a listener may go meanwhile.
      net::PacketConnPtr pc = socket_ ? SocketFor(c_->sendPath()) : nullptr;
      net::Addr to = socket_ ? remote_ : AddrFor(c_->sendPath());
      if (!pc) {
        // A server connection borrows the listener's socket, and only while that is still open.
        auto l = listener_.lock();
        if (l && !l->socketClosed_) pc = l->socket_;
      }
      if (!pc) break;
      tx_.Commit(n, pc, to, c_->sendEcn());
      // The limit was hit, so more may be waiting: the loop must come round again rather than
      // sleep.
      if (i == 255) sending_ = true;
    }
    // Writes out the last, partly filled batch.
    if (!gone && !tx_.empty()) co_await FlushSends();
    if (finished_) co_return;
    if (!handshakeSeen && c_->HandshakeDone()) {
      // The listener is told once, and moves the connection to those ready for Accept.
      handshakeSeen = true;
      if (auto l = listener_.lock()) l->Established(this);
    }
    // Re-armed only to fire sooner: a timer that comes early costs a look
    // (OnTimer acts on due deadlines only), each re-arm a system call.
    if (Time next = c_->NextTimer(); next && (!timerAt_ || next < timerAt_)) timer_.cancel();
    // Everything that changed since the last round, by receiving, timers or sending, is announced
    // here, before the checks that may end the loop.
    Notify();
    auto st = c_->state();
    if (st == Connection::State::Closed || st == Connection::State::Draining ||
        (st == Connection::State::Closing && c_->closeInfo().kind != CloseInfo::Kind::PeerApp) ||
        (!socket_ && listener_.expired())) {
      Finish();
      co_return;
    }
    if (sending_) {
      // Posting puts this loop behind the work already queued on the strand.
      co_await asio::post(strand_, asio::use_awaitable);
      continue;
    }
    // No Kick can be missed: the strand is not given up between the test of sending_ and this
    // wait.
    co_await sendWake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// True means this round of sending is over, not the connection; SendLoop still goes on to its
// state checks.
Task<bool> QuicConn::FlushSends() {
  try {
    // A datagram that could not leave counts as lost.
    co_return static_cast<bool>(co_await tx_.Flush());
  } catch (const std::exception&) {
    co_return true;  // the socket went away under us
  }
}

// Sleeps until Connection's next deadline. If it is armed for 50 ms and an ACK moves the deadline
// to 80, it wakes at 50, finds nothing due and sleeps again until 80.
Task<void> QuicConn::TimerLoop() {
  auto self = shared_from_this();
  while (!finished_) {
    Time t = c_->NextTimer();
    timerAt_ = t;
    // Zero stands for no deadline; the wait then lasts until someone cancels the timer.
    timer_.expires_at(t ? ToTimePoint(t) : TimePoint::max());
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Zero also tells SendLoop that no deadline is armed, so it cancels the wait as soon as there
    // is one.
    timerAt_ = 0;
    if (finished_) co_return;
    // A cancelled wait only means that the deadline has to be read again.
    if (!ec) {
      c_->OnTimer(Now());
      Kick();
    }
  }
}

// Ends the connection once; later calls return at once. The calling loop's own reference keeps the
// object alive while the listener drops its references.
void QuicConn::Finish() {
  if (finished_) return;
  finished_ = true;
  // A socket error set earlier wins, then the reason Connection knows, then a plain closed error.
  // So finalError_ is filled whenever finished_ is true, and callers can return it without a test.
  if (!finalError_) finalError_ = CloseError(c_->closeInfo());
  if (!finalError_) finalError_ = errors::NetClosed();
  if (socket_) socket_->Close();
  for (auto& [id, s] : sockets_) s->Close();
  if (auto l = listener_.lock()) l->Unregister(this);
  // Both loops wake from their timers, see finished_ and return.
  timer_.cancel();
  sendWake_.cancel();
  Notify();
}

Error QuicConn::CloseReason() const { return finalError_; }

Task<Error> QuicConn::HandshakeComplete() {
  auto self = shared_from_this();
  co_return co_await Hop(strand_, [](QuicConnPtr q) -> Task<Error> {
    for (;;) {
      // Asked before finished_, so a connection that completed its handshake and ended since still
      // reports success.
      if (q->c_->HandshakeDone()) co_return Error{};
      if (q->finished_) co_return q->finalError_;
      co_await q->WaitChange();
    }
  }(self));
}

Task<errors::Result<std::vector<std::uint8_t>>> QuicConn::ExportKeyingMaterial(std::vector<std::uint8_t> label,
                                                                               std::vector<std::uint8_t> context,
                                                                               std::size_t n) {
  // The keys exist only after the handshake, so this waits for it and passes on its failure.
  if (Error e = co_await HandshakeComplete()) co_return e;
  auto self = shared_from_this();
  co_return co_await Hop(strand_, [](QuicConnPtr q, std::vector<std::uint8_t> l, std::vector<std::uint8_t> c,
                                     std::size_t len) -> Task<errors::Result<std::vector<std::uint8_t>>> {
    co_return q->c_->ExportKeyingMaterial(l, c, len);
  }(self, std::move(label), std::move(context), n));
}

Task<Error> QuicConn::Done() {
  auto self = shared_from_this();
  co_return co_await Hop(strand_, [](QuicConnPtr q) -> Task<Error> {
    while (!q->finished_) co_await q->WaitChange();
    co_return q->finalError_;
  }(self));
}

Task<errors::Result<std::shared_ptr<QuicStream>>> QuicConn::Open(bool bidi, TimePoint by) {
  auto self = shared_from_this();
  using R = errors::Result<std::shared_ptr<QuicStream>>;
  co_return co_await Hop(strand_, [](QuicConnPtr q, bool bidi, TimePoint by) -> Task<R> {
    // A bounded wait: the deadline wakes the waiters, which look again.
    std::optional<Timer> limit;
    // Without a bound no timer is needed, and a deadline already past allows just the one attempt
    // below.
    if (by != TimePoint::max() && by > Clock::now()) {
      limit.emplace(q->strand_);
      limit->expires_at(by);
      limit->async_wait([q](const boost::system::error_code& ec) {
        if (!ec) q->Notify();
      });
    }
    for (;;) {
      if (q->finished_) co_return q->finalError_;
      // The attempt precedes the deadline test, so a free stream is given even at or after the
      // deadline.
      std::int64_t id = q->c_->OpenStream(bidi);
      if (id >= 0) co_return R(std::make_shared<QuicStream>(q, static_cast<std::uint64_t>(id)), Error{});
      // Reported only after an attempt failed. While the connection is closing the attempts fail
      // too, and the wait goes on until finished_ or the deadline.
      if (Clock::now() >= by) co_return StreamLimitReached();
      co_await q->WaitChange();
    }
  }(self, bidi, by));
}

Task<errors::Result<std::shared_ptr<QuicStream>>> QuicConn::Accept(bool bidi) {
  auto self = shared_from_this();
  co_return co_await Hop(strand_, [](QuicConnPtr q, bool bidi) -> Task<errors::Result<std::shared_ptr<QuicStream>>> {
    for (;;) {
      // Streams already queued are handed out even after the connection has ended.
      if (auto id = q->c_->AcceptStream(bidi))
        co_return errors::Result<std::shared_ptr<QuicStream>>(std::make_shared<QuicStream>(q, *id), Error{});
      if (q->finished_) co_return q->finalError_;
      co_await q->WaitChange();
    }
  }(self, bidi));
}

Task<errors::Result<std::shared_ptr<QuicStream>>> QuicConn::OpenStream() { return Open(true, TimePoint::max()); }
Task<errors::Result<std::shared_ptr<QuicStream>>> QuicConn::OpenStreamBy(TimePoint by) { return Open(true, by); }
Task<errors::Result<std::shared_ptr<QuicStream>>> QuicConn::OpenUniStream() { return Open(false, TimePoint::max()); }
Task<errors::Result<std::shared_ptr<QuicStream>>> QuicConn::AcceptStream() { return Accept(true); }
Task<errors::Result<std::shared_ptr<QuicStream>>> QuicConn::AcceptUniStream() { return Accept(false); }

// Success means queued, not sent: a full queue may still drop the datagram before it leaves.
Task<Error> QuicConn::SendDatagram(std::vector<std::uint8_t> data) {
  auto self = shared_from_this();
  co_return co_await Hop(strand_, [](QuicConnPtr q, std::vector<std::uint8_t> d) -> Task<Error> {
    if (q->finished_) co_return q->finalError_;
    if (!q->c_->SendDatagram(d)) co_return DatagramTooLarge(q->c_->MaxDatagramPayload());
    q->Kick();
    co_return Error{};
  }(self, std::move(data)));
}

Task<errors::Result<std::vector<std::uint8_t>>> QuicConn::ReceiveDatagram() {
  auto self = shared_from_this();
  co_return co_await Hop(strand_, [](QuicConnPtr q) -> Task<errors::Result<std::vector<std::uint8_t>>> {
    for (;;) {
      // Datagrams that arrived before the end are still delivered before the error.
      if (auto d = q->c_->RecvDatagram()) co_return errors::Result<std::vector<std::uint8_t>>(std::move(*d), Error{});
      if (q->finished_) co_return q->finalError_;
      co_await q->WaitChange();
    }
  }(self));
}

Task<errors::Result<std::size_t>> QuicConn::SendDatagrams(std::vector<std::vector<std::uint8_t>> batch) {
  auto self = shared_from_this();
  using R = errors::Result<std::size_t>;
  co_return co_await Hop(strand_, [](QuicConnPtr q, std::vector<std::vector<std::uint8_t>> b) -> Task<R> {
    if (q->finished_) co_return q->finalError_;
    // One that is too large is skipped without an error. The maximum returned below lets the
    // caller size its next batch.
    for (const auto& d : b) (void)q->c_->SendDatagram(d);
    q->Kick();
    co_return R(q->c_->MaxDatagramPayload(), Error{});
  }(self, std::move(batch)));
}

Task<errors::Result<std::vector<std::vector<std::uint8_t>>>> QuicConn::ReceiveDatagrams() {
  auto self = shared_from_this();
  using R = errors::Result<std::vector<std::vector<std::uint8_t>>>;
  co_return co_await Hop(strand_, [](QuicConnPtr q) -> Task<R> {
    for (;;) {
      // Takes everything waiting in one go and waits only when there is nothing, so a successful
      // result holds at least one datagram.
      std::vector<std::vector<std::uint8_t>> got;
      while (auto d = q->c_->RecvDatagram()) got.push_back(std::move(*d));
      if (!got.empty()) co_return R(std::move(got), Error{});
      if (q->finished_) co_return q->finalError_;
      co_await q->WaitChange();
    }
  }(self));
}

Task<bool> QuicConn::UpdateKey() {
  auto self = shared_from_this();
  co_return co_await Hop(strand_, [](QuicConnPtr q) -> Task<bool> {
    bool ok = q->c_->InitiateKeyUpdate();
    q->Kick();
    co_return ok;
  }(self));
}

// Returns before the close has happened. The posted work hands code and reason to Connection, and
// SendLoop then sends the close and finishes.
Error QuicConn::CloseWithError(std::uint64_t code, std::string reason) {
  auto self = shared_from_this();
  asio::post(strand_, [self, code, reason = std::move(reason)]() mutable {
    if (self->finished_) return;
    self->c_->Close(true, code, std::move(reason), self->Now());
    self->Kick();
  });
  return {};
}

void QuicConn::SetCongestionController(congestion::ControllerPtr cc) {
  auto self = shared_from_this();
  // The shared holder makes the handler copyable even if the controller itself can only be moved.
  auto holder = std::make_shared<congestion::ControllerPtr>(std::move(cc));
  asio::dispatch(strand_, [self, holder] { self->c_->SetController(std::move(*holder)); });
}

congestion::RttStats QuicConn::RttStats() const { return c_->rttStats(); }
std::string QuicConn::Alpn() const { return c_->Alpn(); }
std::string QuicConn::ServerName() const { return c_->ServerName(); }
bool QuicConn::EarlyDataAccepted() const { return c_->EarlyDataAccepted(); }
Connection::Stats QuicConn::Stats() const { return c_->stats(); }

// --- QuicStream ------------------------------------------------------------------

QuicStream::QuicStream(QuicConnPtr conn, std::uint64_t id)
    : conn_(std::move(conn)), id_(id), readTimer_(conn_->strand_), writeTimer_(conn_->strand_) {}

QuicStream::~QuicStream() {
  if (!closed_) {
    // Connection and ID are copied because shared_from_this no longer works in a destructor. The
    // posted work does what Close would have done.
    auto c = conn_;
    std::uint64_t id = id_;
    asio::post(c->strand_, [c, id] {
      c->c_->StreamWrite(id, {}, true);
      c->c_->StreamStopSending(id, 0);
      c->c_->StreamRelease(id);
      c->Kick();
    });
  }
}

// The caller's buffer must stay valid until the task completes. Data comes first, so bytes already
// received are delivered even after the connection ended or the deadline passed.
Task<IoResult> QuicStream::Read(std::span<std::byte> p) {
  auto self = std::static_pointer_cast<QuicStream>(shared_from_this());
  co_return co_await Hop(conn_->strand_, [](std::shared_ptr<QuicStream> s, std::span<std::byte> p) -> Task<IoResult> {
    QuicConn& q = *s->conn_;
    MutBytes out(reinterpret_cast<std::uint8_t*>(p.data()), p.size());
    for (;;) {
      auto r = q.c_->StreamRead(s->id_, out);
      if (r.n) {
        // Reading may have queued new flow-control limits, and the peer may be waiting for them.
        q.Kick();
        co_return IoResult{r.n, {}};
      }
      if (r.fin) co_return IoResult{0, errors::EOF_()};
      if (r.reset) co_return IoResult{0, StreamResetError(r.code, true)};
      if (q.finished_) co_return IoResult{0, q.finalError_};
      // The stream's entry is gone, so there is nothing more to read; this is reported as an
      // ordinary end.
      if (r.unknown) co_return IoResult{0, errors::EOF_()};
      if (s->readExpired_) co_return IoResult{0, errors::DeadlineExceeded()};
      co_await q.WaitChange();
    }
  }(self, p));
}

// Completes once the stream's buffer has taken all the bytes, which is not yet proof of delivery.
// On failure the count tells how many were taken before it.
Task<IoResult> QuicStream::Write(std::span<const std::byte> p) {
  auto self = std::static_pointer_cast<QuicStream>(shared_from_this());
  co_return co_await Hop(conn_->strand_, [](std::shared_ptr<QuicStream> s, std::span<const std::byte> p) -> Task<IoResult> {
    QuicConn& q = *s->conn_;
    Bytes in(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    std::size_t done = 0;
    while (done < in.size()) {
      if (q.finished_) co_return IoResult{done, q.finalError_};
      // Must be asked before writing: StreamWrite returns 0 for a stopped stream just as for a
      // full buffer, and this loop would wait for room that never comes.
      if (auto code = q.c_->StreamStopped(s->id_)) co_return IoResult{done, StreamResetError(*code, true)};
      if (s->closed_) co_return IoResult{done, errors::ClosedPipe()};
      if (s->writeExpired_) co_return IoResult{done, errors::DeadlineExceeded()};
      std::size_t n = q.c_->StreamWrite(s->id_, in.subspan(done), false);
      if (n) {
        done += n;
        q.Kick();
        // Tries again at once, testing for the end first; a full buffer then returns 0 and leads
        // to the wait.
        continue;
      }
      co_await q.WaitChange();
    }
    co_return IoResult{done, {}};
  }(self, p));
}

// Ends both directions: the FIN follows the data already buffered, the peer is asked to stop, and
// the entry goes once both halves are done.
void QuicStream::Close() {
  auto self = std::static_pointer_cast<QuicStream>(shared_from_this());
  asio::post(conn_->strand_, [self] {
    // Tested and set on the strand, so repeated calls act once and the destructor afterwards has
    // nothing to do.
    if (self->closed_) return;
    self->closed_ = true;
    auto& c = *self->conn_->c_;
    c.StreamWrite(self->id_, {}, true);
    c.StreamStopSending(self->id_, 0);
    c.StreamRelease(self->id_);
    // A pending deadline's handler holds a reference to the stream and would keep it alive until
    // it fired.
    self->readTimer_.cancel();
    self->writeTimer_.cancel();
    self->conn_->Kick();
    // Wakes a blocked Write, which then sees closed_ and returns.
    self->conn_->Notify();
  });
}

// Ends only our sending half, after the data already buffered; reading goes on.
Error QuicStream::CloseWrite() {
  auto self = std::static_pointer_cast<QuicStream>(shared_from_this());
  asio::post(conn_->strand_, [self] {
    self->conn_->c_->StreamWrite(self->id_, {}, true);
    self->conn_->Kick();
  });
  return {};
}

void QuicStream::CancelWrite(std::uint64_t code) {
  auto self = std::static_pointer_cast<QuicStream>(shared_from_this());
  asio::post(conn_->strand_, [self, code] {
    // Unlike CloseWrite this gives up data not yet delivered; the peer gets the code instead of a
    // regular end.
    self->conn_->c_->StreamReset(self->id_, code);
    self->conn_->Kick();
  });
}

void QuicStream::CancelRead(std::uint64_t code) {
  auto self = std::static_pointer_cast<QuicStream>(shared_from_this());
  asio::post(conn_->strand_, [self, code] {
    self->conn_->c_->StreamStopSending(self->id_, code);
    self->conn_->Kick();
  });
}

// Runs on the strand. expired must be a member of this stream, since the handler keeps a reference
// to it and self is what holds it alive.
void QuicStream::ArmDeadline(Timer& t, TimePoint at, bool& expired) {
  // A new deadline lifts an expired one, so reads or writes can go on.
  expired = false;
  // The zero time point means no deadline.
  if (at == TimePoint()) {
    t.cancel();
    return;
  }
  // A deadline already past takes effect at once and wakes a call that is waiting now.
  if (at <= Clock::now()) {
    expired = true;
    conn_->Notify();
    return;
  }
  // Setting the expiry cancels the wait for the previous deadline, whose handler then sees an
  // error and does nothing.
  t.expires_at(at);
  auto self = std::static_pointer_cast<QuicStream>(shared_from_this());
  t.async_wait([self, &expired](const boost::system::error_code& ec) {
    if (ec) return;
    expired = true;
    self->conn_->Notify();
  });
}

Error QuicStream::SetReadDeadline(TimePoint t) {
  auto self = std::static_pointer_cast<QuicStream>(shared_from_this());
  asio::dispatch(conn_->strand_, [self, t] { self->ArmDeadline(self->readTimer_, t, self->readExpired_); });
  return {};
}

Error QuicStream::SetWriteDeadline(TimePoint t) {
  auto self = std::static_pointer_cast<QuicStream>(shared_from_this());
  asio::dispatch(conn_->strand_, [self, t] { self->ArmDeadline(self->writeTimer_, t, self->writeExpired_); });
  return {};
}

// --- dialing ------------------------------------------------------------------

Task<errors::Result<QuicConnPtr>> Dial(net::PacketConnPtr socket, const net::Addr& remote, const TlsClientConfig& tls,
                                       const Config& cfg, bool early) {
  auto [c, err] = Connection::Client(cfg, tls, NowNs());
  // The socket belongs to this call from the start, so a failure before any connection exists has
  // to close it.
  if (err) {
    socket->Close();
    co_return err;
  }
  if (!CanMark(socket, cfg)) c->DisableEcn();
  // Segmented sends and a window of data arrive in bursts the default
  // buffers drop.
  net::GrowSocketBuffers(socket.get());
  // From here the connection owns the socket and closes it when it ends.
  bool canEarly = c->CanSendEarly();
  // c is moved from here on, which is why canEarly was read before.
  auto q = QuicConn::Make(StrandFor(socket), std::move(c), {cfg, remote, socket->LocalAddr(), socket, {}});
  q->Start();
  // An early caller gets the connection before the handshake is done and can send 0-RTT data at
  // once; the others wait for the outcome.
  if (early && canEarly) co_return errors::Result<QuicConnPtr>(q, Error{});
  if (Error e = co_await q->HandshakeComplete()) co_return e;
  co_return errors::Result<QuicConnPtr>(q, Error{});
}

// --- QuicListener ---------------------------------------------------------------

QuicListener::QuicListener(Strand s) : strand_(s), wake_(s) { wake_.expires_at(TimePoint::max()); }
QuicListener::~QuicListener() = default;

errors::Result<std::shared_ptr<QuicListener>> QuicListener::Listen(net::PacketConnPtr socket, ListenerOptions opts) {
  auto [tls, err] = NewTlsServerContext(opts.tls);
  if (err) return err;
  std::shared_ptr<QuicListener> l(new QuicListener(StrandFor(socket)));
  net::GrowSocketBuffers(socket.get());
  l->socket_ = std::move(socket);
  l->opts_ = std::move(opts);
  l->tls_ = std::move(tls);
  // Reset and Retry tokens hang on this random secret, so those made by another listener do not
  // verify here.
  RAND_bytes(l->secret_.data(), static_cast<int>(l->secret_.size()));
  rt::Spawn(l->strand_, l->RecvLoop(), "quic listener");
  return {std::move(l), Error{}};
}

Task<void> QuicListener::RecvLoop() {
  auto self = shared_from_this();
  BatchReceiver rx(socket_, opts_.cfg.batchReceive);
  while (!closed_) {
    Error err = co_await rx.Receive();
    if (closed_) co_return;
    if (err) {
      if (errors::IsTimeout(err)) continue;
      err_ = err;
      closed_ = true;
      // Nothing can be sent any more; the connections end now rather than
      // outlive the listener waiting for packets that cannot come.
      socketClosed_ = true;
      // Connections that try to send find socketClosed_ set and stop without touching the socket.
      CloseConnections();
      wake_.cancel();
      co_return;
    }
    // A batch is mostly one connection's: each connection it reached looks
    // at its paths and IDs and is woken once, after its last datagram. Its
    // new IDs cannot be in use before its next send, which comes later.
    QuicConn* last = nullptr;
    ConnectionId lastCid;
    Time now = NowNs();
    for (const auto& [d, from, ecn] : rx.Datagrams()) {
      // Short headers do not carry the length of their connection ID, so it is given here: the IDs
      // this listener makes have 8 bytes.
      auto h = ParseHeader(d, 8);
      if (!h) continue;
      // A run of datagrams with the same ID needs only one lookup in the map.
      if (!last || !(h->dcid == lastCid)) {
        auto it = conns_.find(h->dcid);
        if (it == conns_.end()) {
          // Forgotten so that the next datagram is looked up afresh: OnUnknown may just have
          // created the connection it belongs to.
          last = nullptr;
          OnUnknown(d, *h, from, ecn);
          if (closed_) break;
          continue;
        }
        last = it->second.get();
        lastCid = h->dcid;
        // Listed once even if the batch alternates between connections. The entry also holds the
        // reference that keeps the bare pointer last valid.
        if (std::find_if(settle_.begin(), settle_.end(), [&](const QuicConnPtr& c) { return c.get() == last; }) ==
            settle_.end())
          settle_.push_back(it->second);
      }
      last->Take(d, from, ecn, now);
    }
    for (const auto& c : settle_) c->Settle();
    settle_.clear();
    handled_.fetch_add(rx.Datagrams().size(), std::memory_order_release);
    if (closed_) co_return;
  }
}

void QuicListener::CloseConnections() {
  std::vector<QuicConnPtr> all;
  // The copies hold references, so the second loop does not depend on conns_ staying unchanged.
  for (auto& [cid, c] : conns_) all.push_back(c);
  for (auto& c : all) {
    c->c_->Close(true, 0, "server closed", c->Now());
    c->Kick();
  }
}

std::array<std::uint8_t, 16> QuicListener::ResetToken(const ConnectionId& cid) const {
  return ResetTokenFor(secret_, cid);
}

// Layout: 8 bytes of time in seconds, the ID's length, the ID, 16 bytes of MAC; for an 8-byte ID
// that makes 33. The address goes into the MAC but not into the token, so the token fits only the
// address it was sent to.
std::vector<std::uint8_t> QuicListener::MakeToken(const net::Addr& from, const ConnectionId& odcid) const {
  std::vector<std::uint8_t> t(8);
  std::uint64_t ts = static_cast<std::uint64_t>(NowNs() / congestion::kSecond);
  // Most significant byte first, as CheckToken reads it back.
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(ts >> (56 - 8 * i));
  t.push_back(odcid.len);
  t.insert(t.end(), odcid.b, odcid.b + odcid.len);
  std::string who = from.String();
  std::vector<std::uint8_t> in(t);
  in.insert(in.end(), who.begin(), who.end());
  std::uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), in.data(), in.size(), mac, &len);
  t.insert(t.end(), mac, mac + 16);
  return t;
}

std::optional<ConnectionId> QuicListener::CheckToken(Bytes token, const net::Addr& from) const {
  // 25 bytes is the least a token with an empty ID can have; the test also makes it valid to read
  // the length at byte 8.
  if (token.size() < 8 + 1 + 16) return std::nullopt;
  std::size_t cl = token[8];
  if (cl > kMaxCidLen || token.size() != 9 + cl + 16) return std::nullopt;
  ConnectionId odcid(token.subspan(9, cl));
  std::vector<std::uint8_t> expect = MakeToken(from, odcid);
  // Same second or up to 30 seconds old.
  std::uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = (ts << 8) | token[i];
  std::uint64_t now = static_cast<std::uint64_t>(NowNs() / congestion::kSecond);
  // The first test also keeps the unsigned subtraction from wrapping when the token claims a later
  // time.
  if (ts > now || now - ts > 30) return std::nullopt;
  // The MAC is taken over the token's own bytes, its original time included, followed by the
  // address the packet came from.
  std::vector<std::uint8_t> in(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(9 + cl));
  std::string who = from.String();
  in.insert(in.end(), who.begin(), who.end());
  std::uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), in.data(), in.size(), mac, &len);
  // Compares in constant time, so the duration does not reveal how many bytes matched.
  if (CRYPTO_memcmp(mac, token.data() + 9 + cl, 16) != 0) return std::nullopt;
  return odcid;
}

// Takes its data by value because it runs after the caller has returned. The result of the write
// is not looked at: such answers are sent once and may get lost.
Task<void> QuicListener::SendRaw(std::vector<std::uint8_t> d, net::Addr to) {
  auto self = shared_from_this();
  co_await socket_->WriteTo(AsStd(d), to);
}

// Decides what a datagram without a connection gets: a stateless reset, a version offer, a Retry,
// a new connection or silence. Until a connection is made, nothing about the sender is stored.
void QuicListener::OnUnknown(std::span<std::uint8_t> d, const Header& h, const net::Addr& from, std::uint8_t ecn) {
  if (closed_) return;
  if (h.type == PacketType::OneRtt) {
    // A stateless reset, smaller than what came so that two endpoints cannot
    // loop; only for packets big enough to hide what it is.
    if (d.size() < 43) return;
    // One byte less than what came, 64 at most: 43 bytes are answered with 42, and 1500 with 64.
    std::vector<std::uint8_t> r(std::min<std::size_t>(d.size() - 1, 64));
    RAND_bytes(r.data(), static_cast<int>(r.size()));
    // Sets the top two bits to 01, as in an ordinary short-header packet, and leaves the rest
    // random.
    r[0] = static_cast<std::uint8_t>(0x40 | (r[0] & 0x3f));
    auto tok = ResetToken(h.dcid);
    std::memcpy(r.data() + r.size() - 16, tok.data(), 16);
    rt::Spawn(strand_, SendRaw(std::move(r), from), "quic reset");
    return;
  }
  if (h.type == PacketType::VersionNegotiation) return;
  if (h.version != kVersion1) {
    // Small packets get no answer, so that a forged source address cannot draw more traffic than
    // was sent.
    if (d.size() < 1200) return;
    const std::uint32_t versions[] = {kVersion1};
    // The IDs change places: the sender's source ID becomes the destination of the answer.
    rt::Spawn(strand_, SendRaw(BuildVersionNegotiation(h.scid, h.dcid, versions), from), "quic version negotiation");
    return;
  }
  if (h.type != PacketType::Initial || d.size() < 1200 || h.dcid.len < 8) return;
  // Both limits are tested before any handshake work is done, and a client over them is dropped
  // without an answer.
  if (handshaking_.size() >= opts_.maxHandshakes) return;
  std::size_t fromPeer = 0;
  // Counts by IP address without the port, so many ports of one host share a limit.
  for (const auto& c : handshaking_) fromPeer += c->RemoteAddr().IpAddr() == from.IpAddr();
  if (fromPeer >= opts_.maxHandshakesPerAddress) return;
  std::optional<ConnectionId> odcid, retryScid;
  if (opts_.retry) {
    if (h.token.empty()) {
      // The client must come back with this ID as its destination; the one it chose first travels
      // inside the token, so nothing has to be kept here.
      ConnectionId scid = ConnectionId::Random(8);
      rt::Spawn(strand_, SendRaw(BuildRetry(kVersion1, h.scid, scid, h.dcid, MakeToken(from, h.dcid)), from),
                "quic retry");
      return;
    }
    odcid = CheckToken(h.token, from);
    if (!odcid) return;
    retryScid = h.dcid;
  }
  // After a Retry the client already uses the ID we gave it, so the connection keeps that one.
  ConnectionId scid = retryScid ? *retryScid : ConnectionId::Random(8);
  auto [conn, err] = Connection::Server(opts_.cfg, tls_, h, NowNs(), odcid, retryScid, ResetToken(scid), scid);
  if (err) return;
  if (!CanMark(socket_, opts_.cfg)) conn->DisableEcn();
  // The tokens of later connection IDs come from the same secret, so that a
  // reset can be sent for any of them once the connection is gone.
  conn->SetResetTokenSource([secret = secret_](const ConnectionId& cid) { return ResetTokenFor(secret, cid); });
  // No socket of its own, and only a weak reference to the listener: conns_ holds the connection
  // strongly, and two strong references would keep both alive for good.
  auto q = QuicConn::Make(strand_, std::move(conn), {opts_.cfg, from, socket_->LocalAddr(), nullptr, weak_from_this()});
  // Registered before the first datagram is delivered, so SyncCids finds the entries in place.
  for (const auto& cid : q->core().localCids()) conns_[cid] = q;
  handshaking_.push_back(q);
  q->Start();
  q->Deliver(d, from, ecn);
}

void QuicListener::Established(QuicConn* c) {
  auto it = std::find_if(handshaking_.begin(), handshaking_.end(), [c](const QuicConnPtr& p) { return p.get() == c; });
  // Not in the list means it was moved or removed before; this keeps it from being offered to
  // Accept twice.
  if (it == handshaking_.end()) return;
  accepted_.push_back(*it);
  handshaking_.erase(it);
  wake_.cancel();
}

void QuicListener::SyncCids(QuicConn* c) {
  for (const auto& cid : c->c_->TakeRetiredCids()) {
    auto it = conns_.find(cid);
    // Erased only if the ID still points to this connection, so that another one's entry is not
    // lost.
    if (it != conns_.end() && it->second.get() == c) conns_.erase(it);
  }
  for (const auto& cid : c->c_->localCids()) {
    auto it = conns_.find(cid);
    // An ID already in the map keeps its owner.
    if (it == conns_.end()) conns_[cid] = c->shared_from_this();
  }
}

// Drops the entries for all of its IDs. accepted_ is left alone, so Accept may hand out a
// connection that has ended meanwhile.
void QuicListener::Unregister(QuicConn* c) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->second.get() == c)
      it = conns_.erase(it);
    else
      ++it;
  }
  std::erase_if(handshaking_, [c](const QuicConnPtr& p) { return p.get() == c; });
}

Task<errors::Result<QuicConnPtr>> QuicListener::Accept() {
  auto self = shared_from_this();
  co_return co_await Hop(strand_, [](std::shared_ptr<QuicListener> l) -> Task<errors::Result<QuicConnPtr>> {
    for (;;) {
      // Connections that were ready before the listener closed are still handed out.
      if (!l->accepted_.empty()) {
        QuicConnPtr c = l->accepted_.front();
        l->accepted_.pop_front();
        co_return errors::Result<QuicConnPtr>(c, Error{});
      }
      // err_ is set when the socket failed; after a plain Close it is empty and the general error
      // is returned.
      if (l->closed_) co_return l->err_ ? l->err_ : kListenerClosed;
      co_await l->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }(self));
}

void QuicListener::Close() {
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    if (self->closed_) return;
    self->closed_ = true;
    self->CloseConnections();
    self->wake_.cancel();
    // The connections send their close first; they run on this strand.
    asio::post(self->strand_, [self] {
      // Set together with the close, so that a connection still running no longer picks this
      // socket for sending.
      self->socketClosed_ = true;
      self->socket_->Close();
    });
  });
}

std::size_t QuicListener::Connections() const {
  std::set<const QuicConn*> distinct;  // one entry per connection ID
  for (const auto& [cid, c] : conns_) distinct.insert(c.get());
  return distinct.size();
}
std::size_t QuicListener::Handshaking() const { return handshaking_.size(); }

}  // namespace ostrel::transport::quic
