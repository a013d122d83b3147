// UTF-8 text helpers for domain names: white space and lower-casing by the
// Unicode rules, reversal by code points. Bytes that are not valid UTF-8 are
// kept as they are, one byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::trie {

// Decodes one UTF-8 sequence at the front of `text` (not empty). Gives the
// code point, or -1 for an invalid sequence; `len` is the number of bytes
// taken (1 for an invalid byte).
int DecodeRune(std::string_view text, std::size_t& len) noexcept;
// Decodes the last UTF-8 sequence of `text` (not empty), as DecodeRune.
int DecodeLastRune(std::string_view text, std::size_t& len) noexcept;

// Unicode White_Space.
bool IsSpace(int rune) noexcept;
// Simple (one to one) Unicode lower-case mapping; other values unchanged.
int ToLowerRune(int rune) noexcept;

// The most bytes ToLowerInto or LowerReversedInto write for an input of n
// bytes.
constexpr std::size_t LowerBound(std::size_t n) noexcept { return n * 3 / 2 + 1; }

// Writes `text` lower-cased to `out` (at least LowerBound(size) bytes) and
// gives the number of bytes written.
std::size_t ToLowerInto(std::string_view text, char* out) noexcept;
// Writes `text` lower-cased and reversed by code points to `out` (at least
// 2 * LowerBound(size) bytes: the second half is scratch space).
std::size_t LowerReversedInto(std::string_view text, char* out) noexcept;

std::string ToLower(std::string_view text);
// Reverses by code points, each re-encoded as it was.
std::string ReverseByRunes(std::string_view text);

}  // namespace ostrel::trie
