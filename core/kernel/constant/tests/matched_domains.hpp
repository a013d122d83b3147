// A domain matcher over a fixed list, for tests of what consults one.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/constant/rule.hpp"

namespace ostrel::testing {

// Matches exactly the listed domains.
class MatchedDomains final : public constant::DomainMatcher {
 public:
  explicit MatchedDomains(std::set<std::string> n) : names_(std::move(n)) {}
  bool MatchDomain(std::string_view d) const override { return names_.count(std::string(d)) != 0; }

 private:
  std::set<std::string> names_;
};

}  // namespace ostrel::testing
