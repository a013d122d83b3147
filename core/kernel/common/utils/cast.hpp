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
// Sets of two entries: two types whose keys land in one set, as the few
// types one generic caller sees may with an unlucky link, both stay.
inline constexpr std::size_t kSets = 32;

// The set of a key: the bits of the type's address mixed, not its low bits
// alone, which the alignment of type descriptors makes alike.
inline std::size_t SetOf(const std::type_info* type, std::ptrdiff_t top) noexcept {
  const std::uint64_t k = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(type)) ^
                           static_cast<std::uint64_t>(top)) *
                          0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>(k >> 59) % kSets;
}

}  // namespace castdetail

// dynamic_cast<To*>(from), from a polymorphic From.
template <class To, class From>
To* CachedCast(From* from) {
  using castdetail::Entry;
  static_assert(!std::is_const_v<From> || std::is_const_v<To>, "CachedCast does not cast away const");
  if (!from) return nullptr;
  // One table per pair of static types; a key missing from its set costs
  // the full cast once, and then takes the set's first place.
  thread_local Entry table[castdetail::kSets * 2];
  const std::type_info* type = &typeid(*from);
  const auto* self = reinterpret_cast<const char*>(from);
  const std::ptrdiff_t top = reinterpret_cast<const char*>(dynamic_cast<const void*>(from)) - self;
  Entry* first = &table[castdetail::SetOf(type, top) * 2];
  Entry* second = first + 1;
  std::ptrdiff_t delta;
  if (first->type == type && first->top == top) {
    delta = first->delta;
  } else if (second->type == type && second->top == top) {
    delta = second->delta;
  } else {
    To* to = dynamic_cast<To*>(from);
    *second = *first;
    first->type = type;
    first->top = top;
    first->delta = castdetail::kAbsent;
    if (to) first->delta = reinterpret_cast<const char*>(to) - self;
    return to;
  }
  if (delta == castdetail::kAbsent) return nullptr;
  return reinterpret_cast<To*>(const_cast<char*>(self) + delta);
}

}  // namespace ostrel::utils
