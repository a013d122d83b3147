// The server's memory of the salts (IVs) it has seen, so a recorded stream
// replayed later is refused. Two generations: when the current one is full
// the older is dropped, so the memory stays bounded and the latest salts are
// always kept.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

namespace ostrel::transport::shadowsocks {

class SaltFilter {
 public:
  explicit SaltFilter(std::size_t generation = 1 << 20) : generation_(generation) {}
  // True when salt is new (and remembers it); false for a replay.
  bool CheckAndAdd(std::span<const std::uint8_t> salt);

 private:
  std::mutex mu_;
  std::size_t generation_;
  std::unordered_set<std::string> current_, previous_;
};

}  // namespace ostrel::transport::shadowsocks
