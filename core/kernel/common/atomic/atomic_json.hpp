// JSON forms of the typed atomics: nlohmann hooks (to_json / from_json, for
// records that hold an atomic) and AsJSON / SetFromJSON over text.
// Each kind is written as its plain value.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::atomic {

template <class BasicJson>
void to_json(BasicJson& j, const Bool& v) {
  j = v.Load();
}
template <class BasicJson>
void from_json(const BasicJson& j, Bool& v) {
  v.Store(j.template get<bool>());
}

template <class BasicJson>
void to_json(BasicJson& j, const Int64& v) {
  j = v.Load();
}
// Stricter than nlohmann's own integer conversion, which would truncate 7.5
// and wrap 2^63 without a word.
template <class BasicJson>
void from_json(const BasicJson& j, Int64& v) {
  if (!j.is_number_integer())
    throw BasicJson::type_error::create(302, std::string("type must be an integer, but is ") + j.type_name(), &j);
  if (j.is_number_unsigned()) {
    auto u = j.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw BasicJson::out_of_range::create(406, "integer " + j.dump() + " overflows int64", &j);
    v.Store(static_cast<std::int64_t>(u));
    return;
  }
  v.Store(j.template get<std::int64_t>());
}

// Through E's own JSON form (a number unless E declares one).
template <class BasicJson, class E>
void to_json(BasicJson& j, const Int32Enum<E>& v) {
  j = v.Load();
}
template <class BasicJson, class E>
void from_json(const BasicJson& j, Int32Enum<E>& v) {
  v.Store(j.template get<E>());
}

template <class BasicJson, class T>
void to_json(BasicJson& j, const TypedValue<T>& v) {
  j = v.Load();
}
template <class BasicJson, class T>
void from_json(const BasicJson& j, TypedValue<T>& v) {
  v.Store(j.template get<T>());
}

namespace detail {
template <class A>
struct IsKind : std::false_type {};
template <>
struct IsKind<Bool> : std::true_type {};
template <>
struct IsKind<Int64> : std::true_type {};
template <class E>
struct IsKind<Int32Enum<E>> : std::true_type {};
template <class T>
struct IsKind<TypedValue<T>> : std::true_type {};
}  // namespace detail

template <class A>
concept JsonKind = detail::IsKind<A>::value;

// The JSON text of the current value. Invalid UTF-8 in texts is replaced by
// U+FFFD rather than refused.
template <JsonKind A>
std::string AsJSON(const A& v) {
  nlohmann::ordered_json j = v;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Decodes `text` into a fresh value and stores it; on a decoding error returns
// the decoder's error and leaves the variable as it was.
template <JsonKind A>
Error SetFromJSON(A& v, std::string_view text) {
  try {
    nlohmann::ordered_json::parse(text).get_to(v);
  } catch (const nlohmann::ordered_json::exception& e) {
    return Error::New(e.what());
  }
  return {};
}

}  // namespace ostrel::atomic
