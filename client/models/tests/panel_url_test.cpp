/*
 * Checks the rules for addresses that come from the panel or the user: which test URL applies, how
 * a subscription link moves to the panel's host, and how picture paths become full addresses. A
 * few message and layout helpers follow at the end. The address tests share two process-wide
 * states, the logger's console and the panel base URL, and each holds a LogCapture that resets
 * both when it ends.
 */
#include <gtest/gtest.h>

#include "client/models/common_print.hpp"
#include "client/models/panel_url.hpp"

namespace talvane {
namespace {

// Captures the logger's console for one test and restores the panel base.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    // The lambda holds a pointer to this object, so it has to be taken off the shared logger
    // before the object goes away; the destructor does that.
    CommonPrint::Instance().SetConsole([this](const std::string& l) { lines.push_back(l); });
  }
  ~LogCapture() {
    CommonPrint::Instance().SetConsole(nullptr);
    // The base is global, and one left set would change the results of later tests.
    SetPanelBaseUrl(std::nullopt);
  }
};

TEST(PanelUrl, TestUrlInForce) {
  LogCapture log;
  // The first URL has no scheme, so it is dropped with one log line and the user's URL applies.
  EXPECT_EQ(ResolveTestUrl("www.example.com/204", "https://user.example/204"), "https://user.example/204");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "[APP] invalid OSS TestUrl, ignored: ****/204");
  log.lines.clear();
  // Blank texts count as not given, so the default applies and nothing is logged.
  EXPECT_EQ(ResolveTestUrl("  ", "  "), kDefaultTestUrl);
  EXPECT_EQ(ResolveTestUrl(std::nullopt), kDefaultTestUrl);
  EXPECT_TRUE(log.lines.empty());
  // A valid remote URL is trimmed and comes before the user's.
  EXPECT_EQ(ResolveTestUrl(" https://remote.example/204 ", "https://user.example"), "https://remote.example/204");
  EXPECT_EQ(ResolveTestUrl("", "nonsense"), kDefaultTestUrl);
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(PanelUrl, SubscriptionMovesOntoThePanelHost) {
  LogCapture log;
  const std::string sub = "https://old.example/api/v1/client/subscribe?token=abc#frag";
  SetPanelBaseUrl("");
  // With an empty base the link stays as it is, without a log line.
  EXPECT_EQ(ReplaceSubscribeUrlDomain(sub), sub);
  EXPECT_TRUE(log.lines.empty());
  struct Case {
    const char* base;
    std::string want;
  } cases[] = {
      {"https://panel.example", "https://panel.example/api/v1/client/subscribe?token=abc#frag"},
      {"http://panel.example:8443/base", "http://panel.example:8443/api/v1/client/subscribe?token=abc#frag"},
      {"/no/host", sub},
  };
  for (const auto& c : cases) {
    // Scheme, host and port come from the base, while path, query and fragment stay the link's
    // own: "/base" does not appear in the result. A base without a host changes nothing.
    SetPanelBaseUrl(c.base);
    EXPECT_EQ(ReplaceSubscribeUrlDomain(sub), c.want) << c.base;
  }
  SetPanelBaseUrl("https://panel.example");
  // A repeated query key is reduced to its last value.
  EXPECT_EQ(ReplaceSubscribeUrlDomain("https://old.example/s?a=1&a=2"), "https://panel.example/s?a=2");
  EXPECT_EQ(ReplaceSubscribeUrlDomain(""), "");
}

TEST(PanelUrl, PictureAddresses) {
  LogCapture log;
  EXPECT_EQ(ResolvePanelStaticAssetUrl("upload/a.png"), std::nullopt) << "no base yet";
  SetPanelBaseUrl("https://panel.example:8080/api/v1");
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> want;
  } cases[] = {
      {"upload/a.png", "https://panel.example:8080/upload/a.png"},
      {" /upload/b.png ", "https://panel.example:8080/upload/b.png"},
      {"HTTPS://CDN.example/x.png", "HTTPS://CDN.example/x.png"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // Only scheme, host and port of the base are used, so its /api/v1 is left out. Full addresses
  // and data URLs pass unchanged, in upper case too.
  for (const auto& c : cases) EXPECT_EQ(ResolvePanelStaticAssetUrl(c.path), c.want) << c.path.value_or("null");
}

TEST(PanelUrl, ErrorTextsAndGridHeights) {
  EXPECT_TRUE(IsSubscriptionPlanNotExistError("Exception: 订阅计划不存在"));
  EXPECT_TRUE(IsSubscriptionPlanNotExistError("error: Subscription plan does not exist"));
  // Every message contains the empty text, so empty panel texts must not be searched for;
  // otherwise any error would match.
  EXPECT_FALSE(IsSubscriptionPlanNotExistError("anything", PanelTexts{"", "", ""}));
  EXPECT_TRUE(MessageIndicatesPendingOrder("订单未付款"));
  EXPECT_TRUE(MessageIndicatesPendingOrder("Opening service now"));
  EXPECT_FALSE(MessageIndicatesPendingOrder("paid"));
  EXPECT_DOUBLE_EQ(GetWidgetHeight(0, 1), 0);
  EXPECT_DOUBLE_EQ(GetWidgetHeight(1, 1), 80);
  // Two rows take 2 * 80 plus a gap of 14. Zero rows give 0, not the -14 that the same sum would
  // yield.
  EXPECT_DOUBLE_EQ(GetWidgetHeight(2, 1), 174);
  EXPECT_TRUE(WindowsPipeName().starts_with(R"(\\.\pipe\TalvaneCore_)"));
  // Equal addresses show that the name is built once and then kept, so it stays the same for the
  // life of the process.
  EXPECT_EQ(&WindowsPipeName(), &WindowsPipeName());
}

}  // namespace
}  // namespace talvane
