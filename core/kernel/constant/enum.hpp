// Enumerations with text forms: a small value type over a signed integer,
// comparable with its named values, printing its text through String().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::constant {

// The text of v in texts, or other when v is outside the table.
inline std::string_view EnumText(std::int32_t v, std::span<const std::string_view> texts, std::string_view other) {
  return v >= 0 && static_cast<std::size_t>(v) < texts.size() ? texts[static_cast<std::size_t>(v)] : other;
}

std::string ToLower(std::string_view s);

}  // namespace ostrel::constant

// Declares the value type `Name` with its constants in `enum E`.
#define OSTREL_ENUM_BODY(Name)                                            \
  std::int32_t v = 0;                                                     \
  constexpr Name() = default;                                             \
  constexpr Name(E e) : v(static_cast<std::int32_t>(e)) {}                \
  constexpr explicit Name(std::int32_t x) : v(x) {}                       \
  constexpr operator E() const { return static_cast<E>(v); }              \
  constexpr std::int32_t Int() const { return v; }                        \
  std::string String() const
