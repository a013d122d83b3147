// Small helpers of the rule tests: a line parsed as the configuration does,
// and metadata built field by field.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/rules/parser.hpp"

namespace ostrel::rules::testing {

// ParseRulePayload, then ParseRule with the map.
inline errors::Result<constant::RulePtr> ParseLine(std::string_view line, bool needTarget = true,
                                                     const SubRuleMapPtr& subRules = nullptr) {
  const RuleParts p = ParseRulePayload(line, needTarget);
  return ParseRule(p.Type, p.Payload, p.Target, p.Params, subRules);
}

inline constant::IPAddr Ip(const char* text) { return boost::asio::ip::make_address(text); }

using Fill = std::function<void(constant::Metadata&)>;

inline constant::Metadata Md(const Fill& fill) {
  constant::Metadata m;
  if (fill) fill(m);
  return m;
}

}  // namespace ostrel::rules::testing
