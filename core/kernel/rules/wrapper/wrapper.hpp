// The shell around every rule of the top-level rule list: a switch that
// turns the rule off, and hit and miss counters for the control interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/rule.hpp"

namespace ostrel::rules::wrapper {

// A time in one atomic word: nanoseconds since the Unix epoch, 0 for never.
class AtomicTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  TimePoint Load() const noexcept;
  void Store(TimePoint t) noexcept;
  // Stores t and gives the time it replaced.
  TimePoint Swap(TimePoint t) noexcept;
  // RFC 3339 with nanoseconds, in the local zone.
  std::string AsTextForm() const;
  // Strict RFC 3339; on failure nothing is stored.
  Error SetFromText(std::string_view text);

 private:
  std::atomic<std::int64_t> ns_{0};
};

// Reads "2006-01-02T15:04:05.999999999Z07:00".
Error ParseRFC3339(std::string_view text, AtomicTime::TimePoint& out);

// The time of one walk over a rule list, read from the clock once, when a
// rule first needs it.
class WalkClock {
 public:
  AtomicTime::TimePoint Now() {
    if (t_.time_since_epoch().count() == 0) t_ = std::chrono::system_clock::now();
    return t_;
  }

 private:
  AtomicTime::TimePoint t_{};
};

// Where the walks over one rule list ended, for the rules a walk skipped
// because they could not match: such a rule counts the walk as a miss when
// its count is read, not while the walk runs. For every end position it
// holds the number of walks that ended there and the time of the latest, in
// Fenwick trees so a rule finds the walks that went past it in log time.
class WalkLedger {
 public:
  // For a list of n rules; a walk ends at a position in [0, n], n meaning
  // that no rule gave the result.
  explicit WalkLedger(std::size_t n);

  void Ended(std::size_t end, AtomicTime::TimePoint at) noexcept;
  // Walks that ended after pos, and when the latest of them did.
  std::uint64_t PassedCount(std::size_t pos) const noexcept;
  AtomicTime::TimePoint PassedAt(std::size_t pos) const noexcept;

 private:
  std::size_t n_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> count_;
  std::unique_ptr<std::atomic<std::int64_t>[]> at_;
};

class RuleWrapper : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  std::string Adapter() const override { return rule_->Adapter(); }
  std::chrono::system_clock::time_point HitAt() const override { return hitAt_.Load(); }
  std::uint64_t HitCount() const override { return hitCount_.load(std::memory_order_relaxed); }
  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  // A disabled rule does not match and counts nothing.
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::chrono::system_clock::time_point MissAt() const override;
  std::uint64_t MissCount() const override;
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }
  void SetDisabled(bool disabled) override;
  constant::RulePtr Unwrap() const override { return rule_; }

  // Match with the time of the walk it belongs to.
  constant::RuleMatch MatchAt(constant::Metadata& metadata, const constant::RuleMatchHelper& helper,
                              WalkClock& clock);
  // From now on the walks of ledger count for this rule, at position pos of
  // their list; those of an earlier ledger are kept in the counts.
  void Attach(std::shared_ptr<const WalkLedger> ledger, std::size_t pos);
  // A walk that asked this rule (and counted it) went on past it, so the
  // ledger's count of that walk is not a skipped miss.
  void PassedAfterMatch() noexcept { askedPassed_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // Misses from the ledger since the last Attach or enabling; under mu_.
  std::uint64_t LedgerMissesLocked() const;
  void FoldLedgerLocked();
  void ResetOffsetsLocked();

  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<std::uint64_t> hitCount_{0};
  AtomicTime hitAt_;
  std::atomic<std::uint64_t> missCount_{0};
  AtomicTime missAt_;

  // Skipped misses: the ledger's walks past pos since the offsets were
  // taken, less the walks that asked the rule itself; while the rule is
  // disabled they are not counted.
  mutable std::mutex mu_;
  std::shared_ptr<const WalkLedger> ledger_;
  std::size_t pos_ = 0;
  std::uint64_t passedOffset_ = 0;
  std::uint64_t askedOffset_ = 0;
  AtomicTime::TimePoint countingSince_{};
  std::uint64_t foldedMisses_ = 0;
  AtomicTime::TimePoint foldedMissAt_{};
  std::atomic<std::uint64_t> askedPassed_{0};
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

}  // namespace ostrel::rules::wrapper
