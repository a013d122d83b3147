// A subscription whose node list is longer than the pipe between the
// client and the core carries (the listing of the groups passes 64 MiB,
// the profile itself is a few MB): the core is not restarted, the window
// says why the nodes are not listed, and connecting and the modes work.
// One start, signed in (see CMakeLists.txt).
#include <QtTest/QTest>

#include <chrono>

#include <gtest/gtest.h>

#include "client/app/application.hpp"
#include "client/core/core_service.hpp"
#include "client/e2e/world.hpp"
#include "client/l10n/texts.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/views.hpp"
#include "pipe/frame.hpp"
#include "testsupport/big_listing.hpp"

namespace talvane::e2e {
namespace {

using BigListing = ProgramTest;

// The subscription's nodes a and b in PROXY, and besides them thousands of
// long-named nodes that every one of many groups lists.
std::string BigSubscription(const World& w) {
  const testsupport::BigListing big = testsupport::ManyLongNamedNodes(6000, 300, 36, w.refusedPort);
  std::string yaml = w.SubscriptionYaml();
  yaml.replace(yaml.find("proxy-groups:\n"), 0, big.proxies);
  yaml.replace(yaml.find("rules:\n"), 0, big.groups);
  return yaml;
}

QString NullStatusLabel() {
  QObject* o = Find("proxiesNullStatus");
  return o && o->property("visible").toBool() ? o->property("label").toString() : QString();
}

int64_t CorePid() { return World::Get().program->Shell().Service().ChildPid(); }

TEST_F(BigListing, ANodeListPastThePipesLimitIsExplainedAndTheCoreKeepsRunning) {
  if (Route() != QStringLiteral("home")) SignIn("big-listing-01-login", "big-listing-02-login-filled");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s))
      << Views().Dashboard().selectorLabel().toStdString();
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  const int64_t pid = CorePid();
  ASSERT_GT(pid, 0);

  ostrel::testpeer::WriteFile(w.origin.Www("sub.yaml"), BigSubscription(w));
  Click("proxySelector");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }));
  Click("renewButton");
  // Whatever the window says meanwhile, it never says the core stopped.
  const QString stopped = QStringLiteral("stopped unexpectedly");
  QStringList notices;
  auto watch = [&] {
    if (!Notice().isEmpty() && !notices.contains(Notice())) notices.push_back(Notice());
    return ShownTextsContaining(stopped) == 0;
  };
  bool neverStopped = true;
  ASSERT_TRUE(WaitFor([&] {
    neverStopped = watch() && neverStopped;
    return !NullStatusLabel().isEmpty() && NullStatusLabel() != T().nullTip(T().proxies());
  }, 40s)) << SheetMessage().toStdString() << " / " << Notice().toStdString();
  const uint64_t bytes = Container().Read(providers::proxiesTooLargeProvider);
  EXPECT_GT(bytes, uint64_t{pipe::kMaxFrameSize});
  const int megabytes = static_cast<int>(bytes >> 20);
  EXPECT_EQ(NullStatusLabel(), T().proxiesTooLargeToList(megabytes));
  ASSERT_TRUE(WaitStill());
  Screenshot("big-listing-03-sheet");

  // A while later: the same core, still connected, never said to have stopped.
  const auto until = std::chrono::steady_clock::now() + 6s;
  WaitFor([&] {
    neverStopped = watch() && neverStopped;
    return std::chrono::steady_clock::now() >= until || CorePid() != pid;
  }, 8s);
  EXPECT_EQ(CorePid(), pid) << "the core was started again";
  EXPECT_TRUE(w.program->Shell().Service().IsConnected());
  EXPECT_TRUE(neverStopped);
  for (const QString& n : notices) EXPECT_FALSE(n.contains(stopped)) << n.toStdString();
  ASSERT_NO_FATAL_FAILURE(CloseSheet());

  // Home names the reason on the node card, and the proxy still carries
  // traffic through the profile's node, in either mode.
  EXPECT_TRUE(WaitFor([&] { return Views().Dashboard().selectorLabel() == T().tooManyNodesToList(megabytes); }, 5s))
      << Views().Dashboard().selectorLabel().toStdString();
  EXPECT_TRUE(Views().Dashboard().running());
  EXPECT_EQ(Curl(MixedPort(), w.origin.Url("/whoami")), "127.0.0.2");
  ASSERT_TRUE(WaitStill());
  Screenshot("big-listing-04-home");
  // The same in each of the other languages, card and sheet.
  for (const char* locale : {"zh_CN", "zh_TW", "ja", "ko", "ru", "vi"}) {
    SCOPED_TRACE(locale);
    Views().Appearance().setLocale(QString::fromLatin1(locale));
    EXPECT_TRUE(WaitFor([&] { return Views().Dashboard().selectorLabel() == T().tooManyNodesToList(megabytes); }, 5s))
        << Views().Dashboard().selectorLabel().toStdString();
    ASSERT_TRUE(WaitStill());
    Screenshot(std::string("big-listing-05-home-") + locale);
    Click("proxySelector");
    ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }));
    EXPECT_TRUE(WaitFor([&] { return NullStatusLabel() == T().proxiesTooLargeToList(megabytes); }, 5s))
        << NullStatusLabel().toStdString();
    ASSERT_TRUE(WaitStill());
    Screenshot(std::string("big-listing-06-sheet-") + locale);
    ASSERT_NO_FATAL_FAILURE(CloseSheet());
  }
  Views().Appearance().setLocale(QStringLiteral("en"));
  Click("mode_global");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().mode() == QStringLiteral("global"); }, 5s));
  EXPECT_TRUE(WaitFor([&] { return !Curl(MixedPort(), w.origin.Url("/whoami")).empty(); }, 10s));
  Click("mode_rule");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().mode() == QStringLiteral("rule"); }, 5s));
  EXPECT_EQ(CorePid(), pid);

  // The usual subscription again: its nodes are listed, the reason gone.
  ostrel::testpeer::WriteFile(w.origin.Www("sub.yaml"), w.SubscriptionYaml());
  Click("proxySelector");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }));
  Click("renewButton");
  EXPECT_TRUE(WaitFor([] { return Find("proxyCard_b") != nullptr; }, 20s));
  EXPECT_EQ(Container().Read(providers::proxiesTooLargeProvider), 0u);
  ASSERT_NO_FATAL_FAILURE(CloseSheet());
  EXPECT_EQ(CorePid(), pid);
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
}

}  // namespace
}  // namespace talvane::e2e
