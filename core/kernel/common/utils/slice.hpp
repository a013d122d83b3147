// Small list and text helpers.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::structure {
class Value;
}

namespace ostrel::utils {

// A list gives one text per element in its natural form; a text gives
// itself; anything else fails with "value format error, must be string or
// array".
errors::Result<std::vector<std::string>> ToStringSlice(const structure::Value& v);

template <class T, class F>
std::vector<T> Filter(const std::vector<T>& list, F keep) {
  std::vector<T> out;
  for (const auto& item : list)
    if (keep(item)) out.push_back(item);
  return out;
}

template <class T, class F>
auto Map(const std::vector<T>& list, F f) {
  std::vector<std::decay_t<decltype(f(list.front()))>> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(f(item));
  return out;
}

// The text with its code points in reverse order (invalid bytes read as
// U+FFFD).
std::string Reverse(std::string_view s);

// The value when ok; a fault ("operation failed") otherwise.
template <class T>
T MustOK(T value, bool ok) {
  if (!ok) throw std::logic_error("operation failed");
  return value;
}

// Views of the same storage; neither may be changed while the other lives.
inline std::span<const std::byte> ImmutableBytesFromString(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
inline std::string_view StringFromImmutableBytes(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace ostrel::utils
