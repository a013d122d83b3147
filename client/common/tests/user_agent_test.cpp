/*
 * Checks how an optional setting becomes the subscription User-Agent, with the product name
 * standing in when the setting is unset or blank.
 */
#include <gtest/gtest.h>

#include "client/common/user_agent.hpp"

namespace talvane {
namespace {

TEST(SubscriptionUserAgent, FollowsTheSettingWithThePlatformMark) {
  // After trimming, a text with an inner space or its own Platform/ gets no mark.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "Darrowby Platform/windows"},
      {"   ", "Darrowby Platform/windows"},
      {"clash-verge/1.7", "clash-verge/1.7 Platform/windows"},
      {"  Mozilla/5.0 (X11; Linux)  ", "Mozilla/5.0 (X11; Linux)"},
      {"tool/2 Platform/linux", "tool/2 Platform/linux"},
      {"Platform/mac", "Platform/mac"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ResolveSubscriptionUserAgent(in), want) << in.value_or("<none>");
  EXPECT_EQ(AppendPlatformToSubscriptionUa("  "), "");
  EXPECT_EQ(DefaultSubscriptionUserAgent(), "Darrowby Platform/windows");
}

}  // namespace
}  // namespace talvane
