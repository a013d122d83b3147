/*
 * Reads Base64 written in a substituted alphabet by mapping each character back to the standard
 * one and then decoding as usual. The caller's text comes back untouched, not even trimmed, when
 * decoding fails, yields nothing or gives no recognisable configuration.
 */
#include <array>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/decrypt.hpp"

namespace ostrel::convert {

namespace {

// Entry b holds the standard character that the own alphabet's b stands for,
// 0 for bytes outside it.
std::array<char, 256> buildDeobfuscateMap(std::string_view own) {
  std::array<char, 256> m{};
  // If own starts with "Q", m['Q'] becomes 'A'. The double bound keeps both indexes in range for a
  // short alphabet.
  for (std::size_t i = 0; i < 64 && i < own.size(); ++i) m[static_cast<unsigned char>(own[i])] = kStdBase64Alphabet[i];
  return m;
}

std::string deobfuscateBase64(std::string_view in) {
  const std::array<char, 256> table = buildDeobfuscateMap(detail::configAlphabet());
  std::string out(in);
  for (auto& c : out) {
    char m = table[static_cast<unsigned char>(c)];
    if (m) c = m;
  }
  return out;
}

}  // namespace

std::string DecodeObfuscatedBase64(std::string_view data) {
  if (data.empty()) return std::string(data);
  std::string mapped = deobfuscateBase64(TrimSpace(data));
  std::string decoded;
  if (tryDecodeBase64(mapped, decoded) || decoded.empty()) return std::string(data);
  if (!isValidConfig(decoded)) return std::string(data);
  return decoded;
}

}  // namespace ostrel::convert
