// The views' questions to the core, answered over the core bridge.
#pragma once

#include "client/viewkit/services.hpp"

namespace talvane::core {
// A forward declaration is enough, since the class below holds only a reference.
class CoreController;
}

namespace talvane::app {

class CoreCallsOver : public views::CoreCalls {
 public:
  explicit CoreCallsOver(core::CoreController& core) : core_(core) {}

  QCoro::Task<std::optional<Json>> GetConfig(std::string profilePath) override;
  QCoro::Task<core::Delay> GetDelay(std::string testUrl, std::string proxyName) override;
  QCoro::Task<std::optional<pipe::Outcome>> CheckedUpdateGeoData(std::string geoType, std::string geoName) override;
  QCoro::Task<void> Crash() override;
  std::string InitError() const override;

 private:
  // Not owned: the controller must outlive this object, and this object its running tasks, since
  // the coroutines reach core_ through this.
  core::CoreController& core_;
};

}  // namespace talvane::app
