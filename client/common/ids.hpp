// Row identifiers (time-ordered 64-bit ids) and order keys (texts whose plain
// order is the list order, so one move rewrites one row).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvane {

class Snowflake {
 public:
  // Fails when the clock reads earlier than the last id's millisecond.
  int64_t Id();
  // The given id, or a fresh one.
  int64_t BuildId(std::optional<int64_t> id) { return id ? *id : Id(); }

  static constexpr int64_t kEpochMillis = 1704067200000;

 private:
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
