/*
 * Tests and records a salt under one lock, so of two concurrent calls with an equal salt only one
 * passes.
 */
#include "core/kernel/transport/shadowsocks/replay.hpp"

namespace ostrel::transport::shadowsocks {

bool SaltFilter::CheckAndAdd(std::span<const std::uint8_t> salt) {
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard lk(mu_);
  if (current_.count(key) || previous_.count(key)) return false;
  if (current_.size() >= generation_) {
    // The swap puts the oldest salts in current_, where the clear drops them.
    previous_.swap(current_);
    current_.clear();
  }
  current_.insert(std::move(key));
  return true;
}

}  // namespace ostrel::transport::shadowsocks
