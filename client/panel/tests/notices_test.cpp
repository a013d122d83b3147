// The notices behind their 60-second cache, the client's notice holder, the
// user statistics and the refresh that feeds the badge counts, in both
// dialects against the fake panel.
#include <gtest/gtest.h>

#include "client/l10n/app_localizations.hpp"
#include "client/panel/notices.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/panel/tickets.hpp"

namespace talvane::panel {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::CountRequests;
using Clock = std::chrono::steady_clock;

Json Notice(int id, int64_t createdAt, Json tags) {
  return Json{{"id", id}, {"title", "n" + std::to_string(id)}, {"content", "c"}, {"show", true},
              {"created_at", createdAt}, {"tags", std::move(tags)}};
}

class NoticeFlow : public testing::DialectFlow {
 protected:
  void SetUp() override {
    DialectFlow::SetUp();
    w.api->clock = [this] { return now; };
    Services().api = w.api.get();
    Services().prefs = w.secure.get();
    Services().now = [this] { return now; };
    fake.SetJson("notices", Json::array({Notice(1, 100, {"OpenVorta"}), Notice(2, 300, {"other"}),
                                         Notice(3, 200, {"Pellick"})}));
  }
  void TearDown() override { Services() = PanelServices{}; }
  size_t NoticeRequests() {
    return CountRequests(fake.Log(), Route("user/notice/fetch", "public/announcement/list"));
  }
  size_t StatRequests() { return CountRequests(fake.Log(), Route("user/getStat", "public/user/getStat")); }
  Clock::time_point now = Clock::now();
};

TEST_P(NoticeFlow, OneFetchServesSixtySecondsAndCallersInFlightShareIt) {
  auto first = Await(FetchNotices(*w.api));
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first.value().size(), 3u);
  EXPECT_EQ(NoticeRequests(), 1u);

  // A caller that changes its copy leaves the cache alone.
  first.value().clear();
  now += 59s;
  auto cached = Await(FetchNotices(*w.api));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached.value().size(), 3u);
  EXPECT_EQ(NoticeRequests(), 1u);
  now += 1s;
  (void)Await(FetchNotices(*w.api));
  EXPECT_EQ(NoticeRequests(), 2u);
  // Forced past a fresh cache.
  (void)Await(FetchNotices(*w.api, true));
  EXPECT_EQ(NoticeRequests(), 3u);

  // Two callers, the second forced, while the fetch runs: one request and
  // equal lists.
  now += 61s;
  auto a = FetchNotices(*w.api);
  auto b = FetchNotices(*w.api, true);
  auto ra = Await(std::move(a));
  auto rb = Await(std::move(b));
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra.value(), rb.value());
  EXPECT_EQ(NoticeRequests(), 4u);

  // A sign-out empties the cache: the next session fetches at once.
  w.api->ClearLocalPanelSession();
  auto out = Await(FetchNotices(*w.api));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), l10n::AppLocalizations().notLoggedInCannotGetNotice().toStdString());
  ASSERT_TRUE(Await(w.api->Login("user@example.com", "secret123")).ok());
  (void)Await(FetchNotices(*w.api));
  EXPECT_EQ(NoticeRequests(), 5u);
}

TEST_P(NoticeFlow, ClientNoticesHoldTheTaggedOnesNewestFirst) {
  state::Container c;
  PanelAction(c).HookSessionClear(*w.api);
  auto& holder = c.NotifierOf(clientNoticesProvider);
  EXPECT_TRUE(holder.Value().loading);
  Await(holder.Ensure());
  ASSERT_FALSE(holder.Value().error) << *holder.Value().error;
  ASSERT_EQ(holder.Value().notices.size(), 2u);
  EXPECT_EQ(holder.Value().notices[0]["id"], 3);
  EXPECT_EQ(holder.Value().notices[1]["id"], 1);
  // Built once: a second reader sends nothing.
  Await(holder.Ensure());
  EXPECT_EQ(NoticeRequests(), 1u);
  // A refresh goes past the cache.
  fake.SetJson("notices", Json::array({Notice(4, 400, {"OpenVorta"})}));
  Await(holder.Refresh());
  ASSERT_EQ(holder.Value().notices.size(), 1u);
  EXPECT_EQ(NoticeRequests(), 2u);

  // An expired login: building gives an empty list, a refresh the error.
  fake.Set("expired=1");
  holder.Invalidate();
  w.api->ClearNoticesCache();
  Await(holder.Ensure());
  EXPECT_FALSE(holder.Value().error);
  EXPECT_TRUE(holder.Value().notices.empty());
  fake.Set("expired=0");

  // The sign-out clears it; without a login it asks nothing.
  ASSERT_TRUE(w.api->token());
  fake.ClearLog();
  w.api->ClearLocalPanelSession();
  EXPECT_FALSE(holder.Value().loading);
  EXPECT_TRUE(holder.Value().notices.empty());
  Await(holder.Refresh());
  holder.Invalidate();
  Await(holder.Ensure());
  EXPECT_TRUE(holder.Value().notices.empty());
  EXPECT_FALSE(holder.Value().error);
  EXPECT_EQ(NoticeRequests(), 0u);
}

TEST_P(NoticeFlow, UserStatisticsFillTheBadgesAtMostEveryFiveMinutes) {
  fake.SetJson("stat", Json::array({2, 1, 0}));
  auto stat = Await(w.api->FetchUserStat());
  ASSERT_TRUE(stat);
  EXPECT_EQ(*stat, (std::vector<int64_t>{2, 1, 0}));
  // Callers in flight share one request; a short list counts as nothing.
  fake.ClearLog();
  auto a = w.api->FetchUserStat();
  auto b = w.api->FetchUserStat();
  EXPECT_EQ(Await(std::move(a)), Await(std::move(b)));
  EXPECT_EQ(StatRequests(), 1u);
  fake.SetJson("stat", Json::array({2, 1}));
  EXPECT_FALSE(Await(w.api->FetchUserStat()));
  fake.SetJson("stat", Json::array({"2", 1, 0}));
  EXPECT_FALSE(Await(w.api->FetchUserStat()));

  // The start-up refresh fills the counts; within 300 s a plain refresh
  // sends nothing, a forced one does, and a reset throttle lets it through.
  fake.SetJson("stat", Json::array({4, 3, 0}));
  state::Container c;
  PanelAction action(c);
  action.HookSessionClear(*w.api);
  Await(action.RefreshPanelDataInBackground());
  const auto& badges = c.NotifierOf(ticketUnreadStateProvider).Value();
  EXPECT_EQ(badges.pendingOrders, 4);
  EXPECT_EQ(badges.pendingTickets, 3);
  fake.ClearLog();
  now += 299s;
  Await(action.RefreshUserStatSilently(false));
  EXPECT_EQ(StatRequests(), 0u);
  Await(action.RefreshUserStatSilently(true));
  EXPECT_EQ(StatRequests(), 1u);
  action.ResetRefreshThrottle();
  auto x = action.RefreshUserStatSilently(false);
  auto y = action.RefreshUserStatSilently(true);  // joins the running one
  Await(std::move(x));
  Await(std::move(y));
  EXPECT_EQ(StatRequests(), 2u);

  // A refresh while one runs joins it; without a login nothing is sent.
  fake.ClearLog();
  now += 31s;
  auto p = action.RefreshPanelDataSilently(false);
  auto q = action.RefreshPanelDataSilently(true);
  EXPECT_EQ(Await(std::move(p)), std::nullopt);
  EXPECT_EQ(Await(std::move(q)), std::nullopt);
  EXPECT_LE(CountRequests(fake.Log(), Route("user/info", "public/user/info")), 1u);
  w.api->ClearLocalPanelSession();
  fake.ClearLog();
  Await(action.RefreshPanelDataSilently(true));
  Await(action.RefreshUserStatSilently(true));
  EXPECT_TRUE(fake.Log().empty());
}

TEST_P(NoticeFlow, AFailureReachesTheCallerOnlyWhenAskedFor) {
  state::Container c;
  PanelAction action(c);
  fake.Set("malformed=1");
  PanelRefreshOptions loud;
  loud.swallowErrors = false;
  auto failed = Await(action.RefreshPanelDataSilently(true, loud));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(Await(action.RefreshPanelDataSilently(true)));
  // A failed plain refresh starts no period: the next one runs.
  fake.Set("malformed=0");
  fake.ClearLog();
  (void)Await(action.RefreshPanelDataSilently(false, loud));
  EXPECT_GE(CountRequests(fake.Log(), Route("user/info", "public/user/info")), 1u);
  EXPECT_TRUE(w.api->token());
}

INSTANTIATE_TEST_SUITE_P(Dialects, NoticeFlow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PPanel" : "V2Board"; });

TEST(AnnouncementRows, BecomeNoticesInTheFirstDialectsShape) {
  struct Case {
    const char* name;
    Json row;
    Json tags;
  };
  const Case cases[] = {
      {"tags trimmed, blank and repeated ones dropped", Json{{"tags", {" news ", "news", nullptr, ""}}},
       Json::array({"news"})},
      {"a text tag is one tag, not split", Json{{"tags", " a,b "}}, Json::array({"a,b"})},
      {"a pop-up is this client's", Json{{"popup", true}}, Json::array({"Pellick"})},
      {"pinned adds the mark too", Json{{"pinned", 1}, {"tags", {"Pellick"}}}, Json::array({"Pellick", "pinned"})},
      {"no tags at all", Json::object(), Json::array()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(AnnouncementRowToLegacyNoticeJson(k.row)["tags"], k.tags);
  }
  const Json n = AnnouncementRowToLegacyNoticeJson(Json{{"id", "7"}, {"created_at", 5.9}, {"img_url", 3}});
  EXPECT_EQ(n["id"], 7);
  EXPECT_EQ(n["title"], "");
  EXPECT_EQ(n["created_at"], 5);
  EXPECT_EQ(n["updated_at"], 0);
  EXPECT_EQ(n["img_url"], "3");
  EXPECT_EQ(n["show"], false);
  EXPECT_TRUE(n["pinned"].is_null());

  // Unpublished rows go; a row without "show" stays, marked not shown, so
  // the filters drop it later.
  const Json body = {{"code", 200},
                     {"data", {{"list", {Json{{"id", 1}, {"show", 0}}, Json{{"id", 2}, {"show", false}},
                                         Json{{"id", 3}}, "junk", Json{{"id", 4}, {"show", true}}}}}}};
  const auto rows = AnnouncementRowsFromEnvelope(body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], 3);
  EXPECT_EQ(rows[0]["show"], false);
  EXPECT_EQ(rows[1]["id"], 4);
  EXPECT_TRUE(AnnouncementRowsFromEnvelope(Json{{"code", 500}, {"data", {{"list", Json::array()}}}}).empty());
}

}  // namespace
}  // namespace talvane::panel
