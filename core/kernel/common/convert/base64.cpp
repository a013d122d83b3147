/*
 * Decodes and encodes standard-alphabet Base64. A table built at compile time maps input bytes to
 * 6-bit values for the decoder, which gathers them in a bit accumulator and checks the padding
 * once the data characters end. On a fault the bytes produced so far stay in out, so the returned
 * error has to be tested before out is used.
 */
#include "core/kernel/common/convert/base64.hpp"

#include <array>

#include "core/kernel/common/convert/decrypt.hpp"
#include "core/kernel/common/errors/format.hpp"

namespace ostrel::convert {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> t{};
  // -1 marks a byte outside the alphabet, so one lookup both maps and validates a character.
  for (auto& x : t) x = -1;
  for (std::size_t i = 0; i < kStd.size(); ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();

Error Corrupt(std::size_t at) { return Error::New(Sprintf("illegal base64 data at input byte %d", at)); }


}  // namespace

Error Base64Decode(std::string_view in, bool padded, std::string& out) {
  out.clear();
  out.reserve(in.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t quantum = 0;  // characters of the current 4-character group
  std::size_t i = 0;
  for (; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    std::int8_t v = kTable[c];
    if (v < 0) return Corrupt(i);
    // Older bits may run off the top of acc: fewer than 8 are ever still owed, and the mask below
    // picks out just the next byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    quantum = (quantum + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A lone character holds 6 bits, too few for a byte, so no form of the text can end there.
  if (quantum == 1) return Corrupt(i);
  if (i < in.size()) {
    // Padding: allowed only in the padded form, exactly to the group's end.
    if (!padded) return Corrupt(i);
    // "TQ==" stops at quantum 2 and needs two "=", "TWE=" at 3 and needs one. After a whole group
    // no padding is due, so "=" there is refused.
    std::size_t need = quantum == 0 ? 0 : 4 - quantum;
    if (need == 0) return Corrupt(i);
    std::size_t got = 0;
    for (; i < in.size(); ++i) {
      char c = in[i];
      if (c == '\r' || c == '\n') continue;
      if (c != '=' || got == need) return Corrupt(i);
      ++got;
    }
    if (got != need) return Corrupt(in.size());
  } else if (padded && quantum != 0) {
    return Corrupt(in.size());
  }
  return {};
}

std::string Base64Encode(std::string_view in, bool padded) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out.push_back(kStd[(v >> 18) & 63]);
    out.push_back(kStd[(v >> 12) & 63]);
    out.push_back(kStd[(v >> 6) & 63]);
    out.push_back(kStd[v & 63]);
  }
  // One or two bytes are left over: "M" gives "TQ==" and "Ma" gives "TWE=".
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kStd[(v >> 18) & 63]);
    out.push_back(kStd[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kStd[(v >> 6) & 63]);
    if (padded) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

Error tryDecodeBase64(std::string_view data, std::string& out) {
  data = TrimSpace(data);
  out.clear();
  if (data.empty()) return Error::New("empty base64 input");
  if (!Base64Decode(data, false, out)) return {};
  return Base64Decode(data, true, out);
}

}  // namespace ostrel::convert
