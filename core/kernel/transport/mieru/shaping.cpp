/*
 * Turns a traffic pattern into what a sender does: the first bytes of nonces, the amount of
 * padding, and how a write is cut and paused. The constructor settles the limits once, from
 * defaults, pattern and seed. The const methods then draw within those limits from RAND_bytes, so
 * two sides with one seed share limits but not single values.
 */
#include "core/kernel/transport/mieru/shaping.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace ostrel::transport::mieru {

namespace {

std::uint32_t Random() {
  std::uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r;
}
// Uniform in [lo, hi].
std::size_t Between(std::size_t lo, std::size_t hi) { return hi <= lo ? lo : lo + Random() % (hi - lo + 1); }

// Any other character counts as 0.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

constexpr char kSubset[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Room left at the nonce's end for the user hint.
constexpr std::size_t kPatternMax = kNonceSize - 4;

}  // namespace

Shaper::Shaper() = default;

Shaper::Shaper(const TrafficPattern& p) {
  fragment_ = p.tcpFragment;
  maxSleepMs_ = p.tcpFragmentMaxSleepMs;
  nonceType_ = p.nonceType;
  nonceAll_ = p.nonceApplyToAllUDPPacket;
  nonceMin_ = p.nonceMinLen;
  nonceMax_ = p.nonceMaxLen;
  for (const auto& h : p.nonceCustomHexStrings) {
    std::vector<std::uint8_t> b;
    // Takes two digits a time and drops a lone last one: "abc" gives the single byte 0xab.
    // Stopping at kPatternMax keeps the later copy clear of the hint.
    for (std::size_t i = 0; i + 1 < h.size() && b.size() < kPatternMax; i += 2)
      b.push_back(static_cast<std::uint8_t>(Hex(h[i]) << 4 | Hex(h[i + 1])));
    custom_.push_back(std::move(b));
  }
  // Without a seed the default padding limits stay, and unlockAll has no effect.
  if (p.seed == 0) return;
  // The same seed gives every side the same shape.
  std::mt19937 g(static_cast<std::uint32_t>(p.seed));
  auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(g); };
  // All seven values are drawn in a fixed order before unlockAll is looked at. Adding, removing or
  // moving a draw changes the shape an existing seed gives.
  maxControlPadding_ = pick(16, 255);
  maxDataPadding_ = pick(0, 128);
  smallPayload_ = pick(256, 1400);
  bool fragment = pick(0, 1) == 1;
  int sleep = static_cast<int>(pick(1, 10));
  int type = static_cast<int>(pick(1, 2));
  int len = static_cast<int>(pick(1, 12));
  if (!p.unlockAll) return;
  if (!p.tcpFragment && fragment) {
    fragment_ = true;
    maxSleepMs_ = sleep;
  }
  // Both ends get the same value, so a picked pattern has one fixed length from 1 to 12.
  if (p.nonceType == 0) {
    nonceType_ = type;
    nonceMin_ = nonceMax_ = len;
  }
}

void Shaper::applyNonce(Nonce& n, bool first) const {
  if (nonceType_ == 0 || (!first && !nonceAll_)) return;
  if (nonceType_ == 3) {
    if (custom_.empty()) return;
    const auto& b = custom_[Random() % custom_.size()];
    std::memcpy(n.data(), b.data(), b.size());
    return;
  }
  std::size_t len = std::min(Between(static_cast<std::size_t>(nonceMin_), static_cast<std::size_t>(nonceMax_)), kPatternMax);
  // Type 1 draws from 0x20 to 0x7e. The subset's modulo is 62, as the minus one leaves out the
  // terminating zero.
  for (std::size_t i = 0; i < len; ++i)
    n[i] = nonceType_ == 1 ? static_cast<std::uint8_t>(0x20 + Random() % 95)
                           : static_cast<std::uint8_t>(kSubset[Random() % (sizeof kSubset - 1)]);
}

Nonce Shaper::ClientNonce(std::string_view user, bool first) const {
  Nonce n = NewRandomNonce();
  applyNonce(n, first);
  // The hint covers the bytes the pattern overwrites, so it must be worked out after applyNonce.
  auto hint = UserHint(user, n);
  std::memcpy(n.data() + kNonceSize - 4, hint.data(), 4);
  return n;
}

Nonce Shaper::ServerNonce(bool first) const {
  Nonce n = NewRandomNonce();
  applyNonce(n, first);
  return n;
}

std::size_t Shaper::Padding(bool control, std::size_t payload, std::size_t room) const {
  // By default a 500-byte data payload gets 0 to 63 bytes, or 0 to 20 when room is 20; from 1024
  // bytes up it gets none.
  std::size_t most = control ? maxControlPadding_ : payload < smallPayload_ ? maxDataPadding_ : 0;
  return Between(0, std::min(most, room));
}

std::vector<std::size_t> Shaper::Cut(std::size_t n) const {
  if (!fragment_ || n < 2) return {n};
  // Two to four pieces, cut at random places.
  std::size_t pieces = std::min<std::size_t>(Between(2, 4), n);
  std::vector<std::size_t> out;
  std::size_t left = n;
  for (std::size_t i = pieces; i > 1; --i) {
    // Leaves at least one byte for each later piece. With 5 bytes in 3 pieces the first is 1 to 3;
    // after a 3, the others are 1 and 1.
    std::size_t k = Between(1, left - (i - 1));
    out.push_back(k);
    left -= k;
  }
  out.push_back(left);
  return out;
}

std::chrono::milliseconds Shaper::Pause() const {
  if (!fragment_ || maxSleepMs_ <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(Between(1, static_cast<std::size_t>(maxSleepMs_)));
}

}  // namespace ostrel::transport::mieru
