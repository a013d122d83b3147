/*
 * Tests an address against a prefix, either as a range fixed by its leading bits or by comparing
 * its trailing bits. RuleAddress picks the address for these rules and for the GEO kinds, and may
 * resolve the destination on the way. Both factories parse the text as a prefix and replace a
 * parse error with the common payload error.
 */
#include "core/kernel/rules/common/ipcidr.hpp"

namespace ostrel::rules::common {

const std::optional<constant::IPAddr>& RuleAddress(Metadata& metadata, const RuleMatchHelper& helper, bool isSource,
                                                   bool noResolve) {
  // Returned before the resolver is reached, so a source rule never causes a lookup.
  if (isSource) return metadata.SrcIP;
  // Must run before DstIP is read, since its effect is only seen through the metadata. The helper
  // may carry no resolver, and the address may still be unset afterwards, so callers test the
  // optional.
  if (!noResolve && helper.ResolveIP) helper.ResolveIP();
  return metadata.DstIP;
}

IPCIDR::IPCIDR(const constant::Prefix& prefix, std::string adapter)
    : ipnet_(prefix),
      adapter_(std::move(adapter)),
      first_(cidr::IpAddr::First(prefix)),
      last_(cidr::IpAddr::Last(prefix)) {}

bool IPCIDR::MatchIp(const constant::IPAddr& ip) const {
  // From drops the zone; an address of the other family sorts outside the
  // range.
  const cidr::IpAddr a = cidr::IpAddr::From(ip);
  return a.IsValid() && !(a < first_) && !(last_ < a);
}

RuleMatch IPCIDR::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const auto& ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
  return Result(ip.has_value() && MatchIp(*ip), adapter_);
}

IPCIDROption WithIPCIDRSourceIP(bool isSource) {
  return [isSource](IPCIDR& r) { r.isSourceIP_ = isSource; };
}

IPCIDROption WithIPCIDRNoResolve(bool noResolve) {
  return [noResolve](IPCIDR& r) { r.noResolveIP_ = noResolve; };
}

errors::Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view text, std::string adapter,
                                                    std::initializer_list<IPCIDROption> options) {
  auto [prefix, perr] = constant::ParsePrefix(text);
  if (perr) return {nullptr, ErrPayload()};
  auto rule = std::make_shared<IPCIDR>(prefix, std::move(adapter));
  for (const auto& option : options) option(*rule);
  return {std::move(rule), Error()};
}

namespace {

// 4 bytes for IPv4, 16 for every IPv6 address (IPv4-mapped ones included).
std::size_t AddressBytes(const constant::IPAddr& ip, std::array<std::uint8_t, 16>& out) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    return 4;
  }
  const auto b = ip.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), out.begin());
  return 16;
}

}  // namespace

RuleMatch IPSuffix::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const auto& ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
  if (!ip) return {};
  std::array<std::uint8_t, 16> bytes{};
  const std::size_t len = AddressBytes(*ip, bytes);
  // Lengths differ when the families differ, so an IPv4-mapped IPv6 address (16 bytes) does not
  // match an IPv4 suffix.
  if (len != ipLen_) return {};
  const std::size_t whole = static_cast<std::size_t>(bits_ / 8);
  for (std::size_t i = len - whole; i < len; ++i)
    if (bytes[i] != ipBytes_[i]) return {};
  if (const int rest = bits_ % 8) {
    const std::size_t at = len - whole - 1;
    const auto mask = static_cast<std::uint8_t>((1u << rest) - 1);
    if ((bytes[at] & mask) != (ipBytes_[at] & mask)) return {};
  }
  return {true, adapter_};
}

errors::Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view text, std::string adapter, bool isSource,
                                                        bool noResolve) {
  auto [prefix, perr] = constant::ParsePrefix(text);
  if (perr) return {nullptr, ErrPayload()};
  auto rule = std::make_shared<IPSuffix>();
  rule->ipLen_ = AddressBytes(prefix.Addr(), rule->ipBytes_);
  rule->bits_ = prefix.Bits();
  rule->payload_ = std::string(text);
  rule->adapter_ = std::move(adapter);
  rule->isSourceIP_ = isSource;
  rule->noResolveIP_ = noResolve;
  return {std::move(rule), Error()};
}

}  // namespace ostrel::rules::common
