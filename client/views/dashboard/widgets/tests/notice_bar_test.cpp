// The dashboard's notice bar: its plain text, the length of a scroll cycle,
// which lists move it, and the bar scrolling offscreen.
#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>

#include "client/views/dashboard/widgets/notice_bar.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"

namespace talvane::views {
namespace {

using namespace testing;

// The title is always "t", so a text taken from the title by mistake would show up in the
// comparison.
Json Notice(Json content) { return Json{{"title", "t"}, {"content", std::move(content)}}; }

// Only the front of the list is looked at. When its content is blank once the tags are gone there
// is no text at all, and a later notice does not step in for it.
TEST(NoticeBar, TextOfTheNewestNotice) {
  struct Case {
    const char* name;
    std::vector<Json> notices;
    std::optional<QString> text;
  };
  const Case cases[] = {
      {"no notices", {}, std::nullopt},
      {"no content", {Json{{"title", "t"}}}, std::nullopt},
      {"blank content", {Notice("  \n ")}, std::nullopt},
      {"tags only", {Notice("<p><br/></p>")}, std::nullopt},
      {"html", {Notice("<p>Maintenance <b>tonight</b></p>\n<p>from 2:00</p>")},
       QStringLiteral("Maintenance tonight from 2:00")},
      {"the newest counts", {Notice("first"), Notice("second")}, QStringLiteral("first")},
      {"the newest is empty", {Notice(""), Notice("second")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NoticeBarText(c.notices), c.text);
  }
  // A tag leaves a space behind so that words do not run together, and a run of white space
  // shrinks to one space.
  EXPECT_EQ(StripHtml(QStringLiteral("a<br>b\t\tc")), QStringLiteral("a b c"));
}

// The time is (width + 48) x 35 ms, held between two limits. A width of 10 gives 2,030 ms and is
// raised to 45,000; a width of 100,000 gives 3,501,680 ms and is cut to 180,000.
TEST(NoticeBar, ACycleLastsBetween45SecondsAndThreeMinutes) {
  EXPECT_EQ(MarqueeCycleMs(10), 45'000);        // a short text
  EXPECT_EQ(MarqueeCycleMs(1352), 49'000);      // (1352 + 48) x 35
  EXPECT_EQ(MarqueeCycleMs(1352.01), 49'000);   // rounded to whole milliseconds
  EXPECT_EQ(MarqueeCycleMs(100'000), 180'000);  // a very long one
}

// Lists are handed straight to ApplyNotices, so no panel is needed. The count of textChanged tells
// whether a list would disturb the running scroll.
TEST(NoticeBar, OnlyANewTextMovesTheBar) {
  state::Container c;
  FakeActions actions{c};
  NoticeBarModel m(LocalServices(c, actions));
  QSignalSpy changes(&m, &NoticeBarModel::textChanged);
  EXPECT_FALSE(m.shown());
  m.ApplyNotices(std::vector<Json>{Notice("hello")});
  EXPECT_TRUE(m.shown());
  EXPECT_EQ(m.text(), QStringLiteral("hello"));
  m.ApplyNotices(std::vector<Json>{Notice(" hello ")});  // the same text: the scroll goes on
  EXPECT_EQ(changes.count(), 1);
  m.ApplyNotices(std::vector<Json>{Notice("news")});
  EXPECT_EQ(changes.count(), 2);
  m.ApplyNotices(std::nullopt);  // a failed fetch hides it
  EXPECT_FALSE(m.shown());
  EXPECT_EQ(changes.count(), 3);

  // An empty first list still ends the first load.
  NoticeBarModel empty(LocalServices(c, actions));
  // The text is empty before and after, yet the signal must come once. This takes a fresh model,
  // since the first one has already had its first list.
  QSignalSpy first(&empty, &NoticeBarModel::textChanged);
  empty.ApplyNotices(std::vector<Json>{});
  EXPECT_EQ(first.count(), 1);
  EXPECT_FALSE(empty.shown());
}

TEST_F(PageScreen, TheNoticeBarScrollsTheNewestNotice) {
  // The notice is set before the bar is loaded, so that it is there for the bar's first fetch.
  world.fake.SetJson("notices", Json::array({Json{{"title", "Hello"}, {"content", "<b>Server move</b> on Friday"},
                                                  {"show", 1}, {"tags", {"Pellick"}}, {"created_at", 1700000000}}}));
  ASSERT_NO_FATAL_FAILURE(Load("ScrollingNoticeBar"));
  QQuickItem* top = TopItem(window);
  QObject* bar = nullptr;
  // The bar stays hidden until the notices have arrived, so existing is not enough: it must be
  // visible too.
  ASSERT_TRUE(SpinUntil([&] {
    bar = FindNamed(top, QStringLiteral("noticeBar"));
    return bar && bar->property("visible").toBool();
  }, 10s));
  auto* model = OwnModel<NoticeBarModel>(top, QStringLiteral("noticeBar"));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->text(), QStringLiteral("Server move on Friday"));
  QObject* scroll = FindNamed(top, QStringLiteral("noticeScroll"));
  ASSERT_NE(scroll, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return scroll->property("running").toBool(); }, 5s));
  // A short text falls under the lower limit of the cycle.
  EXPECT_EQ(scroll->property("duration").toInt(), 45'000);
  // Any growth of the offset proves the movement; an exact position would depend on the machine's
  // speed.
  const double before = bar->property("offset").toDouble();
  EXPECT_TRUE(SpinUntil([&] { return bar->property("offset").toDouble() > before; }, 5s)) << "the text never moved";
}


}  // namespace
}  // namespace talvane::views
