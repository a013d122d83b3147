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
// Sets of four entries: the few types one generic caller sees (a
// connection's three or four layers) all stay even where the load address
// puts three of them in one set, which with two entries made each of their
// casts a full walk again.
inline constexpr std::size_t kWays = 4;
inline constexpr std::size_t kSets = 16;

// The set of a key: the bits of the type's address mixed, not its low bits
// alone, which the alignment of type descriptors makes alike.
inline std::size_t SetOf(const std::type_info* type, std::ptrdiff_t top) noexcept {
  const std::uint64_t k = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(type)) ^
                           static_cast<std::uint64_t>(top)) *
                          0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>(k >> 60) % kSets;
}

// Full casts made on this thread: what the memo did not spare.
inline thread_local std::size_t fullCasts = 0;

}  // namespace castdetail

// dynamic_cast<To*>(from), from a polymorphic From.
template <class To, class From>
To* CachedCast(From* from) {
  using castdetail::Entry;
  static_assert(!std::is_const_v<From> || std::is_const_v<To>, "CachedCast does not cast away const");
  if (!from) return nullptr;
  // One table per pair of static types; a key missing from its set costs
  // the full cast once, and then takes the set's first place, the set's
  // last entry making room.
  thread_local Entry table[castdetail::kSets * castdetail::kWays];
  const std::type_info* type = &typeid(*from);
  const auto* self = reinterpret_cast<const char*>(from);
  const std::ptrdiff_t top = reinterpret_cast<const char*>(dynamic_cast<const void*>(from)) - self;
  Entry* set = &table[castdetail::SetOf(type, top) * castdetail::kWays];
  for (std::size_t i = 0; i < castdetail::kWays; ++i) {
    if (set[i].type == type && set[i].top == top) {
      if (set[i].delta == castdetail::kAbsent) return nullptr;
      return reinterpret_cast<To*>(const_cast<char*>(self) + set[i].delta);
    }
  }
  ++castdetail::fullCasts;
  To* to = dynamic_cast<To*>(from);
  for (std::size_t i = castdetail::kWays - 1; i > 0; --i) set[i] = set[i - 1];
  set[0].type = type;
  set[0].top = top;
  set[0].delta = castdetail::kAbsent;
  if (to) set[0].delta = reinterpret_cast<const char*>(to) - self;
  return to;
}

}  // namespace ostrel::utils
