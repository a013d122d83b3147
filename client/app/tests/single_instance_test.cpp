/*
 * Tests the one-running-client rule at two levels. The lock, the activation object and the socket
 * directory are first driven as plain objects inside the test process; then the built client is
 * run as child processes. In both, two parties meet only because they are given the same
 * directory, so the temporary home and runtime paths are the shared state. The last test uses the
 * same set-up to check start-up repair of the desktop proxy settings and exit on SIGTERM.
 */
#include <QtCore/QProcess>
#include <QtTest/QSignalSpy>

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/app/linux/system_proxy.hpp"
#include "client/app/single_instance.hpp"
#include "client/app/tests/support.hpp"

namespace talvane::app {
namespace {

using namespace test;

TEST(SingleInstanceLock, OneHolderAtATimeAndAcquireIsIdempotent) {
  testsupport::TempDir dir("talvane-lock");
  // Both objects name one file within one process, so the lock has to exclude per object and not
  // merely per process.
  SingleInstanceLock first(dir.Join("Talvane.lock"));
  SingleInstanceLock second(dir.Join("Talvane.lock"));
  EXPECT_TRUE(first.Acquire());
  EXPECT_TRUE(first.Acquire());  // the window set-up acquires again
  EXPECT_FALSE(second.Acquire());
  EXPECT_FALSE(second.Held());
  // The next line acquires without waiting, so the file must be free by the time this call
  // returns.
  first.ReleaseSync();
  EXPECT_TRUE(second.Acquire());
}

TEST(InstanceActivation, ALaterStartHandsItsArgumentsToTheRunningOne) {
  testsupport::TempDir dir("talvane-run");
  InstanceActivation running(dir.Path());
  ASSERT_TRUE(running.Activate({QStringLiteral("Talvane")}));
  // The spy is attached before the later start activates, so the signal cannot be missed.
  QSignalSpy got(&running, &InstanceActivation::argumentsReceived);
  InstanceActivation later(dir.Path());
  // The space and the quotes would show up any splitting or re-quoting on the way; the whole list,
  // program name included, must arrive unchanged.
  const QStringList args = {QStringLiteral("Talvane"), QStringLiteral("--flag"), QStringLiteral("with space \"q\"")};
  EXPECT_FALSE(later.Activate(args));
  ASSERT_TRUE(WaitUntil([&] { return got.count() == 1; }));
  EXPECT_EQ(got.at(0).at(0).toStringList(), args);
}

TEST(InstanceActivation, AStaleSocketFromAnEndedRunIsTakenOver) {
  testsupport::TempDir dir("talvane-run");
  dir.Write("Talvane", "");  // a leftover file, nobody listening
  InstanceActivation first(dir.Path());
  EXPECT_TRUE(first.Activate({}));
}

TEST(InstanceSocketDir, IsPrivateToTheUser) {
  testsupport::TempDir rt("talvane-xdg");
  ScopedEnv env("XDG_RUNTIME_DIR", rt.Path());
  const std::string dir = InstanceSocketDir();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0755);
  // A directory that already exists with mode 0755 is refused by throwing, not quietly used.
  EXPECT_THROW(InstanceSocketDir(), std::runtime_error);
  // Activation then goes on as the first instance; the lock still guards.
  InstanceActivation activation;
  EXPECT_TRUE(activation.Activate({}));
}

// The real program under the offscreen platform.
class ClientProcess {
 public:
  // Only prepares the process; the test starts it, and may still change the environment before
  // that. Merged channels let one read return both stdout and stderr.
  ClientProcess(const std::string& home, const std::string& runtime) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TALVANE_HOME"), QString::fromStdString(home));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(home + "/config"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
  }
  // A failed ASSERT returns from the test early, so the child is ended here. The wait lets it go
  // before the temporary directories, declared earlier and so destroyed later, are torn down.
  ~ClientProcess() {
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished(5000);
    }
  }
  QProcess p;
};

TEST(Client, StartsAndASecondStartHandsOverAndExitsZero) {
  testsupport::TempDir home("talvane-home");
  testsupport::TempDir runtime("talvane-xdg");
  ClientProcess first(home.Path(), runtime.Path());
  first.p.start(QStringLiteral(TALVANE_CLIENT_BINARY), {});
  ASSERT_TRUE(first.p.waitForStarted(5000));
  std::string out;
  // Up once the hand-over socket and the lock file exist.
  ASSERT_TRUE(WaitUntil([&] {
    return QFile::exists(QString::fromStdString(runtime.Join("talvane/Talvane"))) &&
           QFile::exists(QString::fromStdString(home.Join("Talvane.lock")));
  }, std::chrono::seconds(20)));

  ClientProcess second(home.Path(), runtime.Path());
  second.p.start(QStringLiteral(TALVANE_CLIENT_BINARY), {QStringLiteral("--from-second")});
  ASSERT_TRUE(second.p.waitForFinished(45000));
  EXPECT_EQ(second.p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.p.exitCode(), 0);
  ASSERT_TRUE(WaitUntil([&] {
    // Each read drains the buffer, so the text is accumulated: the two markers may arrive in
    // different polls.
    out += first.p.readAll().toStdString();
    return out.find("second launch:") != std::string::npos && out.find("--from-second") != std::string::npos;
  }, std::chrono::seconds(10))) << out;
  EXPECT_EQ(first.p.state(), QProcess::Running);
}

TEST(Client, RepairsASystemProxyLeftByACrashAndEndsCleanlyWhenTheSessionAsks) {
  testsupport::TempDir home("talvane-home");
  testsupport::TempDir runtime("talvane-xdg");
  // This is the same config path that ClientProcess sets, so the gsettings calls here and the
  // client work on one keyfile store.
  ScopedEnv config("XDG_CONFIG_HOME", home.Join("config"));
  ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  // Starting from 'auto' tells a real restore apart from a client that merely switches the proxy
  // off. The inner quotes are part of the value's text form, which is why the comparisons below
  // carry them too.
  QProcess::execute(QStringLiteral("gsettings"), {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"),
                                                  QStringLiteral("mode"), QStringLiteral("'auto'")});
  {
    // A run that pointed the desktop at its port and then died.
    GnomeSystemProxy crashed(home.Join("system_proxy_backup.json"));
    // The object leaves scope with no stop call, and the mode read after the block is still
    // 'manual', as after a crash.
    ASSERT_EQ(Await(crashed.StartProxy(7890, {})), std::optional<bool>(true));
  }
  ASSERT_EQ(GsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");

  ClientProcess client(home.Path(), runtime.Path());
  auto env = client.p.processEnvironment();
  env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
  env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
  // QProcess takes its environment at start, so this has to come before it.
  client.p.setProcessEnvironment(env);
  client.p.start(QStringLiteral(TALVANE_CLIENT_BINARY), {});
  ASSERT_TRUE(client.p.waitForStarted(5000));
  // Stopped at start-up: the settings the crashed run replaced come back.
  ASSERT_TRUE(WaitUntil([&] { return GsettingsGet("org.gnome.system.proxy", "mode") == "'auto'"; },
                        std::chrono::seconds(20)));
  // 8080 is the schema's default, which the test never wrote, so reading it shows that 7890 is
  // gone. It is read once, without polling, so the port must be back by the time the mode is.
  EXPECT_EQ(GsettingsGet("org.gnome.system.proxy.http", "port"), "8080");

  QElapsedTimer t;
  t.start();
  ::kill(static_cast<pid_t>(client.p.processId()), SIGTERM);
  ASSERT_TRUE(client.p.waitForFinished(5000));
  // A process that dies of an unhandled SIGTERM is reported as CrashExit, so this holds only if
  // the client catches the signal and exits by itself.
  EXPECT_EQ(client.p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(client.p.exitCode(), 0);
  // The wait above allows 5 seconds but the limit is 2: an exit after 3 seconds passes the wait
  // and fails here.
  EXPECT_LT(t.elapsed(), 2000);
}

}  // namespace
}  // namespace talvane::app
