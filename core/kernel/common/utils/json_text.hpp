// Compact JSON text written straight into a string, byte for byte what
// nlohmann's dump(-1, ' ', false, replace) gives for the same values, for
// records written on hot paths without building a JSON tree first.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::utils::jsontext {

// A JSON string. Plain printable ASCII is copied as it is; any other text
// goes through the library's own serializer, so escapes and the replacement
// of invalid UTF-8 are the library's.
void AppendString(std::string& out, std::string_view s);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
// An array of strings; `[]` when empty.
void AppendStrings(std::string& out, const std::vector<std::string>& v);
// True when AppendString copies s as it is (printable ASCII that needs no
// escape).
bool IsPlain(std::string_view s);

// Writes into space the caller has made (out.resize to an upper bound),
// for records whose strings are all plain and whose size is known up front.
struct Cursor {
  char* p;
  void Raw(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  // A plain string in quotes.
  void String(std::string_view s) {
    *p++ = '"';
    Raw(s);
    *p++ = '"';
  }
  void Uint(std::uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; }
};

// `"key":`.
inline void AppendKey(std::string& out, std::string_view key) {
  AppendString(out, key);
  out += ':';
}

}  // namespace ostrel::utils::jsontext
