// Shared HTTP transports for XHTTP tunnels: several tunnels multiplex over
// one HTTP/2 or HTTP/3 connection within limits on concurrency, hand-outs
// and age.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/kernel/transport/xhttp/transport.hpp"

namespace ostrel::transport::xhttp {

struct ManagerRanges {
  Range maxConcurrency, maxConnections;
};
struct EntryRanges {
  Range cMaxReuseTimes, hMaxRequestTimes, hMaxReusableSecs;
};
errors::Result<ManagerRanges> ResolveManagerConfig(const std::optional<ReuseConfig>& c);
errors::Result<EntryRanges> ResolveEntryConfig(const std::optional<ReuseConfig>& c);

inline constexpr std::int32_t kUnlimitedRequests = (1 << 30) - 1;

struct ReuseEntry {
  RoundTripperPtr transport;
  std::atomic<std::int32_t> openUsage{0};
  std::atomic<std::int32_t> leftRequests{0};
  std::atomic<std::int32_t> reuseCount{0};
  std::int32_t maxReuseTimes = 0;
  std::optional<TimePoint> unreusableAt;
  std::atomic<bool> closed{false};

  void close();
  bool spent(TimePoint now) const;
};

// One hand-out; Close releases it once.
class ReuseTransport final : public RoundTripper {
 public:
  explicit ReuseTransport(std::shared_ptr<ReuseEntry> e) : entry_(std::move(e)) {}
  Task<errors::Result<RoundTripResponse>> RoundTrip(RoundTripRequest r) override {
    return entry_->transport->RoundTrip(std::move(r));
  }
  void Close() override;
  const std::shared_ptr<ReuseEntry>& entry() const { return entry_; }

 private:
  std::shared_ptr<ReuseEntry> entry_;
  std::atomic<bool> removed_{false};
};

class ReuseManager {
 public:
  // Absent settings give no manager and no error.
  static errors::Result<std::shared_ptr<ReuseManager>> New(const std::optional<ReuseConfig>& c, TransportMaker maker);
  std::shared_ptr<ReuseTransport> GetTransport();
  void Close();
  // For tests: the entries now held.
  std::size_t Entries();

  // Clock of the age limit; tests move it.
  std::function<TimePoint()> now = [] { return Clock::now(); };

 private:
  std::int64_t maxConcurrency_ = 0, maxConnections_ = 0;
  EntryRanges ranges_;
  TransportMaker maker_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ReuseEntry>> entries_;
};

}  // namespace ostrel::transport::xhttp
