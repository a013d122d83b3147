/*
 * Shares transports between requests and retires them by request count, reuse count or age.
 * GetTransport hands out a ReuseTransport, a handle that counts as one open use of its ReuseEntry
 * until closed. Closing the last handle shuts a spent entry; the manager drops it from its list on
 * the next GetTransport, which also sweeps idle entries that have expired. A limit of 0 means no
 * limit.
 */
#include "core/kernel/transport/xhttp/reuse.hpp"

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::transport::xhttp {
namespace {

errors::Result<Range> Parse(const std::string& text, std::string_view key) {
  auto [r, err] = ParseRange(text, "0");
  if (err) return Error::Wrap(Sprintf("invalid %s: %s", std::string(key), err.Text()), err);
  return {r, {}};
}

}  // namespace

errors::Result<ManagerRanges> ResolveManagerConfig(const std::optional<ReuseConfig>& c) {
  // No settings give all-zero ranges, hence no limits.
  if (!c) return {ManagerRanges{}, {}};
  ManagerRanges m;
  auto [a, e1] = Parse(c->MaxConcurrency, "max-concurrency");
  if (e1) return e1;
  auto [b, e2] = Parse(c->MaxConnections, "max-connections");
  if (e2) return e2;
  m.maxConcurrency = a;
  m.maxConnections = b;
  return {m, {}};
}

errors::Result<EntryRanges> ResolveEntryConfig(const std::optional<ReuseConfig>& c) {
  if (!c) return {EntryRanges{}, {}};
  EntryRanges r;
  auto [a, e1] = Parse(c->CMaxReuseTimes, "c-max-reuse-times");
  if (e1) return e1;
  auto [b, e2] = Parse(c->HMaxRequestTimes, "h-max-request-times");
  if (e2) return e2;
  auto [d, e3] = Parse(c->HMaxReusableSecs, "h-max-reusable-secs");
  if (e3) return e3;
  r.cMaxReuseTimes = a;
  r.hMaxRequestTimes = b;
  r.hMaxReusableSecs = d;
  return {r, {}};
}

void ReuseEntry::close() {
  // Both a handle and the manager can get here; the exchange lets only the first close the
  // transport.
  if (closed.exchange(true)) return;
  if (transport) transport->Close();
}

bool ReuseEntry::spent(TimePoint now) const {
  return leftRequests.load() <= 0 || (maxReuseTimes > 0 && reuseCount.load() >= maxReuseTimes) ||
         (unreusableAt && now > *unreusableAt);
}

void ReuseTransport::Close() {
  // Closing a handle twice must not release another user's count.
  if (removed_.exchange(true)) return;
  std::int32_t left = entry_->openUsage.fetch_sub(1) - 1;
  if (left < 0) {
    entry_->openUsage.store(0);
    left = 0;
  }
  if (left > 0) return;
  if (entry_->spent(Clock::now())) entry_->close();
}

errors::Result<std::shared_ptr<ReuseManager>> ReuseManager::New(const std::optional<ReuseConfig>& c,
                                                                 TransportMaker maker) {
  // Success with a null manager: callers must check the pointer as well as the error.
  if (!c) return {nullptr, {}};
  auto [m, e1] = ResolveManagerConfig(c);
  if (e1) return e1;
  auto [r, e2] = ResolveEntryConfig(c);
  if (e2) return e2;
  auto mgr = std::make_shared<ReuseManager>();
  // These two are drawn once for the manager's life, while the ranges kept below are drawn anew
  // for each entry.
  mgr->maxConcurrency_ = m.maxConcurrency.Rand();
  mgr->maxConnections_ = m.maxConnections.Rand();
  mgr->ranges_ = r;
  mgr->maker_ = std::move(maker);
  return {mgr, {}};
}

std::shared_ptr<ReuseTransport> ReuseManager::GetTransport() {
  std::lock_guard lk(mu_);
  const TimePoint t = now();
  std::vector<std::shared_ptr<ReuseEntry>> kept;
  for (auto& e : entries_) {
    if (e->closed.load()) continue;
    // Entries in use stay listed even when expired, so their requests can finish and they still
    // count towards maxConnections_.
    const bool idle = e->openUsage.load() == 0;
    if (idle && (e->leftRequests.load() <= 0 || (e->unreusableAt && t > *e->unreusableAt))) {
      e->close();
      continue;
    }
    kept.push_back(e);
  }
  entries_.swap(kept);

  std::shared_ptr<ReuseEntry> pick;
  // Below the connection limit a new transport is opened even if an old one has room: with a limit
  // of 4, the first four calls each open one while none is dropped. If no entry qualifies, another
  // is opened even past the limit.
  if (!entries_.empty() && (maxConnections_ <= 0 || static_cast<std::int64_t>(entries_.size()) >= maxConnections_)) {
    for (auto& e : entries_) {
      if (e->closed.load() || e->leftRequests.load() <= 0) continue;
      if (e->maxReuseTimes >= 1 && e->reuseCount.load() >= e->maxReuseTimes) continue;
      if (maxConcurrency_ >= 1 && e->openUsage.load() >= maxConcurrency_) continue;
      // Least loaded wins, and the earlier entry on a tie.
      if (!pick || e->openUsage.load() < pick->openUsage.load()) pick = e;
    }
  }
  if (pick) {
    // First use is not counted, so maxReuseTimes 3 allows up to four handles.
    pick->reuseCount.fetch_add(1);
  } else {
    pick = std::make_shared<ReuseEntry>();
    pick->transport = maker_();
    pick->leftRequests = ranges_.hMaxRequestTimes.Max > 0 ? static_cast<std::int32_t>(ranges_.hMaxRequestTimes.Rand())
                                                          : kUnlimitedRequests;
    if (ranges_.hMaxReusableSecs.Max > 0) pick->unreusableAt = t + std::chrono::seconds(ranges_.hMaxReusableSecs.Rand());
    if (ranges_.cMaxReuseTimes.Max > 0) pick->maxReuseTimes = static_cast<std::int32_t>(ranges_.cMaxReuseTimes.Rand());
    entries_.push_back(pick);
  }
  pick->openUsage.fetch_add(1);
  // Each handle costs one request, charged when it is given out, not when it closes.
  if (pick->leftRequests.load() > 0) pick->leftRequests.fetch_sub(1);
  return std::make_shared<ReuseTransport>(pick);
}

void ReuseManager::Close() {
  std::lock_guard lk(mu_);
  // Closes transports still in use too; their handles may be closed later without closing them
  // again.
  for (auto& e : entries_) e->close();
  entries_.clear();
}

std::size_t ReuseManager::Entries() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace ostrel::transport::xhttp
