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
  // One table per pair of static types; the slot is picked by the dynamic
  // type, a collision only costs the full cast again.
  thread_local Entry table[castdetail::kSlots];
  const std::type_info* type = &typeid(*from);
  const auto* self = reinterpret_cast<const char*>(from);
  const std::ptrdiff_t top = reinterpret_cast<const char*>(dynamic_cast<const void*>(from)) - self;
  const std::uintptr_t h = reinterpret_cast<std::uintptr_t>(type) >> 4 ^ static_cast<std::uintptr_t>(top);
  Entry& e = table[h % castdetail::kSlots];
  if (e.type != type || e.top != top) {
    To* to = dynamic_cast<To*>(from);
    e.type = type;
    e.top = top;
    e.delta = to ? reinterpret_cast<const char*>(to) - self : castdetail::kAbsent;
    return to;
  }
  if (e.delta == castdetail::kAbsent) return nullptr;
  return reinterpret_cast<To*>(const_cast<char*>(self) + e.delta);
}

}  // namespace ostrel::utils
