#include "core/kernel/constant/provider/provider.hpp"

namespace ostrel::constant::provider {

// The provider is held by the caller while the task runs.

Task<Error> Provider::InitialAsync() {
  co_return co_await rt::Offload([this] { return Initial(); });
}

Task<Error> Provider::UpdateAsync() {
  co_return co_await rt::Offload([this] { return Update(); });
}

Task<void> ProxyProvider::HealthCheckAsync() {
  co_await rt::Offload([this] {
    HealthCheck();
    return true;
  });
}

}  // namespace ostrel::constant::provider
