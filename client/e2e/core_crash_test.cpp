// A core that crashes, in the three ways TALVANE_E2E_FAKE_CORE names (one
// client start each, see CMakeLists.txt and crashing_core.py): the window
// gives the core's own last words once, restarts back off instead of
// following each other at once, and the user's retry starts it at once.
#include <QtCore/QFile>

#include <chrono>

#include <gtest/gtest.h>

#include "client/e2e/log_lines.hpp"
#include "client/e2e/world.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
namespace {

const QString kLastWords = QStringLiteral("segmentation violation in the test's own core");

QString Mode() { return qEnvironmentVariable("TALVANE_E2E_FAKE_CORE"); }

int CoreStarts() {
  QFile f(qEnvironmentVariable("TALVANE_E2E_DIR") + QStringLiteral("/core-starts"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return static_cast<int>(f.readAll().count('\n'));
}

// Every text the shell's notice took while sampled.
struct NoticeLog {
  // The notices that contain text, once each time they came.
  int Count(const QString& text) const {
    int n = 0;
    for (const QString& s : seen) n += s.contains(text);
    return n;
  }
  void Sample() {
    const QString now = Notice();
    if (now != last && !now.isEmpty()) seen.push_back(now);
    last = now;
  }
  QStringList seen;
  QString last;
};

QString Label() { return Views().Dashboard().selectorLabel(); }

// Runs the loop for the span, noting each notice as it comes.
void Watch(NoticeLog& log, std::chrono::milliseconds span, const std::function<void()>& each = {}) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    WaitFor([] { return false; }, 20ms);
    log.Sample();
    if (each) each();
  }
}

using CoreCrash = ProgramTest;

TEST_F(CoreCrash, ACoreDyingAfterEachApplyIsRestartedWithGrowingPausesAndARetryRunsIt) {
  if (Mode() != QStringLiteral("after-apply")) GTEST_SKIP() << "TALVANE_E2E_FAKE_CORE=after-apply";
  NoticeLog log;
  ASSERT_TRUE(WaitFor([&] {
    log.Sample();
    return log.Count(kLastWords) == 1;
  }, 30s)) << Label().toStdString() << " / " << Notice().toStdString();
  const int first = CoreStarts();
  Screenshot("crash-after-apply-01-told");
  // Restarts after 1, 2 and 4 s: three within 8 s, where one at once after
  // each crash made dozens.
  bool loginAsked = false;
  Watch(log, 8s, [&] { loginAsked = loginAsked || Label().contains(QStringLiteral("Please login first")); });
  const int restarts = CoreStarts() - first;
  EXPECT_GE(restarts, 2) << "the core is not brought back";
  EXPECT_LE(restarts, 4) << "restarted without a pause";
  EXPECT_EQ(log.Count(kLastWords), 1) << "told more than once";
  EXPECT_EQ(log.Count(QStringLiteral("core done")), 0);
  EXPECT_FALSE(loginAsked);
  Screenshot("crash-after-apply-02-backing-off");

  // The core mends; the user's connect does not wait out the pause.
  QFile healed(qEnvironmentVariable("TALVANE_E2E_DIR") + QStringLiteral("/core-healed"));
  ASSERT_TRUE(healed.open(QIODevice::WriteOnly));
  healed.close();
  const int before = CoreStarts();
  const auto clicked = std::chrono::steady_clock::now();
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 20s)) << Notice().toStdString();
  EXPECT_EQ(CoreStarts(), before + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, 7s);
  EXPECT_TRUE(WaitFor([] { return Label() == QStringLiteral("a"); }, 10s)) << Label().toStdString();
  Screenshot("crash-after-apply-03-retried");
}

TEST_F(CoreCrash, ACoreDyingOnTheApplySaysWhyInsteadOfAskingForALogin) {
  if (Mode() != QStringLiteral("on-apply")) GTEST_SKIP() << "TALVANE_E2E_FAKE_CORE=on-apply";
  NoticeLog log;
  ASSERT_TRUE(WaitFor([&] {
    log.Sample();
    return Label().contains(kLastWords);
  }, 30s)) << Label().toStdString() << " / " << Notice().toStdString();
  const int first = CoreStarts();
  bool loginAsked = false;
  // Restarts after 1, 2 and 4 s, as the notice says: a core that dies at
  // every set-up is not left down after its first restart.
  Watch(log, 8s, [&] { loginAsked = loginAsked || Label().contains(QStringLiteral("Please login first")); });
  EXPECT_FALSE(loginAsked);
  EXPECT_TRUE(Label().contains(kLastWords)) << Label().toStdString();
  EXPECT_LE(CoreStarts() - first, 4);
  EXPECT_GE(CoreStarts() - first, 2) << "not started again after the first restart";
  EXPECT_EQ(log.Count(QStringLiteral("core done")), 0);
  EXPECT_LE(log.Count(kLastWords), 1);
  Screenshot("crash-on-apply-01-card");
  Click("proxySelector");
  Screenshot("crash-on-apply-02-sheet");
  CloseSheet();
}

TEST_F(CoreCrash, ACoreThatEndsAtOnceSaysWhy) {
  if (Mode() != QStringLiteral("exit")) GTEST_SKIP() << "TALVANE_E2E_FAKE_CORE=exit";
  NoticeLog log;
  ASSERT_TRUE(WaitFor([&] {
    log.Sample();
    return log.Count(kLastWords) >= 1;
  }, 30s)) << Label().toStdString() << " / " << Notice().toStdString();
  EXPECT_EQ(CoreStarts(), 1);
  EXPECT_TRUE(WaitFor([] { return Label().contains(kLastWords); }, 5s)) << Label().toStdString();
  Screenshot("crash-exit-01-told");
  // The user's retry (the core's status pill, then its dialog) tries again
  // and says why again, in one line of the client's log.
  ASSERT_TRUE(WaitFor([] { return Notice().isEmpty() && !Shown("checkingOverlay"); }, 20s));
  LogLines lines;
  Click("coreStatusPill");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("restartDialog"); }, 5s));
  Click("dialogConfirm");
  ASSERT_TRUE(WaitFor([&] {
    log.Sample();
    return log.Count(kLastWords) >= 2;
  }, 15s)) << Notice().toStdString();
  EXPECT_EQ(CoreStarts(), 2);
  EXPECT_FALSE(Views().Dashboard().running());
  Screenshot("crash-exit-02-retried");
  WaitStill();
  EXPECT_EQ(lines.Own("The core could not start"), 1) << lines.All();
  EXPECT_EQ(lines.Own("the core did not connect"), 0) << lines.All();
}

}  // namespace
}  // namespace talvane::e2e
