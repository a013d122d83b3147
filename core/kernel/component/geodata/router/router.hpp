// The matchers built from one GeoSite list or one GeoIP entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/component/geodata/proto.hpp"

namespace ostrel::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  // Number of domain records the matcher was built from.
  virtual int Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool Match(const boost::asio::ip::address& ip) const = 0;
  // Number of CIDR records the matcher was built from.
  virtual int Count() const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// Full and domain records in a succinct domain set, substring and regular
// expression records as single matchers.
errors::Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<geodata::Domain>& domains);
// Every record in a minimal-perfect-hash group; names are lower-cased first.
errors::Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<geodata::Domain>& domains);
errors::Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<geodata::CIDR>& cidrs);

DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr matcher);
IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr matcher);

}  // namespace ostrel::router
