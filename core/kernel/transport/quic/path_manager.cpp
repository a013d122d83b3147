#include "core/kernel/transport/quic/path_manager.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace ostrel::transport::quic {

void EcnValidator::Disable() {
  enabled_ = false;
  state_ = State::Failed;
}

void EcnValidator::Reset() {
  if (!enabled_) return;
  state_ = State::Testing;
  testSent_ = testLost_ = 0;
}

bool EcnValidator::Marks(bool handshakeConfirmed) const {
  if (!enabled_ || !handshakeConfirmed) return false;
  return state_ == State::Capable || (state_ == State::Testing && testSent_ < kTestPackets);
}

void EcnValidator::OnSentMarked(PnSpace s) {
  ++sent_[s];
  if (state_ == State::Testing && ++testSent_ >= kTestPackets) state_ = State::Unknown;
}

void EcnValidator::OnMarkedLost() {
  if ((state_ == State::Testing || state_ == State::Unknown) && ++testLost_ >= kTestPackets) state_ = State::Failed;
}

bool EcnValidator::OnAck(PnSpace s, const Frame& f, std::uint64_t newlyMarked) {
  if (!enabled_ || state_ == State::Failed) return false;
  auto& seen = peer_[s];
  if (!f.hasEcn) {
    // Marked packets acknowledged without counts: the marks were cleared on
    // the way, or the peer does not count them.
    if (newlyMarked) state_ = State::Failed;
    return false;
  }
  const std::uint64_t* got = f.ecn;
  // Counts only grow; we never send ECT(1); no more marks can arrive than we
  // sent; every newly acknowledged marked packet arrived as ECT(0) or CE.
  bool wrong = got[0] < seen[0] || got[1] < seen[1] || got[2] < seen[2] || got[1] > 0 ||
               got[0] + got[2] > sent_[s] || (got[0] - seen[0]) + (got[2] - seen[2]) < newlyMarked;
  if (wrong) {
    state_ = State::Failed;
    return false;
  }
  bool congested = got[2] > seen[2];
  std::copy(got, got + 3, seen.begin());
  if (newlyMarked) state_ = State::Capable;
  return congested;
}

EcnCounts EcnValidator::reported(PnSpace s) const { return {peer_[s][0], peer_[s][1], peer_[s][2]}; }

void PathManager::OnDatagram(std::uint64_t path, std::size_t n, Time now) {
  rxPath_ = path;
  rxSize_ = n;
  if (probe_ && probe_->path == path) {
    probe_->rx += n;
    // More from a path that ran out of budget: it may be challenged again.
    if (probe_->nextSend == probe_->deadline) probe_->nextSend = now;
  }
}

void PathManager::StartProbe(std::uint64_t path, Time now, congestion::Duration timeout, bool revert) {
  Probe p;
  p.path = path;
  RAND_bytes(p.challenge.data(), static_cast<int>(p.challenge.size()));
  p.nextSend = now;
  p.deadline = now + timeout;
  p.revertOnFailure = revert;
  p.previous = path_;
  if (path == rxPath_) p.rx = rxSize_;  // the datagram that showed the path
  probe_ = p;
}

void PathManager::OnChallenge(Bytes data8) {
  Response r{rxPath_, {}};
  std::memcpy(r.data.data(), data8.data(), 8);
  if (responses_.size() < 4) responses_.push_back(r);
}

bool PathManager::OnResponse(Bytes data8) const {
  return probe_ && std::memcmp(probe_->challenge.data(), data8.data(), 8) == 0;
}

bool PathManager::Validated() {
  std::uint64_t path = probe_->path;
  probe_.reset();
  if (path == path_) return false;
  path_ = path;
  return true;
}

void PathManager::OnTimer(Time now) {
  if (probe_ && now >= probe_->deadline) {
    // No answer: the path is not the peer's. Back to the one that worked.
    if (probe_->revertOnFailure) path_ = probe_->previous;
    probe_.reset();
  }
}

std::optional<std::uint64_t> PathManager::NextProbePath(Time now) const {
  if (probe_ && now >= probe_->nextSend) return probe_->path;
  if (!responses_.empty()) return responses_.front().path;
  return std::nullopt;
}

void PathManager::WriteFrames(Writer& w, std::uint64_t path, Time now, congestion::Duration resend) {
  if (probe_ && probe_->path == path && now >= probe_->nextSend && WritePath(w, FrameType::PathChallenge, probe_->challenge))
    probe_->nextSend = now + resend;
  for (auto it = responses_.begin(); it != responses_.end();) {
    if (it->path == path && WritePath(w, FrameType::PathResponse, it->data))
      it = responses_.erase(it);
    else
      ++it;
  }
}

}  // namespace ostrel::transport::quic
