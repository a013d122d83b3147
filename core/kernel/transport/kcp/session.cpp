/*
 * Carries a byte stream over a packet socket with the KCP state machine kcp_. Write puts bytes
 * into kcp_, which hands finished packets to output; they get parity and encryption there and wait
 * in outq_ for sendLoop. Incoming packets reach Input from a session's own readLoop or from the
 * listener's, and Input wakes whoever waits to read, write or send. A session's mu_ guards kcp_,
 * outq_ and the closed state, while waiting, socket calls and closing happen outside it. No task
 * runs before Start, and every ending goes through fail.
 */
#include "core/kernel/transport/kcp/session.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cstring>
#include <random>

#include "core/kernel/common/net/socket.hpp"

namespace ostrel::transport::kcp {

namespace {

// No UDP payload is larger than this, so a read never cuts a datagram short.
constexpr std::size_t kPacketBuffer = 65536;
constexpr std::size_t kAcceptBacklog = 128;


// A UDP socket's own executor is reused, so that the session's tasks run where the socket does;
// other packet connections get a new strand.
Executor executorOf(const net::PacketConnPtr& pc) {
  if (auto* u = net::FindCapability<net::UdpConn>(pc.get())) return u->GetExecutor();
  return rt::NewStrand();
}

void setSockopt(const net::PacketConnPtr& pc, int level, int name, int value) {
  if (auto* sc = net::FindCapability<net::SyscallConn>(pc.get()))
    // Socket options are best effort.
    (void)sc->Control([&](int fd) { ::setsockopt(fd, level, name, &value, sizeof(value)); });
}

void setDSCP(const net::PacketConnPtr& pc, int dscp) {
  if (dscp <= 0) return;
  // DSCP is the upper six bits of the traffic class byte, hence the shift: 46 becomes 184. Both
  // address families are tried because the socket's own is not looked up, and a failure is
  // ignored.
  setSockopt(pc, IPPROTO_IP, IP_TOS, dscp << 2);
  setSockopt(pc, IPPROTO_IPV6, IPV6_TCLASS, dscp << 2);
}

void setBuffers(const net::PacketConnPtr& pc, int bytes) {
  if (bytes <= 0) return;
  setSockopt(pc, SOL_SOCKET, SO_RCVBUF, bytes);
  setSockopt(pc, SOL_SOCKET, SO_SNDBUF, bytes);
}

}  // namespace

Counters& Stats() {
  static Counters c;
  return c;
}

// executorOf must read pc_, since the parameter has been moved from by then; that works because
// pc_ is declared before ex_. The callback may hold a bare this, as kcp_ is a member and cannot
// outlive the session.
Session::Session(net::PacketConnPtr pc, net::Addr remote, std::uint32_t conv, const SessionOptions& o, bool ownsConn)
    : pc_(std::move(pc)),
      remote_(std::move(remote)),
      conv_(conv),
      crypt_(o.crypt),
      ownsConn_(ownsConn),
      ex_(executorOf(pc_)),
      kcp_(conv, [this](std::span<std::byte> pkt) { output(pkt); }) {
  if (crypt_) {
    header_ = crypt_->Header();
    trailer_ = crypt_->Trailer();
  }
  // Room KCP leaves at the front of each packet: the cipher's header, then the FEC header. The
  // trailer is not counted here, because SetMtu takes it off the packet size instead.
  std::size_t reserved = header_;
  if (o.dataShards > 0 && o.parityShards > 0) {
    fecEnc_.emplace(o.dataShards, o.parityShards, header_);
    fecDec_.emplace(o.dataShards, o.parityShards);
    reserved += kFecHeaderPlus2;
  }
  kcp_.ReserveBytes(reserved);
  SetMtu(1400);
}

Session::~Session() = default;

void Session::SetStreamMode(bool on) {
  std::lock_guard lk(mu_);
  kcp_.SetStream(on);
}
void Session::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lk(mu_);
  kcp_.NoDelay(nodelay, interval, resend, nc);
}
void Session::SetWindowSize(int sndwnd, int rcvwnd) {
  std::lock_guard lk(mu_);
  kcp_.WndSize(sndwnd, rcvwnd);
}
void Session::SetMtu(int mtu) {
  // mtu covers the whole datagram, while KCP fills only what the trailer leaves: with a 16-byte
  // trailer, 1400 gives KCP 1384. A value no larger than the trailer is ignored, as the unsigned
  // subtraction needs a positive result.
  if (mtu <= static_cast<int>(trailer_)) return;
  std::lock_guard lk(mu_);
  kcp_.SetMtu(static_cast<std::size_t>(mtu) - trailer_);
}
void Session::SetACKNoDelay(bool on) {
  std::lock_guard lk(mu_);
  ackNoDelay_ = on;
}
void Session::SetRateLimit(int bytesPerSecond) { rateLimit_ = std::max(bytesPerSecond, 0); }
void Session::SetDSCP(int dscp) {
  // A session made by a listener shares its socket with others, so there the setting is left to
  // the listener.
  if (ownsConn_) setDSCP(pc_, dscp);
}
void Session::SetSocketBuffers(int bytes) {
  if (ownsConn_) setBuffers(pc_, bytes);
}

bool Session::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Each task holds a shared pointer, so the session lives until its tasks have seen the close. It
// must already be owned by a shared_ptr, which rules out a call from the constructor. A listener's
// session passes false, because the listener reads the shared socket.
void Session::Start(bool readSocket) {
  auto self = std::static_pointer_cast<Session>(shared_from_this());
  rt::Spawn(ex_, updateLoop(self), "kcp.update");
  rt::Spawn(ex_, sendLoop(self), "kcp.send");
  if (readSocket) rt::Spawn(ex_, readLoop(self), "kcp.read");
}

// Under mu_: the packet from KCP, with room for the FEC and cipher headers.
void Session::output(std::span<std::byte> pkt) {
  // Makes room for the trailer, seals in place and queues. Sending is left to sendLoop, since this
  // runs under mu_ and must not wait for the socket.
  auto seal = [&](std::vector<std::byte>& p) {
    p.resize(p.size() + trailer_);
    if (crypt_) crypt_->Seal(p);
    outq_.push_back(std::move(p));
  };
  std::vector<std::byte> p(pkt.begin(), pkt.end());
  std::vector<std::vector<std::byte>> parity;
  // Parity is made before sealing, because the receiver opens each packet first and decodes
  // afterwards.
  if (fecEnc_) parity = fecEnc_->Encode(p);
  seal(p);
  for (auto& q : parity) seal(q);
}

bool Session::RawInput(std::span<std::byte> packet) {
  ++Stats().inPkts;
  if (crypt_) {
    if (!crypt_->Open(packet)) {
      ++Stats().inCsumErrors;
      return false;
    }
    // Open must have refused anything shorter than header and trailer together, or this unsigned
    // subtraction would wrap.
    packet = packet.subspan(header_, packet.size() - header_ - trailer_);
  }
  Input(packet);
  return true;
}

void Session::Input(std::span<const std::byte> data) {
  if (data.size() < kOverhead) return;
  // Gathered under the lock and acted on after it, since fail locks mu_ again.
  bool readable = false, writable = false, send = false, dead = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    std::uint16_t flag = Le16(data.data() + 4);
    // A KCP command and fragment count never read as these two types.
    if (flag == kFecData || flag == kFecParity) {
      if (data.size() < kFecHeaderPlus2) return;
      std::vector<std::vector<std::byte>> recovered;
      if (fecDec_) recovered = fecDec_->Decode(data);
      if (flag == kFecParity) ++Stats().fecParityShards;
      // A data shard goes to KCP at once, without waiting for the rest of its group, and even when
      // this side has no decoder.
      if (flag == kFecData && !kcp_.Input(data.subspan(kFecHeaderPlus2), true, ackNoDelay_)) ++Stats().kcpInErrors;
      for (const auto& r : recovered) {
        // A rebuilt shard starts with a two-byte size that counts itself, and padding may follow
        // the data: a size of 52 means 50 bytes of KCP data from offset 2.
        std::uint16_t sz = Le16(r.data());
        if (sz >= 2 && sz <= r.size() && kcp_.Input(std::span(r).subspan(2, sz - 2u), false, ackNoDelay_))
          ++Stats().fecRecovered;
        else
          ++Stats().kcpInErrors;
      }
    } else if (!kcp_.Input(data, true, ackNoDelay_)) {
      ++Stats().kcpInErrors;
    }
    readable = kcp_.Readable() > 0;
    writable = kcp_.WaitSnd() < kcp_.SndWnd();
    send = !outq_.empty();
    dead = kcp_.Dead();
  }
  if (readable) readable_->Notify();
  if (writable) writable_->Notify();
  if (send) sendable_->Notify();
  if (dead) fail(Error::New("kcp: peer stopped acknowledging"));
}

Task<IoResult> Session::Read(std::span<std::byte> p) {
  if (p.empty()) co_return IoResult{};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Received data comes before the close error and the deadline, so a closed session can still
      // be read empty.
      if (kcp_.Readable() > 0) {
        std::size_t n = kcp_.Recv(p);
        co_return IoResult{n, {}};
      }
      if (closed_) co_return IoResult{0, err_ ? err_ : errors::EOF_()};
      if (readDl_ != TimePoint{} && Clock::now() >= readDl_) co_return IoResult{0, errors::DeadlineExceeded()};
    }
    co_await readable_->Wait();
  }
}

// Paces what the application hands over rather than the packets, so that
// retransmissions never pile up behind the limit.
Task<void> Session::pace(std::size_t n) {
  int rate = rateLimit_.load();
  if (rate <= 0) co_return;
  auto now = Clock::now();
  // The bucket holds a tenth of a second's bytes, but at least n, or a large slice could never be
  // paid for. At 100000 bytes a second with 400 tokens left, a slice of 1000 waits 600 / 100000 s,
  // which is 6 ms.
  double burst = std::max(rate / 10.0, static_cast<double>(n));
  tokens_ = std::min(burst, tokens_ + rate * std::chrono::duration<double>(now - filled_).count());
  filled_ = now;
  if (tokens_ < static_cast<double>(n)) {
    auto wait = std::chrono::duration<double>((static_cast<double>(n) - tokens_) / rate);
    co_await rt::Sleep(std::chrono::duration_cast<Duration>(wait));
    // Set to exactly n, so that a sleep that ran long earns no extra credit.
    tokens_ = static_cast<double>(n);
    filled_ = Clock::now();
  }
  tokens_ -= static_cast<double>(n);
}

// Success means that KCP has taken the bytes, not that the peer has them. On an error the result
// still counts the bytes taken before it. The pacing state is used without mu_, so only one Write
// may run at a time.
Task<IoResult> Session::Write(std::span<const std::byte> p) {
  std::size_t sent = 0;
  while (sent < p.size()) {
    bool wait = false;
    co_await pace(std::min(p.size() - sent, kcp_.Mss() * 8));
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return IoResult{sent, err_ ? err_ : errors::ClosedPipe()};
      if (writeDl_ != TimePoint{} && Clock::now() >= writeDl_) co_return IoResult{sent, errors::DeadlineExceeded()};
      if (kcp_.WaitSnd() < kcp_.SndWnd()) {
        // Whole segments at a time, so the window check stays honest.
        std::size_t n = std::min(p.size() - sent, kcp_.Mss() * 8);
        // The window is checked before the slice goes in, so the queue may pass it by one slice:
        // with 127 segments waiting and a window of 128, up to eight more are added.
        kcp_.Send(p.subspan(sent, n));
        sent += n;
        kcp_.Flush();
      } else {
        wait = true;
      }
    }
    sendable_->Notify();
    if (wait) co_await writable_->Wait();
  }
  co_return IoResult{sent, {}};
}

// The first caller wins, and its error is the one Read and Write report later. All three notifiers
// are signalled so that each waiter wakes and finds closed_ set.
void Session::fail(Error e) {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = e;
    l = listener_.lock();
  }
  readable_->Notify();
  writable_->Notify();
  sendable_->Notify();
  // Only a dialled session closes the socket; other sessions may still be using a listener's.
  if (ownsConn_) pc_->Close();
  if (l) l->remove(remote_.String(), this);
}

void Session::Close() {
  fail(errors::NetClosed());
}

Error Session::SetReadDeadline(TimePoint t) {
  transport::http::detail::SetStreamDeadline(mu_, readDl_, *readable_, ex_, t);
  return {};
}
Error Session::SetWriteDeadline(TimePoint t) {
  transport::http::detail::SetStreamDeadline(mu_, writeDl_, *writable_, ex_, t);
  return {};
}

Task<void> Session::updateLoop(std::shared_ptr<Session> self) {
  for (;;) {
    std::uint32_t interval = 0;
    bool dead = false;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) co_return;
      // Flushing calls output for what is due, so sendLoop is woken below once the lock is free.
      self->kcp_.Flush();
      interval = self->kcp_.Interval();
      dead = self->kcp_.Dead();
    }
    self->sendable_->Notify();
    if (dead) {
      self->fail(Error::New("kcp: peer stopped acknowledging"));
      co_return;
    }
    co_await rt::Sleep(std::chrono::milliseconds(interval));
  }
}

Task<void> Session::sendLoop(std::shared_ptr<Session> self) {
  std::deque<std::vector<std::byte>> batch;
  for (;;) {
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) co_return;
      // Takes the whole queue, so that sending needs no lock. batch must be empty here, or packets
      // already sent would go back into outq_.
      batch.swap(self->outq_);
    }
    if (batch.empty()) {
      co_await self->sendable_->Wait();
      continue;
    }
    for (auto& p : batch) {
      ++Stats().outPkts;
      IoResult w = co_await self->pc_->WriteTo(p, self->remote_);
      // On a shared socket a failed send counts as a lost packet, which KCP sends again; on an
      // owned one it ends the session.
      if (w.err() && self->ownsConn_) {
        self->fail(w.err());
        co_return;
      }
    }
    batch.clear();
  }
}

Task<void> Session::readLoop(std::shared_ptr<Session> self) {
  std::vector<std::byte> buf(kPacketBuffer);
  for (;;) {
    net::PacketReadResult r = co_await self->pc_->ReadFrom(buf);
    if (r.err) {
      self->fail(r.err);
      co_return;
    }
    if (self->IsClosed()) co_return;
    self->RawInput(std::span(buf.data(), r.n));
  }
}

SessionPtr Dial(net::PacketConnPtr pc, net::Addr remote, const SessionOptions& o) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto conv = static_cast<std::uint32_t>(rng() >> 32);
  auto s = std::make_shared<Session>(std::move(pc), std::move(remote), conv, o, true);
  s->Start(true);
  return s;
}

Listener::Listener(net::PacketConnPtr pc, const SessionOptions& o) : pc_(std::move(pc)), o_(o) {
  auto [tx, rx] = queue::NewChan<SessionPtr>(kAcceptBacklog);
  acceptTx_ = tx;
  acceptRx_ = rx;
}

void Listener::Start() { rt::Spawn(executorOf(pc_), readLoop(shared_from_this()), "kcp.listen"); }

Task<errors::Result<SessionPtr>> Listener::Accept() {
  std::optional<SessionPtr> s = co_await acceptRx_.AsyncReceive();
  if (!s) co_return errors::Result<SessionPtr>{nullptr, errors::NetClosed()};
  co_return errors::Result<SessionPtr>{*s, {}};
}

void Listener::Close() {
  std::map<std::string, SessionPtr> sessions;
  {
    // The map is emptied under the lock but its sessions are closed after it, because their Close
    // calls remove, which takes the same lock.
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    sessions.swap(sessions_);
  }
  acceptTx_->Close();
  for (auto& [k, s] : sessions) s->Close();
}

void Listener::SetDSCP(int dscp) { setDSCP(pc_, dscp); }
void Listener::SetSocketBuffers(int bytes) { setBuffers(pc_, bytes); }

void Listener::remove(const std::string& key, const Session* s) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  // The pointer is compared too, since the address may already belong to a newer session that must
  // stay.
  if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
}

Task<void> Listener::readLoop(std::shared_ptr<Listener> self) {
  std::vector<std::byte> buf(kPacketBuffer);
  const std::size_t header = self->o_.crypt ? self->o_.crypt->Header() : 0;
  const std::size_t trailer = self->o_.crypt ? self->o_.crypt->Trailer() : 0;
  for (;;) {
    net::PacketReadResult r = co_await self->pc_->ReadFrom(buf);
    if (r.err) {
      self->Close();
      co_return;
    }
    std::span<std::byte> pkt(buf.data(), r.n);
    ++Stats().inPkts;
    if (self->o_.crypt) {
      if (!self->o_.crypt->Open(pkt)) {
        ++Stats().inCsumErrors;
        continue;
      }
      pkt = pkt.subspan(header, pkt.size() - header - trailer);
    }
    if (pkt.size() < kOverhead) continue;
    // The conversation id, where this packet shows one.
    std::uint16_t flag = Le16(pkt.data() + 4);
    std::optional<std::uint32_t> conv;
    // A data shard has its conversation id after the FEC header, and a plain segment at its start.
    // A parity shard shows none, so it can reach an existing session but never create one.
    if (flag == kFecData) {
      if (pkt.size() >= kFecHeaderPlus2 + kOverhead) conv = Le32(pkt.data() + kFecHeaderPlus2);
    } else if (flag != kFecParity) {
      conv = Le32(pkt.data());
    }
    std::string key = r.addr.String();
    SessionPtr s, old;
    bool fresh = false;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) co_return;
      auto it = self->sessions_.find(key);
      if (it != self->sessions_.end()) s = it->second;
      // One session is kept per remote address. A client that starts again from the same port
      // brings a new id, and its old session gives way.
      if (s && conv && *conv != s->Conv()) {
        old = s;
        s = nullptr;
        self->sessions_.erase(it);
      }
      if (!s && conv) {
        s = std::make_shared<Session>(self->pc_, r.addr, *conv, self->o_, false);
        s->listener_ = self;
        self->sessions_[key] = s;
        fresh = true;
      }
    }
    // Closed outside the lock, as this calls remove.
    if (old) old->Close();
    if (!s) continue;
    if (fresh) {
      s->Start(false);
      SessionPtr sp = s;
      // When the accept queue is full, the session is closed rather than holding up the socket for
      // all others. Closing also takes it out of the map, so a later packet may try again.
      if (!self->acceptTx_->TrySend(sp)) {
        s->Close();
        continue;
      }
    }
    s->Input(pkt);
  }
}

ListenerPtr Listen(net::PacketConnPtr pc, const SessionOptions& o) {
  auto l = std::make_shared<Listener>(std::move(pc), o);
  l->Start();
  return l;
}

}  // namespace ostrel::transport::kcp
