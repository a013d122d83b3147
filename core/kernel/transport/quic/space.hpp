// Packet number spaces, and a small container with one slot per space.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/kernel/transport/quic/tls.hpp"

namespace ostrel::transport::quic {

// Each space numbers, acknowledges and recovers its packets on its own
// (RFC 9000 12.3).
enum class PnSpace : std::uint8_t { Initial, Handshake, Application };

inline constexpr std::array<PnSpace, 3> kPnSpaces = {PnSpace::Initial, PnSpace::Handshake, PnSpace::Application};

template <class T>
class PerSpace {
 public:
  T& operator[](PnSpace s) { return v_[static_cast<std::size_t>(s)]; }
  const T& operator[](PnSpace s) const { return v_[static_cast<std::size_t>(s)]; }
  auto begin() { return v_.begin(); }
  auto end() { return v_.end(); }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }

 private:
  std::array<T, 3> v_{};
};

inline Level LevelOf(PnSpace s) {
  return s == PnSpace::Initial ? Level::Initial : s == PnSpace::Handshake ? Level::Handshake : Level::Application;
}

inline PnSpace SpaceOf(Level l) {
  return l == Level::Initial ? PnSpace::Initial : l == Level::Handshake ? PnSpace::Handshake : PnSpace::Application;
}

}  // namespace ostrel::transport::quic
