/*
 * Tests a host against a site list, and an address against a country code or an AS number. The
 * factories initialise the database first, and those that use a geodata matcher load it once so
 * that a bad code fails at construction. The rules do not keep that matcher but ask geodata for it
 * again at each test. Address rules get their address from RuleAddress and leave what they find in
 * the metadata, where later GEOIP rules reuse the country codes. The DNS fallback filter wraps a
 * GEOIP rule and inverts its answer.
 */
#include "core/kernel/rules/common/geo.hpp"

#include <algorithm>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/geodata/geodata.hpp"
#include "core/kernel/component/mmdb/mmdb.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/rules/common/ipcidr.hpp"

namespace ostrel::rules::common {

namespace {

bool ContainsCode(const std::vector<std::string>& list, const std::string& code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

bool IsPrivate(const constant::IPAddr& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    // The mask covers 172.16 to 172.31: 31 is 0x1f, and 0x1f & 0xf0 is 16, while 32 is 0x20 and
    // fails.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // fc00::/7: clearing the lowest bit lets both 0xfc and 0xfd pass.
  return (ip.to_v6().to_bytes()[0] & 0xfe) == 0xfc;
}

bool IsLinkLocalUnicast(const constant::IPAddr& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  return ip.to_v6().is_link_local();
}

}  // namespace

bool IsLocalIP(const constant::IPAddr& ip) {
  return IsPrivate(ip) || ip.is_unspecified() || ip.is_loopback() || ip.is_multicast() || IsLinkLocalUnicast(ip) ||
         resolver::IsFakeBroadcastIP(ip);
}

// ---- GEOSITE ----

errors::Result<router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
  auto [m, err] = geodata::LoadGeoSiteMatcher(country_);
  if (err) return {nullptr, Errorf("load GeoSite data error, %w", err)};
  return {std::move(m), Error()};
}

// A result of 0 can mean a failed load as well as an empty list.
std::int64_t GEOSITE::GetRecodeSize() const {
  auto [m, err] = GetDomainMatcher();
  return err ? 0 : m->Count();
}

bool GEOSITE::MatchDomain(std::string_view host) const {
  // Without a host there is nothing to look up, so the matcher is not loaded.
  if (host.empty()) return false;
  auto [m, err] = geodata::LoadGeoSiteMatcher(country_);
  // A failed load counts as no match, and the order of the test keeps m from being used after an
  // error.
  return !err && m->ApplyDomain(host);
}

RuleMatch GEOSITE::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Result(MatchDomain(metadata.RuleHost()), adapter_);
}

errors::Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string adapter) {
  if (Error err = geodata::InitGeoSite()) {
    log::Errorln("can't initial GeoSite: %s", err.Text());
    return {nullptr, err};
  }
  auto rule = std::make_shared<GEOSITE>(std::string(country), std::move(adapter));
  // Loaded here for its error and record count only. Without this check a list that cannot be
  // loaded would give a rule that silently never matches.
  auto [m, err] = rule->GetDomainMatcher();
  if (err) return {nullptr, err};
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", rule->Payload(), rule->Adapter(), m->Count());
  return {std::move(rule), Error()};
}

// ---- GEOIP ----

errors::Result<router::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  // Callers test the mode before asking, except GetRecodeSize, which turns this error into 0.
  if (!geodata::GeodataMode()) return {nullptr, Error::New("not geodata mode")};
  auto [m, err] = geodata::LoadGeoIPMatcher(country_);
  if (err) return {nullptr, Errorf("[GeoIP] %w", err)};
  return {std::move(m), Error()};
}

std::int64_t GEOIP::GetRecodeSize() const {
  if (country_ == "lan") return 0;
  auto [m, err] = GetIPMatcher();
  return err ? 0 : m->Count();
}

bool GEOIP::MatchIp(const constant::IPAddr& ip) const {
  // Decided before any database is touched, so "lan" works in both modes. The comparison is exact
  // and relies on the lower-casing done in NewGEOIP.
  if (country_ == "lan") return IsLocalIP(ip);
  if (geodata::GeodataMode()) {
    auto [m, err] = GetIPMatcher();
    return !err && m->Match(ip);
  }
  return ContainsCode(mmdb::IPInstance()->LookupCode(ip), country_);
}

RuleMatch GEOIP::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const auto& ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
  if (!ip) return {};
  if (country_ == "lan") return Result(IsLocalIP(*ip), adapter_);
  // A reference, so additions below stay in the metadata for later rules. Source and destination
  // codes are kept apart because they describe different addresses.
  auto& codes = isSourceIP_ ? metadata.SrcGeoIP : metadata.DstGeoIP;
  if (geodata::GeodataMode()) {
    // In this mode the list holds only codes that earlier rules matched, so a missing code proves
    // nothing. After a "us" rule has matched, another "us" rule succeeds here, while a "de" rule
    // must still run its own matcher.
    if (ContainsCode(codes, country_)) return {true, adapter_};
    auto [m, err] = GetIPMatcher();
    if (err || !m->Match(*ip)) return {};
    codes.push_back(country_);
    return {true, adapter_};
  }
  // The whole code list of the address, looked up once per connection. An
  // empty list is not told apart from an unset one, so an address without
  // codes is looked up again by every rule.
  if (codes.empty()) codes = mmdb::IPInstance()->LookupCode(*ip);
  return Result(ContainsCode(codes, country_), adapter_);
}

errors::Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool isSource,
                                                  bool noResolve) {
  std::string code = Lower(country);
  // "lan" is computed from the address alone, so such a rule can be built even when the GeoIP
  // database cannot be initialised.
  if (code != "lan") {
    if (Error err = geodata::InitGeoIP()) {
      log::Errorln("can't initial GeoIP: %s", err.Text());
      return {nullptr, err};
    }
  }
  auto rule = std::make_shared<GEOIP>(std::move(code), std::move(adapter), noResolve, isSource);
  // Outside geodata mode there is no matcher for a single country to load, so the code is accepted
  // here unchecked.
  if (rule->Country() != "lan" && geodata::GeodataMode()) {
    auto [m, err] = rule->GetIPMatcher();
    if (err) return {nullptr, err};
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", rule->Country(), rule->Adapter(), m->Count());
  }
  return {std::move(rule), Error()};
}

bool DnsFallbackFilter::MatchIp(const constant::IPAddr& ip) const {
  if (IsLocalIP(ip)) return false;
  const std::string& code = geoip_->Country();
  // Local addresses have already returned false, so for "lan" everything left is foreign.
  if (code == "lan") return true;
  if (geodata::GeodataMode()) {
    auto [m, err] = geoip_->GetIPMatcher();
    // A matcher that cannot be loaded makes the address count as not foreign. In database mode
    // below, an address without codes does count as foreign.
    return !err && !m->Match(ip);
  }
  return !ContainsCode(mmdb::IPInstance()->LookupCode(ip), code);
}

constant::IpMatcherPtr NewDNSFallbackFilter(const constant::IpMatcherPtr& geoip) {
  // The cast gives null both for a null pointer and for a matcher of another type.
  auto rule = std::dynamic_pointer_cast<GEOIP>(geoip);
  if (!rule) return nullptr;
  return std::make_shared<DnsFallbackFilter>(std::move(rule));
}

// ---- IP-ASN ----

RuleMatch ASN::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const auto& ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
  if (!ip) return {};
  // The number and organisation are stored as one text, such as "64500 Example Org", whether or
  // not the rule matches.
  auto [number, org] = mmdb::ASNInstance()->LookupASN(*ip);
  (isSourceIP_ ? metadata.SrcIPASN : metadata.DstIPASN) = number + " " + org;
  // Compared as text, so the payload must be spelled exactly as the lookup gives the number.
  return Result(number == asn_, adapter_);
}

errors::Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string adapter, bool isSource,
                                                bool noResolve) {
  if (Error err = geodata::InitASN()) {
    log::Errorln("can't initial ASN: %s", err.Text());
    return {nullptr, err};
  }
  return {std::make_shared<ASN>(std::string(asn), std::move(adapter), noResolve, isSource), Error()};
}

}  // namespace ostrel::rules::common
