// The address kinds IP-CIDR (IP-CIDR6, SRC-IP-CIDR) and IP-SUFFIX
// (SRC-IP-SUFFIX), tested on the destination address, or the source address
// for source rules.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/component/cidr/ipcidr_set.hpp"
#include "core/kernel/constant/prefix.hpp"
#include "core/kernel/rules/common/base.hpp"

namespace ostrel::rules::common {

// The address an address rule tests: the source address for a source rule,
// else the destination address, resolved first through the helper unless
// the rule is no-resolve.
const std::optional<constant::IPAddr>& RuleAddress(Metadata& metadata, const RuleMatchHelper& helper, bool isSource,
                                                   bool noResolve);

class IPCIDR : public Base {
 public:
  IPCIDR(const constant::Prefix& prefix, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // The parsed prefix in its canonical text.
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }
  bool ShouldResolveIP() const { return !isSourceIP_ && !noResolveIP_; }
  const constant::Prefix& IpNet() const { return ipnet_; }
  // The address test alone, without resolution.
  bool MatchIp(const constant::IPAddr& ip) const;

 private:
  friend std::function<void(IPCIDR&)> WithIPCIDRSourceIP(bool);
  friend std::function<void(IPCIDR&)> WithIPCIDRNoResolve(bool);

  constant::Prefix ipnet_;
  std::string adapter_;
  bool isSourceIP_ = false;
  bool noResolveIP_ = false;
  cidr::IpAddr first_;
  cidr::IpAddr last_;
};

using IPCIDROption = std::function<void(IPCIDR&)>;
IPCIDROption WithIPCIDRSourceIP(bool isSource);
IPCIDROption WithIPCIDRNoResolve(bool noResolve);

// Fails with "payloadRule error" for a text that is not a prefix. The
// options run in the order given.
errors::Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view text, std::string adapter,
                                                    std::initializer_list<IPCIDROption> options = {});

// Compares the last `bits` bits of an address: "0.0.0.7/8" is every IPv4
// address whose last byte is 7.
class IPSuffix : public Base {
 public:
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
  }

 private:
  friend errors::Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view, std::string, bool, bool);

  std::array<std::uint8_t, 16> ipBytes_{};
  std::size_t ipLen_ = 0;  // 4 or 16
  int bits_ = 0;
  std::string payload_;
  std::string adapter_;
  bool isSourceIP_ = false;
  bool noResolveIP_ = false;
};

// Fails with "payloadRule error" for a text that is not a prefix.
errors::Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view text, std::string adapter, bool isSource,
                                                        bool noResolve);

}  // namespace ostrel::rules::common
