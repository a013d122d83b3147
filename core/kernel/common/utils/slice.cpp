/*
 * Holds two separate text helpers. One turns a parsed value into a list of strings, rendering each
 * item, nested sequences and maps included, by recursion. The other reverses a string by code
 * points, not bytes, decoding them into a list and encoding that list from the back, so multi-byte
 * characters stay intact.
 */
#include "core/kernel/common/utils/slice.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/common/utils/utf8.hpp"

namespace ostrel::utils {
namespace {

// A real in its shortest %v form: exponent form below 1e-4 and from 1e6 up.
std::string ShortestReal(double d) {
  // A profile may say .nan or .inf; they have no exponent to read.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const auto e = s.find('e');
  // stoi takes the sign along with the digits: "1.5e-05" gives -5.
  const int exp = std::stoi(s.substr(e + 1));
  // 123456 has exponent 5 and is written in full, while 1000000 has 6 and stays 1e+06.
  if (exp < -4 || exp >= 6) return s;
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

std::string Natural(const structure::Value& v) {
  using K = structure::Value::Kind;
  switch (v.kind()) {
    case K::Null: return "<nil>";
    case K::Bool: return v.AsBool() ? "true" : "false";
    case K::Int: return std::to_string(v.AsInt());
    case K::Uint: return std::to_string(v.AsUint());
    case K::Float: return ShortestReal(v.AsFloat());
    case K::String: return v.AsString();
    case K::Seq: {
      // Items are joined by one space and strings get no quotes, so 1, "a b" and true give [1 a b
      // true].
      std::string s = "[";
      for (std::size_t i = 0; i < v.AsSeq().size(); ++i) {
        if (i) s += ' ';
        s += Natural(v.AsSeq()[i]);
      }
      return s + "]";
    }
    case K::Map: {
      std::string s = "map[";
      for (std::size_t i = 0; i < v.AsMap().size(); ++i) {
        if (i) s += ' ';
        // Entries keep the order in which AsMap holds them; nothing is sorted here.
        s += Natural(v.AsMap()[i].key) + ":" + Natural(v.AsMap()[i].value);
      }
      return s + "]";
    }
  }
  return {};
}

// The value's range sets the length: U+20AC lies below 0x10000 and becomes the three bytes E2 82
// AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Decodes one code point at s[i]; advances i. Invalid input gives U+FFFD
// and consumes one byte.
std::uint32_t DecodeRune(std::string_view s, std::size_t& i) {
  std::uint32_t cp = 0;
  std::size_t n = Utf8Len(s, i, cp);
  // Stepping over one byte keeps the loop in Reverse moving on bad input.
  if (n == 0) {
    ++i;
    return 0xfffd;
  }
  i += n;
  return cp;
}

}  // namespace

errors::Result<std::vector<std::string>> ToStringSlice(const structure::Value& v) {
  if (v.IsSeq()) {
    std::vector<std::string> out;
    out.reserve(v.AsSeq().size());
    for (const auto& item : v.AsSeq()) out.push_back(Natural(item));
    return {out, Error()};
  }
  // A lone string becomes a list of one. A lone null, number, bool or map fails, though each is
  // accepted as an item of a sequence.
  if (v.IsString()) return {{v.AsString()}, Error()};
  return {{}, Error::New("value format error, must be string or array")};
}

std::string Reverse(std::string_view s) {
  std::vector<std::uint32_t> runes;
  for (std::size_t i = 0; i < s.size();) runes.push_back(DecodeRune(s, i));
  std::string out;
  // This is a starting size, not a bound: an invalid byte comes back as the three bytes of U+FFFD,
  // so the result can outgrow the input.
  out.reserve(s.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) AppendUtf8(out, *it);
  return out;
}

}  // namespace ostrel::utils
