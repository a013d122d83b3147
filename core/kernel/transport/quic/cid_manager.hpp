// Connection IDs of both ends (RFC 9000 5.1): the peer's we send to, with
// their stateless reset tokens, and ours the peer may send to.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "core/kernel/transport/quic/packet.hpp"

namespace ostrel::transport::quic {

using ResetToken = std::array<std::uint8_t, 16>;

// A refusal of a frame about connection IDs: the transport error to close with.
struct CidError {
  std::uint64_t code;
  const char* reason;
};

class PeerCids {
 public:
  const ConnectionId& current() const { return cid_; }
  // Before the handshake settles it (the first Initial, a Retry, the
  // server's first reply), the ID in use is replaced outright.
  void Set(const ConnectionId& c) { cid_ = c; }
  // The reset token of the first ID, from the server's transport parameters.
  void SetFirstToken(const ResetToken& t);
  // NEW_CONNECTION_ID (RFC 9000 19.15); limit: active_connection_id_limit.
  std::optional<CidError> OnNew(std::uint64_t seq, std::uint64_t retirePriorTo, const ConnectionId& cid,
                                Bytes token, std::uint64_t limit);
  // IDs received and not in use.
  std::size_t Spare() const;
  // Moves to a spare ID, retiring the one in use (RFC 9000 9.5); false
  // with none to spare.
  bool UseSpare();
  // Sequence numbers to send RETIRE_CONNECTION_ID for (newest last).
  std::vector<std::uint64_t>& retireQueue() { return retireQueue_; }
  const std::vector<std::uint64_t>& retireQueue() const { return retireQueue_; }
  // The tokens a stateless reset from the peer may end with.
  const std::vector<ResetToken>& resetTokens() const { return resetTokens_; }
  bool IsStatelessReset(const std::uint8_t* last16) const;

 private:
  struct Entry {
    std::uint64_t seq;
    ConnectionId cid;
    ResetToken token;
  };
  void Use(const Entry& e);
  ConnectionId cid_;
  std::uint64_t seq_ = 0;
  std::optional<ResetToken> token_;  // of the ID in use
  std::vector<Entry> ids_;           // seq >= 1, not retired (the one in use included)
  std::uint64_t retirePriorTo_ = 0;
  std::vector<std::uint64_t> retireQueue_;
  std::vector<ResetToken> resetTokens_;
};

class LocalCids {
 public:
  using TokenSource = std::function<ResetToken(const ConnectionId&)>;
  struct Issued {
    std::uint64_t seq;
    ConnectionId cid;
    ResetToken token;
  };
  // The ID of the handshake, sequence number 0.
  void Init(const ConnectionId& first);
  const ConnectionId& first() const { return first_; }
  // Every ID that routes to the connection.
  const std::vector<ConnectionId>& all() const { return all_; }
  // Routes an ID that is not ours to number (the client's first destination).
  void AddRoute(const ConnectionId& c) { all_.push_back(c); }
  // Issues fresh IDs until `want` are active.
  void Issue(std::uint64_t want, const TokenSource& tokens);
  // RETIRE_CONNECTION_ID for seq, in a packet sent to packetDcid
  // (RFC 9000 19.16); true when an active ID left.
  std::optional<CidError> OnRetire(std::uint64_t seq, const ConnectionId& packetDcid, bool& retired);
  std::vector<ConnectionId> TakeRetired() { return std::exchange(retired_, {}); }
  // NEW_CONNECTION_ID still to send, by sequence number.
  std::set<std::uint64_t>& toAnnounce() { return toAnnounce_; }
  const std::set<std::uint64_t>& toAnnounce() const { return toAnnounce_; }
  const Issued* Find(std::uint64_t seq) const;
  // A NEW_CONNECTION_ID was lost: again, if the ID is still active.
  void Reannounce(std::uint64_t seq);

 private:
  ConnectionId first_;
  bool firstRetired_ = false;
  std::vector<ConnectionId> all_;
  std::vector<Issued> issued_;  // seq >= 1, not retired by the peer
  std::uint64_t nextSeq_ = 1;
  std::set<std::uint64_t> toAnnounce_;
  std::vector<ConnectionId> retired_;
};

}  // namespace ostrel::transport::quic
