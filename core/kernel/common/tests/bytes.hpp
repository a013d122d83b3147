// Byte spans to text and hexadecimal and back, for tests that compare
// payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/convert/hex.hpp"

namespace ostrel::testing {

inline std::vector<std::byte> Bytes(std::string_view s) {
  auto p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}
// Text of the given byte values, for wire images written as numbers.
inline std::string Octets(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}
inline std::string Str(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Lower-case hexadecimal, two digits a byte, and the bytes of such text.
inline std::string Hex(std::span<const std::uint8_t> b) { return convert::HexEncode(b); }
// Unhex passes over what is no digit (the spaces and line breaks of a
// published vector).
inline std::vector<std::uint8_t> Unhex(std::string_view h) {
  std::vector<std::uint8_t> b;
  int hi = -1;
  for (char c : h) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      b.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return b;
}

}  // namespace ostrel::testing
