// Byte writers and readers for TLS structures (big-endian integers and
// length-prefixed vectors).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/kernel/transport/tls13/crypto.hpp"

namespace ostrel::transport::tls13 {

class Writer {
 public:
  Bytes& Out() { return b_; }
  void U8(std::uint8_t v) { b_.push_back(v); }
  void U16(std::uint16_t v) {
    b_.push_back(static_cast<std::uint8_t>(v >> 8));
    b_.push_back(static_cast<std::uint8_t>(v));
  }
  void U24(std::uint32_t v) {
    b_.push_back(static_cast<std::uint8_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Put(ByteView v) { b_.insert(b_.end(), v.begin(), v.end()); }
  void Put(std::string_view v) { Put(View(v)); }
  // Opens a vector with a length prefix of n bytes; Close fills it in.
  std::size_t Open(int n) {
    // The mark packs the prefix's offset in the low 56 bits and its width in the top 8, which
    // needs a 64-bit size_t. An offset stays valid when b_ reallocates, so vectors can nest.
    std::size_t at = b_.size();
    b_.insert(b_.end(), static_cast<std::size_t>(n), 0);
    return at | (static_cast<std::size_t>(n) << 56);
  }
  void Close(std::size_t mark) {
    int n = static_cast<int>(mark >> 56);
    std::size_t at = mark & ((std::size_t{1} << 56) - 1);
    // Everything written since Open counts, so close a vector before writing what follows it.
    // Open(2) at offset 5 and then 300 bytes give 307 - 5 - 2 = 300, stored as 01 2C. The contents
    // must fit n bytes, since higher bits are dropped.
    std::size_t len = b_.size() - at - static_cast<std::size_t>(n);
    for (int i = 0; i < n; ++i) b_[at + i] = static_cast<std::uint8_t>(len >> (8 * (n - 1 - i)));
  }

 private:
  Bytes b_;
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView d) : d_(d) {}
  bool Empty() const { return p_ == d_.size(); }
  std::size_t Left() const { return d_.size() - p_; }
  ByteView Rest() const { return d_.subspan(p_); }
  bool U8(std::uint8_t& v) {
    if (Left() < 1) return false;
    v = d_[p_++];
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (Left() < 2) return false;
    v = static_cast<std::uint16_t>(d_[p_] << 8 | d_[p_ + 1]);
    p_ += 2;
    return true;
  }
  bool U24(std::uint32_t& v) {
    if (Left() < 3) return false;
    v = static_cast<std::uint32_t>(d_[p_] << 16 | d_[p_ + 1] << 8 | d_[p_ + 2]);
    p_ += 3;
    return true;
  }
  bool Take(std::size_t n, ByteView& out) {
    if (Left() < n) return false;
    out = d_.subspan(p_, n);
    p_ += n;
    return true;
  }
  // A vector with a length prefix of n bytes.
  bool Vec(int n, ByteView& out) {
    // An n other than 1 or 2 reads a 3-byte prefix. If the body is short, the prefix stays
    // consumed, so stop parsing after a failure.
    std::uint32_t len = 0;
    std::uint8_t a = 0;
    std::uint16_t b = 0;
    // The comma expressions yield true even when the length is 0, so an empty vector succeeds.
    bool ok = n == 1 ? (U8(a) && ((len = a), true)) : n == 2 ? (U16(b) && ((len = b), true)) : U24(len);
    return ok && Take(len, out);
  }
  bool Vec(int n, Reader& out) {
    ByteView v;
    if (!Vec(n, v)) return false;
    out = Reader(v);
    return true;
  }

 private:
  ByteView d_;
  std::size_t p_ = 0;
};

}  // namespace ostrel::transport::tls13
