// The GEO kinds: GEOSITE (site lists of GeoSite.dat), GEOIP and SRC-GEOIP
// (country codes from GeoIP.dat or the country database, and "lan"),
// IP-ASN and SRC-IP-ASN (ASN.mmdb), and the DNS fallback filter's inverted
// GEOIP test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/component/geodata/router/router.hpp"
#include "core/kernel/rules/common/base.hpp"

namespace ostrel::rules::common {

// Private, unspecified, loopback, multicast or link-local unicast, or the
// broadcast address of the installed enhancer's fake-IP range.
bool IsLocalIP(const constant::IPAddr& ip);

class GEOSITE : public Base, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter) : country_(std::move(country)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override { return constant::RuleType::GEOSITE; }
  bool MatchDomain(std::string_view host) const override;
  // "load GeoSite data error, %w" on failure.
  errors::Result<router::DomainMatcherPtr> GetDomainMatcher() const;
  // The matcher's record count; 0 when it cannot be loaded.
  std::int64_t GetRecodeSize() const;

 private:
  std::string country_;
  std::string adapter_;
};

class GEOIP : public Base, public constant::IpMatcher {
 public:
  GEOIP(std::string country, std::string adapter, bool noResolve, bool isSource)
      : country_(std::move(country)), adapter_(std::move(adapter)), noResolveIP_(noResolve), isSourceIP_(isSource) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcGEOIP : constant::RuleType::GEOIP;
  }
  // The test on one address, without metadata caches.
  bool MatchIp(const constant::IPAddr& ip) const override;
  // "not geodata mode" outside geodata mode; "[GeoIP] %w" on a load failure.
  errors::Result<router::IPMatcherPtr> GetIPMatcher() const;
  std::int64_t GetRecodeSize() const;
  const std::string& Country() const { return country_; }
  bool IsSourceIP() const { return isSourceIP_; }
  bool NoResolveIP() const { return noResolveIP_; }

 private:
  std::string country_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// True when an address should be treated as foreign by the DNS fallback:
// not local and not of the filter's country.
class DnsFallbackFilter : public constant::IpMatcher {
 public:
  explicit DnsFallbackFilter(std::shared_ptr<GEOIP> geoip) : geoip_(std::move(geoip)) {}
  bool MatchIp(const constant::IPAddr& ip) const override;
  const std::shared_ptr<GEOIP>& Rule() const { return geoip_; }

 private:
  std::shared_ptr<GEOIP> geoip_;
};

class ASN : public Base {
 public:
  ASN(std::string asn, std::string adapter, bool noResolve, bool isSource)
      : asn_(std::move(asn)), adapter_(std::move(adapter)), noResolveIP_(noResolve), isSourceIP_(isSource) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
  }

 private:
  std::string asn_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// Each makes sure its database is present first (logging "can't initial
// ...: %s" at error level when it is not) and fails with that error.
errors::Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string adapter);
// The code is lower-cased.
errors::Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool isSource,
                                                  bool noResolve);
errors::Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string adapter, bool isSource,
                                                bool noResolve);
// A GEOIP record as the DNS fallback filter; null for anything else.
constant::IpMatcherPtr NewDNSFallbackFilter(const constant::IpMatcherPtr& geoip);

}  // namespace ostrel::rules::common
