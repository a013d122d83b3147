// The main pages over the languages and a narrow window: a language picked
// at run time in the settings' language menu redraws every main page in
// that language's catalogue, as a fresh start would; at 380 px the texts of
// those pages fit in every language.
#include <QtQuick/QQuickItem>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "client/e2e/world.hpp"
#include "client/l10n/texts.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
// Its own namespace: the test programs are built in batches of sources.
namespace views_test {
namespace {

using Views_ = ProgramTest;

struct Language {
  const char* code;
  const char* name;  // as the menu names it, in its own script
};
const Language kLanguages[] = {{"ja", "日本語"},          {"ko", "한국인"},       {"ru", "Русский"}, {"vi", "Tiếng Việt"},
                               {"zh_CN", "中文简体"}, {"zh_TW", "中文繁体"}, {"en", "English"}};

// The language menu of the settings hub, by clicks: the gear, the language
// row, the language's own name.
void PickLanguage(const Language& l) {
  Click("settingsButton");
  Click("localeItem");
  ClickText(QString::fromUtf8(l.name));
  ASSERT_TRUE(WaitFor([&] { return Views().Appearance().locale() == QLatin1String(l.code); })) << l.code;
  ASSERT_NO_FATAL_FAILURE(CloseSettings());
}

// The visible texts that are cut: elided, or wider than their box.
std::vector<std::string> CutTexts(QQuickItem* item) {
  std::vector<std::string> out;
  if (!item->isVisible() || item->opacity() == 0) return out;
  if (QString::fromLatin1(item->metaObject()->className()).startsWith(QLatin1String("QQuickText")) &&
      item->property("truncated").toBool())
    out.push_back(item->property("text").toString().toStdString());
  for (QQuickItem* child : item->childItems())
    for (auto& t : CutTexts(child)) out.push_back(std::move(t));
  return out;
}

// Whether an item of that name shows (a page kept by a stack may hold a
// hidden twin).
bool Shows(QQuickItem* item, const QString& name) {
  if (!item->isVisible()) return false;
  if (item->objectName() == name && item->width() > 0) return true;
  for (QQuickItem* child : item->childItems())
    if (Shows(child, name)) return true;
  return false;
}

bool SettingsShow() { return Shows(views::testing::TopItem(Window()), QStringLiteral("localeItem")); }

// The sheet's back arrow closes the settings (a page pushed in the narrow
// layout has one of its own), else Escape.
void CloseSettings() {
  for (int i = 0; i < 4 && SettingsShow(); ++i) {
    QQuickItem* top = views::testing::TopItem(Window());
    if (Shows(top, QStringLiteral("backButton"))) Click("backButton");
    else if (Shows(top, QStringLiteral("sheetBack"))) Click("sheetBack");
    else QTest::keyClick(Window(), Qt::Key_Escape);
    WaitFor([] { return !SettingsShow(); }, 1s);
  }
  ASSERT_FALSE(SettingsShow());
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += " [" + t + "]";
  return out;
}

TEST_F(Views_, ALanguagePickedAtRunTimeReachesEveryMainPage) {
  ASSERT_NO_FATAL_FAILURE(SignIn("views-01-login", "views-02-login-filled"));
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s));
  ASSERT_TRUE(WaitFor([] { return ShownTextsContaining(QStringLiteral("Renew Plan")) > 0; }));
  for (const Language& l : kLanguages) {
    const std::string code = l.code;
    SCOPED_TRACE(code);
    ASSERT_NO_FATAL_FAILURE(PickLanguage(l));
    const bool english = code == "en";
    // The dashboard's card: the button and the reset line, both made in C++.
    EXPECT_TRUE(WaitFor([] { return ShownTextsContaining(T().renewPlan()) > 0; })) << T().renewPlan().toStdString();
    EXPECT_GT(ShownTextsContaining(T().trafficResetDate(QStringLiteral("12"))), 0);
    if (!english) {
      EXPECT_EQ(ShownTextsContaining(QStringLiteral("Renew Plan")), 0);
    }
    Screenshot(std::string("views-lang-") + code + "-1-home");
    // The plans page: the period names of the cards.
    ClickText(T().plans());
    EXPECT_TRUE(WaitFor([] { return ShownTextsContaining(T().month()) > 0; })) << T().month().toStdString();
    if (!english) {
      EXPECT_EQ(ShownTextsContaining(QStringLiteral("Monthly")), 0);
    }
    Screenshot(std::string("views-lang-") + code + "-2-plans");
    // The account page: the commission balance of the invite row.
    ClickText(T().profileDesc());
    EXPECT_TRUE(WaitFor([] { return ShownTextsContaining(T().commissionBalance()) > 0; }))
        << T().commissionBalance().toStdString();
    if (!english) {
      EXPECT_EQ(ShownTextsContaining(QStringLiteral("Commission balance")), 0);
    }
    Screenshot(std::string("views-lang-") + code + "-3-account");
    ClickText(T().dashboard());
  }
}

TEST_F(Views_, At380PixelsTheSettingsAreReachedAndNoTextIsCut) {
  if (Route() != QStringLiteral("home")) {
    ASSERT_NO_FATAL_FAILURE(SignIn("views-380-login", "views-380-login-filled"));
  }
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s));
  Window()->resize(380, 720);
  QTest::qWait(300);
  for (const Language& l : kLanguages) {
    const std::string code = l.code;
    SCOPED_TRACE(code);
    Views().Appearance().setLocale(QString::fromLatin1(l.code));
    QTest::qWait(200);
    const QString pages[] = {T().dashboard(), T().plans(), T().profileDesc()};
    int n = 0;
    for (const QString& page : pages) {
      ClickText(page);
      QTest::qWait(400);
      const auto cut = CutTexts(views::testing::TopItem(Window()));
      EXPECT_TRUE(cut.empty()) << page.toStdString() << ":" << Joined(cut);
      Screenshot(std::string("views-380-") + code + "-" + std::to_string(++n));
    }
    // The dashboard's feature sheet and its cards.
    ClickText(T().dashboard());
    Click("featureButton");
    QTest::qWait(700);
    const auto cut = CutTexts(views::testing::TopItem(Window()));
    EXPECT_TRUE(cut.empty()) << "features:" << Joined(cut);
    Screenshot(std::string("views-380-") + code + "-4-features");
    // A press above the sheet closes it (over the map when it has gone).
    QTest::mouseClick(Window(), Qt::LeftButton, Qt::NoModifier, QPoint(190, 160));
    QTest::qWait(700);
    // The node sheet: its title beside the sheet's actions.
    Click("proxySelector");
    QTest::qWait(700);
    const auto nodes = CutTexts(views::testing::TopItem(Window()));
    EXPECT_TRUE(nodes.empty()) << "node sheet:" << Joined(nodes);
    Screenshot(std::string("views-380-") + code + "-6-nodes");
    CloseSheet();
    ClickText(T().profileDesc());
    // The account page's last row opens the settings in the narrow layout.
    ClickText(T().tools() + QStringLiteral(" / ") + T().settings());
    EXPECT_TRUE(WaitFor(SettingsShow, 3s));
    Screenshot(std::string("views-380-") + code + "-5-settings");
    ASSERT_NO_FATAL_FAILURE(CloseSettings());
    ClickText(T().dashboard());
  }
}

}  // namespace
}  // namespace views_test
}  // namespace talvane::e2e
