// A proxy provider that holds nothing and does nothing; the load tests
// override only its name and its loading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/constant/provider/provider.hpp"

namespace ostrel::hub_test {

// Initial and InitialAsync are not overridden here. SlowProvider supplies both, and its
// InitialAsync goes back to ProxyProvider's when the load has no task of its own.
class QuietProxyProvider : public constant::provider::ProxyProvider {
 public:
  explicit QuietProxyProvider(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  // An empty Error means success, so an update never fails.
  Error Update() override { return {}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::File; }
  // Zero agrees with the empty list from Proxies.
  std::int64_t Count() const override { return 0; }
  void HealthCheck() override {}
  std::string HealthCheckURL() const override { return {}; }
  std::vector<constant::ProxyPtr> Proxies() const override { return {}; }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<std::uint16_t>, std::string, std::uint32_t) override {}
  void Touch() override {}
  std::uint32_t Version() const override { return 0; }

 private:
  // Set once by the constructor; Name hands out a copy.
  std::string name_;
};

}  // namespace ostrel::hub_test
