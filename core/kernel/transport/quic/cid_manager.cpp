/*
 * Tracks the connection IDs of both directions. PeerCids stores those the peer announces through
 * OnNew, switches between them in Use and queues retired numbers for sending; LocalCids creates
 * ours in Issue and drops them in OnRetire. The handshake ID, number 0, is kept outside both
 * numbered lists and so gets its own handling in counts and retirements.
 */
#include "core/kernel/transport/quic/cid_manager.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/kernel/transport/quic/constants.hpp"

namespace ostrel::transport::quic {

void PeerCids::SetFirstToken(const ResetToken& t) {
  resetTokens_.push_back(t);
  token_ = t;
}

std::size_t PeerCids::Spare() const {
  return static_cast<std::size_t>(std::count_if(ids_.begin(), ids_.end(), [&](const Entry& e) { return e.seq != seq_; }));
}

void PeerCids::Use(const Entry& next) {
  Entry e = next;  // `next` may live in ids_
  if (e.seq == seq_) return;
  retireQueue_.push_back(seq_);
  // Resets are matched only against tokens of IDs that were put to use, so the old token leaves
  // the list here and the new one enters below.
  if (token_) std::erase(resetTokens_, *token_);
  std::erase_if(ids_, [&](const Entry& x) { return x.seq == seq_; });
  cid_ = e.cid;
  seq_ = e.seq;
  token_ = e.token;
  resetTokens_.push_back(e.token);
}

bool PeerCids::UseSpare() {
  for (const auto& e : ids_) {
    if (e.seq != seq_) {
      // Use erases from ids_, so the loop must end right after it.
      Use(e);
      return true;
    }
  }
  return false;
}

bool PeerCids::IsStatelessReset(const std::uint8_t* last16) const {
  return std::any_of(resetTokens_.begin(), resetTokens_.end(),
                     [&](const ResetToken& t) { return std::memcmp(t.data(), last16, 16) == 0; });
}

std::optional<CidError> PeerCids::OnNew(std::uint64_t seq, std::uint64_t retirePriorTo, const ConnectionId& cid,
                                        Bytes token, std::uint64_t limit) {
  if (cid_.len == 0) return CidError{kProtocolViolation, "new connection ID for a zero-length one"};
  for (const auto& e : ids_) {
    if (e.seq != seq) continue;
    if (!(e.cid == cid) || std::memcmp(e.token.data(), token.data(), 16) != 0)
      return CidError{kProtocolViolation, "connection ID sequence reused"};
    // A repeated frame with identical content is accepted without effect.
    return std::nullopt;
  }
  if (seq < retirePriorTo_ || seq < seq_ || (seq == 0 && seq_ == 0)) {
    // Already out of use: retire it again rather than keep it.
    if (seq != seq_) retireQueue_.push_back(seq);
    return std::nullopt;
  }
  Entry n{seq, cid, {}};
  std::memcpy(n.token.data(), token.data(), 16);
  ids_.push_back(n);
  // Using 0 and holding 1, a frame with seq 3 and retirePriorTo 2 queues 1 here and then 0 through
  // Use, which moves to 3.
  if (retirePriorTo > retirePriorTo_) {
    // Every ID below retire_prior_to goes (RFC 9000 5.1.2).
    retirePriorTo_ = retirePriorTo;
    for (const auto& e : ids_)
      if (e.seq < retirePriorTo && e.seq != seq_) retireQueue_.push_back(e.seq);
    std::erase_if(ids_, [&](const Entry& e) { return e.seq < retirePriorTo && e.seq != seq_; });
    if (seq_ < retirePriorTo) {
      // Move to the lowest ID the peer still wants.
      auto next = std::min_element(ids_.begin(), ids_.end(), [&](const Entry& a, const Entry& b) {
        // The ID in use ranks last, so it is picked only when no other is left.
        return (a.seq == seq_ ? UINT64_MAX : a.seq) < (b.seq == seq_ ? UINT64_MAX : b.seq);
      });
      if (next != ids_.end() && next->seq != seq_) Use(*next);
    }
  }
  // ids_ never holds number 0, so it is added while in use: with limit 2, holding 1 and 2 besides
  // 0 makes 3 and is refused.
  if (ids_.size() + (seq_ == 0 ? 1 : 0) > limit) return CidError{kConnectionIdLimitError, "too many connection IDs"};
  return std::nullopt;
}

void LocalCids::Init(const ConnectionId& first) {
  first_ = first;
  all_.push_back(first);
}

void LocalCids::Issue(std::uint64_t want, const TokenSource& tokens) {
  // Number 0 counts until it is retired, so want 4 on a new connection issues 1, 2 and 3.
  while (issued_.size() + (firstRetired_ ? 0 : 1) < want) {
    Issued c{nextSeq_++, ConnectionId::Random(first_.len), {}};
    if (tokens)
      c.token = tokens(c.cid);
    else
      RAND_bytes(c.token.data(), static_cast<int>(c.token.size()));
    all_.push_back(c.cid);
    toAnnounce_.insert(c.seq);
    issued_.push_back(c);
  }
}

const LocalCids::Issued* LocalCids::Find(std::uint64_t seq) const {
  auto it = std::find_if(issued_.begin(), issued_.end(), [&](const Issued& c) { return c.seq == seq; });
  return it == issued_.end() ? nullptr : &*it;
}

void LocalCids::Reannounce(std::uint64_t seq) {
  if (Find(seq)) toAnnounce_.insert(seq);
}

std::optional<CidError> LocalCids::OnRetire(std::uint64_t seq, const ConnectionId& packetDcid, bool& retired) {
  retired = false;
  if (seq >= nextSeq_) return CidError{kProtocolViolation, "retired a connection ID never issued"};
  std::optional<ConnectionId> cid;
  if (seq == 0) {
    if (!firstRetired_) cid = first_;
  } else if (const Issued* c = Find(seq)) {
    cid = c->cid;
  }
  if (!cid) return std::nullopt;  // retired before
  if (*cid == packetDcid) return CidError{kProtocolViolation, "retired the connection ID in use"};
  if (seq == 0)
    firstRetired_ = true;
  else
    std::erase_if(issued_, [&](const Issued& c) { return c.seq == seq; });
  // An announcement not yet sent is dropped too, or the peer would be offered an ID that no longer
  // routes.
  toAnnounce_.erase(seq);
  std::erase(all_, *cid);
  retired_.push_back(*cid);
  retired = true;
  return std::nullopt;
}

}  // namespace ostrel::transport::quic
