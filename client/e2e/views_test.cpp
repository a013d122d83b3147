// The main pages over the languages and a narrow window: a language picked
// at run time in the settings' language menu redraws every main page in
// that language's catalogue, as a fresh start would; at 380 px the texts of
// those pages fit in every language.
#include <QtCore/QFile>
#include <QtQuick/QQuickItem>
#include <QtTest/QTest>

#include <functional>
#include <iterator>
#include <span>

#include <gtest/gtest.h>

#include "client/e2e/world.hpp"
#include "client/l10n/texts.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/dashboard_model.hpp"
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
const Language kLanguages[] = {{"ja", "日本語"},          {"ko", "한국어"},       {"ru", "Русский"}, {"vi", "Tiếng Việt"},
                               {"zh_CN", "中文简体"}, {"zh_TW", "中文繁體"}, {"en", "English"}};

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

// The texts of what shows, sorted (a page kept by a stack may hold a
// hidden twin, which does not count).
QStringList ShownTexts() {
  QStringList out;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (!i->isVisible() || i->opacity() == 0) return;
    const QVariant text = i->property("text");
    if (text.typeId() == QMetaType::QString && !text.toString().trimmed().isEmpty()) out << text.toString();
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(views::testing::TopItem(Window()));
  out.sort();
  return out;
}

// The three main pages, each once the text that shows it has loaded.
struct MainPage {
  const char* name;
  QString (*label)();   // the navigation's label
  QString (*loaded)();  // a text the page shows once loaded
};
const MainPage kPages[] = {{"home", [] { return T().dashboard(); }, [] { return T().renewPlan(); }},
                           {"plans", [] { return T().plans(); }, [] { return T().month(); }},
                           {"account", [] { return T().profileDesc(); }, [] { return T().commissionBalance(); }}};

// Where a run-time switch leaves what each page showed, for a later start
// in that language.
QString TextsFile(const std::string& code, const MainPage& page) {
  return qEnvironmentVariable("TALVANE_E2E_DIR") + QStringLiteral("/texts-%1-%2.txt")
                                                        .arg(QString::fromStdString(code), QLatin1String(page.name));
}

// Whether the node card's node has a result of its start's delay test: the
// card then says whether it passed.
bool NodeTested() { return Views().Dashboard().selectorDelay() > 0 || !Views().Dashboard().selectorFailure().isEmpty(); }

// Picks the page and gives its texts once it has loaded (home once its
// node's test has ended).
QStringList VisitPage(const MainPage& page) {
  ClickText(page.label());
  if (std::string(page.name) == "home") {
    EXPECT_TRUE(WaitFor(NodeTested, 30s)) << "the node card's node is never tested";
  }
  EXPECT_TRUE(WaitFor([&] { return ShownTextsContaining(page.loaded()) > 0; })) << page.loaded().toStdString();
  // What loads with it (the plans' cards, the account's rows) has settled.
  QTest::qWait(500);
  return ShownTexts();
}

// Ends the program as the user quits it, once the home holds the language
// the next start is to show.
void QuitForTheNextStart(const std::string& next) {
  Views().Appearance().setLocale(QString::fromStdString(next));
  ASSERT_TRUE(WaitFor([&] { return Views().Appearance().locale() == QString::fromStdString(next); }));
  QTest::qWait(500);
  World::Get().program->Shell().OnTerminateRequest();
  WaitFor([] { return false; }, 20s);
  ADD_FAILURE() << "the client did not end";
}

TEST_F(Views_, ALanguagePickedAtRunTimeReachesEveryMainPage) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("login") && Views().Login().configReady(); }, 20s));
  // A kept session: later starts over this home open home at once.
  Click("rememberBox");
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
    for (const MainPage& page : kPages) {
      QFile out(TextsFile(code, page));
      ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
      out.write(VisitPage(page).join(QLatin1Char('\n')).toUtf8());
    }
    ClickText(T().dashboard());
  }
  // The later starts over this home take the languages in turn.
  if (!HasFailure() && qEnvironmentVariableIsSet("TALVANE_E2E_ROOT")) QuitForTheNextStart(kLanguages[0].code);
}

// A start in the language the one before it left: each main page shows the
// texts the run-time switch to that language showed.
TEST_F(Views_, AStartInALanguageShowsWhatTheSwitchToItShowed) {
  const std::string code = qEnvironmentVariable("TALVANE_E2E_LANGUAGE").toStdString();
  ASSERT_FALSE(code.empty()) << "TALVANE_E2E_LANGUAGE names the language";
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  ASSERT_EQ(Views().Appearance().locale().toStdString(), code);
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s));
  // The node sheet's warm-up draws its items once under the backdrop after
  // the first frames; its texts are no page's, so the pages are read once it
  // is gone.
  ASSERT_TRUE(WaitFor(
      [] {
        QObject* warmup = Find("sheetWarmup");
        return warmup && warmup->property("started").toBool() && !warmup->property("active").toBool();
      },
      30s))
      << "the node sheet's warm-up did not end";
  for (const MainPage& page : kPages) {
    SCOPED_TRACE(page.name);
    QFile in(TextsFile(code, page));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << in.fileName().toStdString();
    const QStringList switched = QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'));
    const QStringList started = VisitPage(page);
    Screenshot("views-start-" + code + "-" + page.name);
    QStringList onlySwitched, onlyStarted;
    for (const QString& t : switched)
      if (!started.contains(t)) onlySwitched << t;
    for (const QString& t : started)
      if (!switched.contains(t)) onlyStarted << t;
    EXPECT_TRUE(onlySwitched.isEmpty() && onlyStarted.isEmpty())
        << "only after the switch: [" << onlySwitched.join(QStringLiteral("] [")).toStdString()
        << "]; only after the start: [" << onlyStarted.join(QStringLiteral("] [")).toStdString() << "]";
  }
  ClickText(T().dashboard());
  for (size_t i = 0; i + 1 < std::size(kLanguages); ++i)
    if (code == kLanguages[i].code && !HasFailure()) QuitForTheNextStart(kLanguages[i + 1].code);
}

// At 380 px, in each of the languages, the main pages, the feature and node
// sheets and the settings show with no text cut.
void NarrowWindowFits(std::span<const Language> languages) {
  if (Route() != QStringLiteral("home")) {
    ASSERT_NO_FATAL_FAILURE(SignIn("views-380-login", "views-380-login-filled"));
  }
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s));
  Window()->resize(380, 720);
  QTest::qWait(300);
  for (const Language& l : languages) {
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
    ClickText(T().tools());
    EXPECT_TRUE(WaitFor(SettingsShow, 3s));
    Screenshot(std::string("views-380-") + code + "-5-settings");
    ASSERT_NO_FATAL_FAILURE(CloseSettings());
    ClickText(T().dashboard());
  }
}

// Two programs, so that neither runs long.
TEST_F(Views_, At380PixelsTheSettingsAreReachedAndNoTextIsCutInTheFirstFourLanguages) {
  NarrowWindowFits(std::span(kLanguages).first(4));
}

TEST_F(Views_, At380PixelsTheSettingsAreReachedAndNoTextIsCutInTheOtherLanguages) {
  NarrowWindowFits(std::span(kLanguages).subspan(4));
}

}  // namespace
}  // namespace views_test
}  // namespace talvane::e2e
