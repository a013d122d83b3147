// SRC-PORT, DST-PORT, IN-PORT and DSCP: integer range lists ("80/443,
// 8000-9000") tested on one field of the metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/rules/common/base.hpp"

namespace ostrel::rules::common {

class Port : public Base {
 public:
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  friend errors::Result<std::shared_ptr<Port>> NewPort(std::string_view, std::string, constant::RuleType);

  std::string adapter_;
  std::string port_;
  constant::RuleType ruleType_;
  utils::IntRanges<std::uint16_t> portRanges_;
};

// kind is SrcPort, DstPort or InPort. An empty list ("*") fails with
// "payloadRule error"; a list that does not parse with "payloadRule error, "
// and the range parser's error.
errors::Result<std::shared_ptr<Port>> NewPort(std::string_view text, std::string adapter, constant::RuleType kind);

class DSCP : public Base {
 public:
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }

 private:
  friend errors::Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view, std::string);

  utils::IntRanges<std::uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};

// "*" matches every value. Values above 63 fail with "DSCP couldn't be
// negative or exceed 63"; a list that does not parse with "parse DSCP rule
// fail: %w".
errors::Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view text, std::string adapter);

}  // namespace ostrel::rules::common
