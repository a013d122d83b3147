/*
 * Implements the atomic time, the strict RFC 3339 reader behind it, the ledger of where walks
 * ended, and the rule wrapper that counts hits and misses. A rule that is asked counts directly in
 * MatchAt, while misses of walks that skipped it are worked out from the ledger when MissCount or
 * MissAt is read. Offsets mark the point from which the ledger counts for the rule, and folding
 * moves the misses so far into plain fields before that point changes. Functions ending in Locked
 * expect mu_ to be held.
 */
#include "core/kernel/rules/wrapper/wrapper.hpp"

#include <algorithm>
#include <cstdint>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/utils/timefmt.hpp"

namespace ostrel::rules::wrapper {

namespace {

std::int64_t ToNanos(AtomicTime::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The system clock's tick may be coarser than a nanosecond, depending on the standard library, so
// the cast back is explicit.
AtomicTime::TimePoint FromNanos(std::int64_t ns) {
  return AtomicTime::TimePoint(
      std::chrono::duration_cast<AtomicTime::TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// Reads exactly n digits at pos.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // Checked before the loop so that no index goes past the text. pos moves only on success, but
  // out may hold a partial value after a failure.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(int y, int m, int d) {
  // January and February are counted in the year before, which puts the leap day at the end of the
  // counted year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: January of
  // year 0 gives y = -1 and era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int y, int m) {
  // m must be 1 to 12, as it indexes the table without a check; ParseRFC3339 tests the month first
  // in the same condition.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

// Relaxed order is enough because the word stands alone and no other data is published through it.
AtomicTime::TimePoint AtomicTime::Load() const noexcept { return FromNanos(ns_.load(std::memory_order_relaxed)); }

void AtomicTime::Store(TimePoint t) noexcept { ns_.store(ToNanos(t), std::memory_order_relaxed); }

AtomicTime::TimePoint AtomicTime::Swap(TimePoint t) noexcept {
  // A single exchange, so a store from another thread cannot slip in between reading the old time
  // and writing the new one.
  return FromNanos(ns_.exchange(ToNanos(t), std::memory_order_relaxed));
}

std::string AtomicTime::AsTextForm() const { return utils::FormatRFC3339Nano(Load(), true); }

Error AtomicTime::SetFromText(std::string_view text) {
  // Parsing goes into a local, so a failure leaves the stored time as it was.
  TimePoint t;
  if (Error err = ParseRFC3339(text, t)) return err;
  Store(t);
  return Error();
}

Error ParseRFC3339(std::string_view s, AtomicTime::TimePoint& out) {
  const Error bad = Errorf("parsing time %q: not an RFC 3339 time", s);
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each helper moves pos forward on success and the chain stops at the first failure, so the
  // fields must stay in text order.
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, day) || !Expect(s, pos, 'T') || !Digits(s, pos, 2, hour) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, minute) || !Expect(s, pos, ':') || !Digits(s, pos, 2, second))
    return bad;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return bad;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth digit is refused, not rounded away.
      if (++digits > 9) return bad;
      nanos = nanos * 10 + (s[pos++] - '0');
    }
    if (digits == 0) return bad;
    // Scales the fraction to nanoseconds: ".5" reads as 5 with one digit, and eight more factors
    // of ten make 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om) || oh > 23 || om > 59) return bad;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad;
  }
  // Trailing text after the zone makes the whole input invalid.
  if (pos != s.size()) return bad;
  const std::int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The atomic word holds nanoseconds: about the years 1678 to 2262.
  constexpr std::int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  // Tested before the multiplication so that it cannot overflow. The limit is one second below the
  // largest whole second, which leaves room for up to 999999999 added nanoseconds.
  if (secs > kMaxSecs || secs < -kMaxSecs) return Errorf("parsing time %q: year out of range", s);
  out = FromNanos(secs * 1'000'000'000 + nanos);
  return Error();
}

// --- WalkLedger -------------------------------------------------------------

// Position p is kept at n - p, so the walks that ended after a position are
// a prefix of the trees.
WalkLedger::WalkLedger(std::size_t n)
    : n_(n),
      count_(std::make_unique<std::atomic<std::uint64_t>[]>(n + 2)),
      at_(std::make_unique<std::atomic<std::int64_t>[]>(n + 2)) {}

void WalkLedger::Ended(std::size_t end, AtomicTime::TimePoint at) noexcept {
  if (end > n_) end = n_;
  const std::int64_t ns = ToNanos(at);
  // Adding the lowest set bit of i visits the tree nodes that cover this slot. With n = 4, a walk
  // ending at 4 starts at slot 1 and updates 1, 2 and 4; one ending at 1 updates only slot 4.
  // Slots start at 1, because at 0 the step would be zero and the loop would not advance.
  for (std::size_t i = n_ - end + 1; i <= n_ + 1; i += i & (~i + 1)) {
    count_[i].fetch_add(1, std::memory_order_relaxed);
    // Walks end in about the order of their times; a lost race keeps a time
    // a moment older, as a plain store of the latest time would.
    if (at_[i].load(std::memory_order_relaxed) < ns) at_[i].store(ns, std::memory_order_relaxed);
  }
}

std::uint64_t WalkLedger::PassedCount(std::size_t pos) const noexcept {
  // No walk ends after n, and the test also keeps n_ - pos from wrapping around.
  if (pos >= n_) return 0;
  std::uint64_t sum = 0;
  // Removing the lowest set bit walks down the prefix. With n = 4 and pos = 1 it adds slots 3 and
  // 2, which together cover the ends 2, 3 and 4.
  for (std::size_t i = n_ - pos; i > 0; i -= i & (~i + 1)) sum += count_[i].load(std::memory_order_relaxed);
  return sum;
}

AtomicTime::TimePoint WalkLedger::PassedAt(std::size_t pos) const noexcept {
  if (pos >= n_) return {};
  // A prefix maximum works in this tree because stored times only grow. Zero stays when no walk
  // went past, which reads as never.
  std::int64_t latest = 0;
  for (std::size_t i = n_ - pos; i > 0; i -= i & (~i + 1))
    latest = std::max(latest, at_[i].load(std::memory_order_relaxed));
  return FromNanos(latest);
}

// --- RuleWrapper ------------------------------------------------------------

constant::RuleMatch RuleWrapper::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  // A lone match counts as a walk of its own; callers going over a list use MatchAt with a shared
  // clock, so its rules get the same time.
  WalkClock clock;
  return MatchAt(metadata, helper, clock);
}

constant::RuleMatch RuleWrapper::MatchAt(constant::Metadata& metadata, const constant::RuleMatchHelper& helper,
                                         WalkClock& clock) {
  // Returns before the inner rule is asked, so a disabled rule costs no evaluation and touches no
  // counter.
  if (IsDisabled()) return {false, {}};
  constant::RuleMatch r = rule_->Match(metadata, helper);
  if (r.Matched) {
    hitCount_.fetch_add(1, std::memory_order_relaxed);
    hitAt_.Store(clock.Now());
  } else {
    missCount_.fetch_add(1, std::memory_order_relaxed);
    missAt_.Store(clock.Now());
  }
  return r;
}

std::uint64_t RuleWrapper::LedgerMissesLocked() const {
  if (!ledger_ || IsDisabled()) return 0;
  // Both values are taken relative to their offsets. If 5 walks have gone past since then and 2 of
  // them asked the rule, which counted those itself, 3 skipped misses remain.
  const std::uint64_t passed = ledger_->PassedCount(pos_) - passedOffset_;
  const std::uint64_t asked = askedPassed_.load(std::memory_order_relaxed) - askedOffset_;
  // A walk notes the rules it asked just before its end.
  return passed > asked ? passed - asked : 0;
}

void RuleWrapper::FoldLedgerLocked() {
  if (std::uint64_t misses = LedgerMissesLocked()) {
    foldedMisses_ += misses;
    foldedMissAt_ = std::max(foldedMissAt_, ledger_->PassedAt(pos_));
  }
  // The offsets must move along with the fold, or the same walks would be counted again on the
  // next read.
  ResetOffsetsLocked();
}

void RuleWrapper::ResetOffsetsLocked() {
  passedOffset_ = ledger_ ? ledger_->PassedCount(pos_) : 0;
  askedOffset_ = askedPassed_.load(std::memory_order_relaxed);
}

std::uint64_t RuleWrapper::MissCount() const {
  std::uint64_t n = missCount_.load(std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  // Sums three separate parts: misses counted in MatchAt, those folded from earlier periods, and
  // those still only in the ledger.
  return n + foldedMisses_ + LedgerMissesLocked();
}

std::chrono::system_clock::time_point RuleWrapper::MissAt() const {
  AtomicTime::TimePoint t = missAt_.Load();
  std::lock_guard lk(mu_);
  t = std::max(t, foldedMissAt_);
  // The ledger's time is used only when there are misses to go with it, since its latest walk may
  // date from before the rule was attached or enabled.
  if (LedgerMissesLocked() > 0) t = std::max(t, ledger_->PassedAt(pos_));
  return t;
}

void RuleWrapper::SetDisabled(bool disabled) {
  std::lock_guard lk(mu_);
  if (disabled == IsDisabled()) return;
  // Walks skip a rule the same whether it is on or off; only those while
  // it is on are its misses. Folding while off only moves the offsets.
  FoldLedgerLocked();
  // The switch flips only after the fold, because LedgerMissesLocked goes by the current state.
  // Flipped earlier, disabling would drop the pending misses and enabling would count the walks
  // made while the rule was off.
  disabled_.store(disabled, std::memory_order_relaxed);
}

void RuleWrapper::Attach(std::shared_ptr<const WalkLedger> ledger, std::size_t pos) {
  std::lock_guard lk(mu_);
  // Must run while ledger_ and pos_ still name the old list, so that its misses are kept.
  FoldLedgerLocked();
  ledger_ = std::move(ledger);
  pos_ = pos;
  // The fold took its offsets from the old ledger; taking them again keeps walks already in the
  // new one from counting for this rule.
  ResetOffsetsLocked();
}

// The rule must not be null, as the wrapper forwards calls to it without a check.
std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) {
  return std::make_shared<RuleWrapper>(std::move(rule));
}

}  // namespace ostrel::rules::wrapper
