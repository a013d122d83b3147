/*
 * Turns stored configuration text into readable text by trying one reading after another.
 * DecryptConfig trims first, lets recognised plain text through, then tries the AES form and last
 * the substituted form. A decoder's result counts when isValidConfig accepts it and it differs
 * from the trimmed input; otherwise the trimmed input itself goes back.
 */
#include "core/kernel/common/convert/decrypt.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "core/kernel/common/convert/base64.hpp"

namespace ostrel::convert {

namespace {

// The order matters: isYAMLConfig searches for the first five entries, isValidConfig for all
// eight. The search is by substring, so "socks-port:" also matches the fifth entry, "port:".
constexpr std::array<std::string_view, 8> kMarkers = {"proxies:", "proxy-groups:", "rules:",      "mixed-port:",
                                                      "port:",    "socks-port:",   "allow-lan:", "mode:"};

// The code point of the UTF-8 sequence at s[i..], and its length; 0 and 1 for
// a byte that starts none.
std::pair<char32_t, std::size_t> DecodeAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 1};
  // Keeps the payload bits of the lead byte: for n = 3 the mask is 0x0F, so E3 80 80 gives 0x3000,
  // the ideographic space.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, n};
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = DecodeAt(s, 0);
    if (!IsUnicodeSpace(cp) || (cp == 0 && s[0] != 0)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = DecodeAt(s, start);
    // The sequence must end exactly at the end of the text, so stray continuation bytes at the
    // tail stop the trimming.
    if (start + n != s.size() || !IsUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool isYAMLConfig(std::string_view data) {
  if (data.size() < 10) return false;
  std::string_view window = data.substr(0, std::min<std::size_t>(data.size(), 512));
  for (std::size_t i = 0; i < 5; ++i)
    if (window.find(kMarkers[i]) != std::string_view::npos) return true;
  return false;
}

bool isValidConfig(std::string_view data) {
  if (data.empty()) return false;
  for (auto m : kMarkers)
    if (data.find(m) != std::string_view::npos) return true;
  if (data.size() < 2) return false;
  return (data.front() == '{' && data.back() == '}') || (data.front() == '[' && data.back() == ']');
}

std::string DecryptConfig(std::string_view data) {
  if (data.empty()) return std::string();
  std::string_view t = TrimSpace(data);
  if (isYAMLConfig(t)) return std::string(t);
  std::string r = DecodeAESGCMBase64(t);
  // The comparison matters for text such as {"a":1}: it passes isValidConfig by its braces, yet
  // isYAMLConfig finds no marker, and a decoder that hands it back unchanged has not unwrapped it.
  if (isValidConfig(r) && r != t) return r;
  r = DecodeObfuscatedBase64(t);
  if (isValidConfig(r) && r != t) return r;
  return std::string(t);
}

}  // namespace ostrel::convert
