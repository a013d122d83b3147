// Traffic statistics: process-wide byte counters (all traffic and proxied
// traffic only, per second and in total) and the registry of live outbound
// connections, each one a Tracker with its connection record.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/common/xsync/map.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::maphash {
template <>
struct Hasher<utils::UUID> {
  static std::uint64_t Hash(std::uint64_t seed, const utils::UUID& u) {
    std::uint64_t hi, lo;
    std::memcpy(&hi, u.bytes.data(), 8);
    std::memcpy(&lo, u.bytes.data() + 8, 8);
    return Combine(Uint64(seed, hi), lo);
  }
};
}  // namespace ostrel::maphash

namespace ostrel::statistic {

// The record of one tracked connection, as the client sees it.
struct TrackerInfo {
  utils::UUID UUID;
  constant::MetadataPtr Metadata;
  std::atomic<std::int64_t> UploadTotal{0};
  std::atomic<std::int64_t> DownloadTotal{0};
  constant::WallTime Start;
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;
  std::string RulePayload;

  // {"id", "metadata", "upload", "download", "start", "chains",
  //  "providerChains", "rule", "rulePayload"} in this order.
  nlohmann::ordered_json AsJSON() const;
  // AsJSON().dump() appended to out, without the tree: the record of
  // every new connection is written this way.
  void AppendJSON(std::string& out) const;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

// A tracked outbound connection.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const constant::ProxyAdapter& a) = 0;
  virtual constant::Chain Chains() const = 0;
  // Leaves the manager, then closes the connection.
  virtual void Close() = 0;
  // The text of Info()->UUID.
  virtual const std::string& ID() const = 0;
  virtual TrackerInfoPtr Info() const = 0;
  virtual constant::Chain ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

// The live connections with the totals and the last memory reading.
struct Snapshot {
  std::int64_t DownloadTotal = 0;
  std::int64_t UploadTotal = 0;
  std::vector<TrackerInfoPtr> Connections;
  std::uint64_t Memory = 0;

  // {"downloadTotal", "uploadTotal", "connections" (null when empty), "memory"}.
  nlohmann::ordered_json AsJSON() const;
};

struct Traffic {
  std::int64_t Up = 0;
  std::int64_t Down = 0;
};

class Manager {
 public:
  Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs the request hook (when set) with the tracker, then lists it.
  void Join(const TrackerPtr& t);
  void Leave(const Tracker& t);
  // The live tracker with this id, or null.
  TrackerPtr Get(const std::string& id) const;
  // Visits the live trackers until fn returns false.
  void Range(const std::function<bool(const TrackerPtr&)>& fn) const;
  statistic::Snapshot Snapshot() const;

  // Bytes of the last completed second.
  Traffic Now() const;
  Traffic Total() const;
  Traffic NowTraffic(bool onlyProxy) const;
  Traffic TotalTraffic(bool onlyProxy) const;

  void PushUploaded(std::int64_t n, std::string_view lastHop);
  void PushDownloaded(std::int64_t n, std::string_view lastHop);
  // The same with the hop already classified (named apart: a text literal
  // would otherwise pick a boolean overload).
  void PushUploadedTo(std::int64_t n, bool proxied);
  void PushDownloadedTo(std::int64_t n, bool proxied);

  // Zeroes the counters; live connections keep their own counts.
  void ResetStatistic();
  // Reads the process's resident memory; on failure the previous value.
  std::uint64_t Memory();

  // Moves each per-second counter into its blip. The process-wide manager's
  // ticker calls it once a second.
  void Tick();

 private:
  struct Counter {
    std::atomic<std::int64_t> temp{0}, blip{0}, total{0};
    void Add(std::int64_t n) {
      temp.fetch_add(n, std::memory_order_relaxed);
      total.fetch_add(n, std::memory_order_relaxed);
    }
    void Swap() { blip.store(temp.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed); }
    void Reset() {
      temp.store(0);
      blip.store(0);
      total.store(0);
    }
  };

  // A listed tracker. Leave empties the slot as it removes it: a removed
  // entry lives on until no reader can still see it, and must not keep the
  // connection, and the outbound behind it, alive that long.
  struct Slot {
    explicit Slot(TrackerPtr t) : tracker(std::move(t)) {}
    TrackerPtr Get() const {
      std::lock_guard lk(mu);
      return tracker;
    }
    mutable std::mutex mu;
    TrackerPtr tracker;
  };
  // Keyed by the id's 16 bytes rather than its text: no copy of the text
  // per connection, and a cheaper hash.
  xsync::Map<utils::UUID, std::shared_ptr<Slot>> connections_;
  Counter upload_, download_, proxyUpload_, proxyDownload_;
  std::int32_t pid_;
  std::atomic<std::uint64_t> memory_{0};
};

// The process-wide manager; its one-second ticker starts with it.
Manager& DefaultManager();

// Called with every tracker as it joins, before it is listed; must not block.
using RequestHookFunc = std::function<void(const TrackerPtr&)>;
void SetRequestHook(RequestHookFunc fn);

}  // namespace ostrel::statistic
