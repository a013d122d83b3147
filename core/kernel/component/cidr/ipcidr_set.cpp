/*
 * Turns CIDR prefixes into inclusive address ranges and answers membership by binary search. Each
 * prefix added becomes its first and last address and is appended unsorted; Merge then sorts the
 * list and joins ranges that overlap or touch. IsContain relies on that state, because it examines
 * a single candidate range. Both families share one list, since an address is a family number plus
 * two 64-bit halves and IPv4 sorts ahead of IPv6.
 */
#include "core/kernel/component/cidr/ipcidr_set.hpp"

#include <algorithm>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::cidr {
namespace {

std::uint64_t Load64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void Store64(std::uint64_t v, std::uint8_t* p) noexcept {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// The low `n` bits set (n from 0 to 64).
std::uint64_t LowMask(int n) noexcept { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

}  // namespace

IpAddr IpAddr::V4(const std::array<std::uint8_t, 4>& b) noexcept {
  return V4((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]);
}

IpAddr IpAddr::V6(const std::array<std::uint8_t, 16>& b) noexcept {
  return V6(Load64(b.data()), Load64(b.data() + 8));
}

IpAddr IpAddr::From(const boost::asio::ip::address& address) noexcept {
  if (address.is_v4()) return V4(address.to_v4().to_uint());
  return V6(address.to_v6().to_bytes());
}

IpAddr IpAddr::Unmap() const noexcept {
  if (family_ == 6 && hi_ == 0 && (lo_ >> 32) == 0xFFFF) return V4(static_cast<std::uint32_t>(lo_));
  return *this;
}

bool IpAddr::Next(IpAddr& out) const noexcept {
  if (family_ == 4) {
    if (lo_ == 0xFFFFFFFFu) return false;
    out = V4(static_cast<std::uint32_t>(lo_ + 1));
    return true;
  }
  if (family_ == 6) {
    if (hi_ == ~std::uint64_t{0} && lo_ == ~std::uint64_t{0}) return false;
    // A full lower half carries into the upper one. hi_ + 1 cannot wrap, as the all-ones address
    // has already returned false.
    out = lo_ == ~std::uint64_t{0} ? V6(hi_ + 1, 0) : V6(hi_, lo_ + 1);
    return true;
  }
  return false;
}

boost::asio::ip::address IpAddr::ToAsio() const {
  if (family_ == 4) return boost::asio::ip::address_v4(static_cast<std::uint32_t>(lo_));
  boost::asio::ip::address_v6::bytes_type b{};
  Store64(hi_, b.data());
  Store64(lo_, b.data() + 8);
  return boost::asio::ip::address_v6(b);
}

std::string IpAddr::String() const {
  if (!IsValid()) return "invalid IP";
  return ToAsio().to_string();
}

namespace {

// The prefix's address with host bits cleared (first) or set (last).
IpAddr Bound(const constant::Prefix& prefix, bool last) noexcept {
  const IpAddr a = IpAddr::From(prefix.Addr());
  const int host = a.BitLen() - prefix.Bits();
  if (a.Is4()) {
    const auto v = static_cast<std::uint32_t>(a.Low());
    const auto mask = static_cast<std::uint32_t>(LowMask(host));
    return IpAddr::V4(last ? v | mask : v & ~mask);
  }
  // Host bits fill the lower half first and spill into the upper: a /48 has 80, so hiMask covers
  // 16 bits and loMask all 64; a /96 has 32, so hiMask is 0.
  const std::uint64_t hiMask = host > 64 ? LowMask(host - 64) : 0;
  const std::uint64_t loMask = LowMask(host > 64 ? 64 : host);
  if (last) return IpAddr::V6(a.High() | hiMask, a.Low() | loMask);
  return IpAddr::V6(a.High() & ~hiMask, a.Low() & ~loMask);
}

}  // namespace

IpAddr IpAddr::First(const constant::Prefix& prefix) noexcept { return Bound(prefix, false); }
IpAddr IpAddr::Last(const constant::Prefix& prefix) noexcept { return Bound(prefix, true); }

Error IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto [p, err] = constant::ParsePrefix(text);
  if (err) return err;
  return AddIpCidr(p);
}

Error IpCidrSet::AddIpCidr(const constant::Prefix& prefix) {
  const int maxBits = prefix.Addr().is_v4() ? 32 : 128;
  // Checked before First and Last, because a length above maxBits would give Bound a negative host
  // count and LowMask an undefined shift.
  if (!prefix.IsValid() || prefix.Bits() < 0 || prefix.Bits() > maxBits)
    return Errorf("not valid ipcidr range: %s", prefix.String());
  IpRange r{IpAddr::First(prefix), IpAddr::Last(prefix)};
  if (!r.IsValid()) return Errorf("not valid ipcidr range: %s", prefix.String());
  rr_.push_back(r);
  return {};
}

Error IpCidrSet::Merge() {
  std::sort(rr_.begin(), rr_.end(), [](const IpRange& a, const IpRange& b) { return a.From < b.From; });
  std::vector<IpRange> out;
  out.reserve(rr_.size());
  for (const IpRange& r : rr_) {
    if (out.empty()) {
      out.push_back(r);
      continue;
    }
    IpRange& p = out.back();
    IpAddr after;
    if (p.To.Next(after) && after == r.From) {
      p.To = r.To;
    } else if (p.To < r.From) {
      out.push_back(r);
    } else if (p.To < r.To) {
      // Overlap extends the kept range; a range lying wholly inside it matches no branch and is
      // dropped.
      p.To = r.To;
    }
  }
  out.shrink_to_fit();
  rr_ = std::move(out);
  return {};
}

bool IpCidrSet::IsContain(const IpAddr& address) const noexcept {
  if (!address.IsValid()) return false;
  // The first range starting after the address; the one before it may hold it.
  auto it = std::upper_bound(rr_.begin(), rr_.end(), address,
                             [](const IpAddr& a, const IpRange& r) { return a < r.From; });
  if (it == rr_.begin()) return false;
  const IpRange& r = *(it - 1);
  return !(r.To < address) && r.From.Is4() == address.Is4();
}

}  // namespace ostrel::cidr
