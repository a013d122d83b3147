// What a traffic pattern changes in what a side sends. The seed picks how
// much padding segments carry; with unlockAll it also picks TCP
// fragmentation and a nonce pattern where the pattern gives none. The nonce
// pattern overwrites the first bytes of a nonce (printable characters, a
// subset of them, or one of the given byte strings); on UDP it applies to
// the datagrams that open a session, or to all with applyToAllUDPPacket.
// TCP fragmentation sends each write in a few pieces with short pauses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/transport/mieru/protocol.hpp"

namespace ostrel::transport::mieru {

struct TrafficPattern {
  std::int32_t seed = 0;
  bool unlockAll = false;
  bool tcpFragment = false;
  std::int32_t tcpFragmentMaxSleepMs = 0;
  std::int32_t nonceType = 0;  // 0 default, 1 printable, 2 printable subset, 3 custom
  bool nonceApplyToAllUDPPacket = false;
  std::int32_t nonceMinLen = 0;
  std::int32_t nonceMaxLen = 0;
  std::vector<std::string> nonceCustomHexStrings;
  bool empty = true;  // nothing was set
};

class Shaper {
 public:
  // The default shape.
  Shaper();
  explicit Shaper(const TrafficPattern& p);

  // A nonce for a TCP direction (first is true) or a UDP datagram (first
  // when it opens a session); the client's ends in its user hint.
  Nonce ClientNonce(std::string_view user, bool first) const;
  Nonce ServerNonce(bool first) const;
  // Padding after a segment, at most room bytes.
  std::size_t Padding(bool control, std::size_t payload, std::size_t room) const;
  // Where a TCP write of n bytes is cut: the sizes of its pieces, in order
  // (one piece without fragmentation).
  std::vector<std::size_t> Cut(std::size_t n) const;
  // The pause after each piece but the last.
  std::chrono::milliseconds Pause() const;

  // The shape's parameters, for tests.
  std::size_t MaxControlPadding() const { return maxControlPadding_; }
  std::size_t MaxDataPadding() const { return maxDataPadding_; }
  std::size_t SmallPayload() const { return smallPayload_; }
  bool Fragmenting() const { return fragment_; }
  int NonceType() const { return nonceType_; }

 private:
  void applyNonce(Nonce& n, bool first) const;

  std::size_t maxControlPadding_ = 255;
  std::size_t maxDataPadding_ = 63;
  std::size_t smallPayload_ = 1024;  // data segments below this are padded
  bool fragment_ = false;
  int maxSleepMs_ = 0;
  int nonceType_ = 0;
  bool nonceAll_ = false;
  int nonceMin_ = 0, nonceMax_ = 0;
  std::vector<std::vector<std::uint8_t>> custom_;
};
using ShaperPtr = std::shared_ptr<const Shaper>;

}  // namespace ostrel::transport::mieru
