// Bytes as lower-case hexadecimal text, two digits a byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ostrel::convert {

inline std::string HexEncode(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

}  // namespace ostrel::convert
