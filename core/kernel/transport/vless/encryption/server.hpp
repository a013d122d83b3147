// The server half of the VLESS encryption handshake: unwraps the client's
// relay chain with the server's keys, detects the client's cipher, answers a
// full exchange with its own shares and a ticket, and accepts each ticket
// once per relay key until it is swept. The ticket store is bounded: when it
// is full no new ticket is issued (clients then run full exchanges), and
// nothing is ever evicted early, so a flood cannot reopen a replay window.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/vless/encryption/client.hpp"
#include "core/kernel/transport/vless/encryption/common.hpp"

namespace ostrel::transport::vless::encryption {

using Ticket = std::array<std::uint8_t, 16>;
using RelayKey = std::array<std::uint8_t, 32>;

// Most tickets alive at once, and most 0-RTT uses of one ticket.
inline constexpr std::size_t kMaxSessions = 1 << 17;
inline constexpr std::size_t kMaxUsesPerTicket = 1024;

class ServerSession {
 public:
  explicit ServerSession(Bytes pfsKey) : PfsKey(std::move(pfsKey)) {}
  enum class Use { kFirst, kReplay, kFull };
  // Records the relay key; atomically reports whether it was there.
  Use Add(const RelayKey& k);

  const Bytes PfsKey;

 private:
  std::mutex mu_;
  std::set<RelayKey> nfsKeys_;
};

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  ~ServerInstance();
  // keys: each a 32-byte X25519 private key or a 64-byte ML-KEM-768 seed.
  Error Init(const std::vector<Bytes>& keys, std::uint32_t xorMode, std::int64_t secondsFrom, std::int64_t secondsTo,
             std::string_view padding);
  void Close();
  // The record connection over conn; owns conn. With fallback, the bytes
  // read are kept there until the client's first seal authenticates.
  Task<CommonConnResult> Handshake(net::ConnPtr conn, Bytes* fallback = nullptr);

  // One pass of the ticket clean-up at this Unix time; false once closed.
  bool Sweep(std::int64_t unixSeconds);
  std::size_t Sessions() const;
  // Most tickets alive at once (kMaxSessions unless set).
  void LimitSessions(std::size_t n) { maxSessions_ = n; }
  const std::vector<Bytes>& PublicKeys() const { return nfsPKeysBytes_; }
  std::size_t RelaysLength() const { return relaysLength_; }

 private:
  struct Key {
    bool x25519 = false;
    Bytes priv;  // the X25519 private key or the ML-KEM decapsulation key
  };
  struct TicketHash {
    std::size_t operator()(const Ticket& t) const noexcept;
  };
  // The unwrapped relay key.
  errors::Result<Bytes> Unwrap(std::span<std::uint8_t> chain, ByteView iv) const;
  std::shared_ptr<ServerSession> Find(const Ticket& t) const;
  // Stores the session; false when the store is full or closed.
  bool Issue(const Ticket& t, const Bytes& pfsKey);
  static Task<void> CleanUp(std::weak_ptr<ServerInstance> self);

  bool initialized_ = false;
  std::vector<Key> nfsSKeys_;
  std::vector<Bytes> nfsPKeysBytes_;
  std::vector<Bytes> hash32s_;
  std::size_t relaysLength_ = 0;
  std::uint32_t xorMode_ = 0;
  std::int64_t secondsFrom_ = 0, secondsTo_ = 0;
  std::vector<PaddingItem> paddingLens_, paddingGaps_;

  std::size_t maxSessions_ = kMaxSessions;

  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::map<std::int64_t, Ticket> lasts_;
  std::deque<Ticket> tickets_;
  std::unordered_map<Ticket, std::shared_ptr<ServerSession>, TicketHash> sessions_;
};

// A ticket lifetime in seconds: from..to-1, or 50 % to 99 % of from alone.
std::int64_t TicketLifetime(std::int64_t secondsFrom, std::int64_t secondsTo);

// "expired ticket": the ticket was not known; the client was sent noise.
const Error& ErrExpiredTicket();

// Nothing (and no error) for "" and "none".
errors::Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view text);

}  // namespace ostrel::transport::vless::encryption
