/*
 * Parses, prints and masks IP prefixes and tests whether they contain an address. Text goes
 * through ParsePrefix(), which keeps the host bits as written; containment masks both sides to the
 * same length and compares the results.
 */
#include "core/kernel/constant/prefix.hpp"

#include <charconv>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::constant {

namespace {
template <std::size_t N>
void ClearAfter(std::array<unsigned char, N>& b, int bits) {
  // For 20 bits in IPv4, keep runs 20, 12, 4, -4: two bytes stay, the third is masked with 0xF0
  // and the last becomes 0.
  for (std::size_t i = 0; i < N; ++i) {
    int keep = bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<unsigned char>(b[i] & (0xFF << (8 - keep)));
  }
}
}  // namespace

Prefix Prefix::Masked() const {
  if (!valid_) return *this;
  if (addr_.is_v4()) {
    auto b = addr_.to_v4().to_bytes();
    ClearAfter(b, bits_);
    return Prefix(boost::asio::ip::address_v4(b), bits_);
  }
  auto b = addr_.to_v6().to_bytes();
  ClearAfter(b, bits_);
  return Prefix(boost::asio::ip::address_v6(b), bits_);
}

bool Prefix::Contains(const boost::asio::ip::address& ip) const {
  // Families never mix: an IPv4-mapped IPv6 address does not match an IPv4 prefix.
  if (!valid_ || ip.is_v4() != addr_.is_v4()) return false;
  return Prefix(ip, bits_).Masked().addr_ == Masked().addr_;
}

std::string Prefix::String() const {
  if (!valid_) return "invalid Prefix";
  return addr_.to_string() + "/" + std::to_string(bits_);
}

Error Prefix::SetFromText(std::string_view text) {
  // Empty text gives the zero value, mirroring AsTextForm(). On a parse error the old value stays.
  if (text.empty()) {
    *this = Prefix();
    return {};
  }
  auto [p, err] = ParsePrefix(text);
  if (err) return err;
  *this = p;
  return {};
}

errors::Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view why) { return errors::Result<Prefix>(Errorf("netip.ParsePrefix(%q): %s", s, why)); };
  std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string addrText(s.substr(0, slash));
  if (addrText.find('%') != std::string::npos) return fail("IPv6 zones cannot be present in a prefix");
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(addrText, ec);
  if (ec) return fail("ParseAddr(\"" + addrText + "\"): " + ec.message());
  std::string_view bitsText = s.substr(slash + 1);
  int bits = -1;
  auto r = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // from_chars alone would accept "-1" and "08"; this allows only digits without a leading zero,
  // so "0" passes. Numbers too large for int show up in r.ec.
  bool digitsOnly = !bitsText.empty() && (bitsText.size() == 1 || bitsText[0] != '0');
  for (char c : bitsText) digitsOnly = digitsOnly && c >= '0' && c <= '9';
  int max = addr.is_v4() ? 32 : 128;
  if (!digitsOnly || r.ec != std::errc() || r.ptr != bitsText.data() + bitsText.size() || bits < 0 || bits > max)
    return fail("bad bits after slash: \"" + std::string(bitsText) + "\"");
  return {Prefix(addr, bits), {}};
}

}  // namespace ostrel::constant
