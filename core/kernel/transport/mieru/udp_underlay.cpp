#include "core/kernel/transport/mieru/udp_underlay.hpp"

#include <algorithm>

#include <openssl/rand.h>
#include <sys/socket.h>

#include "core/kernel/log/log.hpp"

namespace ostrel::transport::mieru {

namespace {

using namespace std::chrono_literals;

// Segments a session keeps in flight, and the room a receiver offers.
constexpr std::uint32_t kSendWindow = 512;
constexpr std::uint32_t kRecvWindow = 512;
// Bytes of an acknowledgement's map of held segments: one bit for each
// sequence number after the acknowledged one.
constexpr std::size_t kSackBytes = kRecvWindow / 8;
constexpr int kSocketBuffer = 4 << 20;
constexpr auto kTick = 10ms;
constexpr auto kIdleTick = 500ms;
constexpr Duration kMinRto = 100ms;
constexpr Duration kMaxRto = 8s;
constexpr int kFastResendAcks = 3;
// In-order segments acknowledged together (the timer covers the rest).
constexpr int kAckEvery = 4;
// Received bytes handed to a session at once.
constexpr std::size_t kDeliverBatch = 64 * 1024;
// A session that sent nothing for this long sends an acknowledgement.
constexpr auto kKeepAlive = 10s;
// Nothing from the peer for this long, with sessions open: it is gone.
constexpr auto kPeerGone = 40s;
// A client underlay without sessions closes after this; the server forgets
// a quiet peer later, so a client never sends into a forgotten state.
constexpr auto kClientIdle = 30s;
constexpr auto kServerForget = 60s;
// A session the server has not acknowledged in this time fails; it may not
// know the user.
constexpr auto kOpenTimeout = 10s;
// Closed session ids are remembered this long, to answer late resends.
constexpr auto kTombstoneLife = 2min;

bool Before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

bool IsAck(SegmentType t) { return t == SegmentType::AckClientToServer || t == SegmentType::AckServerToClient; }
bool IsReliable(SegmentType t) { return !IsAck(t) && t != SegmentType::CloseSessionResponse; }

}  // namespace

// A burst of a full window must not overflow the socket.
void GrowSocketBuffers(const net::PacketConnPtr& pc) {
  if (auto* sc = net::FindCapability<net::SyscallConn>(pc.get()))
    // Socket options are best effort.
    (void)sc->Control([](int fd) {
      for (int opt : {SO_RCVBUF, SO_SNDBUF}) ::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
    });
}

namespace {

bool OpensSession(SegmentType t) {
  return t == SegmentType::OpenSessionRequest || t == SegmentType::OpenSessionResponse;
}

}  // namespace

UdpUnderlayPtr UdpUnderlay::NewClient(net::PacketConnPtr pc, net::Addr server, std::string_view username,
                                      std::string_view password, ShaperPtr shaper) {
  UdpUnderlayPtr u(new UdpUnderlay());
  u->shaper_ = shaper ? std::move(shaper) : std::make_shared<const Shaper>();
  GrowSocketBuffers(u->pc_);
  u->pc_ = std::move(pc);
  u->peer_ = std::move(server);
  u->ex_ = rt::NewStrand();
  u->isClient_ = true;
  u->user_ = std::string(username);
  u->key_ = DeriveKey(HashPassword(username, password), UnixMinute());
  RAND_bytes(reinterpret_cast<unsigned char*>(&u->nextId_), sizeof u->nextId_);
  return u;
}

UdpUnderlayPtr UdpUnderlay::NewServer(net::PacketConnPtr pc, net::Addr peer, const Key& key, std::string user,
                                      ServerParams params) {
  UdpUnderlayPtr u(new UdpUnderlay());
  u->pc_ = std::move(pc);
  u->peer_ = std::move(peer);
  u->ex_ = rt::NewStrand();
  u->key_ = key;
  u->user_ = std::move(user);
  u->params_ = std::move(params);
  u->shaper_ = u->params_.shaper ? u->params_.shaper : std::make_shared<const Shaper>();
  return u;
}

UdpUnderlay::~UdpUnderlay() {
  if (isClient_ && pc_) pc_->Close();
}

void UdpUnderlay::Run() {
  auto self = shared_from_this();
  rt::Spawn(ex_, sendLoop(self), "mieru udp send");
  rt::Spawn(ex_, tickLoop(self), "mieru udp timer");
  if (isClient_) rt::Spawn(ex_, readLoop(self), "mieru udp read");
}

bool UdpUnderlay::fromPeer(SegmentType t) const {
  switch (t) {
    case SegmentType::OpenSessionRequest:
    case SegmentType::DataClientToServer:
    case SegmentType::AckClientToServer: return !isClient_;
    case SegmentType::OpenSessionResponse:
    case SegmentType::DataServerToClient:
    case SegmentType::AckServerToClient: return isClient_;
    default: return true;
  }
}

bool UdpUnderlay::Input(std::span<const std::uint8_t> datagram) {
  std::optional<Packet> p = OpenPacket(datagram, std::span(&key_, 1));
  if (!p) return false;
  // A recorded open request sent again opens nothing; our own resends are
  // sealed afresh.
  if (!isClient_ && p->md.type == SegmentType::OpenSessionRequest && params_.replay &&
      params_.replay->Seen(p->nonce, UnixMinute()))
    return false;
  InputOpened(std::move(*p));
  return true;
}

void UdpUnderlay::InputOpened(Packet p) {
  std::vector<std::pair<SessionPtr, std::string>> opened;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    inputLocked(std::move(p), opened);
  }
  startDelivery();
  for (auto& [s, user] : opened) {
    if (params_.onSession) params_.onSession(s, user);
    else s->Close();
  }
}

void UdpUnderlay::inputLocked(Packet p, std::vector<std::pair<SessionPtr, std::string>>& opened) {
  const TimePoint now = Clock::now();
  lastRecv_ = now;
  ++counters_.received;
  const SegmentType t = p.md.type;
  const std::uint32_t sid = p.md.sessionId;
  if (!fromPeer(t)) return;
  auto it = streams_.find(sid);
  if (it == streams_.end()) {
    if (!IsReliable(t)) return;
    if (auto tb = tombstones_.find(sid); tb != tombstones_.end()) {
      // A resend of a session that is over: acknowledge it once more.
      sendControl(sid, ackType(), 0, tb->second.recvNext, 0);
      return;
    }
    if (t != SegmentType::OpenSessionRequest || isClient_) {
      // Early data of a session whose open request is still on its way
      // waits for a resend; a client tells the server the session is gone.
      if (isClient_) sendControl(sid, SegmentType::CloseSessionResponse, 0, 0, 0);
      return;
    }
    StreamPtr st = newStream(sid);
    st->pending.push_back(Sent{SegmentType::OpenSessionResponse, st->nextSeq++, {}, {}, {}, 0});
    opened.emplace_back(st->session, user_);
    it = streams_.find(sid);
  }
  StreamPtr st = it->second;
  if (t == SegmentType::CloseSessionResponse) {
    endStream(sid, *st, Error::New("mieru: the peer has no such session"), false);
    return;
  }
  onAck(*st, p.md.unAckSeq, p.md.window, IsAck(t));
  if (IsAck(t) && !p.payload.empty()) onSack(*st, p.md.unAckSeq, p.payload);
  if (!IsAck(t)) accept(*st, p);
  if (st->peerClosed) {
    // The peer's close ends both directions once what came before it is read.
    sendAck(sid, *st);
    endStream(sid, *st, {}, true);
    return;
  }
  if (st->closeQueued && st->inflight.empty() && st->pending.empty()) {
    endStream(sid, *st, {}, false);
    return;
  }
  flush(*st);
  if (st->ackNow || st->ackOwed >= kAckEvery) sendAck(sid, *st);
}

void UdpUnderlay::onAck(Stream& st, std::uint32_t ackSeq, std::uint32_t window, bool pureAck) {
  if (Before(st.nextSeq, ackSeq)) return;  // acknowledges what was never sent
  // An acknowledgement overtaken by a newer one says nothing about the room.
  if (Before(ackSeq, st.una)) return;
  st.peerWindow = window;
  if (Before(st.una, ackSeq)) {
    const TimePoint now = Clock::now();
    std::optional<Duration> sample;
    std::size_t acked = 0;
    while (!st.inflight.empty() && Before(st.inflight.front().seq, ackSeq)) {
      // Only segments sent once say how long a round trip takes.
      if (st.inflight.front().sends == 1) sample = now - st.inflight.front().sentAt;
      st.inflight.pop_front();
      ++acked;
    }
    for (std::size_t i = 0; i < acked; ++i)
      st.cwnd = std::min<double>(kSendWindow, st.cwnd + (st.cwnd < st.ssthresh ? 1.0 : 1.0 / st.cwnd));
    if (sample) {
      if (srtt_ == Duration{}) {
        srtt_ = *sample;
        rttvar_ = *sample / 2;
      } else {
        Duration d = srtt_ > *sample ? srtt_ - *sample : *sample - srtt_;
        rttvar_ = (3 * rttvar_ + d) / 4;
        srtt_ = (7 * srtt_ + *sample) / 8;
      }
      rto_ = std::clamp<Duration>(srtt_ + std::max<Duration>(4 * rttvar_, kTick), kMinRto, kMaxRto);
    }
    st.una = ackSeq;
    st.dupAcks = 0;
    st.writable->Notify();
    if (st.recovering) {
      // Still below what was in flight at the fast resend: the next hole
      // goes at once.
      if (Before(ackSeq, st.recoverUntil) && !st.inflight.empty()) transmit(st, st.inflight.front());
      else st.recovering = false;
    }
    return;
  }
  if (pureAck && ackSeq == st.una && !st.inflight.empty() && !st.recovering && ++st.dupAcks >= kFastResendAcks) {
    st.dupAcks = 0;
    st.recovering = true;
    st.recoverUntil = st.nextSeq;
    ++counters_.fastResent;
    cut(st, false);
    transmit(st, st.inflight.front());
  }
}

void UdpUnderlay::cut(Stream& st, bool timeout) {
  const TimePoint now = Clock::now();
  if (now - st.lastCut < std::max<Duration>(srtt_, kTick)) return;
  st.lastCut = now;
  st.ssthresh = std::max(st.cwnd / 2, 8.0);
  st.cwnd = timeout ? 8.0 : st.ssthresh;
}

void UdpUnderlay::onSack(Stream& st, std::uint32_t ackSeq, std::span<const std::uint8_t> bitmap) {
  // Marks what the peer holds (the map counts from the acknowledgement's own
  // number, which may be older than ours); a gap with three held segments
  // after it is lost and goes again, at most once a round trip.
  std::size_t held = 0;
  for (auto& s : st.inflight) {
    std::uint32_t i = s.seq - ackSeq - 1;
    if (!Before(ackSeq, s.seq) || i / 8 >= bitmap.size()) {
      if (s.sacked) ++held;
      continue;
    }
    if (bitmap[i / 8] & (1u << (i % 8))) {
      if (!s.sacked) s.sacked = true;
    }
    if (s.sacked) ++held;
  }
  const TimePoint now = Clock::now();
  const Duration rtt = std::max<Duration>(srtt_, kTick);
  bool lost = false;
  for (auto& s : st.inflight) {
    if (s.sacked) {
      --held;
      continue;
    }
    if (held < kFastResendAcks) break;
    if (now - s.sentAt < rtt) continue;
    lost = true;
    ++counters_.fastResent;
    transmit(st, s);
  }
  if (lost) cut(st, false);
}

void UdpUnderlay::accept(Stream& st, Packet& p) {
  const std::uint32_t seq = p.md.seq;
  if (Before(seq, st.recvNext)) {
    ++counters_.duplicates;
    st.ackNow = true;
    return;
  }
  const std::uint32_t room = windowOf(st);
  if (seq - st.recvNext >= room) {
    st.ackNow = true;
    return;
  }
  if (seq != st.recvNext) {
    if (!st.early.emplace(seq, std::move(p)).second) ++counters_.duplicates;
    // Out of order: the repeated acknowledgement tells the sender at once.
    st.ackNow = true;
    return;
  }
  auto take = [&](Packet& in) {
    ++st.recvNext;
    ++st.ackOwed;
    if (st.peerClosed) return;
    if (in.md.type == SegmentType::CloseSessionRequest) {
      st.peerClosed = true;
      return;
    }
    if (!in.payload.empty() && !st.ended) {
      st.ready.push_back(std::move(in.payload));
      st.readable->Notify();
    }
  };
  take(p);
  for (auto e = st.early.begin(); e != st.early.end() && e->first == st.recvNext; e = st.early.erase(e)) take(e->second);
  if (st.peerClosed) st.early.clear();
}

std::uint32_t UdpUnderlay::windowOf(const Stream& st) const {
  return kRecvWindow - std::min<std::uint32_t>(static_cast<std::uint32_t>(st.ready.size()), kRecvWindow);
}

void UdpUnderlay::flush(Stream& st) {
  // A closed window still lets one segment through, as a probe.
  const std::uint32_t limit =
      std::min({kSendWindow, std::max<std::uint32_t>(st.peerWindow, 1), static_cast<std::uint32_t>(st.cwnd)});
  bool moved = false;
  while (!st.pending.empty() && st.inflight.size() < limit) {
    st.inflight.push_back(std::move(st.pending.front()));
    st.pending.pop_front();
    transmit(st, st.inflight.back());
    moved = true;
  }
  if (moved) st.writable->Notify();
}

void UdpUnderlay::transmit(Stream& st, Sent& s) {
  const TimePoint now = Clock::now();
  PacketMetadata md;
  md.type = s.type;
  md.minute = static_cast<std::uint32_t>(UnixMinute());
  md.sessionId = st.id;
  md.seq = s.seq;
  md.unAckSeq = st.recvNext;
  md.window = static_cast<std::uint16_t>(windowOf(st));
  std::vector<std::uint8_t> d;
  const bool first = OpensSession(s.type);
  Nonce n = isClient_ ? shaper_->ClientNonce(user_, first) : shaper_->ServerNonce(first);
  SealPacket(key_, n, md, s.payload,
             shaper_->Padding(s.type != dataType(), s.payload.size(), kMaxDatagram - kPacketOverhead - s.payload.size()),
             d);
  outq_.push_back(std::move(d));
  sendable_->Notify();
  ++s.sends;
  if (s.sends > 1) ++counters_.resent;
  ++counters_.sent;
  s.sentAt = now;
  // Each resend waits twice as long as the one before.
  Duration wait = rto_;
  for (int i = 1; i < s.sends && wait < kMaxRto; ++i) wait *= 2;
  s.resendAt = now + std::min(wait, kMaxRto);
  st.ackOwed = 0;
  st.ackNow = false;
  st.advertised = md.window;
  st.lastSend = now;
}

void UdpUnderlay::sendControl(std::uint32_t sid, SegmentType t, std::uint32_t seq, std::uint32_t ackSeq,
                              std::uint32_t window, std::span<const std::uint8_t> payload) {
  PacketMetadata md;
  md.type = t;
  md.minute = static_cast<std::uint32_t>(UnixMinute());
  md.sessionId = sid;
  md.seq = seq;
  md.unAckSeq = ackSeq;
  md.window = static_cast<std::uint16_t>(window);
  std::vector<std::uint8_t> d;
  Nonce n = isClient_ ? shaper_->ClientNonce(user_, false) : shaper_->ServerNonce(false);
  SealPacket(key_, n, md, payload, shaper_->Padding(true, 0, kMaxDatagram - kPacketOverhead - payload.size()), d);
  outq_.push_back(std::move(d));
  sendable_->Notify();
  ++counters_.sent;
}

void UdpUnderlay::sendAck(std::uint32_t sid, Stream& st) {
  const std::uint32_t w = windowOf(st);
  std::vector<std::uint8_t> sack;
  if (!st.early.empty()) {
    sack.assign(kSackBytes, 0);
    for (const auto& [seq, p] : st.early) {
      std::uint32_t i = seq - st.recvNext - 1;
      if (i < kRecvWindow) sack[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
  }
  sendControl(sid, ackType(), 0, st.recvNext, w, sack);
  st.ackOwed = 0;
  st.ackNow = false;
  st.advertised = w;
  st.lastSend = Clock::now();
}

void UdpUnderlay::endStream(std::uint32_t sid, Stream& st, Error e, bool eof) {
  st.ended = true;
  if (!eof && !st.endErr) st.endErr = e ? e : errors::NetClosed();
  st.pending.clear();
  st.inflight.clear();
  st.readable->Notify();
  st.writable->Notify();
  tombstones_[sid] = Tombstone{st.recvNext, Clock::now()};
  streams_.erase(sid);
  if (streams_.empty()) idleSince_ = Clock::now();
}

UdpUnderlay::StreamPtr UdpUnderlay::newStream(std::uint32_t sid) {
  auto st = std::make_shared<Stream>();
  st->id = sid;
  st->session = std::make_shared<Session>(sid, shared_from_this());
  st->peerWindow = kRecvWindow;
  st->lastSend = st->openedAt = Clock::now();
  streams_[sid] = st;
  // Started once the lock is released: a spawn may run the task at once.
  toStart_.push_back(st);
  return st;
}

Task<errors::Result<SessionPtr>> UdpUnderlay::OpenSession(std::vector<std::uint8_t> first) {
  using R = errors::Result<SessionPtr>;
  // No co_return inside the locked block: g++ 12 can leave the lock held.
  SessionPtr s = openLocked(std::move(first));
  startDelivery();
  if (!s) co_return R(errors::ClosedPipe());
  co_return R(s, {});
}

void UdpUnderlay::startDelivery() {
  std::vector<StreamPtr> start;
  {
    std::lock_guard g(mu_);
    start.swap(toStart_);
  }
  for (auto& st : start) rt::Spawn(ex_, deliverLoop(shared_from_this(), st), "mieru udp session");
}

SessionPtr UdpUnderlay::openLocked(std::vector<std::uint8_t> first) {
  std::lock_guard g(mu_);
  if (closed_) return nullptr;
  std::uint32_t sid = ++nextId_;
  while (sid == 0 || streams_.count(sid) || tombstones_.count(sid)) sid = ++nextId_;
  StreamPtr st = newStream(sid);
  sessionOpened_ = true;
  st->pending.push_back(Sent{SegmentType::OpenSessionRequest, st->nextSeq++, std::move(first), {}, {}, 0});
  flush(*st);
  return st->session;
}

Task<IoResult> UdpUnderlay::sendData(std::uint32_t sid, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::shared_ptr<Notifier> wait;
    if (!queueLocked(sid, bytes, done, wait)) co_return IoResult{done, errors::NetClosed()};
    if (wait) co_await wait->Wait();
  }
  co_return IoResult{done, {}};
}

bool UdpUnderlay::queueLocked(std::uint32_t sid, std::span<const std::uint8_t> bytes, std::size_t& done,
                              std::shared_ptr<Notifier>& wait) {
  std::lock_guard g(mu_);
  auto it = closed_ ? streams_.end() : streams_.find(sid);
  if (it == streams_.end() || it->second->closeQueued || it->second->ended) return false;
  Stream& st = *it->second;
  while (done < bytes.size() && st.pending.size() < kSendWindow) {
    std::size_t n = std::min(bytes.size() - done, kUdpMaxPayload);
    auto piece = bytes.subspan(done, n);
    st.pending.push_back(Sent{dataType(), st.nextSeq++, {piece.begin(), piece.end()}, {}, {}, 0});
    done += n;
  }
  flush(st);
  if (done < bytes.size()) wait = st.writable;
  return true;
}

void UdpUnderlay::sessionClosed(std::uint32_t sid, bool notifyPeer) {
  std::lock_guard g(mu_);
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  StreamPtr st = it->second;
  if (!notifyPeer || closed_) {
    endStream(sid, *st, {}, false);
    return;
  }
  // Nothing more is read; the close request follows the data already queued.
  st->ended = true;
  st->ready.clear();
  st->readable->Notify();
  if (!st->closeQueued) {
    st->closeQueued = true;
    st->pending.push_back(Sent{SegmentType::CloseSessionRequest, st->nextSeq++, {}, {}, {}, 0});
    flush(*st);
  }
}

void UdpUnderlay::closeLocked(Error e) {
  if (closed_) return;
  closed_ = true;
  std::vector<std::uint32_t> ids;
  for (auto& [id, st] : streams_) ids.push_back(id);
  for (auto id : ids) endStream(id, *streams_[id], e, false);
  sendable_->Notify();
}

void UdpUnderlay::Close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closeLocked(errors::NetClosed());
  }
  if (isClient_) pc_->Close();
}

bool UdpUnderlay::IsClosed() const noexcept {
  std::lock_guard g(mu_);
  return closed_;
}

std::size_t UdpUnderlay::SessionCount() {
  std::lock_guard g(mu_);
  return streams_.size();
}

void UdpUnderlay::CloseWhenIdle() {
  std::lock_guard g(mu_);
  closeWhenIdle_ = true;
}

UdpCounters UdpUnderlay::Counters() {
  std::lock_guard g(mu_);
  return counters_;
}

std::size_t UdpUnderlay::SessionsShutOut() {
  std::lock_guard g(mu_);
  return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), [](const auto& e) {
    return e.second->peerWindow == 0 && e.second->pending.size() >= kSendWindow;
  }));
}

Task<void> UdpUnderlay::readLoop(UdpUnderlayPtr self) {
  std::vector<std::byte> buf(65536);
  int failures = 0;
  for (;;) {
    net::PacketReadResult r = co_await self->pc_->ReadFrom(buf);
    if (self->IsClosed()) co_return;
    if (r.err) {
      // A refused datagram reported back is no reason to give up; a socket
      // that keeps failing is.
      if (++failures > 100) {
        log::Debugln("[Mieru] UDP underlay ended: %v", r.err);
        self->Close();
        co_return;
      }
      co_await rt::Sleep(kTick);
      continue;
    }
    failures = 0;
    self->Input(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), r.n));
  }
}

Task<void> UdpUnderlay::sendLoop(UdpUnderlayPtr self) {
  std::deque<std::vector<std::uint8_t>> batch;
  for (;;) {
    bool closed = false;
    {
      std::lock_guard g(self->mu_);
      closed = self->closed_;
      batch.swap(self->outq_);
    }
    if (closed) co_return;
    if (batch.empty()) {
      co_await self->sendable_->Wait();
      continue;
    }
    // A failed send is a lost datagram: the resend timers cover it.
    for (auto& d : batch) co_await self->pc_->WriteTo(std::as_bytes(std::span(d)), self->peer_);
    batch.clear();
  }
}

Task<void> UdpUnderlay::tickLoop(UdpUnderlayPtr self) {
  for (;;) {
    bool busy = false;
    bool closeSocket = false;
    bool closed = false;
    {
      std::lock_guard g(self->mu_);
      closed = self->closed_;
      const TimePoint now = Clock::now();
      std::erase_if(self->tombstones_, [&](const auto& e) { return now - e.second.at > kTombstoneLife; });
      if (!self->streams_.empty() && now - self->lastRecv_ > kPeerGone) {
        self->closeLocked(Error::New("mieru: the peer stopped answering"));
        closeSocket = true;
      } else if (self->streams_.empty()) {
        const bool idle = self->isClient_ ? ((self->closeWhenIdle_ && self->sessionOpened_) || now - self->idleSince_ > kClientIdle)
                                          : now - self->lastRecv_ > kServerForget;
        if (idle) {
          self->closeLocked(errors::NetClosed());
          closeSocket = true;
        }
      }
      std::vector<std::uint32_t> unanswered;
      for (auto& [sid, st] : self->streams_)
        if (self->isClient_ && st->una == 0 && now - st->openedAt > kOpenTimeout) unanswered.push_back(sid);
      for (auto sid : unanswered)
        self->endStream(sid, *self->streams_[sid], Error::New("mieru: the server did not answer"), false);
      for (auto& [sid, st] : self->streams_) {
        bool timedOut = false;
        // Held segments go again only long after, in case the peer lost them.
        for (auto& s : st->inflight)
          if (s.resendAt <= now && (!s.sacked || now - s.sentAt > kMaxRto)) {
            self->transmit(*st, s);
            timedOut = true;
          }
        if (timedOut) self->cut(*st, true);
        self->flush(*st);
        if (st->ackNow || st->ackOwed > 0 || now - st->lastSend > kKeepAlive) self->sendAck(sid, *st);
      }
      busy = !self->streams_.empty();
    }
    if (closed) co_return;
    if (closeSocket) {
      if (self->isClient_) self->pc_->Close();
      co_return;
    }
    co_await rt::Sleep(busy ? Duration(kTick) : Duration(kIdleTick));
  }
}

Task<void> UdpUnderlay::deliverLoop(UdpUnderlayPtr self, StreamPtr st) {
  for (;;) {
    std::vector<std::uint8_t> chunk;
    bool done = false, eof = false;
    {
      std::lock_guard g(self->mu_);
      if (!st->ready.empty()) {
        chunk = std::move(st->ready.front());
        st->ready.pop_front();
        while (!st->ready.empty() && chunk.size() + st->ready.front().size() <= kDeliverBatch) {
          chunk.insert(chunk.end(), st->ready.front().begin(), st->ready.front().end());
          st->ready.pop_front();
        }
        // The sender saw the window closing: tell it there is room again.
        if (st->advertised < kRecvWindow / 4 && self->windowOf(*st) >= kRecvWindow / 2) st->ackNow = true;
      } else if (st->ended || st->peerClosed) {
        done = true;
        eof = st->peerClosed && !st->endErr;
      }
    }
    if (done) {
      st->session->closeLocally(eof);
      co_return;
    }
    if (!chunk.empty()) {
      co_await st->session->deliver(std::move(chunk));
      continue;
    }
    co_await st->readable->Wait();
  }
}

}  // namespace ostrel::transport::mieru
