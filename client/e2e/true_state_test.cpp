// What the window says is what the core does: an apply shows while it runs;
// a mixed port that another program holds is refused by the core, and the
// setting, the connect state and the desktop's proxy stay on the port the
// core still serves, with the refusal on screen; a stop reads the
// subscription again; a chosen node that left the subscription is neither
// shown nor leaves Global on DIRECT; the speed shown is the rate of a
// download through the core. The tests run in order on one start.
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpServer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

#include "client/e2e/log_lines.hpp"
#include "client/e2e/world.hpp"
#include "client/models/common_print.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/views.hpp"
#include "testsupport/ports.hpp"

namespace talvane::e2e {
namespace {

using TrueState = ProgramTest;

bool Running() { return Views().Dashboard().running(); }

void Connect() {
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised(); }, 10s));
  if (!Running()) Click("quickConnect");
  ASSERT_TRUE(WaitFor(Running, 15s)) << Notice().toStdString();
}

void Disconnect() {
  if (Running()) Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Running(); }, 10s));
}

// The exit a request through the mixed port reaches. A change of node
// closes the connections open at that moment, a request among them: that one
// is asked again, and the first answer counts, whatever it is.
std::string ExitNow(World& w) {
  std::string exit;
  WaitFor([&] { return !(exit = Curl(MixedPort(), w.origin.Url("/whoami"))).empty(); }, 10s);
  return exit;
}

// Every node sheet under the window's items, with its state: a stale twin
// would hold another one's name.
void NodeSheetsUnder(QQuickItem* item, std::string& out) {
  for (QObject* s : item->findChildren<QObject*>(QStringLiteral("proxiesSheet"), Qt::FindDirectChildrenOnly))
    out += std::string(" [visible ") + (s->property("visible").toBool() ? "1" : "0") + " opened " +
           (s->property("opened").toBool() ? "1" : "0") + "]";
  for (QQuickItem* child : item->childItems()) NodeSheetsUnder(child, out);
}

std::string NodeSheets() {
  std::string out;
  NodeSheetsUnder(views::testing::TopItem(Window()), out);
  return out.empty() ? " none" : out;
}

// The node sheet, fully open, asked to renew the subscription.
void Renew() {
  QObject* selector = Find("proxySelector");
  ASSERT_NE(selector, nullptr);
  QSignalSpy clicked(selector, SIGNAL(clicked()));
  QSignalSpy requested(selector, SIGNAL(openRequested()));
  const bool activeBefore = Views().Dashboard().selectorActive();
  Click("proxySelector");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }, 20s))
      << "selector active " << activeBefore << " at the click, " << Views().Dashboard().selectorActive()
      << " now; clicked " << clicked.count() << ", open requested " << requested.count() << "; sheets" << NodeSheets()
      << "; notice '" << Notice().toStdString() << "', shot " << Screenshot("true_state_renew_not_open");
  Click("renewButton");
}

// The basic configuration goes with Escape, the hub with a click beside it.
void CloseSettings() {
  if (Shown("configView")) QTest::keyClick(Window(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([] { return !Shown("configView"); }, 5s));
  QTest::mouseClick(Window(), Qt::LeftButton, {}, QPoint(20, Window()->height() / 2));
  ASSERT_TRUE(WaitFor([] { return !Shown("toolsView"); }, 5s));
}

// The panel was asked for the user's subscription since the log was cleared.
bool SubscriptionAsked(World& w) {
  for (const auto& entry : w.panel.Log())
    if (entry.value("path", std::string()).find("getSubscribe") != std::string::npos) return true;
  return false;
}

// The subscription without node b.
std::string WithoutB(std::string yaml) {
  const size_t line = yaml.find("  - {name: b,");
  yaml.erase(line, yaml.find('\n', line) + 1 - line);
  const size_t member = yaml.find(", b]");
  yaml.erase(member, 3);
  return yaml;
}

// Bytes per second from the chip's "1.5MB/s"; -1 for another text.
double Rate(const QString& text) {
  static const QRegularExpression form(QStringLiteral("^([0-9.]+)(B|KB|MB|GB)/s$"));
  const QRegularExpressionMatch m = form.match(text.trimmed());
  if (!m.hasMatch()) return -1;
  static const QStringList units = {QStringLiteral("B"), QStringLiteral("KB"), QStringLiteral("MB"),
                                    QStringLiteral("GB")};
  return m.captured(1).toDouble() * std::pow(1024.0, static_cast<double>(units.indexOf(m.captured(2))));
}

TEST_F(TrueState, APortAnotherProgramHoldsIsRefusedAndTheOldOneStaysInForce) {
  ASSERT_NO_FATAL_FAILURE(SignIn("ts-01-login", "ts-02-login-filled"));
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s))
      << Views().Dashboard().selectorLabel().toStdString() << " / " << Notice().toStdString();
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised(); }, 10s));

  // The renewal applies the profile again: the node sheet shows it loading.
  // The sign-in's apply shows a second at least.
  ASSERT_TRUE(WaitFor([] { return !Container().Read(providers::loadingProvider("proxies")); }, 5s));
  ASSERT_NO_FATAL_FAILURE(Renew());
  ASSERT_TRUE(WaitFor([] { return Shown("loadingBar"); }, 20s));
  Screenshot("ts-03-applying");
  auto cardAt = [] {
    auto* card = qobject_cast<QQuickItem*>(Find("proxyCard_a"));
    return card ? card->mapToScene(QPointF(0, 0)) : QPointF(-1, -1);
  };
  WaitFor([] { return !QQuickTest::qIsPolishScheduled(Window()); }, 5s);
  const QPointF whileLoading = cardAt();
  ASSERT_TRUE(WaitFor([] { return !Shown("loadingBar"); }, 20s));
  // The nodes stay where a pointer found them as loading ends.
  ASSERT_TRUE(WaitFor([] { return !QQuickTest::qIsPolishScheduled(Window()); }, 10s));
  EXPECT_EQ(cardAt(), whileLoading);
  CloseSheet();

  ASSERT_NO_FATAL_FAILURE(Connect());
  const int old = MixedPort();
  ASSERT_TRUE(WaitFor([&] { return Gsettings("org.gnome.system.proxy.http", "port") == std::to_string(old); }, 10s));

  // From here the client's own lines as they reach its log.
  LogLines log;
  const auto logFrom = std::chrono::steady_clock::now();
  QTcpServer holder;
  // Not through the running proxy, as the process's other sockets are.
  holder.setProxy(QNetworkProxy::NoProxy);
  const int taken = testsupport::FreePort();
  ASSERT_TRUE(holder.listen(QHostAddress::AnyIPv4, static_cast<quint16>(taken))) << holder.errorString().toStdString();
  TypeMixedPort(taken);
  Screenshot("ts-04-port-typed");
  QTest::keyClick(Window(), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([] { return !Shown("portDialog"); }, 5s));

  // The core's refusal names the port and says that nothing changed; the
  // setting goes back to the port the core still serves.
  ASSERT_TRUE(WaitFor([&] { return Notice().contains(QString::number(taken)); }, 10s)) << Notice().toStdString();
  EXPECT_TRUE(Notice().endsWith(QStringLiteral("the change was not applied, the settings in force stay")))
      << Notice().toStdString();
  EXPECT_TRUE(WaitFor([&] {
    QObject* item = Find("PortItem");
    return item && item->property("subtitle").toString() == QString::number(old);
  }, 2s));
  Screenshot("ts-05-port-refused");
  ASSERT_NO_FATAL_FAILURE(CloseSettings());
  Screenshot("ts-06-refusal-on-the-dashboard");
  EXPECT_EQ(MixedPort(), old);
  // Long enough for the setting's own push to have reached the core.
  QTest::qWait(1500);
  EXPECT_EQ(MixedPort(), old);
  EXPECT_EQ(Gsettings("org.gnome.system.proxy.http", "port"), std::to_string(old));
  EXPECT_EQ(Gsettings("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_TRUE(Running());
  EXPECT_TRUE(ButtonSays(QStringLiteral("\u23FB  Disconnect port"))) << ButtonText().toStdString();
  EXPECT_EQ(Curl(old, w.origin.Url("/whoami")), "127.0.0.2");
  holder.close();
  // One failure, one line of the client's (the core's own lines aside); the
  // traffic polled every 2 s while the proxy ran writes none.
  WaitFor([&] { return std::chrono::steady_clock::now() - logFrom > 2500ms; }, 5s);
  EXPECT_EQ(log.Own("address already in use"), 1) << log.All();
  EXPECT_EQ(log.Own("getTotalTraffic"), 0) << log.All();

  // A stop reads the subscription's usage again.
  w.panel.ClearLog();
  ASSERT_NO_FATAL_FAILURE(Disconnect());
  EXPECT_TRUE(WaitFor([&] { return SubscriptionAsked(w); }, 10s));
}

TEST_F(TrueState, ANodeThatLeftTheSubscriptionIsNeitherShownNorLeavesGlobalOnDirect) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().mode() == QStringLiteral("rule"); }, 5s));
  Click("proxySelector");
  Click("proxyCard_b");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("b"); }, 5s));
  CloseSheet();
  EXPECT_TRUE(WaitFor([&] { return Curl(MixedPort(), w.origin.Url("/whoami")) == "127.0.0.3"; }, 10s));
  Click("mode_global");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().mode() == QStringLiteral("global"); }, 5s));
  EXPECT_TRUE(WaitFor([&] { return Curl(MixedPort(), w.origin.Url("/whoami")) == "127.0.0.3"; }, 10s));

  ostrel::testpeer::WriteFile(w.origin.Www("sub.yaml"), WithoutB(w.SubscriptionYaml()));
  ASSERT_NO_FATAL_FAILURE(Renew());
  ASSERT_TRUE(WaitFor([] { return Find("proxyCard_a") && !Find("proxyCard_b"); }, 20s));
  // The card, the sheet and the exit all say node a; not DIRECT (127.0.0.1).
  EXPECT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 10s))
      << Views().Dashboard().selectorLabel().toStdString();
  EXPECT_TRUE(WaitFor([] { return Find("proxyCard_a")->property("selected").toBool(); }, 5s));
  EXPECT_EQ(ExitNow(w), "127.0.0.2");
  Screenshot("ts-07-global-after-b-left");
  CloseSheet();

  // Smart mode's group had b too: it shows the node the core uses.
  Click("mode_rule");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().mode() == QStringLiteral("rule"); }, 5s));
  EXPECT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 5s))
      << Views().Dashboard().selectorLabel().toStdString();
  EXPECT_EQ(ExitNow(w), "127.0.0.2");
  Screenshot("ts-08-smart-after-b-left");

  ostrel::testpeer::WriteFile(w.origin.Www("sub.yaml"), w.SubscriptionYaml());
  ASSERT_NO_FATAL_FAILURE(Renew());
  ASSERT_TRUE(WaitFor([] { return Find("proxyCard_b") != nullptr; }, 20s));
  CloseSheet();
  ASSERT_NO_FATAL_FAILURE(Disconnect());
}

// A download the origin sends at a steady rate: once the chip shows a figure it never
// falls to nothing while the bytes flow, nor jumps far above what they do.
TEST_F(TrueState, TheSpeedShownIsTheRateOfADownloadThroughTheCore) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  QProcess curl;
  curl.start(QStringLiteral("curl"), {QStringLiteral("-sSf"), QStringLiteral("-x"), QStringLiteral("http://127.0.0.1:%1").arg(MixedPort()),
                                      QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                      QStringLiteral("%{speed_download}"),
                                      QString::fromStdString(w.origin.Url("/steady.bin"))});
  ASSERT_TRUE(curl.waitForStarted(5000));
  const auto started = std::chrono::steady_clock::now();
  // Two polls of the core (2 s apart) after the start, the figure covers
  // only time in which the bytes flowed.
  const auto settled = started + 4500ms;
  std::vector<double> seen;
  while (curl.state() != QProcess::NotRunning) {
    WaitFor([&] { return curl.state() == QProcess::NotRunning; }, 250ms);
    if (curl.state() == QProcess::NotRunning || std::chrono::steady_clock::now() < settled) continue;
    seen.push_back(Rate(Views().Dashboard().downText()));
    if (seen.size() == 8) Screenshot("ts-09-speed");
  }
  ASSERT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
  const double average = curl.readAllStandardOutput().toDouble();
  ASSERT_GT(average, 0);
  ASSERT_GE(seen.size(), 8u) << "the download was over too soon";
  std::string readings;
  for (double r : seen) readings += std::to_string(static_cast<int64_t>(r)) + " ";
  // The last reading may already cover the end of the download.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_GT(seen[i], average / 2) << readings << "/ average " << average;
    EXPECT_LT(seen[i], average * 2) << readings << "/ average " << average;
  }
  ASSERT_NO_FATAL_FAILURE(Disconnect());
}

}  // namespace
}  // namespace talvane::e2e
