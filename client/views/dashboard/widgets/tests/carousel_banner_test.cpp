// The banner carousel: which links leave the client, and the banner's
// pages, turns and dots offscreen.
#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>

#include "client/l10n/app_localizations.hpp"
#include "client/views/dashboard/widgets/carousel_banner.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"

namespace talvane::views {
namespace {

using namespace testing;

// Puts each link through openLink with an opener that records the address instead of opening it. A
// blank link is dropped in silence, a web link reaches the opener, and the rest raise a snack
// without reaching it.
TEST(CarouselBanner, OnlyWebLinksAreOpened) {
  struct Case {
    const char* link;
    bool opened;
    bool snack;
  };
  const Case cases[] = {
      {"https://shop.example/offer", true, false},
      {"HTTP://shop.example", true, false},
      {"  https://shop.example/a?b=c  ", true, false},
      {"", false, false},
      {"   ", false, false},
      {"file:///etc/passwd", false, true},
      {"javascript:alert(1)", false, true},
      {"tg://resolve?domain=x", false, true},
      {"shop.example/offer", false, true},
      {"https://", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // A new model and spy for each case, so that no snack or address is counted twice.
    CarouselBannerModel m;
    std::vector<QUrl> opened;
    m.openUrl = [&](const QUrl& u) {
      opened.push_back(u);
      return true;
    };
    QSignalSpy snacks(&m, &CarouselBannerModel::snack);
    m.openLink(QString::fromUtf8(c.link));
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u);
    EXPECT_EQ(snacks.count(), c.snack ? 1 : 0);
  }
  // The desktop had nothing to open it with.
  CarouselBannerModel m;
  // The link is a good one here, so the snack can come only from the opener returning false.
  m.openUrl = [](const QUrl&) { return false; };
  QSignalSpy snacks(&m, &CarouselBannerModel::snack);
  m.openLink(QStringLiteral("https://shop.example"));
  ASSERT_EQ(snacks.count(), 1);
  EXPECT_EQ(snacks[0][0].toString(), l10n::AppLocalizations().unableToOpenLink());
}

struct BannerScreen : PageScreen {
  // The banner alone in the window, with these items.
  void LoadBanner(const char* items) {
    // The height is bound to implicitHeight so that the banner is laid out at the height it asks
    // for. The items are pasted in as they are and must be a valid QML array.
    const std::string page = std::string("CarouselBanner { width: 1000; height: implicitHeight; items: ") + items + " }\nItem";
    // A fatal assertion ends only the function it stands in. This wrapper, repeated by the callers
    // of LoadBanner, stops the test before it uses a null banner.
    ASSERT_NO_FATAL_FAILURE(Load(page.c_str()));
    top = TopItem(window);
    banner = FindNamed(top, QStringLiteral("carouselBanner"));
    ASSERT_NE(banner, nullptr);
  }
  // Both pointers are null until LoadBanner has run.
  QQuickItem* top = nullptr;
  QObject* banner = nullptr;
};

TEST_F(BannerScreen, SeveralPagesTurnAndWrapAround) {
  ASSERT_NO_FATAL_FAILURE(LoadBanner(R"([{image: "", link: ""}, {image: "", link: "https://shop.example"}])"));
  QObject* timer = FindNamed(top, QStringLiteral("carouselTimer"));
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->property("interval").toInt(), 4000);
  EXPECT_TRUE(FindNamed(top, QStringLiteral("carouselDots"))->property("visible").toBool());
  EXPECT_EQ(banner->property("currentIndex").toInt(), 0);
  // Emits the timer's own signal instead of waiting out its 4 seconds. With two pages the index
  // goes 0, 1 and back to 0.
  ASSERT_TRUE(QMetaObject::invokeMethod(timer, "triggered"));
  ASSERT_TRUE(SpinUntil([&] { return banner->property("currentIndex").toInt() == 1; }, 3s));
  ASSERT_TRUE(QMetaObject::invokeMethod(timer, "triggered"));
  ASSERT_TRUE(SpinUntil([&] { return banner->property("currentIndex").toInt() == 0; }, 3s));

  // A tap on the page without a link does nothing; on the other it opens.
  std::vector<QUrl> opened;
  auto* model = OwnModel<CarouselBannerModel>(top, QStringLiteral("carouselBanner"));
  ASSERT_NE(model, nullptr);
  model->openUrl = [&](const QUrl& u) {
    opened.push_back(u);
    return true;
  };
  Spin(1s);  // the turn has ended
  // The middle of a banner 1000 wide and 180 high. Page 0 is showing, whose link is empty.
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(500, 90));
  Spin(100ms);
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(QMetaObject::invokeMethod(timer, "triggered"));
  Spin(1200ms);
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(500, 90));
  ASSERT_TRUE(SpinUntil([&] { return !opened.empty(); }, 2s));
  EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://shop.example")));
}

// The timer must be stopped, not merely without effect, when there is no second page to turn to.
TEST_F(BannerScreen, OnePageNeitherTurnsNorShowsDots) {
  ASSERT_NO_FATAL_FAILURE(LoadBanner(R"([{image: "", link: ""}])"));
  EXPECT_FALSE(FindNamed(top, QStringLiteral("carouselTimer"))->property("running").toBool());
  EXPECT_FALSE(FindNamed(top, QStringLiteral("carouselDots"))->property("visible").toBool());
}

// The step lies between 399 and 400: a window 400 wide gives 180, one pixel less gives 130. The
// banner itself stays 1000 wide throughout, so it is the window's width that decides.
TEST_F(BannerScreen, TheHeightFollowsTheWindowWidth) {
  ASSERT_NO_FATAL_FAILURE(LoadBanner(R"([{image: "", link: ""}])"));
  window->resize(400, 600);
  ASSERT_TRUE(SpinUntil([&] { return banner->property("implicitHeight").toReal() == 180; }, 2s));
  window->resize(399, 600);
  ASSERT_TRUE(SpinUntil([&] { return banner->property("implicitHeight").toReal() == 130; }, 2s));
}

}  // namespace
}  // namespace talvane::views
