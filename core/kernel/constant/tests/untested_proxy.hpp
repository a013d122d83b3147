// The parts of a fake outbound that its tests do not watch: it is alive for
// every test URL, keeps no delay history, and its URL test measures nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/constant/adapters.hpp"

namespace ostrel::testing {

class UntestedProxy : public constant::Proxy {
 public:
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(std::string_view) const override { return 0; }
  Task<constant::URLTestResult> URLTest(ContextPtr, std::string, utils::IntRanges<std::uint16_t>) override {
    co_return constant::URLTestResult{};
  }
};

}  // namespace ostrel::testing
