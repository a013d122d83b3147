// Byte-level helpers for QUIC: variable-length integers and a bounds-checked
// reader and writer over caller buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace ostrel::transport::quic {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

constexpr std::uint64_t kMaxVarint = (1ull << 62) - 1;

// Two bits of the first byte hold the length, which leaves 6, 14, 30 or 62 bits for the value: 63
// takes one byte, 64 takes two and 16384 takes four. Values above kMaxVarint also give 8 but do
// not fit.
constexpr std::size_t VarintLen(std::uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
}

// A reader that fails (ok() false) instead of running past the end; every
// read after a failure gives 0.
class Reader {
 public:
  Reader() = default;
  explicit Reader(Bytes b) : b_(b) {}
  bool ok() const { return ok_; }
  // This is 0 after a failure too, so empty() alone does not prove that the input was read
  // cleanly; check ok() as well.
  std::size_t left() const { return ok_ ? b_.size() - pos_ : 0; }
  std::size_t pos() const { return pos_; }
  bool empty() const { return left() == 0; }

  std::uint8_t U8() {
    if (!Need(1)) return 0;
    return b_[pos_++];
  }
  std::uint64_t UInt(std::size_t n) {
    if (!Need(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  std::uint64_t Varint() {
    if (!Need(1)) return 0;
    // The top two bits of the first byte give the length as a power of two. For 43 e8 they are 01,
    // so n is 2, and (0x03 << 8) | 0xe8 is 1000.
    std::size_t n = std::size_t{1} << (b_[pos_] >> 6);
    if (!Need(n)) return 0;
    std::uint64_t v = b_[pos_++] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  // The result points into the caller's buffer and lives only as long as it does. The count stays
  // 64 bits wide until it is checked, so a huge length from the wire is refused before it is
  // narrowed.
  Bytes Take(std::uint64_t n) {
    if (!Need(n)) return {};
    Bytes r = b_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return r;
  }
  Bytes Rest() { return Take(left()); }
  void Fail() { ok_ = false; }

 private:
  bool Need(std::uint64_t n) {
    // pos_ never passes the end, so this subtraction cannot wrap, whereas pos_ + n could.
    if (!ok_ || n > b_.size() - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  Bytes b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A writer into a fixed buffer; ok() turns false when something did not fit.
class Writer {
 public:
  explicit Writer(MutBytes b) : b_(b) {}
  bool ok() const { return ok_; }
  std::size_t size() const { return pos_; }
  std::size_t left() const { return b_.size() - pos_; }
  std::uint8_t* at(std::size_t i) { return b_.data() + i; }
  MutBytes written() { return b_.first(pos_); }

  void U8(std::uint8_t v) {
    if (Need(1)) b_[pos_++] = v;
  }
  void UInt(std::uint64_t v, std::size_t n) {
    if (!Need(n)) return;
    for (std::size_t i = 0; i < n; ++i) b_[pos_ + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    pos_ += n;
  }
  void Varint(std::uint64_t v) { VarintN(v, VarintLen(v)); }
  // A varint in exactly n bytes (1, 2, 4 or 8).
  void VarintN(std::uint64_t v, std::size_t n) {
    if (!Need(n)) return;
    // The prefix replaces the top two bits, so v must fit in the rest. A longer form than needed
    // is allowed: 5 in two bytes is 40 05.
    std::uint8_t prefix = n == 1 ? 0 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
    for (std::size_t i = 0; i < n; ++i) b_[pos_ + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    b_[pos_] = static_cast<std::uint8_t>((b_[pos_] & 0x3f) | prefix);
    pos_ += n;
  }
  void Put(Bytes d) {
    if (!Need(d.size())) return;
    // An empty span may have a null pointer, which memcpy must not be given.
    if (!d.empty()) std::memcpy(b_.data() + pos_, d.data(), d.size());
    pos_ += d.size();
  }
  void Zeros(std::size_t n) {
    if (!Need(n)) return;
    std::memset(b_.data() + pos_, 0, n);
    pos_ += n;
  }
  // Moves the end back (to drop a half-written item).
  void Truncate(std::size_t n) {
    // The end only moves back, never forward, but an earlier failure is cleared in either case.
    if (n < pos_) pos_ = n;
    ok_ = true;
  }

 private:
  bool Need(std::size_t n) {
    // After a failure even a write that would fit is refused, so the output never has a gap in the
    // middle.
    if (!ok_ || n > b_.size() - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  MutBytes b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

inline Bytes AsBytes(std::span<const std::byte> s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace ostrel::transport::quic
