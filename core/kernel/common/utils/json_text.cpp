/*
 * Appends JSON strings, integers and string arrays to a caller's buffer. A string is first scanned
 * against a byte table; if nothing in it needs care it is copied between quotes, otherwise the
 * JSON library serialises it. Arrays take the same path item by item.
 */
#include "core/kernel/common/utils/json_text.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

namespace ostrel::utils::jsontext {

namespace {

// Bytes that a JSON string must escape, and any byte outside printable ASCII.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = c < 0x20 || c >= 0x7f || c == '"' || c == '\\';
  return t;
}();

bool Plain(std::string_view s) {
  bool special = false;
  // Gathers the flags without an early exit, so no byte costs a branch; an empty string counts as
  // plain.
  for (unsigned char c : s) special |= kSpecial[c];
  return !special;
}

}  // namespace

bool IsPlain(std::string_view s) { return Plain(s); }

void AppendString(std::string& out, std::string_view s) {
  if (Plain(s)) {
    const std::size_t at = out.size();
    // The two extra bytes are the quotes: abc grows out by 5.
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    *p++ = '"';
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p[s.size()] = '"';
    return;
  }
  out += nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest value, the lowest int64, takes 20 characters with its sign, so to_chars cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendStrings(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    AppendString(out, v[i]);
  }
  out += ']';
}

}  // namespace ostrel::utils::jsontext
