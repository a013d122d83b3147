/*
 * Decodes, encodes, lower-cases and reverses UTF-8 text for domain lookups. DecodeRune is the
 * base: the conversion and reversal loops step by the length it reports, and malformed bytes pass
 * through unchanged one at a time rather than failing. Lower-casing uses an ASCII table or, for
 * other runes, a binary search of kLowerRuns. LowerReversedInto must give for a name what
 * ToLowerInto followed by ReverseByRunes would, because DomainSet compares reversed names with its
 * reversed patterns byte by byte.
 */
#include "core/kernel/component/trie/unicode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ostrel::trie {
namespace {

// Runs of the simple lower-case mapping of the Unicode character database:
// every code point from `lo` to `hi` in steps of `stride` maps to itself plus
// `delta`. Sorted by `lo`, not overlapping.
struct LowerRun {
  std::int32_t lo;
  std::int32_t hi;
  std::int32_t delta;
  // A stride of 2 covers blocks where upper and lower case alternate: 0x0100 to 0x012E takes the
  // even code points and leaves the odd ones, already lower case, alone.
  std::int32_t stride;
};

// ToLowerRune searches by lo, so a new row must keep the order and must not overlap another. Rows
// can share a target: 0x01C4 with delta 2 and 0x01C5 with delta 1 both give 0x01C6.
constexpr LowerRun kLowerRuns[] = {
    {0x0041, 0x005A, 32, 1},
    {0x00C0, 0x00D6, 32, 1},
    {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},
    {0x0130, 0x0130, -199, 1},
    {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},
    {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},
    {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},
    {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},
    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},
    {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 211, 1},
    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},
    {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},
    {0x01B7, 0x01B7, 219, 1},
    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},
    {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},
    {0x01DE, 0x01EE, 1, 2},
    {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1},
    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},
    {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},
    {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1},
    {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},
    {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1},
    {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1},
    {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1},
    {0x03D8, 0x03EE, 1, 2},
    {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1},
    {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2},
    {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2},
    {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1},
    {0x13F0, 0x13F5, 8, 1},
    {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2},
    {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1},
    {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1},
    {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},
    {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},
    {0x1FA8, 0x1FAF, -8, 1},
    {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1},
    {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1},
    {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1},
    {0x1FFA, 0x1FFB, -126, 1},
    {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1},
    {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1},
    {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1},
    {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1},
    {0x2C63, 0x2C63, -3814, 1},
    {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1},
    {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1},
    {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2},
    {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2},
    {0xA722, 0xA72E, 1, 2},
    {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1},
    {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2},
    {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1},
    {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1},
    {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1},
    {0xA7C6, 0xA7C6, -35384, 1},
    {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2},
    {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1},
    {0x10400, 0x10427, 40, 1},
    {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1},
    {0x1057C, 0x1058A, 39, 1},
    {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1},
    {0x10C80, 0x10CB2, 64, 1},
    {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

// Bytes from 0x80 up map to themselves, which lets LowerReversedInto run the table over a whole
// name before it knows whether the name is ASCII.
constexpr std::array<char, 256> MakeAsciiLower() {
  std::array<char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}
constexpr std::array<char, 256> kAsciiLower = MakeAsciiLower();

bool IsAscii(std::string_view text) noexcept {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

bool IsCont(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Writes one to four bytes and returns the count. r must be a valid code point, since a negative
// value would fall through to the four-byte form. Example: 0x2C65 becomes E2 B1 A5.
std::size_t EncodeRune(int r, char* out) noexcept {
  auto u = static_cast<std::uint32_t>(r);
  if (u < 0x80) {
    out[0] = static_cast<char>(u);
    return 1;
  }
  if (u < 0x800) {
    out[0] = static_cast<char>(0xC0 | (u >> 6));
    out[1] = static_cast<char>(0x80 | (u & 0x3F));
    return 2;
  }
  if (u < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (u >> 12));
    out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (u & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (u >> 18));
  out[1] = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (u & 0x3F));
  return 4;
}

}  // namespace

// text must not be empty, as its first byte is read unchecked. On malformed input the result is -1
// and len stays 1, so a caller's loop still advances and tries again at the next byte. Example: C3
// 89 gives (3 << 6) | 9 = 0xC9 with len 2.
int DecodeRune(std::string_view text, std::size_t& len) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  len = 1;
  unsigned char c = p[0];
  if (c < 0x80) return c;
  if (c < 0xC2) return -1;  // stray continuation byte or overlong lead
  if (c < 0xE0) {
    if (n < 2 || !IsCont(p[1])) return -1;
    len = 2;
    return ((c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c < 0xF0) {
    if (n < 3 || !IsCont(p[1]) || !IsCont(p[2])) return -1;
    int r = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // A three-byte form of a value below 0x800 is overlong, and 0xD800 to 0xDFFF are surrogates;
    // UTF-8 allows neither.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return -1;
    len = 3;
    return r;
  }
  if (c < 0xF5) {
    if (n < 4 || !IsCont(p[1]) || !IsCont(p[2]) || !IsCont(p[3])) return -1;
    int r = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    // Lead byte 0xF0 can still carry values below 0x10000 and 0xF4 values above 0x10FFFF, so
    // checking the lead byte alone is not enough.
    if (r < 0x10000 || r > 0x10FFFF) return -1;
    len = 4;
    return r;
  }
  return -1;
}

// text must not be empty here either: n - 1 would wrap around.
int DecodeLastRune(std::string_view text, std::size_t& len) noexcept {
  const std::size_t n = text.size();
  // A sequence is at most 4 bytes: find the lead byte within them.
  std::size_t start = n - 1;
  const std::size_t limit = n >= 4 ? n - 4 : 0;
  while (start > limit && IsCont(static_cast<unsigned char>(text[start]))) --start;
  std::size_t l = 0;
  int r = DecodeRune(text.substr(start), l);
  // The rune must end exactly where the text does. For "a" followed by a stray 0x80 the search
  // backs up to "a", which decodes to 1 of the 2 bytes, so the last byte is reported as malformed.
  if (r >= 0 && start + l == n) {
    len = l;
    return r;
  }
  len = 1;
  return -1;
}

// The -1 of a failed decode is not white space, so malformed bytes at either end do not make
// ValidAndSplitDomain refuse a name.
bool IsSpace(int r) noexcept {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

int ToLowerRune(int r) noexcept {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  // Finds the first run that starts after r, so the one before it is the only run that can hold r.
  // For 0x0101 that is 0x0100 to 0x012E; the offset 1 does not fit the stride of 2, and r is
  // returned unchanged.
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), r,
                             [](int v, const LowerRun& run) { return v < run.lo; });
  if (it == std::begin(kLowerRuns)) return r;
  const LowerRun& run = *(it - 1);
  if (r > run.hi || (r - run.lo) % run.stride != 0) return r;
  return r + run.delta;
}

// out needs room for LowerBound(text.size()) bytes and must not overlap text, since a rune can
// grow: 0x023A takes two bytes, its lower case 0x2C65 three. Returns the bytes written.
std::size_t ToLowerInto(std::string_view text, char* out) noexcept {
  if (IsAscii(text)) {
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = kAsciiLower[static_cast<unsigned char>(text[i])];
    return text.size();
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    int r = DecodeRune(text.substr(i), len);
    if (r < 0) {
      out[w++] = text[i];
    } else if (r < 0x80) {
      out[w++] = kAsciiLower[static_cast<unsigned char>(r)];
    } else {
      w += EncodeRune(ToLowerRune(r), out + w);
    }
    i += len;
  }
  return w;
}

// out needs 2 * LowerBound(text.size()) bytes, as DomainSet::Has provides: the result goes into
// the first half, and the non-ASCII path uses the second as scratch.
std::size_t LowerReversedInto(std::string_view text, char* out) noexcept {
  // ASCII in one pass; anything else is redone below.
  const std::size_t n = text.size();
  unsigned char seen = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    seen |= c;
    out[n - 1 - i] = kAsciiLower[c];
  }
  if (seen < 0x80) return n;
  char* scratch = out + LowerBound(text.size());
  const std::size_t lowerLen = ToLowerInto(text, scratch);
  std::string_view lowered(scratch, lowerLen);
  for (std::size_t i = 0; i < lowerLen;) {
    std::size_t len = 0;
    DecodeRune(lowered.substr(i), len);
    // Fills from the back while reading forward and keeps the bytes of a rune in order. For 61 C3
    // A9, lowerLen is 3: 61 goes to offset 2 and C3 A9 to offset 0, giving C3 A9 61.
    std::copy_n(scratch + i, len, out + (lowerLen - i - len));
    i += len;
  }
  return lowerLen;
}

std::string ToLower(std::string_view text) {
  std::string s(LowerBound(text.size()), '\0');
  s.resize(ToLowerInto(text, s.data()));
  return s;
}

// Leaves the case alone, so patterns must be lower-cased beforehand, as DomainTrie::Insert does; a
// DomainSet lookup lower-cases only the name.
std::string ReverseByRunes(std::string_view text) {
  std::string s(text.size(), '\0');
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t len = 0;
    DecodeRune(text.substr(i), len);
    std::copy_n(text.data() + i, len, s.data() + (n - i - len));
    i += len;
  }
  return s;
}

}  // namespace ostrel::trie
