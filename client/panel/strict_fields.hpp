// Readers of record fields that refuse a value of the wrong kind: a number
// (a real truncated toward zero) or a text, where nothing reads as empty.
#pragma once

#include <optional>
#include <string>

#include "client/common/record.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

inline bool NumberField(const Json& m, const char* key, std::optional<int64_t>& out) {
  const Json& v = At(m, key);
  if (v.is_null()) return true;
  if (v.is_number_integer())
    out = v.get<int64_t>();
  else if (v.is_number())
    out = static_cast<int64_t>(v.get<double>());
  else
    return false;
  return true;
}

// Nothing reads as 0.
inline bool NumberField(const Json& m, const char* key, int64_t& out) {
  std::optional<int64_t> v;
  if (!NumberField(m, key, v)) return false;
  out = v.value_or(0);
  return true;
}

inline bool TextOnlyField(const Json& m, const char* key, std::string& out) {
  const Json& v = At(m, key);
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace talvane::panel
