// The TUN listener's settings and the sniffer settings.
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/config/parse_internal.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::config {

namespace {

using constant::sniffer::Type;

// Port texts: one port or two joined by "-". A number past 65535 is refused
// rather than cut to 16 bits.
Error ParsePorts(const std::vector<std::string>& texts, utils::IntRanges<std::uint16_t>& out) {
  // Parsed in 64 bits so that the limit below sees the number as written; in 16 bits, 65537 would
  // already have become 1.
  auto [wide, err] = utils::NewIntRangesFromList<std::uint64_t>(texts);
  if (err) return err;
  std::vector<utils::Range<std::uint16_t>> ranges;
  for (const auto& r : wide.Ranges()) {
    if (r.End() > 0xffff) return Errorf("invalid range: %s", r.String());
    ranges.push_back(utils::NewRange(static_cast<std::uint16_t>(r.Start()), static_cast<std::uint16_t>(r.End())));
  }
  out = utils::IntRanges<std::uint16_t>(std::move(ranges));
  return {};
}

// Ignores the case of name by raising it to upper case, so it relies on String() giving upper-case
// text. out is left alone when nothing matches.
bool FindSniffer(std::string_view name, Type& out) {
  const std::string upper = [&] {
    std::string s(name);
    // The cast to unsigned char is required: toupper has undefined behaviour for a negative char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  for (Type::E t : constant::sniffer::List) {
    if (Type(t).String() == upper) {
      out = t;
      return true;
    }
  }
  return false;
}

}  // namespace

// Needs the DNS settings parsed beforehand, since the TUN address is taken from the fake-IP range.
void parseTun(const RawTun& raw, General& general, const DNS& dns) {
  constant::Prefix range = dns.FakeIPRange;
  if (!range.IsValid()) range = constant::ParsePrefix("198.18.0.1/16").value();
  constant::IPAddr addr = range.Addr();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    // Clears the zone so that it does not become part of the interface address.
    v6.scope_id(0);
    addr = v6;
  }
  Tun tun;
  // Assigns the whole raw part at once, so a field added to RawTun arrives here without another
  // line.
  static_cast<RawTun&>(tun) = raw;
  // Keeps the address and narrows the prefix: the default above, with 16 bits, becomes the same
  // address with 30 bits, a block of four.
  tun.Inet4Address = {constant::Prefix(addr, 30)};
  general.Tun = std::move(tun);
}

Error parseSniffer(const RawSniffer& raw, const RuleProviderMap& ruleProviders, const Services& services,
                   Sniffer& out) {
  Sniffer s;
  s.Enable = raw.Enable;
  s.ForceDnsMapping = raw.ForceDnsMapping;
  s.ParsePureIp = raw.ParsePureIP;

  // A non-empty Sniff decides alone; Sniffing, Ports and their shared override are then not
  // applied as a list.
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      SnifferConfig sc;
      if (Error e = ParsePorts(entry.Ports, sc.Ports)) return e;
      sc.OverrideDest = raw.OverrideFor(entry);
      Type t;
      if (!FindSniffer(name, t)) return Errorf("not find the sniffer[%s]", name);
      // Names that differ only in case give the same type, and the later entry replaces the
      // earlier one.
      s.Sniffers[t] = std::move(sc);
    }
  } else {
    if (raw.Enable && !raw.Sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    utils::IntRanges<std::uint16_t> ports;
    // Ports are parsed once and copied to each sniffer below; a bad port text fails even when
    // Sniffing is empty.
    if (Error e = ParsePorts(raw.Ports, ports)) return e;
    for (const auto& name : raw.Sniffing) {
      Type t;
      if (!FindSniffer(name, t)) return Errorf("not find the sniffer[%s]", name);
      s.Sniffers[t] = SnifferConfig{raw.OverrideDest, ports};
    }
  }

  if (Error e = parseDomain(raw.ForceDomain, nullptr, "sniffer.force-domain", ruleProviders, services, s.ForceDomain))
    return Errorf("error in force-domain, error:%w", e);
  if (Error e = parseIPCIDR(raw.SkipSrcAddress, nullptr, "sniffer.skip-src-address", ruleProviders, services,
                            s.SkipSrcAddress))
    return Errorf("error in skip-src-address, error:%w", e);
  if (Error e = parseIPCIDR(raw.SkipDstAddress, nullptr, "sniffer.skip-dst-address", ruleProviders, services,
                            s.SkipDstAddress))
    return Errorf("error in skip-dst-address, error:%w", e);
  if (Error e = parseDomain(raw.SkipDomain, nullptr, "sniffer.skip-domain", ruleProviders, services, s.SkipDomain))
    return Errorf("error in skip-domain, error:%w", e);

  // Reached only when every list has parsed, so an error leaves out unchanged.
  out = std::move(s);
  return {};
}

}  // namespace ostrel::config
