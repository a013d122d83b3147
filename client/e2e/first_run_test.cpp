// A new user's first road through the real program: the login page of a
// first start, sign-in at the fake panel, the subscription's nodes applied
// with the bundled GEO data, Quick connect, a page and a 5 MB file through
// the mixed port and a Shadowsocks node, the desktop's proxy setting while
// running; a port held by another program and a profile the core refuses;
// another node, and delay figures. The tests run in order on one start.
#include <QtNetwork/QTcpServer>
#include <QtQml/QQmlContext>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "client/app/application.hpp"
#include "client/app/managers.hpp"
#include "client/e2e/world.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/views.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::e2e {
namespace {

using FirstRun = ProgramTest;

TEST_F(FirstRun, SignInApplyConnectAndFetchThroughTheNode) {
  // The first read starts the desktop's settings service, which takes its
  // time on a loaded machine.
  const std::string modeBefore = Gsettings("org.gnome.system.proxy", "mode");
  ASSERT_FALSE(modeBefore.empty()) << "the desktop's proxy setting could not be read";
  ASSERT_NO_FATAL_FAILURE(SignIn("01-first-start-login", "02-login-filled"));

  // The subscription is downloaded and applied with the client's own
  // settings, whose DNS names GEO categories: the node card names node a.
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s))
      << Views().Dashboard().selectorLabel().toStdString() << " / " << Notice().toStdString();
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised(); }, 10s));
  Screenshot("03-home-applied");
  EXPECT_TRUE(ButtonSays(QStringLiteral("\u23FB  Quick connect"))) << ButtonText().toStdString();

  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  EXPECT_TRUE(ButtonSays(QStringLiteral("\u23FB  Disconnect port"))) << ButtonText().toStdString();
  const int mixed = MixedPort();
  EXPECT_TRUE(testsupport::PortAccepts(mixed)) << mixed;
  EXPECT_EQ(Curl(mixed, w.origin.Url("/whoami")), "127.0.0.2");
  testsupport::TempDir downloads("e2e-download");
  Curl(mixed, w.origin.Url("/big.bin"), downloads.Join("big.bin"));
  EXPECT_EQ(Sha256Of(downloads.Join("big.bin")), w.bigSha256);

  // The desktop's proxy points at the mixed port while the proxy runs.
  EXPECT_TRUE(WaitFor([] { return Gsettings("org.gnome.system.proxy", "mode") == "'manual'"; }, 10s))
      << Gsettings("org.gnome.system.proxy", "mode");
  EXPECT_EQ(Gsettings("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(Gsettings("org.gnome.system.proxy.http", "port"), std::to_string(mixed));
  Screenshot("04-running");

  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
  EXPECT_TRUE(ButtonSays(QStringLiteral("\u23FB  Quick connect"))) << ButtonText().toStdString();
  EXPECT_TRUE(WaitFor([&] { return Gsettings("org.gnome.system.proxy", "mode") == modeBefore; }, 10s))
      << Gsettings("org.gnome.system.proxy", "mode") << " vs " << modeBefore;
  EXPECT_FALSE(testsupport::PortAccepts(mixed));
  Screenshot("05-disconnected");
}

TEST_F(FirstRun, APortHeldByAnotherProgramLeavesTheButtonIdleWithTheError) {
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised() && !Views().Dashboard().running(); }, 10s));
  const int mixed = MixedPort();
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::Any, static_cast<quint16>(mixed)));
  QStringList seen;
  auto* status = qobject_cast<app::StatusManager*>(qvariant_cast<QObject*>(
      w.program->Shell().Engine().rootContext()->contextProperty(QStringLiteral("statusManager"))));
  ASSERT_NE(status, nullptr);
  auto record = QObject::connect(status, &app::StatusManager::changed, status, [&] {
    for (const auto& m : status->Shown())
      if (!seen.contains(QString::fromStdString(m.text))) seen << QString::fromStdString(m.text);
  });
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Notice().isEmpty(); }, 10s));
  EXPECT_TRUE(Notice().contains(QString::number(mixed))) << Notice().toStdString();
  // One notice, the client's: the core's own log line of the same failure
  // is not shown beside it.
  QTest::qWait(1000);
  EXPECT_EQ(status->Shown().size() + status->Waiting(), 1u) << seen.join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(Notice().startsWith(QStringLiteral("mixed-port %1: ").arg(mixed))) << Notice().toStdString();
  QObject::disconnect(record);
  Screenshot("06-port-held");
  EXPECT_FALSE(Views().Dashboard().running());
  EXPECT_TRUE(ButtonSays(QStringLiteral("\u23FB  Quick connect"))) << ButtonText().toStdString();
  holder.close();

  // Once the port is free, one more click connects.
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  EXPECT_EQ(Curl(mixed, w.origin.Url("/whoami")), "127.0.0.2");
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
}

// A renewal whose profile the core refuses to run names why, and the
// profile before it stays in force: the proxy keeps serving through it, and
// so does the next start.
TEST_F(FirstRun, AProfileTheCoreRefusesIsShownAndTheOneBeforeRuns) {
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised() && !Views().Dashboard().running(); }, 10s));
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  // Well-formed, so the core's check passes it, but the core cannot load it.
  ostrel::testpeer::WriteFile(w.origin.Www("sub.yaml"), w.SubscriptionYaml("  - DOMAIN,refused.example,NOPE\n"));
  Click("proxySelector");
  Click("renewButton");
  ASSERT_TRUE(WaitFor([] { return Notice().contains(QStringLiteral("NOPE")); }, 20s)) << Notice().toStdString();
  Screenshot("07-profile-refused");
  CloseSheet();
  // Still running means still listening, on the profile before.
  EXPECT_TRUE(Views().Dashboard().running());
  EXPECT_EQ(Views().Dashboard().running(), testsupport::PortAccepts(MixedPort()));
  EXPECT_EQ(Curl(MixedPort(), w.origin.Url("/whoami")), "127.0.0.2");
  EXPECT_EQ(Views().Dashboard().selectorLabel(), QStringLiteral("a"));
  if (Views().Dashboard().running()) {
    Click("quickConnect");
    ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
  }
  // What the sheet said is gone before the start.
  ASSERT_TRUE(WaitFor([] { return Notice().isEmpty(); }, 10s)) << Notice().toStdString();
  Click("quickConnect");
  // The start applies the stored profile, the one before the refused text.
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  EXPECT_FALSE(Notice().contains(QStringLiteral("NOPE"))) << Notice().toStdString();
  EXPECT_EQ(Curl(MixedPort(), w.origin.Url("/whoami")), "127.0.0.2");
  Screenshot("08-refused-connect");
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));

  // The good subscription again.
  ostrel::testpeer::WriteFile(w.origin.Www("sub.yaml"), w.SubscriptionYaml());
  Click("proxySelector");
  Click("renewButton");
  ASSERT_TRUE(WaitFor([] { return Find("proxyCard_b") != nullptr; }, 20s));
  CloseSheet();
}

TEST_F(FirstRun, AnotherNodeChangesTheExitAndADelayTestShowsFigures) {
  // The user's own delay-test address: the default one is not reachable here.
  auto settings = Container().Read(providers::appSettingProvider);
  settings.testUrl = w.origin.Url("/whoami");
  Container().NotifierOf(providers::appSettingProvider).Set(settings);
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised() && !Views().Dashboard().running(); }, 10s));
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  EXPECT_EQ(Curl(MixedPort(), w.origin.Url("/whoami")), "127.0.0.2");

  Click("proxySelector");
  Click("latencyTestButton");
  auto delayText = [](const char* card) {
    QObject* o = Find(card);
    QObject* text = o ? o->findChild<QObject*>(QStringLiteral("delayText")) : nullptr;
    return text ? text->property("text").toString() : QString();
  };
  ASSERT_TRUE(WaitFor([&] {
    return delayText("proxyCard_a").endsWith(QStringLiteral(" ms")) && delayText("proxyCard_b").endsWith(QStringLiteral(" ms"));
  }, 20s)) << delayText("proxyCard_a").toStdString() << " / " << delayText("proxyCard_b").toStdString();
  Screenshot("09-delay-figures");

  Click("proxyCard_b");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("b"); }, 5s));
  // The origin sees the other node's source address.
  EXPECT_TRUE(WaitFor([&] { return Curl(MixedPort(), w.origin.Url("/whoami")) == "127.0.0.3"; }, 10s));
  CloseSheet();
  Screenshot("10-node-b");
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
}

// Node b was chosen in Smart mode (the test before): Global, chosen while
// connected, carries it over, shown and as the exit; Smart keeps it.
TEST_F(FirstRun, TheNodeChosenInSmartModeIsCarriedIntoGlobal) {
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().mode() == QStringLiteral("rule"); }, 5s));
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("b"); }, 5s))
      << Views().Dashboard().selectorLabel().toStdString();
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  EXPECT_EQ(Curl(MixedPort(), w.origin.Url("/whoami")), "127.0.0.3");
  Click("mode_global");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().mode() == QStringLiteral("global"); }, 5s));
  // The core hears of the choice a debounce later; a late write of another
  // choice would show by then too.
  QTest::qWait(1500);
  EXPECT_EQ(Views().Dashboard().selectorLabel(), QStringLiteral("b"));
  EXPECT_EQ(Curl(MixedPort(), w.origin.Url("/whoami")), "127.0.0.3");
  Screenshot("11-global-keeps-b");
  Click("mode_rule");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().mode() == QStringLiteral("rule"); }, 5s));
  EXPECT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("b"); }, 5s))
      << Views().Dashboard().selectorLabel().toStdString();
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
}

// The rail changes page while the panel cannot be reached: closing every
// connection, or answering only after a long while.
TEST_F(FirstRun, TheRailChangesPageWhileThePanelIsUnreachable) {
  for (const char* panelState : {"require_via=1", "delay_ms=30000"}) {
    SCOPED_TRACE(panelState);
    w.panel.Set(panelState);
    ClickText(QStringLiteral("My Profile"));
    EXPECT_TRUE(WaitFor([] { return Find("logoutCard") && Find("logoutCard")->property("visible").toBool(); }, 10s));
    Screenshot(std::string("12-profile-panel-") + (panelState[0] == 'r' ? "closed" : "slow"));
    ClickText(QStringLiteral("Home"));
    EXPECT_TRUE(WaitFor([] { return Find("quickConnect") && Find("quickConnect")->property("visible").toBool(); }, 10s));
    w.panel.Set(panelState[0] == 'r' ? "require_via=0" : "delay_ms=0");
  }
}

}  // namespace
}  // namespace talvane::e2e
