// The client half of the VLESS encryption handshake: a relay chain of hops
// to the server's X25519 or ML-KEM-768 keys, then either a full exchange of
// fresh ML-KEM-768 and X25519 shares (1-RTT) or, while the node's ticket
// lasts, the ticket sent in front of the first record (0-RTT).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/vless/encryption/common.hpp"

namespace ostrel::transport::vless::encryption {

// 0 "native", 1 "xorpub", 2 "random".
inline constexpr std::uint32_t kXorNative = 0;
inline constexpr std::uint32_t kXorPub = 1;
inline constexpr std::uint32_t kXorRandom = 2;
// The mode number of a mode text; -1 for none.
int XorModeOf(std::string_view mode);

// The relay-chain bytes for keys of these encoded lengths.
std::size_t RelaysLengthOf(const std::vector<Bytes>& publicKeys);

using CommonConnResult = errors::Result<std::shared_ptr<CommonConn>>;

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  // keys: each 32 bytes (X25519) or an ML-KEM-768 encapsulation key.
  Error Init(const std::vector<Bytes>& keys, std::uint32_t xorMode, std::uint32_t seconds, std::string_view padding);
  // The record connection over conn; owns conn. The caller closes conn on
  // an error.
  Task<CommonConnResult> Handshake(net::ConnPtr conn);

  // The server refused the ticket that unitedKey came from: the next
  // handshake is a full one.
  void ExpireIfCurrent(ByteView unitedKey);
  // Whether the next handshake would send a ticket.
  bool TicketUsable() const;

  // The cipher this instance asks for; the processor's preference unless set.
  void PreferAES(bool aes) { useAES_ = aes; }

  std::size_t RelaysLength() const { return relaysLength_; }
  std::uint32_t XorMode() const { return xorMode_; }

 private:
  struct ZeroRtt {
    bool use = false;
    Bytes pfsKey, ticket;
  };
  ZeroRtt TicketSnapshot() const;
  void StoreTicket(std::chrono::seconds lifetime, const Bytes& pfsKey, ByteView ticket);
  // Builds the relay chain into msg after the IV; the last hop's secret.
  errors::Result<Bytes> BuildChain(std::span<std::uint8_t> msg) const;

  bool initialized_ = false;
  bool useAES_ = LocalAESPreference();
  std::vector<Bytes> nfsPKeysBytes_;
  std::vector<Bytes> hash32s_;
  std::size_t relaysLength_ = 0;
  std::uint32_t xorMode_ = 0;
  std::uint32_t seconds_ = 0;
  std::vector<PaddingItem> paddingLens_, paddingGaps_;

  mutable std::shared_mutex mu_;
  TimePoint expire_{};
  Bytes pfsKey_;
  Bytes ticket_;
};

// Nothing (and no error) for "" and "none".
errors::Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view text);

}  // namespace ostrel::transport::vless::encryption
