// An IP prefix in CIDR form ("10.0.0.0/8", "fdfe:dcba:9876::1/126"). The
// address keeps the bits written; Masked() clears the host bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::constant {

class Prefix {
 public:
  static constexpr std::string_view kTypeName = "netip.Prefix";

  Prefix() = default;
  Prefix(boost::asio::ip::address addr, int bits) : addr_(addr), bits_(bits), valid_(true) {}

  bool IsValid() const noexcept { return valid_; }
  const boost::asio::ip::address& Addr() const noexcept { return addr_; }
  int Bits() const noexcept { return bits_; }
  // The prefix with every bit after Bits() cleared.
  Prefix Masked() const;
  bool Contains(const boost::asio::ip::address& ip) const;

  // "addr/bits"; "invalid Prefix" for the zero value.
  std::string String() const;
  std::string AsTextForm() const { return valid_ ? String() : std::string(); }
  // Reads "addr/bits"; a bare address or a zone is an error.
  Error SetFromText(std::string_view text);

  friend bool operator==(const Prefix& a, const Prefix& b) {
    return a.valid_ == b.valid_ && a.bits_ == b.bits_ && a.addr_ == b.addr_;
  }

 private:
  boost::asio::ip::address addr_;
  int bits_ = 0;
  bool valid_ = false;
};

errors::Result<Prefix> ParsePrefix(std::string_view text);

}  // namespace ostrel::constant
