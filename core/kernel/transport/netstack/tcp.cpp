#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/kernel/common/net/gather.hpp"
#include "core/kernel/common/net/suspend.hpp"
#include "core/kernel/transport/netstack/stack.hpp"

namespace ostrel::transport::netstack {
namespace {

using tcpflag::kAck;
using tcpflag::kFin;
using tcpflag::kPsh;
using tcpflag::kRst;
using tcpflag::kSyn;

inline bool SeqLt(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) < 0; }
inline bool SeqLe(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool SeqGt(std::uint32_t a, std::uint32_t b) noexcept { return SeqLt(b, a); }
inline bool SeqGe(std::uint32_t a, std::uint32_t b) noexcept { return SeqLe(b, a); }

const Error& ErrReset() {
  static const Error e = Error::FromCode(boost::system::error_code(ECONNRESET, boost::system::system_category()));
  return e;
}
const Error& ErrTimedOut() {
  static const Error e = Error::FromCode(boost::system::error_code(ETIMEDOUT, boost::system::system_category()));
  return e;
}

bool Synchronized(TcpState s) noexcept {
  return s != TcpState::SynSent && s != TcpState::SynRcvd && s != TcpState::Closed;
}

}  // namespace

void ByteRing::Grow(std::size_t need) {
  std::size_t size = std::min(cap_, std::max({need, alloc_ * 2, std::size_t{16384}}));
  std::shared_ptr<std::byte[]> next(new std::byte[size]);
  CopyOut(0, reinterpret_cast<std::uint8_t*>(next.get()), size_);
  data_ = std::move(next);
  alloc_ = size;
  head_ = 0;
}

std::size_t ByteRing::Append(std::span<const std::byte> p) {
  std::size_t n = std::min(p.size(), Free());
  if (n == 0) return 0;
  if (size_ + n > alloc_) Grow(size_ + n);
  std::size_t cap = alloc_;
  std::size_t tail = (head_ + size_) % cap;
  std::size_t first = std::min(n, cap - tail);
  std::memcpy(data_.get() + tail, p.data(), first);
  std::memcpy(data_.get(), p.data() + first, n - first);
  size_ += n;
  return n;
}

void ByteRing::CopyOut(std::size_t off, std::uint8_t* to, std::size_t n) const noexcept {
  std::span<const std::byte> v[2];
  std::size_t parts = Views(off, n, v);
  for (std::size_t i = 0; i < parts; ++i) {
    std::memcpy(to, v[i].data(), v[i].size());
    to += v[i].size();
  }
}

std::size_t ByteRing::Views(std::size_t off, std::size_t n, std::span<const std::byte> out[2]) const noexcept {
  std::size_t cap = alloc_;
  if (n == 0 || cap == 0) return 0;
  std::size_t from = (head_ + off) % cap;
  std::size_t first = std::min(n, cap - from);
  out[0] = {data_.get() + from, first};
  if (first == n) return 1;
  out[1] = {data_.get(), n - first};
  return 2;
}

void ByteRing::Consume(std::size_t n) noexcept {
  n = std::min(n, size_);
  if (n == 0) return;
  head_ = (head_ + n) % alloc_;
  size_ -= n;
  // Back to the start when empty keeps data in one piece, but not under a
  // reservation, whose place follows the bytes held.
  if (size_ == 0 && !reserved_) head_ = 0;
}

std::span<std::byte> ByteRing::Reserve(std::size_t n) {
  n = std::min(n, Free());
  if (n == 0) return {};
  // Grows as writes make it grow, only once the storage is full: a read
  // that waits long holds little.
  if (size_ == alloc_) Grow(size_ + 1);
  std::size_t tail = (head_ + size_) % alloc_;
  // The room up to the end of the storage, or up to the head when the
  // bytes held reach the end.
  const std::size_t room = head_ + size_ < alloc_ ? alloc_ - tail : head_ - tail;
  n = std::min(n, room);
  if (n == 0) return {};
  reserved_ = true;
  return {data_.get() + tail, n};
}

void ByteRing::Release() noexcept {
  if (size_ != 0 || reserved_) return;
  data_.reset();
  alloc_ = 0;
  head_ = 0;
}

void ByteRing::Commit(std::size_t n) noexcept {
  reserved_ = false;
  size_ += std::min(n, Free());
}

TcpConn::TcpConn(std::shared_ptr<Stack> stack, const FlowKey& key)
    : stack_(std::move(stack)),
      key_(key),
      send_(stack_->opts_.sendBuffer),
      sendMax_(std::max(stack_->opts_.sendBuffer, stack_->opts_.sendBufferMax)),
      recvCap_(stack_->opts_.recvBuffer),
      recvMax_(std::max(stack_->opts_.recvBuffer, stack_->opts_.recvBufferMax)),
      timer_(rt::CurrentIoContext()) {
  std::size_t mtu = stack_->opts_.mtu;
  std::size_t over = IpHeaderLen(key.local.ip.v6) + 20;
  ourMss_ = static_cast<std::uint16_t>(std::clamp<std::size_t>(mtu > over ? mtu - over : 536, 536, 65495));
  // Scaled for the largest window the buffer may grow to.
  while (rcvWscale_ < 14 && (recvMax_ >> rcvWscale_) > 65535) ++rcvWscale_;
}

TcpConn::~TcpConn() = default;

TcpState TcpConn::State() const {
  std::lock_guard lk(stack_->mu_);
  return state_;
}

TcpBuffers TcpConn::Buffers() const {
  std::lock_guard lk(stack_->mu_);
  return {recvCap_, queued_ + oooBytes_, send_.Cap(), send_.Size(), send_.Allocated()};
}

net::Addr TcpConn::LocalAddr() const { return net::Addr::Tcp(key_.local.ip.ToAsio(), key_.local.port); }
net::Addr TcpConn::RemoteAddr() const { return net::Addr::Tcp(key_.remote.ip.ToAsio(), key_.remote.port); }

Error TcpConn::SetReadDeadline(TimePoint t) {
  Batch b;
  {
    std::lock_guard lk(stack_->mu_);
    readAt_ = t;
    if (reader_ && t != TimePoint{} && t <= Clock::now()) WakeReader(b);
    ArmTimer();
  }
  stack_->Flush(b);
  return {};
}

Error TcpConn::SetWriteDeadline(TimePoint t) {
  Batch b;
  {
    std::lock_guard lk(stack_->mu_);
    writeAt_ = t;
    if (writer_ && t != TimePoint{} && t <= Clock::now()) WakeWriter(b);
    ArmTimer();
  }
  stack_->Flush(b);
  return {};
}

Error TcpConn::ReadEnd() const {
  if (finRcvd_) return errors::EOF_();
  if (err_) return err_;
  if (appClosed_) return errors::NetClosed();
  if (readAt_ != TimePoint{} && Clock::now() >= readAt_) return errors::DeadlineExceeded();
  return {};
}

Task<void> TcpConn::WaitReadable() {
  co_await net::detail::Suspend<int>([this](std::function<void(int)> resume) {
    std::unique_lock lk(stack_->mu_);
    if (!queue_.empty() || ReadEnd()) {
      lk.unlock();
      resume(0);
      return;
    }
    reader_ = std::move(resume);
    ArmTimer();
  });
}

Task<IoResult> TcpConn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return IoResult{0, {}};
  for (;;) {
    Batch b;
    IoResult r;
    bool done = true;
    {
      std::lock_guard lk(stack_->mu_);
      if (!queue_.empty()) {
        std::size_t n = 0;
        while (n < p.size() && !queue_.empty()) {
          buf::Buffer& front = queue_.front();
          std::size_t k = std::min(p.size() - n, front.Len());
          std::memcpy(p.data() + n, front.Bytes().data(), k);
          front.Advance(k);
          n += k;
          if (front.IsEmpty()) queue_.pop_front();
        }
        queued_ -= n;
        r = IoResult{n, {}};
        TuneRecv();
        if (Synchronized(state_)) MaybeWindowUpdate(b);
      } else if (Error e = ReadEnd()) {
        r = IoResult{0, e};
      } else {
        done = false;
      }
    }
    stack_->Flush(b);
    if (done) co_return r;
    co_await WaitReadable();
  }
}

Error TcpConn::WriteEnd() const {
  if (err_) return err_;
  if (appClosed_) return errors::NetClosed();
  if (finQueued_) return errors::ClosedPipe();
  if (writeAt_ != TimePoint{} && Clock::now() >= writeAt_) return errors::DeadlineExceeded();
  return {};
}

Task<void> TcpConn::WaitWritable() {
  co_await net::detail::Suspend<int>([this](std::function<void(int)> resume) {
    std::unique_lock lk(stack_->mu_);
    if (send_.Free() > 0 || err_ || appClosed_ || (writeAt_ != TimePoint{} && Clock::now() >= writeAt_)) {
      lk.unlock();
      resume(0);
      return;
    }
    writer_ = std::move(resume);
    ArmTimer();
  });
}

Task<IoResult> TcpConn::ReadFrom(net::Conn& src, const net::CopyProgress& progress) {
  // One read takes at most this much of the send buffer.
  constexpr std::size_t kReadChunk = 256 * 1024;
  // A read that may wait long (into an empty send buffer, or after a read
  // that emptied the source) goes into a block of this size instead, so
  // the buffer's storage can go back while the source is quiet.
  constexpr std::size_t kFirstChunk = 16 * 1024;
  std::size_t total = 0;
  bool drained = true;
  for (;;) {
    std::span<std::byte> room;
    buf::Buffer first;
    bool viaFirst = false;
    Error e;
    {
      std::lock_guard lk(stack_->mu_);
      e = WriteEnd();
      viaFirst = !e && (drained || send_.Size() == 0);
      if (viaFirst) {
        const std::size_t n = std::min(kFirstChunk, send_.Cap());
        first = buf::NewSize(n);
        room = first.FreeBytes().first(std::min(n, first.FreeBytes().size()));
      } else if (!e) {
        room = send_.Reserve(kReadChunk);
      }
    }
    if (e) co_return IoResult{total, e};
    if (room.empty()) {
      co_await WaitWritable();
      continue;
    }
    IoResult r = co_await src.Read(room);
    std::size_t n = std::min(r.value(), room.size());
    drained = n < room.size();
    std::size_t left = 0;
    Batch b;
    {
      std::lock_guard lk(stack_->mu_);
      // What arrives after writing has ended is not sent.
      if (WriteEnd()) n = 0;
      if (viaFirst) left = n - send_.Append(room.first(n));
      else send_.Commit(n);
      if (n > left) {
        Active(Clock::now());
        Transmit(b);
        ArmTimer();
      }
    }
    stack_->FlushSent(b);
    if (left > 0) {
      // Another writer took the room meanwhile: the rest as a write.
      IoResult w = co_await Write(room.subspan(n - left, left));
      if (w.err()) co_return IoResult{total + n - left + w.value(), w.err()};
    }
    total += n;
    if (n > 0 && progress) progress(n);
    if (r.err()) co_return IoResult{total, r.err().Is(errors::EOF_()) ? Error() : r.err()};
  }
}

std::size_t TcpConn::TakeReceived(buf::Buffer* out, std::size_t max, std::size_t bytes, Error& end) {
  Batch b;
  std::size_t count = 0;
  {
    std::lock_guard lk(stack_->mu_);
    std::size_t taken = 0;
    while (count < max && !queue_.empty() && (count == 0 || taken + queue_.front().Len() <= bytes)) {
      taken += queue_.front().Len();
      out[count++] = std::move(queue_.front());
      queue_.pop_front();
    }
    if (count > 0) {
      queued_ -= taken;
      TuneRecv();
      if (Synchronized(state_)) MaybeWindowUpdate(b);
    } else {
      end = ReadEnd();
    }
  }
  stack_->Flush(b);
  return count;
}

Task<IoResult> TcpConn::WriteTo(net::Conn& dst, const net::CopyProgress& progress) {
  // A plain socket takes several segments in one call: fewer calls, and
  // fewer wake-ups of whoever reads the socket's other end.
  const bool gather = utils::CachedCast<net::TcpConn>(net::UnwrapWriter(&dst)) != nullptr;
  // What one gathered write takes at most.
  constexpr std::size_t kGatherBytes = 512 * 1024;
  // Other work on this thread gets its turn after this many writes.
  constexpr int kYieldEvery = 16;
  std::array<buf::Buffer, net::kMaxGathered> bufs;
  std::size_t total = 0;
  int writes = 0;
  // Named: a temporary inside co_await may be destroyed twice by g++ 12.
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    Error end;
    const std::size_t count = TakeReceived(bufs.data(), gather ? bufs.size() : 1, kGatherBytes, end);
    if (count == 0) {
      if (end) co_return IoResult{total, end.Is(errors::EOF_()) ? Error() : end};
      co_await WaitReadable();
      continue;
    }
    std::size_t n = 0;
    Error e;
    if (count == 1) {
      n = bufs[0].Len();
      e = co_await dst.WriteBuffer(std::move(bufs[0]));
    } else {
      std::array<std::span<const std::byte>, net::kMaxGathered> parts;
      for (std::size_t i = 0; i < count; ++i) {
        parts[i] = bufs[i].Bytes();
        n += parts[i].size();
      }
      e = co_await net::WriteGathered(dst, std::span(parts.data(), count));
    }
    for (std::size_t i = 0; i < count; ++i) bufs[i] = {};
    if (e) co_return IoResult{total, e};
    total += n;
    if (progress) progress(n);
    if (++writes >= kYieldEvery) {
      writes = 0;
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
  }
}

bool TcpConn::InitializeReadWaiter(const net::ReadWaitOptions& opts) {
  // Received segments are handed on as they are, without headroom.
  return opts.frontHeadroom > 0 || opts.rearHeadroom > 0;
}

Task<net::BufferReadResult> TcpConn::WaitReadBuffer() {
  for (;;) {
    Batch b;
    net::BufferReadResult r;
    bool done = true;
    {
      std::lock_guard lk(stack_->mu_);
      if (!queue_.empty()) {
        buf::Buffer front = std::move(queue_.front());
        queue_.pop_front();
        queued_ -= front.Len();
        r = net::BufferReadResult(std::move(front), {});
        TuneRecv();
        if (Synchronized(state_)) MaybeWindowUpdate(b);
      } else if (Error e = ReadEnd()) {
        r = net::BufferReadResult(e);
      } else {
        done = false;
      }
    }
    stack_->Flush(b);
    if (done) co_return r;
    co_await WaitReadable();
  }
}

Task<IoResult> TcpConn::Write(std::span<const std::byte> p) {
  std::size_t done = 0;
  for (;;) {
    Batch b;
    Error e;
    bool finished = false;
    {
      std::lock_guard lk(stack_->mu_);
      if (err_) e = err_;
      else if (appClosed_) e = errors::NetClosed();
      else if (finQueued_) e = errors::ClosedPipe();
      else if (writeAt_ != TimePoint{} && Clock::now() >= writeAt_) e = errors::DeadlineExceeded();
      if (e) {
        finished = true;
      } else {
        const std::size_t n = send_.Append(p.subspan(done));
        done += n;
        if (n > 0) Active(Clock::now());
        Transmit(b);
        ArmTimer();
        finished = done == p.size();
      }
    }
    stack_->FlushSent(b);
    if (finished) co_return IoResult{done, e};
    co_await net::detail::Suspend<int>([this](std::function<void(int)> resume) {
      std::unique_lock lk(stack_->mu_);
      if (send_.Free() > 0 || err_ || appClosed_ || (writeAt_ != TimePoint{} && Clock::now() >= writeAt_)) {
        lk.unlock();
        resume(0);
        return;
      }
      writer_ = std::move(resume);
      ArmTimer();
    });
  }
}

void TcpConn::Close() {
  Batch b;
  {
    std::lock_guard lk(stack_->mu_);
    if (appClosed_) return;
    appClosed_ = true;
    if (state_ != TcpState::Closed) {
      if (!queue_.empty() || !Synchronized(state_)) {
        // Unread data is lost: tell the peer so, as the system's TCP does.
        SendRst(b);
        Terminate(b, errors::NetClosed());
      } else {
        finQueued_ = true;
        Transmit(b);
        if (state_ == TcpState::FinWait2) closeAt_ = Clock::now() + stack_->opts_.finWait2;
      }
    }
    WakeReader(b);
    WakeWriter(b);
    ArmTimer();
  }
  stack_->Flush(b);
}

Error TcpConn::CloseWrite() {
  Batch b;
  {
    std::lock_guard lk(stack_->mu_);
    if (err_) return err_;
    if (!finQueued_ && !appClosed_ && Synchronized(state_)) {
      finQueued_ = true;
      Transmit(b);
      ArmTimer();
    }
  }
  stack_->Flush(b);
  return {};
}

void TcpConn::WakeReader(Batch& b, int v) {
  if (!reader_) return;
  b.calls.push_back([w = std::move(reader_), v] { w(v); });
  reader_ = nullptr;
}

void TcpConn::WakeWriter(Batch& b, int v) {
  if (!writer_) return;
  b.calls.push_back([w = std::move(writer_), v] { w(v); });
  writer_ = nullptr;
}

void TcpConn::Terminate(Batch& b, const Error& err) {
  if (state_ == TcpState::Closed && err_) return;
  state_ = TcpState::Closed;
  if (!err_ && err) err_ = err;
  rtoAt_ = delackAt_ = keepAliveAt_ = closeAt_ = idleAt_ = TimePoint{};
  timer_.cancel();
  timerAt_ = {};
  WakeReader(b);
  WakeWriter(b);
  if (connector_) {
    b.calls.push_back([w = std::move(connector_)] { w(0); });
    connector_ = nullptr;
  }
  b.keep.push_back(shared_from_this());
  stack_->Remove(key_);
}

std::uint32_t TcpConn::RecvWindow() const noexcept {
  std::size_t used = queued_ + oooBytes_;
  std::size_t free = used < recvCap_ ? recvCap_ - used : 0;
  // Small openings are not worth announcing (receiver-side silly window).
  if (free < std::min<std::size_t>(recvCap_ / 4, ourMss_)) free = 0;
  return static_cast<std::uint32_t>(std::min<std::size_t>(free, 0x3fffffff));
}

void TcpConn::MaybeWindowUpdate(Batch& b) {
  std::uint32_t announced = SeqGt(rcvAdvEdge_, rcvNxt_) ? rcvAdvEdge_ - rcvNxt_ : 0;
  // As the system's TCP does: an update only once at most half the buffer
  // is left on offer, and then when it at least doubles the offer. Ahead of
  // that the ACKs for data carry the window; an update after every read
  // nearly doubled the packets back through a tunnel.
  if (2 * std::size_t{announced} > recvCap_) return;
  std::uint32_t now = RecvWindow();
  if (now > announced && now >= 2 * std::size_t{announced} &&
      (now - announced >= std::min<std::size_t>(recvCap_ / 4, 2u * ourMss_) ||
       (announced < ourMss_ && now >= ourMss_)))
    SendAck(b);
}

void TcpConn::TuneRecv() {
  // The reader had fallen a window behind and is back under a quarter of
  // it, faster than the sender refilled it: a larger window would have
  // kept the sender going meanwhile. A slow reader never gets this far
  // down (the sender refills as it reads), a stopped one never reads.
  if (!recvFull_ || queued_ + oooBytes_ >= recvCap_ / 4) return;
  recvFull_ = false;
  recvCap_ = std::min(recvMax_, 2 * recvCap_);
}

void TcpConn::TuneSend(std::uint32_t flight) {
  // A writer waits for room, everything it wrote is in flight, and both
  // windows would take more: the buffer held the transfer back. A peer
  // that reads slowly or not at all closes its window first.
  if (!writer_ || send_.Cap() >= sendMax_ || send_.Size() > flight) return;
  if (std::min(cwnd_, sndWnd_) < std::size_t{flight} + mss_) return;
  send_.SetCap(std::min(sendMax_, 2 * send_.Cap()));
}

void TcpConn::Active(TimePoint now) {
  lastActive_ = now;
  if (idleAt_ == TimePoint{} && stack_->opts_.bufferIdle.count() > 0) idleAt_ = now + stack_->opts_.bufferIdle;
}

void TcpConn::AckData(Batch& b) {
  if (!b.deferAcks || ackNow_) return SendAck(b);
  if (std::find(b.acks.begin(), b.acks.end(), this) == b.acks.end()) b.acks.push_back(this);
}

void TcpConn::SendSegment(Batch&, std::uint32_t seq, std::size_t len, std::uint8_t flags) {
  std::uint8_t opts[40];
  std::size_t olen = 0;
  if (flags & kSyn) {
    opts[0] = 2, opts[1] = 4;
    Put16(opts + 2, ourMss_);
    olen = 4;
    if (state_ == TcpState::SynSent || peerWs_) {
      opts[olen] = 1, opts[olen + 1] = 3, opts[olen + 2] = 3, opts[olen + 3] = rcvWscale_;
      olen += 4;
    }
    if (state_ == TcpState::SynSent || sackOk_) {
      opts[olen] = 1, opts[olen + 1] = 1, opts[olen + 2] = 4, opts[olen + 3] = 2;
      olen += 4;
    }
  } else if (sackOk_ && !ooo_.empty() && !(flags & kRst)) {
    // Up to four blocks of what arrived beyond the gap.
    std::uint8_t* o = opts;
    o[0] = 1, o[1] = 1, o[2] = 5;
    int blocks = 0;
    std::uint64_t l = 0, r = 0;
    auto flush = [&] {
      std::uint32_t ls = rcvNxt_ + static_cast<std::uint32_t>(l - rcvAbs_);
      std::uint32_t rs = rcvNxt_ + static_cast<std::uint32_t>(r - rcvAbs_);
      Put32(o + 4 + blocks * 8, ls);
      Put32(o + 8 + blocks * 8, rs);
      ++blocks;
    };
    bool open = false;
    for (const auto& [k, v] : ooo_) {
      std::uint64_t e = k + v.Len();
      if (open && k <= r) {
        r = std::max(r, e);
        continue;
      }
      if (open) {
        flush();
        if (blocks == 4) {
          open = false;
          break;
        }
      }
      l = k, r = e, open = true;
    }
    if (open && blocks < 4) flush();
    o[3] = static_cast<std::uint8_t>(2 + blocks * 8);
    olen = 4 + blocks * 8;
  }
  const bool v6 = key_.local.ip.v6;
  const std::size_t iph = IpHeaderLen(v6);
  const std::size_t th = 20 + olen;
  // An output that gathers takes the data from the send buffer itself.
  const bool gathered = len > 0 && stack_->offloadOut_ && stack_->partsOut_;
  const std::size_t copied = gathered ? 0 : len;
  buf::Buffer pkt = buf::NewSize(iph + th + copied);
  pkt.Extend(iph + th + copied);
  auto* o = reinterpret_cast<std::uint8_t*>(pkt.Bytes().data());
  WriteIpHeader(o, key_.local.ip, key_.remote.ip, kProtoTcp, th + len);
  std::uint8_t* t = o + iph;
  Put16(t, key_.local.port);
  Put16(t + 2, key_.remote.port);
  Put32(t + 4, seq);
  Put32(t + 8, (flags & kAck) ? rcvNxt_ : 0);
  t[12] = static_cast<std::uint8_t>((th / 4) << 4);
  t[13] = flags;
  std::uint32_t w = RecvWindow();
  if (SeqLt(rcvNxt_ + w, rcvAdvEdge_)) w = rcvAdvEdge_ - rcvNxt_;  // never shrink what was offered
  std::uint32_t field;
  std::uint32_t edge = rcvAdvEdge_;
  if (flags & kSyn) {
    // Never scaled; what a SYN-ACK offers is offered all the same, and data
    // the peer sends into it must not be cut off.
    field = std::min<std::uint32_t>(w, 65535);
    if (flags & kAck) edge = rcvNxt_ + field;
  } else {
    field = std::min<std::uint32_t>(w >> rcvWscale_, 65535);
    edge = rcvNxt_ + (field << rcvWscale_);
  }
  if (SeqGt(edge, rcvAdvEdge_)) rcvAdvEdge_ = edge;
  Put16(t + 14, static_cast<std::uint16_t>(field));
  t[16] = t[17] = t[18] = t[19] = 0;
  std::memcpy(t + 20, opts, olen);
  if (copied) send_.CopyOut(seq - sndUna_, t + th, copied);
  const std::uint32_t pseudo = PseudoSum(key_.local.ip, key_.remote.ip, kProtoTcp, th + len);
  if (stack_->offloadOut_) {
    // Partial: whoever splits the segment sums each piece.
    Put16(t + 16, Fold(pseudo));
    if (gathered) {
      std::span<const std::byte> data[2];
      const std::size_t parts = send_.Views(seq - sndUna_, len, data);
      stack_->EmitParts(std::move(pkt), mss_, send_.Storage(), data, parts);
    } else {
      stack_->Emit(std::move(pkt), mss_, len > 0);
    }
  } else {
    Put16(t + 16, static_cast<std::uint16_t>(~Fold(pseudo + Sum(t, th + len))));
    stack_->Emit(std::move(pkt), 0, len > 0);
  }
  stack_->stats_.packetsOut.fetch_add(1, std::memory_order_relaxed);
  if (flags & kAck) {
    unacked_ = 0;
    ackNow_ = false;
    delackAt_ = {};
  }
}

void TcpConn::SendRst(Batch& b) {
  if (state_ == TcpState::Closed) return;
  SendSegment(b, sndNxt_, 0, kRst | kAck);
  stack_->stats_.tcpResetsSent.fetch_add(1, std::memory_order_relaxed);
}

void TcpConn::ArmRto(TimePoint now) { rtoAt_ = now + rto_; }

std::uint32_t TcpConn::SegmentLimit() const noexcept {
  if (!stack_->offloadOut_) return mss_;
  // Whole segments, so that only the last piece of a burst is short.
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kOffloadData / mss_)) * mss_;
}

void TcpConn::StartKeepAlive(TimePoint now) {
  keepAliveSent_ = 0;
  if (stack_->opts_.keepAliveIdle.count() > 0 &&
      (state_ == TcpState::Established || state_ == TcpState::CloseWait))
    keepAliveAt_ = now + stack_->opts_.keepAliveIdle;
  else
    keepAliveAt_ = {};
}

void TcpConn::UpdateRtt(Duration sample) {
  if (srtt_ == Duration{}) {
    srtt_ = sample;
    rttvar_ = sample / 2;
  } else {
    Duration diff = srtt_ > sample ? srtt_ - sample : sample - srtt_;
    rttvar_ = (rttvar_ * 3 + diff) / 4;
    srtt_ = (srtt_ * 7 + sample) / 8;
  }
  Duration r = srtt_ + std::max<Duration>(rttvar_ * 4, std::chrono::milliseconds(1));
  rto_ = std::clamp<Duration>(r, stack_->opts_.minRto, stack_->opts_.maxRto);
}

void TcpConn::ArmTimer() {
  TimePoint next{};
  auto take = [&next](TimePoint t) {
    if (t != TimePoint{} && (next == TimePoint{} || t < next)) next = t;
  };
  take(rtoAt_), take(delackAt_), take(keepAliveAt_), take(closeAt_), take(idleAt_);
  if (reader_) take(readAt_);
  if (writer_) take(writeAt_);
  if (next == TimePoint{}) return;
  if (timerAt_ != TimePoint{} && timerAt_ <= next) return;  // fires earlier and re-arms
  timerAt_ = next;
  timer_.expires_at(next);
  std::weak_ptr<TcpConn> weak = std::static_pointer_cast<TcpConn>(shared_from_this());
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    Batch b;
    {
      std::lock_guard lk(self->stack_->mu_);
      self->timerAt_ = {};
      if (self->state_ != TcpState::Closed || self->reader_ || self->writer_) {
        self->OnTimer(b, Clock::now());
        if (self->state_ != TcpState::Closed) self->ArmTimer();
      }
    }
    self->stack_->Flush(b);
  });
}

void TcpConn::OnTimer(Batch& b, TimePoint now) {
  if (reader_ && readAt_ != TimePoint{} && now >= readAt_) WakeReader(b);
  if (writer_ && writeAt_ != TimePoint{} && now >= writeAt_) WakeWriter(b);
  if (state_ == TcpState::Closed) return;
  if (closeAt_ != TimePoint{} && now >= closeAt_) {
    Terminate(b, state_ == TcpState::SynSent ? errors::DeadlineExceeded() : Error{});
    return;
  }
  if (delackAt_ != TimePoint{} && now >= delackAt_) SendAck(b);
  if (idleAt_ != TimePoint{} && now >= idleAt_) {
    idleAt_ = {};
    const Duration idle = stack_->opts_.bufferIdle;
    if (now - lastActive_ < idle) {
      idleAt_ = lastActive_ + idle;
    } else {
      // Quiet: the storage goes, and the size learnt starts over. (The
      // receive side holds nothing while its reader keeps up, and its
      // size stays: the window it offered is never taken back.)
      send_.Release();
      if (send_.Size() == 0) send_.SetCap(stack_->opts_.sendBuffer);
    }
  }
  if (rtoAt_ != TimePoint{} && now >= rtoAt_) {
    rtoAt_ = {};
    Retransmit(b);
    if (state_ == TcpState::Closed) return;
  }
  if (keepAliveAt_ != TimePoint{} && now >= keepAliveAt_) {
    if (keepAliveSent_ >= stack_->opts_.keepAliveProbes) {
      SendRst(b);
      Terminate(b, ErrTimedOut());
      return;
    }
    SendSegment(b, sndUna_ - 1, 0, kAck);
    ++keepAliveSent_;
    keepAliveAt_ = now + stack_->opts_.keepAliveInterval;
  }
}

void TcpConn::Retransmit(Batch& b) {
  const TimePoint now = Clock::now();
  const bool handshake = state_ == TcpState::SynSent || state_ == TcpState::SynRcvd;
  const std::uint32_t unsent = DataEnd() - sndNxt_;
  const bool probe = Synchronized(state_) && sndUna_ == sndMax_ && sndWnd_ == 0 && SeqLt(sndNxt_, DataEnd()) &&
                     unsent > 0;
  if (!probe && ++retries_ > (handshake ? 6 : stack_->opts_.maxRetries)) {
    SendRst(b);
    Terminate(b, ErrTimedOut());
    return;
  }
  rto_ = std::min<Duration>(rto_ * 2, stack_->opts_.maxRto);
  stack_->stats_.tcpTimeouts.fetch_add(1, std::memory_order_relaxed);
  stack_->stats_.tcpRetransmits.fetch_add(1, std::memory_order_relaxed);
  rttTiming_ = false;
  if (handshake) {
    SendSegment(b, iss_, 0, state_ == TcpState::SynSent ? kSyn : (kSyn | kAck));
    ArmRto(now);
    return;
  }
  if (probe) {
    // Zero window: one byte beyond it asks the peer to say when it opens.
    SendSegment(b, sndNxt_, 1, kAck);
    sndNxt_ += 1;
    sndMax_ = sndNxt_;
    ArmRto(now);
    return;
  }
  if (sndUna_ == sndMax_) return;
  std::uint32_t flight = sndMax_ - sndUna_;
  ssthresh_ = std::max<std::uint32_t>(flight / 2, 2u * mss_);
  cwnd_ = mss_;
  inRecovery_ = false;
  dupAcks_ = 0;
  sndNxt_ = sndUna_;
  Transmit(b);
  ArmRto(now);
}

void TcpConn::Transmit(Batch& b) {
  if (!Synchronized(state_)) return;
  const TimePoint now = Clock::now();
  const std::uint32_t most = SegmentLimit();
  for (;;) {
    const std::uint32_t end = DataEnd();
    for (const auto& r : sacked_)
      if (SeqLe(r.first, sndNxt_) && SeqLt(sndNxt_, r.second)) sndNxt_ = r.second;
    if (SeqGt(sndNxt_, end) && !finQueued_) sndNxt_ = end;
    const std::uint32_t flight = sndNxt_ - sndUna_;
    const std::uint32_t wnd = std::min(cwnd_, sndWnd_);
    if (SeqLt(sndNxt_, end)) {
      std::uint32_t avail = wnd > flight ? wnd - flight : 0;
      std::uint32_t n = std::min<std::uint32_t>({most, end - sndNxt_, avail});
      if (n == 0) {
        if (sndWnd_ == 0 && rtoAt_ == TimePoint{}) ArmRto(now);
        break;
      }
      if (n < mss_ && n < end - sndNxt_ && flight > 0) break;  // wait for room for a full segment
      if (n > mss_) {
        // A large segment ends where what the peer has already (its SACK
        // blocks) begins, else on a whole segment unless the data ends.
        bool toHole = false;
        for (const auto& r : sacked_)
          if (SeqGt(r.first, sndNxt_)) {
            if (r.first - sndNxt_ < n) n = std::max<std::uint32_t>(mss_, r.first - sndNxt_), toHole = true;
            break;
          }
        if (!toHole && n < end - sndNxt_) n -= n % mss_;
      }
      if (!rttTiming_ && sndNxt_ == sndMax_) {
        rttTiming_ = true;
        rttSeq_ = sndNxt_ + n;
        rttStart_ = now;
      }
      SendSegment(b, sndNxt_, n, kAck | (sndNxt_ + n == end ? kPsh : 0));
      sndNxt_ += n;
      if (SeqGt(sndNxt_, sndMax_)) sndMax_ = sndNxt_;
      if (rtoAt_ == TimePoint{}) ArmRto(now);
      continue;
    }
    if (finQueued_ && !finAcked_ && sndNxt_ == end) {
      SendSegment(b, end, 0, kFin | kAck);
      sndNxt_ = end + 1;
      if (SeqGt(sndNxt_, sndMax_)) sndMax_ = sndNxt_;
      if (state_ == TcpState::Established) state_ = TcpState::FinWait1;
      else if (state_ == TcpState::CloseWait) state_ = TcpState::LastAck;
      if (rtoAt_ == TimePoint{}) ArmRto(now);
    }
    break;
  }
}

void TcpConn::OnSynSent(Batch& b, const Segment& s) {
  if ((s.flags & kAck) && !(SeqGt(s.ack, iss_) && SeqLe(s.ack, sndMax_))) {
    if (!(s.flags & kRst)) stack_->SendBareReset(b, key_, s.ack, 0, kRst);
    return;
  }
  if (s.flags & kRst) {
    if (s.flags & kAck) Terminate(b, errors::ConnectionRefused());
    return;
  }
  if (!(s.flags & kSyn) || !(s.flags & kAck)) return;
  irs_ = s.seq;
  rcvNxt_ = s.seq + 1;
  rcvAdvEdge_ = rcvNxt_;
  mss_ = std::min<std::uint16_t>(s.mss ? s.mss : 536, ourMss_);
  if (s.wscale >= 0) {
    sndWscale_ = static_cast<std::uint8_t>(std::min(s.wscale, 14));
  } else {
    rcvWscale_ = 0;
  }
  sackOk_ = s.sackOk;
  sndUna_ = s.ack;
  sndWnd_ = s.wnd;
  sndWl1_ = s.seq, sndWl2_ = s.ack;
  cwnd_ = 10u * mss_;
  state_ = TcpState::Established;
  rtoAt_ = {};
  closeAt_ = {};
  retries_ = 0;
  SendAck(b);
  StartKeepAlive(Clock::now());
  if (connector_) {
    b.calls.push_back([w = std::move(connector_)] { w(0); });
    connector_ = nullptr;
  }
}

void TcpConn::OnSegment(Batch& b, const Segment& s, buf::Buffer payload) {
  const TimePoint now = Clock::now();
  if (state_ == TcpState::SynSent) {
    OnSynSent(b, s);
    ArmTimer();
    return;
  }
  if (state_ == TcpState::SynRcvd && (s.flags & kSyn) && !(s.flags & kAck)) {
    if (s.seq == irs_) SendSegment(b, iss_, 0, kSyn | kAck);
    return;
  }
  const std::size_t len = payload.Len();
  const std::uint32_t segLen = static_cast<std::uint32_t>(len) + ((s.flags & kFin) ? 1 : 0) + ((s.flags & kSyn) ? 1 : 0);
  const std::uint32_t wnd = std::max<std::uint32_t>(SeqGt(rcvAdvEdge_, rcvNxt_) ? rcvAdvEdge_ - rcvNxt_ : 0,
                                                    RecvWindow());
  bool ok;
  if (segLen == 0)
    ok = wnd == 0 ? s.seq == rcvNxt_ : (SeqLe(rcvNxt_, s.seq) && SeqLt(s.seq, rcvNxt_ + wnd));
  else
    ok = SeqLt(s.seq, rcvNxt_ + std::max<std::uint32_t>(wnd, 1)) && SeqGt(s.seq + segLen, rcvNxt_);
  if (!ok) {
    if (!(s.flags & kRst)) SendAck(b);
    ArmTimer();
    return;
  }
  if (s.flags & kRst) {
    if (s.seq == rcvNxt_) Terminate(b, ErrReset());
    else SendAck(b);  // only an exact reset is believed
    return;
  }
  if (s.flags & kSyn) {
    SendAck(b);
    return;
  }
  if (!(s.flags & kAck)) return;
  if (state_ == TcpState::SynRcvd) {
    if (!(SeqGt(s.ack, sndUna_) && SeqLe(s.ack, sndMax_))) {
      stack_->SendBareReset(b, key_, s.ack, 0, kRst);
      return;
    }
    state_ = TcpState::Established;
    sndUna_ = s.ack;
    sndWnd_ = s.wnd << sndWscale_;
    sndWl1_ = s.seq, sndWl2_ = s.ack;
    rtoAt_ = {};
    retries_ = 0;
    rto_ = std::chrono::seconds(1);
    handedOver_ = true;
    stack_->stats_.tcpAccepted.fetch_add(1, std::memory_order_relaxed);
    b.calls.push_back([h = stack_->handler_, c = std::static_pointer_cast<TcpConn>(shared_from_this())] {
      if (h) h->NewTcp(c);
    });
  }
  StartKeepAlive(now);
  OnAck(b, s, len);
  if (state_ == TcpState::Closed) return;
  if (len > 0) OnData(b, s.seq, std::move(payload));
  if (state_ == TcpState::Closed) return;
  if ((s.flags & kFin) && !finRcvd_) {
    std::uint32_t fs = s.seq + static_cast<std::uint32_t>(len);
    if (fs == rcvNxt_) {
      OnFin(b);
    } else if (SeqGt(fs, rcvNxt_)) {
      finPending_ = true;
      finSeq_ = fs;
      unacked_ = 2;
      ackNow_ = true;
    }
  }
  if (finPending_ && !finRcvd_ && finSeq_ == rcvNxt_) OnFin(b);
  if (state_ == TcpState::Closed) return;
  if (len > 0) Active(now);
  Transmit(b);
  if (unacked_ >= 2) AckData(b);
  else if (unacked_ == 1 && delackAt_ == TimePoint{}) delackAt_ = now + stack_->opts_.delayedAck;
  ArmTimer();
}

void TcpConn::OnAck(Batch& b, const Segment& s, std::size_t payloadLen) {
  if (SeqGt(s.ack, sndMax_)) {
    SendAck(b);
    return;
  }
  bool windowChanged = false;
  if (SeqLt(sndWl1_, s.seq) || (sndWl1_ == s.seq && SeqLe(sndWl2_, s.ack))) {
    std::uint32_t w = s.wnd << sndWscale_;
    windowChanged = w != sndWnd_;
    sndWnd_ = w;
    sndWl1_ = s.seq, sndWl2_ = s.ack;
  }
  if (sackOk_) {
    for (auto [l, r] : s.sacks) {
      if (!SeqLt(l, r) || !SeqLt(sndUna_, r) || SeqGt(r, sndMax_)) continue;
      if (SeqLt(l, sndUna_)) l = sndUna_;
      sacked_.emplace_back(l, r);
    }
    if (!s.sacks.empty() && !sacked_.empty()) {
      std::uint32_t base = sndUna_;
      std::sort(sacked_.begin(), sacked_.end(),
                [base](const auto& x, const auto& y) { return x.first - base < y.first - base; });
      std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
      for (const auto& r : sacked_) {
        if (!merged.empty() && SeqLe(r.first, merged.back().second)) {
          if (SeqGt(r.second, merged.back().second)) merged.back().second = r.second;
        } else {
          merged.push_back(r);
        }
      }
      sacked_.swap(merged);
    }
  }
  const TimePoint now = Clock::now();
  if (SeqGt(s.ack, sndUna_)) {
    std::uint32_t acked = s.ack - sndUna_;
    const std::uint32_t end = DataEnd();
    std::uint32_t data = acked;
    if (finQueued_ && SeqGt(s.ack, end)) {
      finAcked_ = true;
      data = end - sndUna_;
    }
    TuneSend(sndMax_ - sndUna_);
    send_.Consume(data);
    if (data > 0) Active(now);
    sndUna_ = s.ack;
    if (SeqLt(sndNxt_, sndUna_)) sndNxt_ = sndUna_;
    while (!sacked_.empty() && SeqLe(sacked_.front().second, sndUna_)) sacked_.erase(sacked_.begin());
    if (!sacked_.empty() && SeqLt(sacked_.front().first, sndUna_)) sacked_.front().first = sndUna_;
    if (rttTiming_ && SeqGe(s.ack, rttSeq_)) {
      const Duration sample = now - rttStart_;
      UpdateRtt(sample);
      rttTiming_ = false;
      if (minRtt_ == Duration{} || sample < minRtt_) minRtt_ = sample;
      // Slow start ends once the round trip grows well past its least: a
      // queue on the way is filling, and doubling on would overflow it
      // (the losses of a whole window, much of it lost again on resending).
      const Duration grown = std::clamp<Duration>(minRtt_ / 8, std::chrono::milliseconds(4), std::chrono::milliseconds(16));
      if (cwnd_ < ssthresh_ && cwnd_ >= 16u * mss_ && sample > minRtt_ + grown) ssthresh_ = cwnd_;
    }
    retries_ = 0;
    if (inRecovery_) {
      if (SeqGe(s.ack, recover_)) {
        inRecovery_ = false;
        // At most a segment beyond what is still in flight: the window
        // left after recovery would otherwise leave in one burst, which a
        // small queue on the way drops at its tail, where only the timer
        // finds it.
        const std::uint32_t flight = sndMax_ - sndUna_;
        cwnd_ = std::min<std::uint32_t>(ssthresh_, std::max<std::uint32_t>(flight, mss_) + mss_);
      } else {
        RetransmitHole(b, true);
      }
    } else {
      // Slow start counts the bytes an ACK covers, up to two segments; a
      // large segment of ours is acknowledged alone, so it counts whole,
      // else the window would hardly grow. Avoidance adds a segment per
      // window of bytes acknowledged, counted the same way: a receiver that
      // acknowledges every second segment would otherwise halve it.
      const bool large = stack_->offloadOut_ != nullptr;
      const std::uint32_t most = large ? SegmentLimit() : 2u * mss_;
      if (cwnd_ < ssthresh_) {
        cwnd_ += std::min<std::uint32_t>(acked, most);
      } else {
        const std::uint64_t counted = std::min<std::uint32_t>(acked, most);
        cwnd_ += std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{mss_} * counted / cwnd_));
      }
    }
    cwnd_ = std::min<std::uint32_t>(cwnd_, 0x3fffffff);
    dupAcks_ = 0;
    if (sndUna_ == sndMax_) rtoAt_ = {};
    else ArmRto(now);
    if (send_.Free() > 0) WakeWriter(b);
    if (finAcked_) {
      if (state_ == TcpState::FinWait1) {
        state_ = TcpState::FinWait2;
        if (appClosed_) closeAt_ = now + stack_->opts_.finWait2;
      } else if (state_ == TcpState::Closing) {
        state_ = TcpState::TimeWait;
        closeAt_ = now + stack_->opts_.timeWait;
      } else if (state_ == TcpState::LastAck) {
        Terminate(b, {});
      }
    }
  } else if (s.ack == sndUna_ && payloadLen == 0 && !(s.flags & kFin) && sndMax_ != sndUna_ &&
             (!windowChanged || (sackOk_ && !s.sacks.empty()))) {
    // SACK blocks mark a duplicate whatever the window says: a receiver
    // holding data beyond a gap changes its window with every segment, and
    // the loss would otherwise wait for the timer.
    ++dupAcks_;
    // Three duplicates, or as much data past the gap in SACK blocks (large
    // segments bring one duplicate each).
    std::uint32_t past = 0;
    for (const auto& r : sacked_) past += r.second - r.first;
    if (!inRecovery_ && (dupAcks_ == 3 || (dupAcks_ < 3 && past >= 3u * mss_))) {
      std::uint32_t flight = sndMax_ - sndUna_;
      ssthresh_ = std::max<std::uint32_t>(flight / 2, 2u * mss_);
      cwnd_ = ssthresh_ + 3u * mss_;
      inRecovery_ = true;
      recover_ = sndMax_;
      rexmitNxt_ = sndUna_;
      RetransmitHole(b, true);
    } else if (inRecovery_) {
      cwnd_ += mss_;
      if (holeSeq_ == sndUna_ && !sacked_.empty() && SeqGe(sacked_.back().second, holeMark_ + 3u * mss_)) {
        // Three segments sent after the first hole was resent have arrived,
        // and the hole is still open: that copy was lost too, which only
        // the timer would find otherwise.
        const std::uint32_t next = rexmitNxt_;
        RetransmitHole(b, true);
        if (SeqGt(next, rexmitNxt_)) rexmitNxt_ = next;
      } else {
        RetransmitHole(b, false);
      }
    }
  }
}

void TcpConn::RetransmitHole(Batch& b, bool first) {
  std::uint32_t seq = SeqGt(rexmitNxt_, sndUna_) ? rexmitNxt_ : sndUna_;
  if (first) seq = sndUna_;
  for (const auto& r : sacked_)
    if (SeqLe(r.first, seq) && SeqLt(seq, r.second)) seq = r.second;
  std::uint32_t high = sacked_.empty() ? (first ? sndUna_ + mss_ : seq) : sacked_.back().second;
  if (!SeqLt(seq, high)) return;
  std::uint32_t holeEnd = high;
  for (const auto& r : sacked_)
    if (SeqGt(r.first, seq)) {
      holeEnd = r.first;
      break;
    }
  const std::uint32_t end = DataEnd();
  if (!SeqLt(seq, end)) return;
  // A large segment lost is resent whole, as it was sent.
  std::uint32_t n = std::min<std::uint32_t>({SegmentLimit(), holeEnd - seq, end - seq});
  SendSegment(b, seq, n, kAck);
  if (seq == sndUna_) holeSeq_ = seq, holeMark_ = sndMax_;
  rexmitNxt_ = seq + n;
  rttTiming_ = false;
  stack_->stats_.tcpRetransmits.fetch_add(1, std::memory_order_relaxed);
}

void TcpConn::OnData(Batch& b, std::uint32_t seq, buf::Buffer payload) {
  if (state_ != TcpState::Established && state_ != TcpState::FinWait1 && state_ != TcpState::FinWait2) return;
  if (SeqLt(seq, rcvNxt_)) {
    std::uint32_t skip = rcvNxt_ - seq;
    if (skip >= payload.Len()) {
      unacked_ = 2;
      ackNow_ = true;
      return;
    }
    payload.Advance(skip);
    seq = rcvNxt_;
  }
  if (appClosed_) {
    // New data nobody will read: the peer learns at once.
    SendRst(b);
    Terminate(b, errors::NetClosed());
    return;
  }
  std::uint32_t limit = SeqGt(rcvAdvEdge_, seq) ? rcvAdvEdge_ - seq : 0;
  std::size_t free = recvCap_ > queued_ + oooBytes_ ? recvCap_ - queued_ - oooBytes_ : 0;
  limit = std::min<std::uint32_t>(limit, static_cast<std::uint32_t>(std::min<std::size_t>(free, 0x3fffffff)));
  if (payload.Len() > limit) payload.Truncate(limit);
  if (payload.IsEmpty()) {
    unacked_ = 2;
    ackNow_ = true;
    return;
  }
  if (payload.Cap() > 4 * payload.Len() + 512) {
    // A small payload in a large block: keep only the bytes.
    buf::Buffer small = buf::NewSize(payload.Len());
    (void)small.Write(payload.Bytes());
    payload = std::move(small);
  }
  const std::size_t n = payload.Len();
  if (seq == rcvNxt_) {
    const bool gap = !ooo_.empty();
    queue_.push_back(std::move(payload));
    queued_ += n;
    rcvNxt_ += static_cast<std::uint32_t>(n);
    rcvAbs_ += n;
    DeliverInOrder();
    if (queued_ + std::max<std::size_t>(recvCap_ / 8, 2u * ourMss_) >= recvCap_) recvFull_ = true;
    WakeReader(b);
    // A large segment (the system's offload) is several: acknowledged at
    // once, as every second full-sized one is.
    unacked_ = gap || n > ourMss_ ? 2 : unacked_ + 1;
    ackNow_ = ackNow_ || gap;
    return;
  }
  std::uint64_t key = rcvAbs_ + (seq - rcvNxt_);
  auto it = ooo_.find(key);
  if (it == ooo_.end()) {
    oooBytes_ += n;
    ooo_.emplace(key, std::move(payload));
  } else if (it->second.Len() < n) {
    oooBytes_ += n - it->second.Len();
    it->second = std::move(payload);
  }
  unacked_ = 2;  // a duplicate ack with SACK blocks tells the sender at once
  ackNow_ = true;
}

void TcpConn::DeliverInOrder() {
  while (!ooo_.empty()) {
    auto it = ooo_.begin();
    if (it->first > rcvAbs_) break;
    std::uint64_t k = it->first;
    buf::Buffer data = std::move(it->second);
    ooo_.erase(it);
    oooBytes_ -= data.Len();
    if (k + data.Len() <= rcvAbs_) continue;
    data.Advance(static_cast<std::size_t>(rcvAbs_ - k));
    const std::size_t n = data.Len();
    queue_.push_back(std::move(data));
    queued_ += n;
    rcvNxt_ += static_cast<std::uint32_t>(n);
    rcvAbs_ += n;
  }
}

void TcpConn::OnTooBig(Batch& b, std::size_t mtu, std::uint32_t seq) {
  // Only about data in flight: anything else is stale or forged.
  if (!Synchronized(state_) || SeqLt(seq, sndUna_) || !SeqLt(seq, sndMax_)) return;
  const std::size_t over = IpHeaderLen(key_.local.ip.v6) + 20;
  // Never below what every link carries (576 bytes, or 1280 for IPv6).
  const std::size_t least = (key_.local.ip.v6 ? 1280 : 576) - over;
  const std::size_t mss = std::max(mtu > over ? mtu - over : 0, least);
  if (mss >= mss_) return;
  mss_ = static_cast<std::uint16_t>(mss);
  // What was sent at the old size did not get through: again at the new one.
  sndNxt_ = sndUna_;
  rttTiming_ = false;
  Transmit(b);
  ArmTimer();
}

void TcpConn::OnFin(Batch& b) {
  rcvNxt_ += 1;
  rcvAbs_ += 1;
  finRcvd_ = true;
  finPending_ = false;
  unacked_ = 2;
  ackNow_ = true;
  WakeReader(b);
  const TimePoint now = Clock::now();
  switch (state_) {
    case TcpState::Established:
      state_ = TcpState::CloseWait;
      break;
    case TcpState::FinWait1:
      if (finAcked_) {
        state_ = TcpState::TimeWait;
        closeAt_ = now + stack_->opts_.timeWait;
      } else {
        state_ = TcpState::Closing;
      }
      break;
    case TcpState::FinWait2:
      state_ = TcpState::TimeWait;
      closeAt_ = now + stack_->opts_.timeWait;
      break;
    default:
      break;
  }
}

}  // namespace ostrel::transport::netstack
