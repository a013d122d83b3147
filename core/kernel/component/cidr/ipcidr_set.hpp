// A set of IP addresses as a sorted list of disjoint inclusive ranges, filled
// from prefixes and normalised once by Merge. IPv4 addresses and IPv4-mapped
// IPv6 addresses are different addresses here.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/prefix.hpp"
#include "core/kernel/constant/rule.hpp"

namespace ostrel::cidr {

// An IP address without zone, ordered IPv4 before IPv6 and then by value. The
// default value is no address.
class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr V4(std::uint32_t value) noexcept { return IpAddr(4, 0, value); }
  static IpAddr V6(std::uint64_t hi, std::uint64_t lo) noexcept { return IpAddr(6, hi, lo); }
  // Network byte order.
  static IpAddr V4(const std::array<std::uint8_t, 4>& bytes) noexcept;
  static IpAddr V6(const std::array<std::uint8_t, 16>& bytes) noexcept;
  // The zone (scope id) is dropped.
  static IpAddr From(const boost::asio::ip::address& address) noexcept;

  bool IsValid() const noexcept { return family_ != 0; }
  bool Is4() const noexcept { return family_ == 4; }
  bool Is6() const noexcept { return family_ == 6; }
  // The upper and lower 64 bits; an IPv4 address is all in Low().
  std::uint64_t High() const noexcept { return hi_; }
  std::uint64_t Low() const noexcept { return lo_; }
  // 32 or 128; 0 for no address.
  int BitLen() const noexcept { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  // The first and last address of a valid prefix (host bits ignored).
  static IpAddr First(const constant::Prefix& prefix) noexcept;
  static IpAddr Last(const constant::Prefix& prefix) noexcept;
  // An IPv4-mapped IPv6 address as IPv4; others unchanged.
  IpAddr Unmap() const noexcept;
  // The next address of the same family; false past the family's last one.
  bool Next(IpAddr& out) const noexcept;

  boost::asio::ip::address ToAsio() const;
  std::string String() const;

  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  IpAddr(std::uint8_t family, std::uint64_t hi, std::uint64_t lo) noexcept : family_(family), hi_(hi), lo_(lo) {}

  std::uint8_t family_ = 0;  // 0, 4 or 6; declared first so it orders first
  std::uint64_t hi_ = 0;     // IPv6 upper half; 0 for IPv4
  std::uint64_t lo_ = 0;     // IPv6 lower half, or the IPv4 value
};

// Both ends inclusive and of one family.
struct IpRange {
  IpAddr From;
  IpAddr To;

  bool IsValid() const noexcept {
    return From.IsValid() && To.IsValid() && From.Is4() == To.Is4() && !(To < From);
  }
  friend bool operator==(const IpRange&, const IpRange&) = default;
};

class IpCidrSet : public constant::IpMatcher {
 public:
  IpCidrSet() = default;
  // Ranges taken as given, e.g. a stored normalised list.
  explicit IpCidrSet(std::vector<IpRange> ranges) : rr_(std::move(ranges)) {}

  // The prefix parser's error is given unchanged.
  Error AddIpCidrForString(std::string_view text);
  // Fails with "not valid ipcidr range: %s".
  Error AddIpCidr(const constant::Prefix& prefix);
  // Sorts, joins overlapping and adjacent ranges. Call once after the adds
  // and before any membership test.
  Error Merge();

  // An absent address is never contained; a zone is ignored.
  bool IsContain(const IpAddr& address) const noexcept;
  bool IsContain(const constant::IPAddr& address) const noexcept { return IsContain(IpAddr::From(address)); }
  bool IsContain(const std::optional<constant::IPAddr>& address) const noexcept {
    return address && IsContain(*address);
  }
  bool MatchIp(const constant::IPAddr& address) const override { return !rr_.empty() && IsContain(address); }

  // The range list, normalised after Merge.
  std::span<const IpRange> ToIPSet() const noexcept { return rr_; }

 private:
  std::vector<IpRange> rr_;
};

}  // namespace ostrel::cidr
