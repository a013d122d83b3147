// The pages as a person uses them, on a local profile without sign-in: the
// log view (newest line on top, its search ended by leaving it), hosts that
// reach the core when saved (the page still open), and a node that refuses
// told from one that times out. The tests run in order on one start; the last stops a node.
#include <QtCore/QCoreApplication>
#include <QtQuick/QQuickItem>
#include <QtTest/QTest>

#include <functional>

#include <gtest/gtest.h>

#include "client/app/shell_providers.hpp"
#include "client/e2e/world.hpp"
#include "client/l10n/texts.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
namespace pages_test {
namespace {

using Pages = ProgramTest;

// The shown text items of the log list that read text exactly.
QQuickItem* LogLine(const QString& text) {
  auto* list = qobject_cast<QQuickItem*>(Find("logList"));
  if (!list || !list->isVisible()) return nullptr;
  QQuickItem* found = nullptr;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (i->isVisible() && i->property("text").toString() == text) found = i;
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(list);
  return found;
}

double SceneY(QQuickItem* i) { return i->mapToScene(QPointF(0, 0)).y(); }

QQuickItem* ShownLogsView() {
  auto* v = qobject_cast<QQuickItem*>(Find("logsView"));
  return v && v->isVisible() ? v : nullptr;
}

TEST_F(Pages, TheLogViewShowsTheNewestLineOnTopAndLeavingItEndsItsSearch) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  TurnLogViewOn();
  ClickText(T().logs());
  ASSERT_TRUE(WaitFor([] { return ShownLogsView() != nullptr; }, 5s));
  auto& logs = Container().NotifierOf(providers::logsProvider);
  for (int i = 0; i < 5; ++i) logs.AddLog(Log{LogLevel::kInfo, "pages line " + std::to_string(i), "2026-12-18 10:00:0" + std::to_string(i)});
  ASSERT_TRUE(WaitFor([] { return LogLine(QStringLiteral("pages line 4")) && LogLine(QStringLiteral("pages line 3")); }, 5s));
  // Followed: the list at its start, the newest line at the top in full.
  // The client's own lines (its polling) may come in above the test's, so
  // the test's line is in view at the top of the test's lines.
  auto* list = qobject_cast<QQuickItem*>(Find("logList"));
  auto atTop = [list](const char* line) {
    QQuickItem* i = LogLine(QLatin1String(line));
    const double below = i ? SceneY(i) - SceneY(list) : -1;
    return list->property("atYBeginning").toBool() && below >= -0.5 && below + i->height() <= list->height();
  };
  // Once the follow animation, and what it corrects, has settled.
  EXPECT_TRUE(WaitSteady([&] { return atTop("pages line 4"); }, 500ms, 5s))
      << "the newest line lies " << SceneY(LogLine(QStringLiteral("pages line 4"))) - SceneY(list) << " below the top";
  Screenshot("pages-01-logs-newest-on-top");
  // Newest above older.
  EXPECT_LT(SceneY(LogLine(QStringLiteral("pages line 4"))), SceneY(LogLine(QStringLiteral("pages line 3"))));

  // A line that comes later shows above them, in view.
  logs.AddLog(Log{LogLevel::kWarning, "pages line 5", "2026-12-18 10:00:05"});
  ASSERT_TRUE(WaitFor([] { return LogLine(QStringLiteral("pages line 5")) != nullptr; }, 5s));
  EXPECT_TRUE(WaitSteady([&] { return atTop("pages line 5"); }, 500ms, 5s)) << "the list did not follow";
  EXPECT_LT(SceneY(LogLine(QStringLiteral("pages line 5"))), SceneY(LogLine(QStringLiteral("pages line 4"))));

  // Search: the field narrows the list and blocks close and back while open.
  Click("searchButton");
  Type("searchField", QStringLiteral("line 2"));
  QQuickItem* view = ShownLogsView();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(WaitFor([&] { return view->property("searching").toBool() && !LogLine(QStringLiteral("pages line 4")); }, 3s));
  EXPECT_TRUE(WaitFor([] { return Container().Read(app::backBlockProvider); }, 2s));
  Screenshot("pages-02-logs-searching");
  // Another page: the search is over, the window closes and goes back again.
  ClickText(T().dashboard());
  EXPECT_TRUE(WaitFor([&] { return !view->property("searching").toBool(); }, 3s)) << "the search stays on";
  EXPECT_TRUE(WaitFor([] { return !Container().Read(app::backBlockProvider); }, 3s)) << "close and back stay blocked";
  Screenshot("pages-03-dashboard-after-a-search");
  ClickText(T().logs());
  ASSERT_TRUE(WaitFor([] { return ShownLogsView() != nullptr; }, 5s));
  EXPECT_TRUE(WaitFor([] { return LogLine(QStringLiteral("pages line 4")) != nullptr; }, 3s)) << "the list stays narrowed";
  ClickText(T().dashboard());
}

// The hosts entry saved in the basic configuration: the core resolves the
// name by it at once, with no restart.
void SetMode(Mode mode) {
  Container().NotifierOf(providers::patchVortaConfigProvider).Update([mode](const VortaConfig& p) {
    VortaConfig next = p;
    next.mode = mode;
    return std::optional<VortaConfig>(next);
  });
}

// Whatever the test left: the rule mode, stopped, no sheet.
struct BackToRuleMode {
  ~BackToRuleMode() {
    const auto open = [] { return std::tuple(Shown("inputListEditor"), Shown("configView"), Shown("toolsView")); };
    for (int i = 0; i < 4 && open() != std::tuple(false, false, false); ++i) {
      const auto before = open();
      QTest::keyClick(Window(), Qt::Key_Escape);
      WaitFor([&] { return open() != before; }, 3s);  // the uppermost one closed
    }
    if (Views().Dashboard().running()) {
      Click("quickConnect");
      WaitFor([] { return !Views().Dashboard().running(); }, 10s);
    }
    SetMode(Mode::kRule);
  }
};

TEST_F(Pages, HostsSavedInTheBasicConfigurationReachTheCoreAtOnce) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  BackToRuleMode after;
  // Direct: the core itself resolves the name the request asks for.
  SetMode(Mode::kDirect);
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  const std::string origin = w.origin.Url("/whoami");
  const std::string port = origin.substr(origin.rfind(':') + 1, origin.find('/', 7) - origin.rfind(':') - 1);
  const std::string named = "http://hosts-e2e.test:" + port + "/whoami";
  // The mode reaches the running core a moment later.
  ASSERT_TRUE(WaitFor([&] { return Curl(MixedPort(), origin) == "127.0.0.1"; }, 10s)) << "not direct";
  EXPECT_EQ(Curl(MixedPort(), named), "") << "the name resolves before it is in the hosts";

  ClickText(QStringLiteral("\u2699"));
  Click("configItem");
  Click("HostsItem");
  Click("addButton");
  Type("keyField", QStringLiteral("hosts-e2e.test"));
  Type("valueField", QStringLiteral("127.0.0.1"));
  Screenshot("pages-04-hosts-entry");
  Click("confirmButton");
  ASSERT_TRUE(WaitFor([] { return !Shown("keyField"); }, 3s));
  const auto saved = [] {
    const StringMap& hosts = Container().Read(providers::patchVortaConfigProvider).hosts;
    return hosts.Find("hosts-e2e.test") != nullptr;
  };
  // The entry is saved, and reaches the core, while the page stays open.
  EXPECT_TRUE(WaitFor(saved, 5s)) << "the confirmed entry waits for the page to be left";
  std::string answer;
  EXPECT_TRUE(WaitFor([&] {
    answer = Curl(MixedPort(), named);
    return answer == "127.0.0.1";
  }, 20s)) << "with the page open the core does not resolve the saved name: '" << answer << "'";
  EXPECT_TRUE(Shown("inputListEditor")) << "the hosts page closed";
  Screenshot("pages-05-hosts-saved-page-open");
  // Back from the editor keeps its entries.
  QTest::keyClick(Window(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([] { return !Shown("inputListEditor"); }, 5s));
  ASSERT_TRUE(WaitFor(saved, 5s));
  Screenshot("pages-05-hosts-saved");
  EXPECT_TRUE(WaitFor([&] {
    answer = Curl(MixedPort(), named);
    return answer == "127.0.0.1";
  }, 20s)) << "the core does not resolve the saved name: '" << answer << "'";
}

QString DelayTextOf(const char* card) {
  auto* item = qobject_cast<QQuickItem*>(Find(card));
  QObject* text = item ? views::testing::FindNamed(item, QStringLiteral("delayText")) : nullptr;
  return text && text->property("visible").toBool() ? text->property("text").toString() : QString();
}

// Last: node b is stopped for good.
TEST_F(Pages, ANodeThatRefusesShowsFailedInTheLanguageAndNotTimeout) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 10s));
  // A test address the nodes reach.
  auto settings = Container().Read(providers::appSettingProvider);
  settings.testUrl = w.origin.Url("/whoami");
  Container().NotifierOf(providers::appSettingProvider).Set(settings);
  w.nodeB.Stop();
  Click("proxySelector");
  ASSERT_TRUE(WaitFor([] { return Find("proxyCard_b") != nullptr; }, 5s));
  Click("latencyTestButton");
  EXPECT_TRUE(WaitFor([] { return DelayTextOf("proxyCard_b") == T().delayFailed(); }, 5s))
      << DelayTextOf("proxyCard_b").toStdString();
  EXPECT_TRUE(WaitFor([] { return DelayTextOf("proxyCard_a").endsWith(QStringLiteral(" ms")); }, 5s))
      << DelayTextOf("proxyCard_a").toStdString();
  Screenshot("pages-06-refused-node-en");
  // In another language the card's words are that language's.
  Views().Appearance().setLocale(QStringLiteral("ja"));
  EXPECT_TRUE(WaitFor([] { return DelayTextOf("proxyCard_b") == QStringLiteral("失敗"); }, 3s))
      << DelayTextOf("proxyCard_b").toStdString();
  Screenshot("pages-07-refused-node-ja");
  Views().Appearance().setLocale(QStringLiteral("en"));
  CloseSheet();
}

}  // namespace
}  // namespace pages_test
}  // namespace talvane::e2e
