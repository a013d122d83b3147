/*
 * Turns queued data into numbered segments and back, resending what the peer does not acknowledge.
 * Send cuts data into sndQueue_; Flush numbers segments as the window allows, moves them to
 * sndBuf_ and transmits them, and Input drops them there once acknowledged. Arriving data passes
 * through rcvBuf_, which is sorted and may have gaps, into the in-order rcvQueue_ that Recv
 * drains. Acks and window notices collect in acks_ and probe_ until a Flush sends them. Timers are
 * checked only in Flush, so it has to run regularly, and nothing here locks, so calls must not
 * overlap.
 */
#include "core/kernel/transport/kcp/kcp.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/kernel/common/runtime/clock.hpp"

namespace ostrel::transport::kcp {

namespace {

constexpr std::uint32_t kRtoNdl = 30, kRtoMin = 100, kRtoMax = 60000;
constexpr std::uint32_t kAskSend = 1, kAskTell = 2;
constexpr std::uint32_t kWndRcv = 128;
constexpr std::uint32_t kThreshMin = 2;
constexpr std::uint32_t kProbeInit = 7000, kProbeLimit = 120000;

// The signed difference keeps order across the wrap: diff(2, 0xfffffffe) is 4. It holds while the
// two are less than 2^31 apart.
std::int32_t diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }


}  // namespace

std::uint32_t NowMs() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
}

int ParseSegment(std::span<const std::byte> in, SegmentHeader& h) {
  if (in.size() < kOverhead) return -1;
  const std::byte* p = in.data();
  h.conv = Le32(p);
  h.cmd = std::to_integer<std::uint8_t>(p[4]);
  h.frg = std::to_integer<std::uint8_t>(p[5]);
  h.wnd = static_cast<std::uint16_t>(std::to_integer<unsigned>(p[6]) | std::to_integer<unsigned>(p[7]) << 8);
  h.ts = Le32(p + 8);
  h.sn = Le32(p + 12);
  h.una = Le32(p + 16);
  h.len = Le32(p + 20);
  if (h.cmd < kCmdPush || h.cmd > kCmdWins) return -1;
  if (h.len > in.size() - kOverhead) return -1;
  return static_cast<int>(kOverhead + h.len);
}

void EncodeSegment(const SegmentHeader& h, std::byte* out) {
  PutLe32(out, h.conv);
  out[4] = std::byte(h.cmd);
  out[5] = std::byte(h.frg);
  out[6] = std::byte(h.wnd);
  out[7] = std::byte(h.wnd >> 8);
  PutLe32(out + 8, h.ts);
  PutLe32(out + 12, h.sn);
  PutLe32(out + 16, h.una);
  PutLe32(out + 20, h.len);
}

Kcp::Kcp(std::uint32_t conv, Output out) : conv_(conv), out_(std::move(out)) { buffer_.reserve(mtu_); }

void Kcp::SetMtu(std::size_t mtu) {
  // Keeps mss_ at 1 or more, since Send divides by it. Segments already queued are not cut again,
  // so sizes belong before the first Send.
  if (mtu < 50 || mtu < kOverhead + reserved_ + 1) return;
  mtu_ = mtu;
  mss_ = mtu_ - kOverhead - reserved_;
}

void Kcp::ReserveBytes(std::size_t n) {
  if (n >= mtu_ - kOverhead) return;
  reserved_ = n;
  mss_ = mtu_ - kOverhead - reserved_;
}

void Kcp::NoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<std::uint32_t>(nodelay);
    rxMinrto_ = nodelay ? kRtoNdl : kRtoMin;
  }
  if (interval >= 0) interval_ = static_cast<std::uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = static_cast<std::uint32_t>(resend);
  if (nc >= 0) nocwnd_ = nc != 0;
}

void Kcp::WndSize(int sndwnd, int rcvwnd) {
  if (sndwnd > 0) sndWnd_ = static_cast<std::uint32_t>(sndwnd);
  if (rcvwnd > 0) rcvWnd_ = std::max(static_cast<std::uint32_t>(rcvwnd), kWndRcv);
}

// Segments waiting in rcvBuf_ behind a gap are not subtracted: a window of 128 with 100 queued
// offers 28.
std::uint16_t Kcp::wndUnused() const {
  if (rcvQueue_.size() < rcvWnd_) return static_cast<std::uint16_t>(std::min<std::size_t>(rcvWnd_ - rcvQueue_.size(), 0xffff));
  return 0;
}

bool Kcp::Send(std::span<const std::byte> data) {
  if (data.empty()) return true;
  // Only a segment still in sndQueue_ can grow; one in sndBuf_ has its number and may have been
  // sent.
  if (stream_ && !sndQueue_.empty()) {
    Segment& last = sndQueue_.back();
    if (last.data.size() < mss_) {
      std::size_t take = std::min(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
    }
    if (data.empty()) return true;
  }
  // With mss_ 1376, 3000 bytes make segments of 1376, 1376 and 248, in message mode with frg 2, 1,
  // 0.
  std::size_t count = (data.size() + mss_ - 1) / mss_;
  if (!stream_ && count >= kWndRcv) return false;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n = std::min(mss_, data.size());
    Segment s;
    s.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    s.frg = stream_ ? 0 : static_cast<std::uint32_t>(count - i - 1);
    sndQueue_.push_back(std::move(s));
    data = data.subspan(n);
  }
  return true;
}

std::size_t Kcp::Recv(std::span<std::byte> p) {
  // Taken before draining, because moveToQueue may fill the window again, and then there is no
  // room to announce.
  bool recover = rcvQueue_.size() >= rcvWnd_;
  std::size_t n = 0;
  while (n < p.size() && !rcvQueue_.empty()) {
    Segment& s = rcvQueue_.front();
    std::size_t take = std::min(p.size() - n, s.data.size() - rcvFrontPos_);
    std::memcpy(p.data() + n, s.data.data() + rcvFrontPos_, take);
    n += take;
    rcvFrontPos_ += take;
    if (rcvFrontPos_ == s.data.size()) {
      rcvQueue_.pop_front();
      rcvFrontPos_ = 0;
    }
  }
  readable_ -= n;
  moveToQueue();
  // The peer stopped on our full window: tell it there is room again.
  if (recover && rcvQueue_.size() < rcvWnd_) probe_ |= kAskTell;
  return n;
}

// rcvNxt_ advances only here, so the una we send never covers data the queue did not take. With
// rcvNxt_ 5 and 5, 6, 8 buffered, 8 stays until 7 comes.
void Kcp::moveToQueue() {
  while (!rcvBuf_.empty() && rcvBuf_.front().sn == rcvNxt_ && rcvQueue_.size() < rcvWnd_) {
    readable_ += rcvBuf_.front().data.size();
    rcvQueue_.push_back(std::move(rcvBuf_.front()));
    rcvBuf_.pop_front();
    ++rcvNxt_;
  }
}

void Kcp::updateAck(std::int32_t rtt) {
  if (rxSrtt_ == 0) {
    rxSrtt_ = rtt;
    rxRttval_ = rtt / 2;
  } else {
    std::int32_t delta = std::abs(rtt - rxSrtt_);
    rxRttval_ = (3 * rxRttval_ + delta) / 4;
    rxSrtt_ = (7 * rxSrtt_ + rtt) / 8;
    // Zero would mean that there is no sample yet.
    if (rxSrtt_ < 1) rxSrtt_ = 1;
  }
  // A first sample of 80 ms with interval_ 100 gives 80 + max(100, 4 * 40) = 240.
  std::uint32_t rto = static_cast<std::uint32_t>(rxSrtt_) + std::max<std::uint32_t>(interval_, 4u * static_cast<std::uint32_t>(rxRttval_));
  rxRto_ = std::clamp(rto, rxMinrto_, kRtoMax);
}

void Kcp::parseUna(std::uint32_t una) {
  while (!sndBuf_.empty() && diff(una, sndBuf_.front().sn) > 0) sndBuf_.pop_front();
  sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn;
}

void Kcp::parseAck(std::uint32_t sn) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (auto it = sndBuf_.begin(); it != sndBuf_.end(); ++it) {
    if (it->sn == sn) {
      sndBuf_.erase(it);
      break;
    }
    if (diff(sn, it->sn) < 0) break;
  }
  sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn;
}

// Counts, for each segment older than the highest one acknowledged, how often it was passed over;
// Flush resends it early once the count reaches fastresend_. Input calls this once per datagram,
// however many acks that held.
void Kcp::parseFastack(std::uint32_t sn) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (Segment& s : sndBuf_) {
    if (diff(sn, s.sn) < 0) break;
    if (sn != s.sn) ++s.fastack;
  }
}

void Kcp::parseData(Segment seg) {
  std::uint32_t sn = seg.sn;
  if (diff(sn, rcvNxt_ + rcvWnd_) >= 0 || diff(sn, rcvNxt_) < 0) return;
  auto it = rcvBuf_.end();
  bool repeat = false;
  // Searches from the back, where data arriving in order finds its place at once. For 8 among 5,
  // 7, 9 it stops at 7 and inserts before 9.
  while (it != rcvBuf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) {
      repeat = true;
      break;
    }
    if (diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  if (!repeat) rcvBuf_.insert(it, std::move(seg));
  moveToQueue();
}

// A malformed segment ends the loop with false, but those before it in the datagram have already
// taken effect.
bool Kcp::Input(std::span<const std::byte> data, bool regular, bool ackNoDelay) {
  if (data.size() < kOverhead) return false;
  std::uint32_t prevUna = sndUna_;
  bool acked = false;
  std::uint32_t maxack = 0, latest = 0;
  while (data.size() >= kOverhead) {
    SegmentHeader h;
    int n = ParseSegment(data, h);
    if (n < 0 || h.conv != conv_) return false;
    if (regular) rmtWnd_ = h.wnd;
    parseUna(h.una);
    switch (h.cmd) {
      case kCmdAck:
        parseAck(h.sn);
        if (!acked || diff(h.sn, maxack) > 0) {
          maxack = h.sn;
          latest = h.ts;
        }
        acked = true;
        break;
      case kCmdPush:
        if (diff(h.sn, rcvNxt_ + rcvWnd_) < 0) {
          // Data already received is acknowledged again, since the first ack may have been lost;
          // data beyond the window gets no ack, so the peer has to resend it.
          acks_.emplace_back(h.sn, h.ts);
          if (diff(h.sn, rcvNxt_) >= 0) {
            Segment s;
            s.sn = h.sn;
            s.ts = h.ts;
            s.frg = h.frg;
            s.data.assign(data.begin() + kOverhead, data.begin() + static_cast<std::ptrdiff_t>(n));
            parseData(std::move(s));
          }
        }
        break;
      case kCmdWask:
        probe_ |= kAskTell;
        break;
      default:
        break;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  if (acked) {
    parseFastack(maxack);
    if (regular) {
      std::int32_t rtt = diff(NowMs(), latest);
      if (rtt >= 0) updateAck(rtt);
    }
  }
  if (!nocwnd_ && diff(sndUna_, prevUna) > 0 && cwnd_ < rmtWnd_) {
    std::uint32_t mss = static_cast<std::uint32_t>(mss_);
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      // At cwnd_ 4 and mss 1376, incr_ grows from 5504 by 344 + 86 to 5934, short of the 6880 that
      // five segments need, so the window waits for later datagrams.
      incr_ += (mss * mss) / incr_ + mss / 16;
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / (mss > 0 ? mss : 1);
    }
    if (cwnd_ > rmtWnd_) {
      cwnd_ = rmtWnd_;
      incr_ = rmtWnd_ * mss;
    }
  }
  if (ackNoDelay && !acks_.empty()) Flush(true);
  return true;
}

void Kcp::Flush(bool ackOnly) {
  std::uint32_t current = NowMs();
  SegmentHeader seg;
  seg.conv = conv_;
  seg.cmd = kCmdAck;
  seg.wnd = wndUnused();
  seg.una = rcvNxt_;

  // buffer_ is reused for each packet, so the span given to out_ holds only during that call.
  buffer_.resize(reserved_);
  auto makeSpace = [&](std::size_t space) {
    if (buffer_.size() + space > mtu_) {
      if (buffer_.size() > reserved_) out_(buffer_);
      buffer_.resize(reserved_);
    }
  };
  auto put = [&](const SegmentHeader& h, std::span<const std::byte> payload) {
    makeSpace(kOverhead + payload.size());
    std::size_t at = buffer_.size();
    buffer_.resize(at + kOverhead + payload.size());
    EncodeSegment(h, buffer_.data() + at);
    if (!payload.empty()) std::memcpy(buffer_.data() + at + kOverhead, payload.data(), payload.size());
  };

  for (std::size_t i = 0; i < acks_.size(); ++i) {
    // An ack below what we already have in order says nothing new, except the last.
    if (diff(acks_[i].first, rcvNxt_) >= 0 || i + 1 == acks_.size()) {
      seg.sn = acks_[i].first;
      seg.ts = acks_[i].second;
      put(seg, {});
    }
  }
  acks_.clear();
  auto finish = [&] {
    if (buffer_.size() > reserved_) out_(buffer_);
    buffer_.resize(reserved_);
  };
  if (ackOnly) {
    finish();
    return;
  }

  // With a zero window no new data goes out, so no ack would bring news of room. Flush therefore
  // asks, first after 7000 ms, then after 10500, 15750 and so on up to 120000.
  if (rmtWnd_ == 0) {
    if (probeWait_ == 0) {
      probeWait_ = kProbeInit;
      tsProbe_ = current + probeWait_;
    } else if (diff(current, tsProbe_) >= 0) {
      probeWait_ = std::max(probeWait_, kProbeInit);
      probeWait_ = std::min(probeWait_ + probeWait_ / 2, kProbeLimit);
      tsProbe_ = current + probeWait_;
      probe_ |= kAskSend;
    }
  } else {
    tsProbe_ = 0;
    probeWait_ = 0;
  }
  seg.sn = 0;
  seg.ts = 0;
  if (probe_ & kAskSend) {
    seg.cmd = kCmdWask;
    put(seg, {});
  }
  if (probe_ & kAskTell) {
    seg.cmd = kCmdWins;
    put(seg, {});
  }
  probe_ = 0;

  std::uint32_t cwnd = std::min(sndWnd_, rmtWnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  // Numbers are given here, not in Send. With sndUna_ 10 and a window of 4, segments 10 to 13 may
  // be in flight.
  while (diff(sndNxt_, sndUna_ + cwnd) < 0 && !sndQueue_.empty()) {
    Segment s = std::move(sndQueue_.front());
    sndQueue_.pop_front();
    s.sn = sndNxt_++;
    sndBuf_.push_back(std::move(s));
  }

  std::uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  // With nodelay_ 0 the first timeout gets an eighth more: 225 ms for an RTO of 200.
  std::uint32_t rtomin = nodelay_ == 0 ? (rxRto_ >> 3) : 0;
  bool change = false, lost = false;
  for (Segment& s : sndBuf_) {
    bool needsend = false;
    if (s.xmit == 0) {
      needsend = true;
      s.xmit = 1;
      s.rto = rxRto_;
      s.resendts = current + s.rto + rtomin;
    } else if (diff(current, s.resendts) >= 0) {
      needsend = true;
      ++s.xmit;
      // Backoff: nodelay_ 0 at least doubles the wait, 1 adds half of it, and higher values add
      // half the current RTO.
      if (nodelay_ == 0) s.rto += std::max(s.rto, rxRto_);
      else s.rto += (nodelay_ < 2 ? s.rto : rxRto_) / 2;
      s.resendts = current + s.rto;
      lost = true;
    } else if (s.fastack >= resent) {
      // A segment sent more than fastlimit_ times is left to its timer; a limit of 0 means no
      // limit.
      if (s.xmit <= fastlimit_ || fastlimit_ == 0) {
        needsend = true;
        ++s.xmit;
        s.fastack = 0;
        s.resendts = current + s.rto;
        change = true;
      }
    }
    if (needsend) {
      // A fresh stamp lets the echoed ack measure this transmission, not the first.
      s.ts = current;
      SegmentHeader h;
      h.conv = conv_;
      h.cmd = kCmdPush;
      h.frg = static_cast<std::uint8_t>(s.frg);
      h.wnd = seg.wnd;
      h.ts = current;
      h.sn = s.sn;
      h.una = rcvNxt_;
      h.len = static_cast<std::uint32_t>(s.data.size());
      put(h, s.data);
      // Only a mark for the owner to read; resending goes on.
      if (s.xmit >= deadLink_) dead_ = true;
    }
  }
  finish();

  if (change) {
    // After a fast resend with 20 in flight and resent 2, ssthresh_ is 10 and cwnd_ 12.
    std::uint32_t inflight = sndNxt_ - sndUna_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * static_cast<std::uint32_t>(mss_);
  }
  // Runs after the fast-resend case, so when both happened in one Flush the window of 1 set here
  // replaces the larger one.
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = static_cast<std::uint32_t>(mss_);
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = static_cast<std::uint32_t>(mss_);
  }
}

}  // namespace ostrel::transport::kcp
