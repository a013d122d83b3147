/*
 * Grows a thread pool in the background; teardown joins starter_ before walking threads_, because
 * the starter still appends to that vector.
 */
#include "core/kernel/common/runtime/started_pool.hpp"

namespace ostrel::rt {

StartedPool::StartedPool(unsigned n) {
  threads_.emplace_back([this] { pool_.attach(); });
  starter_ = std::thread([this, n] {
    for (unsigned i = 1; i < n; ++i) threads_.emplace_back([this] { pool_.attach(); });
  });
}

StartedPool::~StartedPool() {
  pool_.stop();
  starter_.join();
  for (auto& t : threads_) t.join();
}

}  // namespace ostrel::rt
