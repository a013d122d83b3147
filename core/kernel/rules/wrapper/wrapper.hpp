// The shell around every rule of the top-level rule list: a switch that
// turns the rule off, and hit and miss counters for the control interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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
  std::string MarshalText() const;
  // Strict RFC 3339; on failure nothing is stored.
  Error UnmarshalText(std::string_view text);

 private:
  std::atomic<std::int64_t> ns_{0};
};

// Reads "2006-01-02T15:04:05.999999999Z07:00".
Error ParseRFC3339(std::string_view text, AtomicTime::TimePoint& out);

class RuleWrapper : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  std::string Adapter() const override { return rule_->Adapter(); }
  std::chrono::system_clock::time_point HitAt() const override { return hitAt_.Load(); }
  std::uint64_t HitCount() const override { return hitCount_.load(std::memory_order_relaxed); }
  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  // A disabled rule does not match and counts nothing.
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::chrono::system_clock::time_point MissAt() const override { return missAt_.Load(); }
  std::uint64_t MissCount() const override { return missCount_.load(std::memory_order_relaxed); }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  constant::RulePtr Unwrap() const override { return rule_; }

 private:
  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<std::uint64_t> hitCount_{0};
  AtomicTime hitAt_;
  std::atomic<std::uint64_t> missCount_{0};
  AtomicTime missAt_;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

}  // namespace ostrel::rules::wrapper
