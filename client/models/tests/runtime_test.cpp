/*
 * Checks how records are read from JSON, written back and compared: log lines, connections, proxy
 * groups, traffic and the application state at start-up. Input goes through FromJson or
 * Group::Read, where ReadError is the expected answer to a value the field does not accept, and
 * ToJson then shows the form that is written out. The last test builds AppState directly and pins
 * down which copies share their buffers and which do not. The tests share no data, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "client/models/runtime.hpp"

namespace talvane {
namespace {

TEST(CoreRecords, LogReading) {
  const Log warn = FromJson<Log>(Json::parse(R"({"LogLevel":"warning","Payload":"x","dateTime":"2001-01-01 00:00:00"})"));
  EXPECT_EQ(warn.logLevel, LogLevel::kWarning);
  EXPECT_NE(warn.dateTime, "2001-01-01 00:00:00") << "the time of reading, not the given one";
  // 19 is the length of the form "2001-01-01 00:00:00": ten characters of date, a space and eight
  // of time.
  EXPECT_EQ(warn.dateTime.size(), 19u);
  EXPECT_EQ(FromJson<Log>(Json::parse("{}")).logLevel, LogLevel::kInfo);
  // A null level reads like a missing one instead of throwing, and the missing payload becomes
  // empty text.
  EXPECT_EQ(FromJson<Log>(Json::parse(R"({"LogLevel":null})")).payload, "");
  try {
    // Level names are matched by exact case: "warning" was accepted above, "Warning" is not.
    FromJson<Log>(Json::parse(R"({"LogLevel":"Warning"})"));
    // Reached only when nothing was thrown; without it a reader that accepts the value would pass
    // unnoticed.
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("`Warning` is not one of the supported values: debug, info, warning, error, silent"),
              std::string::npos)
        << e.what();
  }
}

TEST(CoreRecords, ConnectionReading) {
  struct Case {
    const char* json;
    bool ok;
  } metadata[] = {
      {R"({"uid":12.9})", true},        {R"({"sourcePort":"443"})", true}, {R"({"sourcePort":443})", false},
      {R"({"dnsMode":"fake-ip"})", true}, {R"({"dnsMode":"fake"})", false}, {R"({"sourceGeoIP":["CN",1]})", false},
  };
  for (const auto& c : metadata) {
    if (c.ok)
      EXPECT_NO_THROW(FromJson<Metadata>(Json::parse(c.json))) << c.json;
    else
      EXPECT_THROW(FromJson<Metadata>(Json::parse(c.json)), ReadError) << c.json;
  }
  // The fraction is dropped, not rounded: 12.9 gives 12.
  EXPECT_EQ(FromJson<Metadata>(Json::parse(R"({"uid":12.9})")).uid, 12);
  EXPECT_EQ(FromJson<Metadata>(Json::parse(R"({"dnsMode":"fake-ip"})")).dnsMode, DnsMode::kFakeIp);
  EXPECT_FALSE(FromJson<Metadata>(Json::parse("{}")).dnsMode);

  // The start time has nanoseconds and an offset so that both conversions show: 12:00 at +08:00
  // becomes 04:00 UTC, and .123456789 is cut to 123456 microseconds.
  Json t = Json::parse(R"({"id":"c1","upload":10,"download":20.7,"start":"2024-03-05T12:00:00.123456789+08:00",
                           "metadata":{"host":"example.org"},"chains":[],"rule":"MATCH","rulePayload":""})");
  const TrackerInfo info = FromJson<TrackerInfo>(t);
  EXPECT_EQ(info.download, 20);
  EXPECT_TRUE(info.start.utc);
  EXPECT_EQ(info.start.micros % 1000000, 123456);
  EXPECT_FALSE(info.downloadSpeed);
  EXPECT_EQ(ToJson(info)["start"], "2024-03-05T04:00:00.123456Z");
  // An empty chains list was accepted above; a missing one must throw.
  t.erase("chains");
  EXPECT_THROW(FromJson<TrackerInfo>(t), ReadError);
}

TEST(CoreRecords, GroupsAndTraffic) {
  for (const char* type : {"LoadBalance", "loadbalance", "load-balance"})
    EXPECT_EQ(Group::Read(Json{{"type", type}, {"name", "G"}}).type, GroupType::kLoadBalance) << type;
  EXPECT_THROW(Group::Read(Json{{"type", "direct"}, {"name", "G"}}), ReadError);
  const Group g = Group::Read(Json{{"type", "Selector"}, {"name", "G"}});
  EXPECT_TRUE(g.all.empty());
  EXPECT_EQ(g.icon, "");
  // Reading accepts "Selector", but writing gives the one spelling "select".
  EXPECT_EQ(ToJson(g)["type"], "select");

  Group urltest = With(g, &Group::type, GroupType::kURLTest);
  urltest.now = "one";
  // The URL test group answers with its own `now` and not with the name passed in.
  EXPECT_EQ(urltest.CurrentSelectedName("two"), "one");
  Group selector = With(g, &Group::now, std::optional<std::string>("one"));
  EXPECT_EQ(selector.CurrentSelectedName(""), "one");
  EXPECT_EQ(g.CurrentSelectedName(""), "");

  const Traffic t = FromJson<Traffic>(Json::parse(R"({"up":1.5})"));
  // A real stays real when written, and the missing `down` is written as the integer 0.
  EXPECT_EQ(ToJson(t).dump(), R"({"up":1.5,"down":0})");
  EXPECT_EQ(ToJson(FromJson<Traffic>(Json::parse(R"({"up":3,"down":4})"))).dump(), R"({"up":3,"down":4})");
  EXPECT_EQ(FromJson<Traffic>(Json::parse(R"({"up":1})")), FromJson<Traffic>(Json::parse(R"({"up":1.0})")))
      << "an integer equals the real of the same value";

  std::vector<DelayState> delays{{0, false}, {120, false}, {-1, false}, {35, true}};
  // Expected order: the entry with the flag set comes first although 35 is less than 120, then the
  // positive delay, then 0, and -1 last.
  std::sort(delays.begin(), delays.end(), [](auto& a, auto& b) { return DelayState::Compare(a, b) < 0; });
  EXPECT_EQ(delays[0].delay, 35);
  EXPECT_EQ(delays[1].delay, 120);
  EXPECT_EQ(delays[2].delay, 0);
  EXPECT_EQ(delays[3].delay, -1);
}

TEST(AppStateRecord, StartUpValuesAndBufferIdentity) {
  const AppState a = AppState::AtStartUp(Brightness::kDark, 10);
  EXPECT_EQ(a.pageLabel, PageLabel::kDashboard);
  EXPECT_EQ(a.coreStatus, CoreStatus::kConnecting);
  EXPECT_EQ(a.logs.MaxLength(), 1000u);
  EXPECT_EQ(a.requests.MaxLength(), 1000u);
  EXPECT_EQ(a.traffics.MaxLength(), 30u);
  AppState copy = a;
  EXPECT_EQ(copy, a) << "a copy shares the buffers";
  EXPECT_EQ(copy.Hash(), a.Hash());
  const AppState b = AppState::AtStartUp(Brightness::kDark, 10);
  EXPECT_NE(a, b) << "distinct buffers, however filled, differ";
  // Only the copy's delay map changes here, so the inequality below comes from that map and not
  // from the buffers, which are still shared.
  copy.delayMap.Set("http://t/", {{"a", 5}});
  EXPECT_NE(copy, a);

  // With room for 3, the oldest entries go first: 1 and 2 are dropped at construction, and adding
  // 6 drops 3.
  FixedList<int> list(3, {1, 2, 3, 4, 5});
  EXPECT_EQ(list.List(), (std::vector<int>{3, 4, 5}));
  list.Add(6);
  EXPECT_EQ(list.List(), (std::vector<int>{4, 5, 6}));
  FixedList<int> other = list.CopyWith();
  other.Add(7);
  EXPECT_EQ(list.List().back(), 6) << "a copy has its own entries";
}

}  // namespace
}  // namespace talvane
