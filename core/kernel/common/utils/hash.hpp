// The MD5 digest of provider content and its 32-digit lower-case text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::utils {

class HashType {
 public:
  HashType() = default;

  bool Equal(const HashType& o) const { return md5_ == o.md5_; }
  std::vector<std::uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  static constexpr int Len() { return 16; }
  // False for the all-zero value, which means "no digest".
  bool IsValid() const;

  std::string String() const;
  std::string AsTextForm() const { return String(); }
  // Hexadecimal digits of either case; 32 of them.
  Error SetFromText(std::string_view text);
  std::vector<std::uint8_t> AsBinary() const { return Bytes(); }
  Error SetFromBinary(std::span<const std::uint8_t> data);

  friend bool operator==(const HashType& a, const HashType& b) { return a.Equal(b); }

 private:
  friend HashType MakeHash(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, 16> md5_{};
};

HashType MakeHash(std::span<const std::uint8_t> data);
inline HashType MakeHash(std::string_view data) {
  return MakeHash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace ostrel::utils
