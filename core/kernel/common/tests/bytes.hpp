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
inline std::vector<std::uint8_t> Unhex(std::string_view h) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

}  // namespace ostrel::testing
