/*
 * Hands the views' requests on to the core controller and returns its answers unchanged; the
 * coroutines await the controller's task, while InitError asks it directly.
 */
#include "client/app/core_calls.hpp"

#include "client/core/core_controller.hpp"

namespace talvane::app {

QCoro::Task<std::optional<Json>> CoreCallsOver::GetConfig(std::string profilePath) {
  // The string is a by-value parameter, so it lives in this coroutine's frame until the awaited
  // call is done.
  co_return co_await core_.GetConfig(profilePath);
}

QCoro::Task<core::Delay> CoreCallsOver::GetDelay(std::string testUrl, std::string proxyName) {
  co_return co_await core_.GetDelay(testUrl, proxyName);
}

QCoro::Task<std::optional<pipe::Outcome>> CoreCallsOver::CheckedUpdateGeoData(std::string geoType,
                                                                              std::string geoName) {
  co_return co_await core_.CheckedUpdateGeoData(geoType, geoName);
}

QCoro::Task<void> CoreCallsOver::Crash() { co_await core_.Crash(); }

std::string CoreCallsOver::InitError() const { return core_.InitError(); }

}  // namespace talvane::app
