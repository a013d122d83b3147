// The connection's acknowledgements, loss recovery and timers.
#include <algorithm>

#include "core/kernel/transport/quic/connection.hpp"

namespace ostrel::transport::quic {

using congestion::ByteCount;
using congestion::kMillisecond;

void Connection::OnAck(PnSpace space, const Frame& f, Time now) {
  Space& sp = spaces_[space];
  std::uint64_t largest = f.ranges[0].largest;
  if (largest >= sp.sent.nextPn()) {
    Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "acknowledged an unsent packet", now);
    return;
  }
  ByteCount prior = bytesInFlight_;
  SentLedger::Acked& acked = acked_;
  acked.clear();
  bool newLargest = sp.sent.TakeAcked(f.ranges, acked);
  if (acked.empty()) return;
  bool anyEliciting = false;
  std::uint64_t newlyMarked = 0;
  for (auto& [pn, p] : acked) {
    anyEliciting |= p.ackEliciting;
    newlyMarked += p.ect0;
  }
  // An RTT sample only from a newly acknowledged largest packet that was
  // ack-eliciting (RFC 9002 5.1).
  if (acked.back().first == largest && anyEliciting) SampleRtt(space, f, acked.back().second.time, now);
  // The client's PTO backoff stays until it knows the server validated its
  // address (RFC 9002 6.2.1).
  if (!(role_ == Role::Client && !handshakeConfirmed_ && space == PnSpace::Initial)) ptoCount_ = 0;
  // Counts in an ACK that is older than one already seen could be lower
  // for no fault of the path: only a newer largest one is checked.
  if (newLargest) OnAckEcn(space, f, newlyMarked, acked.back().second.ccPn, prior);
  std::vector<congestion::LostPacketInfo> lost;
  DetectLost(space, now, lost, prior);
  OnAcked(acked, prior, now, lost);
  if (keyUpdatePending_ && space == PnSpace::Application) keyUpdatePending_ = txPhase_ != rxPhase_;
}

// The peer's ack delay counts in 1-RTT only, and at most max_ack_delay once
// the handshake is confirmed (RFC 9002 5.3).
void Connection::SampleRtt(PnSpace space, const Frame& f, Time sent, Time now) {
  Duration ackDelay = 0;
  if (space == PnSpace::Application) {
    std::uint64_t exp = peerParams_ ? peerParams_->ackDelayExponent : 3;
    ackDelay = static_cast<Duration>((f.value << exp) * 1000);
    Duration maxDelay = static_cast<Duration>((peerParams_ ? peerParams_->maxAckDelayMs : 25) * kMillisecond);
    if (handshakeConfirmed_ && ackDelay > maxDelay) ackDelay = maxDelay;
  }
  rtt_.Update(now - sent, ackDelay);
  cc_->MaybeExitSlowStart();
}

void Connection::OnAcked(SentLedger::Acked& acked, ByteCount prior, Time now,
                         const std::vector<congestion::LostPacketInfo>& lost) {
  std::vector<congestion::AckedPacketInfo> infos;
  infos.reserve(acked.size());
  std::size_t probed = 0;
  for (auto& [pn, p] : acked) {
    if (p.inFlight) {
      bytesInFlight_ -= p.size;
      cc_->OnPacketAcked(p.ccPn, p.size, prior, now);
      infos.push_back({p.ccPn, p.size, 0});
    }
    if (p.mtuProbe) probed = std::max<std::size_t>(probed, p.mtuProbe);
    for (const auto& r : p.retx) OnAckedRetx(r);
  }
  if (!infos.empty() || !lost.empty()) cc_->OnCongestionEventEx(prior, now, infos, lost);
  if (probed) {
    // A probe got through: the path takes that size (RFC 8899 via RFC 9000 14.3).
    mtuProbeInFlight_ = false;
    std::erase(mtuSteps_, probed);
    if (probed > maxDatagramSize_) {
      maxDatagramSize_ = probed;
      cc_->SetMaxDatagramSize(static_cast<ByteCount>(probed));
    }
  }
}

void Connection::DetectLost(PnSpace space, Time now, std::vector<congestion::LostPacketInfo>& lost, ByteCount prior) {
  spaces_[space].sent.DetectLost(now, LossDelay(rtt_), [&](SentPacket& p) {
    if (p.inFlight) {
      bytesInFlight_ -= p.size;
      // A lost path-MTU probe says the path is narrower, not congested.
      if (!p.mtuProbe) cc_->OnCongestionEvent(p.ccPn, p.size, prior);
      lost.push_back({p.ccPn, p.size});
    }
    if (p.mtuProbe) {
      mtuProbeInFlight_ = false;
      std::erase(mtuSteps_, static_cast<std::size_t>(p.mtuProbe));
    }
    ++stats_.packetsLost;
    // Every packet marked on trial lost: the path may drop marked packets.
    if (p.ect0) ecn_.OnMarkedLost();
    OnLost(p);
  });
}

// The frames of a lost packet are queued again, not the packet (RFC 9000 13.3).
void Connection::OnLost(SentPacket& p) {
  for (const auto& r : p.retx) {
    switch (r.kind) {
      case Retx::Crypto: {
        Space& s = spaces_[static_cast<PnSpace>(r.id)];
        if (!s.discarded) s.cryptoOut.retx.Add(r.off, r.off + r.len);
        break;
      }
      case Retx::Stream: {
        auto it = streams_.find(r.id);
        if (it == streams_.end() || !it->second.send) break;
        auto& s = *it->second.send;
        if (s.reset) break;
        std::uint64_t lo = std::max(r.off, s.base), hi = r.off + r.len;
        if (lo < hi) s.retx.Add(lo, hi);
        if (r.fin && !s.finAcked) s.finRetx = true;
        sendQueue_.insert(r.id);
        break;
      }
      case Retx::MaxData: maxDataPending_ = true; break;
      case Retx::MaxStreamData: {
        auto it = streams_.find(r.id);
        if (it != streams_.end() && it->second.recv && !it->second.recv->Done()) {
          it->second.recv->maxDataPending = true;
          maxStreamDataQueue_.insert(r.id);
        }
        break;
      }
      case Retx::MaxStreamsBidi: maxStreamsBidiPending_ = true; break;
      case Retx::MaxStreamsUni: maxStreamsUniPending_ = true; break;
      case Retx::HandshakeDone: handshakeDoneSend_ = true; break;
      case Retx::ResetStream: {
        auto it = streams_.find(r.id);
        if (it != streams_.end() && it->second.send) {
          it->second.send->resetPending = true;
          sendQueue_.insert(r.id);
        }
        break;
      }
      case Retx::StopSending: {
        auto it = streams_.find(r.id);
        if (it != streams_.end() && it->second.recv && !it->second.recv->Done()) {
          it->second.recv->stopPending = true;
          maxStreamDataQueue_.insert(r.id);
        }
        break;
      }
      case Retx::RetireCid: peerIds_.retireQueue().push_back(r.id); break;
      case Retx::NewCid: localIds_.Reannounce(r.id); break;
      default: break;
    }
  }
}

void Connection::OnAckedStream(const Retx& r) {
  auto it = streams_.find(r.id);
  if (it == streams_.end() || !it->second.send) return;
  auto& s = *it->second.send;
  // A second copy acknowledged after the front moved past it (a spurious
  // retransmission, or data sent again on a new path) adds nothing: a
  // range left below the front would keep it from moving again.
  std::uint64_t lo = std::max(r.off, s.base), hi = r.off + r.len;
  if (lo < hi) s.acked.Add(lo, hi);
  s.retx.Remove(r.off, hi);
  if (r.fin) {
    s.finAcked = true;
    s.finRetx = false;
  }
  auto& m = s.acked.ranges();
  if (!m.empty() && m.begin()->first <= s.base && m.begin()->second > s.base) {
    std::uint64_t nb = m.begin()->second;
    s.buf.Consume(static_cast<std::size_t>(nb - s.base));
    s.base = nb;
    s.acked.DropBelow(nb);
  }
  if (s.Done()) MaybeRelease(r.id);
}

void Connection::OnAckedRetx(const Retx& r) {
  if (r.kind == Retx::Stream) {
    OnAckedStream(r);
  } else if (r.kind == Retx::ResetStream) {
    auto it = streams_.find(r.id);
    if (it != streams_.end() && it->second.send) {
      it->second.send->resetAcked = true;
      MaybeRelease(r.id);
    }
  }
}

// --- timers ------------------------------------------------------------------

congestion::Duration Connection::Pto(bool app) const {
  Duration maxAckDelay = app ? static_cast<Duration>((peerParams_ ? peerParams_->maxAckDelayMs : 25) * kMillisecond) : 0;
  return ProbeTimeout(rtt_, maxAckDelay);
}

// The earliest loss time of the spaces (RFC 9002 A.8).
Time Connection::LossTimer(PnSpace& space) const {
  Time best = 0;
  for (PnSpace s : kPnSpaces) {
    Time t = spaces_[s].sent.lossTime();
    if (t && (!best || t < best)) {
      best = t;
      space = s;
    }
  }
  return best;
}

Time Connection::PtoTime(PnSpace& space) const {
  Time best = 0;
  int shift = std::min(ptoCount_, 16);
  bool anyInFlight = false;
  for (PnSpace s : kPnSpaces) {
    const Space& sp = spaces_[s];
    if (sp.discarded || !sp.sent.AnyAckEliciting()) continue;
    anyInFlight = true;
    // Application data gets its probe timer once the handshake is complete
    // here: waiting for confirmation could leave a lost tail unrepaired.
    bool app = s == PnSpace::Application;
    if (app && !handshakeDone_) continue;
    Time t = sp.sent.lastAckElicitingSent() + (Pto(app) << shift);
    if (!best || t < best) {
      best = t;
      space = s;
    }
  }
  if (!anyInFlight && role_ == Role::Client && !handshakeConfirmed_ && lastSend_) {
    // Nothing in flight before confirmation: probe so the server can go on
    // (the client's anti-deadlock timer, RFC 9002 6.2.2.1).
    const Space& hs = spaces_[PnSpace::Handshake];
    space = (hs.tx.valid() && !hs.discarded) || spaces_[PnSpace::Initial].discarded ? PnSpace::Handshake
                                                                                    : PnSpace::Initial;
    if (spaces_[space].discarded) return 0;
    return lastSend_ + (Pto(false) << shift);
  }
  return best;
}

Time Connection::IdleDeadline() const {
  std::uint64_t idle = cfg_.maxIdleTimeoutMs;
  if (peerParams_ && peerParams_->maxIdleTimeoutMs && (!idle || peerParams_->maxIdleTimeoutMs < idle))
    idle = peerParams_->maxIdleTimeoutMs;
  if (!handshakeDone_ && cfg_.handshakeTimeoutMs && (!idle || cfg_.handshakeTimeoutMs < idle))
    idle = cfg_.handshakeTimeoutMs;
  if (!idle) return 0;
  // At least three PTOs, so that probes get their chance (RFC 9000 10.1).
  Duration d = std::max<Duration>(static_cast<Duration>(idle) * kMillisecond, 3 * Pto(false));
  return lastActivity_ + d;
}

Time Connection::NextTimer() const {
  if (state_ == State::Closed) return 0;
  if (state_ == State::Closing || state_ == State::Draining) return closeDeadline_;
  Time best = IdleDeadline();
  auto take = [&](Time t) {
    if (t && (!best || t < best)) best = t;
  };
  for (const auto& sp : spaces_)
    if (!sp.discarded) take(sp.acks.Deadline());
  PnSpace space = PnSpace::Initial;
  Time loss = LossTimer(space);
  if (loss)
    take(loss);
  else
    take(PtoTime(space));
  if (cfg_.keepAliveMs && handshakeDone_) take(lastActivity_ + static_cast<Time>(cfg_.keepAliveMs) * kMillisecond);
  if (const auto* probe = paths_.probe()) {
    take(probe->nextSend);
    take(probe->deadline);
  }
  // Pacing: data waits for the controller's send time.
  if (cc_->CanSend(bytesInFlight_) && HasToSend(PnSpace::Application, true, 0) &&
      !HasToSend(PnSpace::Application, false, 0)) {
    Time t = cc_->TimeUntilSend(bytesInFlight_);
    if (t) take(t);
  }
  return best;
}

// A probe timeout sends one or two packets with the oldest data in flight
// (RFC 9002 6.2.4).
void Connection::RequeueForProbe(PnSpace space) {
  Space& sp = spaces_[space];
  int n = 0;
  for (auto& [pn, p] : sp.sent.packets()) {
    if (!p.ackEliciting) continue;
    OnLost(p);
    if (++n == 2) break;
  }
  sp.sent.SetProbes(2);
}

void Connection::OnLossTimers(Time now) {
  PnSpace space = PnSpace::Initial;
  Time loss = LossTimer(space);
  if (loss && now >= loss) {
    ByteCount prior = bytesInFlight_;
    std::vector<congestion::LostPacketInfo> lost;
    DetectLost(space, now, lost, prior);
    if (!lost.empty()) cc_->OnCongestionEventEx(prior, now, {}, lost);
    return;
  }
  if (loss) return;
  Time pto = PtoTime(space);
  if (!pto || now < pto) return;
  ++ptoCount_;
  RequeueForProbe(space);
  // A client that has handshake keys also probes the handshake.
  const Space& hs = spaces_[PnSpace::Handshake];
  if (role_ == Role::Client && space == PnSpace::Initial && hs.tx.valid() && !hs.discarded)
    RequeueForProbe(PnSpace::Handshake);
}

void Connection::OnTimer(Time now) {
  if (state_ == State::Closed) return;
  if (state_ == State::Closing || state_ == State::Draining) {
    if (now >= closeDeadline_) state_ = State::Closed;
    return;
  }
  paths_.OnTimer(now);
  Time idle = IdleDeadline();
  if (idle && now >= idle) {
    closeInfo_ = {CloseInfo::Kind::IdleTimeout, 0, {}};
    state_ = State::Closed;
    return;
  }
  OnLossTimers(now);
  if (cfg_.keepAliveMs && handshakeDone_ && now >= lastActivity_ + static_cast<Time>(cfg_.keepAliveMs) * kMillisecond)
    pingPending_ = true;
}

}  // namespace ostrel::transport::quic
