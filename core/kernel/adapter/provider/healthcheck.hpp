// A provider's health check: delay tests of its proxies against its own test
// URL and the URLs groups registered, periodically (optionally only while
// the provider is in use) and on demand, at most 10 tests at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/singledo/singledo.hpp"
#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/constant/adapters.hpp"

namespace ostrel::provider {

using constant::ProxyPtr;
using StatusRanges = utils::IntRanges<std::uint16_t>;

// Tests run at once by one pass.
inline constexpr int kMaxConcurrentTests = 10;

struct ExtraOption {
  StatusRanges expectedStatus;
  std::set<std::string> filters;
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  HealthCheck(std::vector<ProxyPtr> proxies, std::string url, std::uint32_t timeoutMs, std::uint32_t intervalSec,
              bool lazy, StatusRanges expectedStatus);
  ~HealthCheck();

  // The periodic loop; returns when the health check is closed.
  Task<void> process();
  // One pass, coalesced with a running one and skipped within 1 s of the
  // last.
  Task<void> check();
  void touch();
  void registerHealthCheckTask(std::string url, StatusRanges expectedStatus, std::string filter,
                               std::uint32_t intervalSec);
  void setProxies(std::vector<ProxyPtr> proxies);
  void close();
  bool auto_() const;

  std::string url() const { return url_; }
  StatusRanges expectedStatus() const { return expectedStatus_; }
  Duration interval() const;
  bool lazy() const { return lazy_; }
  Duration timeout() const { return timeout_; }
  std::map<std::string, ExtraOption> extras() const;

  // Tests: a finer period.
  void SetIntervalForTest(Duration d);

  // The pass itself, not coalesced.
  Task<void> pass();

 private:
  Task<void> tick(Duration period);

  ContextPtr ctx_;
  CancelFunc ctxCancel_;
  std::string url_;
  mutable std::mutex mu_;
  std::map<std::string, ExtraOption> extra_;
  std::vector<ProxyPtr> proxies_;
  Duration interval_{};
  bool lazy_;
  StatusRanges expectedStatus_;
  std::atomic<std::int64_t> lastTouch_{0};  // steady clock ticks; 0 = the zero time
  singledo::Single<int> singleDo_;
  Duration timeout_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

HealthCheckPtr NewHealthCheck(std::vector<ProxyPtr> proxies, std::string url, std::uint32_t timeoutMs,
                              std::uint32_t intervalSec, bool lazy, StatusRanges expectedStatus);

}  // namespace ostrel::provider
