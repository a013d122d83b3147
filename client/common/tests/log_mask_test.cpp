/*
 * Feeds log lines to the masking functions and compares the whole output, so text that should stay
 * is checked as strictly as text that should go. FilterSensitiveDomains covers URLs, domains,
 * addresses and credentials, MaskUrls only URLs.
 */
#include <gtest/gtest.h>

#include "client/common/log_mask.hpp"

namespace talvane {
namespace {

TEST(LogMask, SensitivePartsNeverStayInTheClear) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // DNS lines keep their beginning; the domain goes.
      {"[DNS] resolve example.com from udp://1.1.1.1", "[DNS] resolve **** from udp://1.***.***.*1"},
      {"[DNS] cache hit api.github.com", "[DNS] cache hit ****"},
      {"[DNS] foo-bar.example.org --> 10.0.0.3", "[DNS] **** --> 10.0.0.3"},
      {"[DNS] resolve localhost error", "[DNS] resolve localhost error"},
      // Private and loopback IPv4 stay; others keep the first number and last digit.
      {"192.168.1.20 10.0.0.1 127.0.0.1 172.20.3.4", "192.168.1.20 10.0.0.1 127.0.0.1 172.20.3.4"},
      {"from 172.32.0.1 to 203.0.113.45", "from 172.***.***.*1 to 203.***.***.*5"},
      {"dial [2001:db8::1]:443", "dial [2001:****:****:****]:443"},
      {"index [abc] kept", "index [abc] kept"},
      {"GET https://sub.example.com/api/v1/client/subscribe?token=abc123 done", "GET **** done"},
      {"see HTTP://Example.com/x)", "see ****)"},
      {"version 1.2.3", "version 1.2.3"},
      {"open main.yaml", "open ****"},
      {"connect node.example.co.uk:443", "connect ****:443"},
      // Credentials by key, also outside a URL.
      {"login password=hunter2 ok", "login password=**** ok"},
      {R"({"token":"eyJhbGciOi.x-y_z","mode":"rule"})", R"({"token":"****","mode":"rule"})"},
      {"secret: s3cret-Key_x", "secret: ****"},
      {"ipc-auth=abcd1234", "ipc-auth=****"},
      {"Authorization: Bearer eyJ0eXAi.abc", "Authorization: Bearer ****"},
      {"plain text stays", "plain text stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterSensitiveDomains(c.in), c.want) << c.in;
}

TEST(LogMask, UrlMaskingAloneLeavesHostsAndAddresses) {
  EXPECT_EQ(MaskUrls("fetch https://a.example/x?y=1 from 8.8.8.8"), "fetch **** from 8.8.8.8");
  EXPECT_EQ(MaskUrls("no links here.com"), "no links here.com");
  // A URL ends before a closing bracket or quote, which stays in the line.
  EXPECT_EQ(MaskUrls("<http://x.y/z> \"https://q\""), "<****> \"****\"");
}

}  // namespace
}  // namespace talvane
