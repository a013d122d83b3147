/*
 * Checks Match, called with the pattern first and the subject second, against known answers. A
 * star stands for zero or more bytes and a question mark for exactly one; case counts, and the
 * pattern has to cover the whole subject. A second test uses long runs of one letter to hold the
 * cost down.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/kernel/component/wildcard/wildcard.hpp"

namespace ostrel::wildcard {
namespace {

TEST(Wildcard, Table) {
  struct {
    const char* pattern;
    const char* subject;
    bool want;
  } cases[] = {
      {"*.example.com", "a.example.com", true},
      {"*.example.com", ".example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"A*", "abc", false},
      {"a*", "abc", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"**", "", true},
      {"a*", "a", true},
      {"*a", "", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*ab", "aab", true},       // the star has to give back a byte
      {"*aab", "aaab", true},
      {"*a?b", "xxaxb", true},
      {"?", "\xC3\xBC", false},   // one byte of a two-byte character
      {"??", "\xC3\xBC", true},
      {"chrome*", "chrome.exe", true},
      {"/usr/*/firefox", "/usr/lib/firefox", true},
      {"a*c?", "abcd", true},
      {"a*c?", "abcdc", false},
  };
  // In the last two rows the final ? takes the last byte, so c must stand just before it: true for
  // abcd, false for abcdc, where d stands there.
  for (const auto& c : cases)
    EXPECT_EQ(Match(c.pattern, c.subject), c.want) << c.pattern << " / " << c.subject;
}

// Patterns that make naive recursive matchers explode finish at once here.
TEST(Wildcard, ManyStarsDoNotBlowUp) {
  const std::string subject(20000, 'a');
  // The missing b shows up only at the end, so a matcher that retries every split between the
  // stars would not finish.
  EXPECT_FALSE(Match("*a*a*a*a*a*a*a*a*a*a*b", subject));
  EXPECT_TRUE(Match("*a*a*a*a*a*a*a*a*a*a*", subject));
  EXPECT_FALSE(Match("a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*ab", std::string(5000, 'a')));
}

}  // namespace
}  // namespace ostrel::wildcard
