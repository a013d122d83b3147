// dynamic_cast with a per-thread memo. A cross-cast between interfaces of a
// connection costs a walk of the whole class graph (hundreds of instructions
// with string compares of type names), and generic code tries several
// interfaces on every layer of every connection. The result only depends on
// the object's dynamic type and on which of its subobjects the pointer names,
// so it is computed once per pair and then read back from a small table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <typeinfo>

namespace ostrel::utils {

namespace castdetail {

// The key: the dynamic type and the offset of the source subobject in the
// complete object (a type may hold the source base more than once).
struct Entry {
  const std::type_info* type = nullptr;
  std::ptrdiff_t top = 0;
  std::ptrdiff_t delta = 0;  // kAbsent when the cast gives null
};

inline constexpr std::ptrdiff_t kAbsent = std::numeric_limits<std::ptrdiff_t>::min();
inline constexpr std::size_t kSlots = 32;

}  // namespace castdetail

// dynamic_cast<To*>(from), from a polymorphic From.
template <class To, class From>
To* CachedCast(From* from) {
  using castdetail::Entry;
  static_assert(!std::is_const_v<From> || std::is_const_v<To>, "CachedCast does not cast away const");
  if (!from) return nullptr;
  // One table per pair of static types, in sets of two slots picked by the
  // dynamic type; a miss costs the full cast again. The set follows the
  // address of the type's record, which moves with every build: with one
  // slot per set, two types a connection uses that met in one set evicted
  // each other on every call.
  thread_local Entry table[castdetail::kSlots];
  const std::type_info* type = &typeid(*from);
  const auto* self = reinterpret_cast<const char*>(from);
  const std::ptrdiff_t top = reinterpret_cast<const char*>(dynamic_cast<const void*>(from)) - self;
  const std::uint64_t h =
      (reinterpret_cast<std::uintptr_t>(type) ^ static_cast<std::uintptr_t>(top)) * 0x9E3779B97F4A7C15ull;
  Entry* set = &table[(h >> 32) % (castdetail::kSlots / 2) * 2];
  const Entry* hit = nullptr;
  if (set[0].type == type && set[0].top == top) {
    hit = &set[0];
  } else if (set[1].type == type && set[1].top == top) {
    hit = &set[1];
  }
  if (!hit) {
    To* to = dynamic_cast<To*>(from);
    // The newest first; the older one stays as the second.
    set[1] = set[0];
    set[0] = Entry{type, top, to ? reinterpret_cast<const char*>(to) - self : castdetail::kAbsent};
    return to;
  }
  if (hit->delta == castdetail::kAbsent) return nullptr;
  return reinterpret_cast<To*>(const_cast<char*>(self) + hit->delta);
}

}  // namespace ostrel::utils
