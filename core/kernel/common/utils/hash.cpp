/*
 * Computes MD5 digests and converts them to and from text and raw bytes. Both setters check their
 * input before touching the stored digest, so a failed call leaves the earlier value in place.
 * String writes what SetFromText can read back.
 */
#include "core/kernel/common/utils/hash.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace ostrel::utils {
namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(unsigned char c) {
  char buf[64];
  if (c >= 0x20 && c < 0x7f) std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'", c, c);
  else std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", c);
  return Error::New(buf);
}

}  // namespace

bool HashType::IsValid() const {
  return std::any_of(md5_.begin(), md5_.end(), [](std::uint8_t b) { return b != 0; });
}

std::string HashType::String() const {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (std::uint8_t b : md5_) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

Error HashType::SetFromText(std::string_view text) {
  // Integer division lets 33 characters through as well as 32, so the odd length is reported
  // further down, after any bad digit.
  if (text.size() / 2 != 16) return Error::New("invalid hash length");
  std::array<std::uint8_t, 16> out{};
  std::size_t j = 1;
  // j stands on the second digit of a pair, so j / 2 is the byte index: j = 3 reads characters 2
  // and 3 into out[1].
  for (; j < text.size(); j += 2) {
    const int hi = HexValue(static_cast<unsigned char>(text[j - 1]));
    if (hi < 0) return InvalidByte(static_cast<unsigned char>(text[j - 1]));
    const int lo = HexValue(static_cast<unsigned char>(text[j]));
    if (lo < 0) return InvalidByte(static_cast<unsigned char>(text[j]));
    out[j / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // With 33 characters the loop leaves j at 33, so j - 1 is the unpaired last one; a bad digit
  // there takes precedence over the length error.
  if (text.size() % 2 == 1) {
    if (HexValue(static_cast<unsigned char>(text[j - 1])) < 0) return InvalidByte(static_cast<unsigned char>(text[j - 1]));
    return Error::New("encoding/hex: odd length hex string");
  }
  md5_ = out;
  return Error();
}

Error HashType::SetFromBinary(std::span<const std::uint8_t> data) {
  if (data.size() != 16) return Error::New("invalid hash length");
  std::copy(data.begin(), data.end(), md5_.begin());
  return Error();
}

HashType MakeHash(std::span<const std::uint8_t> data) {
  HashType h;
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), h.md5_.data(), &n, EVP_md5(), nullptr);
  return h;
}

}  // namespace ostrel::utils
