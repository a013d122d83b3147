// Row identifiers (time-ordered 64-bit ids) and order keys (texts whose plain
// order is the list order, so one move rewrites one row).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvane {

class Snowflake {
 public:
  // clock yields milliseconds since the Unix epoch (the system clock when empty).
  explicit Snowflake(std::function<int64_t()> clock = {}) : clock_(std::move(clock)) {}

  // Ids only grow. A clock that moved backwards does not stop or fail id
  // making: counting goes on from the last millisecond used, and when its
  // 4096 sequence numbers are spent the next millisecond is taken early.
  int64_t Id();
  // The given id, or a fresh one.
  int64_t BuildId(std::optional<int64_t> id) { return id ? *id : Id(); }

  static constexpr int64_t kEpochMillis = 1704067200000;

 private:
  int64_t Now() const;
  std::function<int64_t()> clock_;
  int64_t lastMillis_ = -1;
  int64_t sequence_ = 0;
};

// The process-wide generator (UI thread).
Snowflake& snowflake();

class OrderKeyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A random version-4 UUID: 36 lower-case characters in 8-4-4-4-12 groups.
std::string UuidV4();

namespace indexing {
// A key strictly between a and b; an absent side is an open end.
std::string GenerateKeyBetween(const std::optional<std::string>& a, const std::optional<std::string>& b);
// n ascending keys for an empty list: "a0", "a1", ...
std::vector<std::string> GenerateNKeysBetween(int n);
}  // namespace indexing

}  // namespace talvane

namespace talvane {

// 20 to 200 characters, each an ASCII letter or digit or a CJK ideograph from
// U+4E00 to U+9FA5 (UTF-8); test output for the developer page.
std::string GenerateRandomString();

}  // namespace talvane
