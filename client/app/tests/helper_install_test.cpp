/*
 * Tests both halves of the helper's installation: HelperInstaller as the client uses it, and the
 * separate installer program run as a process. Shell scripts take the place of systemctl and
 * pkexec; they print a chosen unit state or record their arguments, which the tests then compare
 * word for word. A plain flag plays the helper's answer to the ping. The installer program gets a
 * temporary root through its environment, and the tests read back the files it leaves there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include "client/app/linux/helper_install.hpp"
#include "client/app/linux/helper_ports.hpp"
#include "client/app/tests/support.hpp"
#include "testsupport/ports.hpp"

namespace talvane::app {
namespace {

using namespace test;

// Writes each argument on its own line, so spaces and quotes stay visible.
std::string Recorder(const std::string& file, int exitCode = 0) {
  // A line with -- closes each run and the output is appended, so several runs can be told apart:
  // "enable x" gives enable, x and -- on three lines. The file name goes into the script unquoted
  // and must hold no spaces.
  return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + file + "\necho -- >> " + file +
         "\nexit " + std::to_string(exitCode) + "\n";
}

// A null show output stands for a machine without systemd: systemctl fails.
std::string FakeSystemctl(const char* showOutput) {
  if (showOutput == nullptr) return "#!/bin/sh\necho 'System has not been booted with systemd' >&2\nexit 1\n";
  // The text becomes printf's format, so the \\n of the cases reaches the shell as \n and turns
  // into a line break there. It must not contain a single quote or a percent sign.
  return "#!/bin/sh\nprintf '" + std::string(showOutput) + "'\n";
}

// The ping reads the flag through the pointer at each call, so a test can change the answer while
// an install runs. The flag must outlive the installer.
HelperInstaller::Options Opts(bool* answers) {
  HelperInstaller::Options o;
  // A path with a space, which must arrive as one argument.
  o.installerPath = "/opt/my apps/TalvaneHelperInstall";
  o.helperPath = "/opt/my apps/TalvaneHelperService";
  o.uid = 1000;
  // An install ends any helper on its ports: these tests' own free port, so
  // they never end a helper another test started on the real ones.
  o.helperPorts = {static_cast<uint16_t>(testsupport::FreePort())};
  o.ping = [answers]() -> QCoro::Task<bool> {
    // The pointer is passed as a parameter because parameters are copied into the coroutine's
    // frame, while captures live in the lambda object, which may be gone when the coroutine
    // resumes.
    return [](bool* a) -> QCoro::Task<bool> { co_return *a; }(answers);
  };
  return o;
}

// Running takes both an active unit and an answer; a loaded unit with only one of the two counts
// as present. Without systemd the answer alone decides.
TEST(HelperInstaller, StatusFollowsTheUnitAndThePing) {
  struct Case {
    const char* show;
    bool answers;
    HelperServiceStatus want;
  };
  const std::vector<Case> cases = {
      {"LoadState=not-found\\nActiveState=inactive\\n", false, HelperServiceStatus::kNone},
      {"LoadState=loaded\\nActiveState=inactive\\n", true, HelperServiceStatus::kPresence},
      {"LoadState=loaded\\nActiveState=active\\n", false, HelperServiceStatus::kPresence},
      {"LoadState=loaded\\nActiveState=active\\n", true, HelperServiceStatus::kRunning},
      // No service manager: a helper started without a unit counts by its answer.
      {nullptr, true, HelperServiceStatus::kRunning},
      {nullptr, false, HelperServiceStatus::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.show ? c.show : "no systemd");
    FakeBin bin;
    bin.Add("systemctl", FakeSystemctl(c.show));
    bool answers = c.answers;
    HelperInstaller installer(Opts(&answers));
    EXPECT_EQ(Await(installer.CheckService()), c.want);
  }
}

// The unit's state decides the arguments: a unit that is not found gives a plain install, a loaded
// one that failed adds --reinstall. As each argument has its own line, a path split at its space
// would show up as an extra line.
TEST(HelperInstaller, InstallsThroughPkexecWithTheExactArgumentVector) {
  struct Case {
    const char* show;
    std::string wantArgs;
  };
  const std::vector<Case> cases = {
      {"LoadState=not-found\\n",
       "/opt/my apps/TalvaneHelperInstall\n--helper=/opt/my apps/TalvaneHelperService\n--uid=1000\n--\n"},
      {"LoadState=loaded\\nActiveState=failed\\n",
       "/opt/my apps/TalvaneHelperInstall\n--helper=/opt/my apps/TalvaneHelperService\n--uid=1000\n--reinstall\n--\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.show);
    FakeBin bin;
    bin.Add("systemctl", FakeSystemctl(c.show));
    bool answers = false;
    // The fake pkexec "starts" the helper: from now on it answers.
    bin.Add("pkexec", Recorder(bin.Join("pkexec.args")));
    HelperInstaller installer(Opts(&answers));
    // The helper is silent when the install begins and answers only 300 ms later, while Await runs
    // the event loop.
    QTimer::singleShot(300, [&] { answers = true; });
    EXPECT_EQ(Await(installer.AuthorizeCore()), AuthorizeCode::kSuccess);
    EXPECT_EQ(ReadAll(bin.Join("pkexec.args")), c.wantArgs);
  }
}

TEST(HelperInstaller, ARefusedPromptIsAnErrorAndConcurrentCallersShareOneInstall) {
  FakeBin bin;
  bin.Add("systemctl", FakeSystemctl("LoadState=not-found\\n"));
  // pkexec exits with 126 when the user dismisses the prompt.
  bin.Add("pkexec", Recorder(bin.Join("pkexec.args"), 126));
  bool answers = false;
  HelperInstaller installer(Opts(&answers));
  // Both calls are made before either is awaited. QCoro tasks start at once, so the first install
  // is already under way when the second caller arrives, and both must get its result.
  auto a = installer.AuthorizeCore();
  auto b = installer.AuthorizeCore();
  EXPECT_EQ(Await(std::move(a)), AuthorizeCode::kError);
  EXPECT_EQ(Await(std::move(b)), AuthorizeCode::kError);
  // One prompt: one recorded run.
  const std::string args = ReadAll(bin.Join("pkexec.args"));
  // This has to be checked first: with no record at all, find and rfind would both return npos and
  // the next line would pass.
  ASSERT_NE(args.find("--\n"), std::string::npos);
  EXPECT_EQ(args.find("--\n"), args.rfind("--\n"));
}

// With the unit active and the helper answering, the result is kNone and the recording stays
// empty, so the user sees no prompt.
TEST(HelperInstaller, NothingToDoWhenTheHelperRuns) {
  FakeBin bin;
  bin.Add("systemctl", FakeSystemctl("LoadState=loaded\\nActiveState=active\\n"));
  bin.Add("pkexec", Recorder(bin.Join("pkexec.args")));
  bool answers = true;
  HelperInstaller installer(Opts(&answers));
  EXPECT_EQ(Await(installer.AuthorizeCore()), AuthorizeCode::kNone);
  EXPECT_EQ(ReadAll(bin.Join("pkexec.args")), "");
}

// A process listening on 127.0.0.1:port, run from program (a copy of
// python3 under the name to test); ready once it listens.
class Listener {
 public:
  // The script prints its word only after listen(), so Ready() means the port is open. If Python
  // does not start or the port is taken, ready_ is false and the test stops at its assertion. The
  // sleep ends the process after a minute even if nobody kills it.
  Listener(const QString& program, int port) {
    const QString script = QStringLiteral(
        "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',%1))\ns.listen()\nprint('ready',flush=True)\n"
        "time.sleep(60)\n").arg(port);
    p_.start(program, {QStringLiteral("-c"), script});
    ready_ = p_.waitForReadyRead(10000) && p_.readAll().contains("ready");
  }
  // Waiting after the kill reaps the process before the QProcess member is destroyed.
  ~Listener() {
    if (p_.state() != QProcess::NotRunning) p_.kill();
    p_.waitForFinished(5000);
  }
  bool Ready() const { return ready_; }
  // True once the process ended within the bound.
  bool Ended() { return p_.state() == QProcess::NotRunning || p_.waitForFinished(5000); }
  bool Running() const { return p_.state() == QProcess::Running; }

 private:
  QProcess p_;
  bool ready_ = false;
};

// The unit is active but the ping gets no answer, so the status is only presence and AuthorizeCore
// goes on to install. Both listeners run the same interpreter on ports given to the installer;
// what sets them apart is the name of the program file.
TEST(HelperInstaller, AStaleHelperOnAHelperPortIsEndedBeforeTheInstallAndNoOtherProgram) {
  FakeBin bin;
  bin.Add("systemctl", FakeSystemctl("LoadState=loaded\\nActiveState=active\\n"));
  bin.Add("pkexec", Recorder(bin.Join("pkexec.args")));
  // The stale helper: its program file is named as the helper's.
  const std::string staleProgram = bin.Join(kHelperProgramName);
  ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/python3"), QString::fromStdString(staleProgram)));
  ::chmod(staleProgram.c_str(), 0755);
  const int stalePort = testsupport::FreePort(), decoyPort = testsupport::FreePort();
  Listener stale(QString::fromStdString(staleProgram), stalePort);
  Listener decoy(QStringLiteral("/usr/bin/python3"), decoyPort);
  ASSERT_TRUE(stale.Ready());
  ASSERT_TRUE(decoy.Ready());
  // Makes sure the lookup by port finds the listener and tells the two names apart before the
  // installer depends on it.
  ASSERT_EQ(ListeningProcesses(static_cast<uint16_t>(stalePort)).size(), 1u);
  EXPECT_NE(ProgramFileName(ListeningProcesses(static_cast<uint16_t>(decoyPort)).front()), kHelperProgramName);

  bool answers = false;
  HelperInstaller::Options o = Opts(&answers);
  // The decoy's port comes first, so the installer has to pass over a foreign program and still
  // reach the stale helper.
  o.helperPorts = {static_cast<uint16_t>(decoyPort), static_cast<uint16_t>(stalePort)};
  HelperInstaller installer(o);
  QTimer::singleShot(300, [&] { answers = true; });
  EXPECT_EQ(Await(installer.AuthorizeCore()), AuthorizeCode::kSuccess);
  EXPECT_NE(ReadAll(bin.Join("pkexec.args")), "");
  EXPECT_TRUE(stale.Ended());
  // The decoy must still be alive and also still hold its port.
  EXPECT_TRUE(decoy.Running());
  EXPECT_EQ(ListeningProcesses(static_cast<uint16_t>(decoyPort)).size(), 1u);
}

// Below the test's install root.
constexpr const char* kInstalledHelper = &TALVANE_INSTALL_DIR "/TalvaneHelperService"[1];

// The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
// type. The struct starts zeroed, so a missing file gives 0 and fails the comparison.
mode_t Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs the program twice on the same root, first as an install and then with --reinstall. The
// checks after the loop see the final files and the systemctl calls of both runs.
TEST(HelperInstallProgram, InstallsTheHelperAndItsUnitAndStartsIt) {
  FakeBin bin;
  bin.Add("systemctl", Recorder(bin.Join("systemctl.args")));
  testsupport::TempDir root("talvane-install-root");
  testsupport::TempDir src("talvane-install-src");
  const std::string helper = src.Write("TalvaneHelperService", "#!/bin/true\nprogram\n");
  for (bool reinstall : {false, true}) {
    SCOPED_TRACE(reinstall);
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TALVANE_INSTALL_ROOT"), QString::fromStdString(root.Path()));
    // A value inherited from the environment could contradict --uid=1234, and the program refuses
    // a user other than the one pkexec names.
    env.remove(QStringLiteral("PKEXEC_UID"));
    p.setProcessEnvironment(env);
    QStringList args = {QString::fromStdString("--helper=" + helper), QStringLiteral("--uid=1234")};
    if (reinstall) args.push_back(QStringLiteral("--reinstall"));
    p.start(QStringLiteral(TALVANE_INSTALLER_BINARY), args);
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  }
  EXPECT_EQ(ReadAll(root.Join(kInstalledHelper)), "#!/bin/true\nprogram\n");
  EXPECT_EQ(Mode(root.Join(kInstalledHelper)), 0755u);
  EXPECT_EQ(ReadAll(root.Join("etc/talvane/helper.env")), "TALVANE_HELPER_UID=1234\n");
  const std::string unit = ReadAll(root.Join("etc/systemd/system/talvane-helper.service"));
  // The path in the unit starts at / and leaves out the test's root: the root only shifts where
  // files are written, not what they say.
  EXPECT_NE(unit.find("ExecStart=/" + std::string(kInstalledHelper) + "\n"), std::string::npos);
  EXPECT_EQ(Mode(root.Join("etc/systemd/system/talvane-helper.service")), 0644u);
  // The runs differ in their last call: the install starts the service, the reinstall restarts it,
  // so that a helper already running is replaced by the new one.
  EXPECT_EQ(ReadAll(bin.Join("systemctl.args")),
            "daemon-reload\n--\nenable\ntalvane-helper.service\n--\nstart\ntalvane-helper.service\n--\n"
            "daemon-reload\n--\nenable\ntalvane-helper.service\n--\nrestart\ntalvane-helper.service\n--\n");
}

// The Debian package already holds the helper and its unit: only the user
// is written, and no copy of the unit in /etc shadows the package's.
TEST(HelperInstallProgram, LeavesThePackagedHelperAndUnitToTheirPackage) {
  FakeBin bin;
  bin.Add("systemctl", Recorder(bin.Join("systemctl.args")));
  testsupport::TempDir root("talvane-install-root");
  // The helper already lies at the place of installation, and the same path is passed as --helper
  // below.
  const std::string helper = root.Write(kInstalledHelper, "#!/bin/true\npackaged\n");
  ::chmod(helper.c_str(), 0755);
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TALVANE_INSTALL_ROOT"), QString::fromStdString(root.Path()));
  env.remove(QStringLiteral("PKEXEC_UID"));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(TALVANE_INSTALLER_BINARY),
          {QString::fromStdString("--helper=" + helper), QStringLiteral("--uid=1234")});
  ASSERT_TRUE(p.waitForFinished(10000));
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  EXPECT_EQ(ReadAll(helper), "#!/bin/true\npackaged\n");
  EXPECT_EQ(ReadAll(root.Join("etc/talvane/helper.env")), "TALVANE_HELPER_UID=1234\n");
  // access() returns 0 for an existing file, so any other result means that no unit was written.
  EXPECT_NE(::access(root.Join("etc/systemd/system/talvane-helper.service").c_str(), F_OK), 0);
  // The service is still enabled and started, though neither helper nor unit was copied.
  EXPECT_EQ(ReadAll(bin.Join("systemctl.args")),
            "daemon-reload\n--\nenable\ntalvane-helper.service\n--\nstart\ntalvane-helper.service\n--\n");
}

// Besides a user other than pkexec's, the cases cover a relative helper path, a missing --uid and
// an unknown option. Each must end with a non-zero code.
TEST(HelperInstallProgram, RefusesAnotherUserThanTheOnePkexecNames) {
  testsupport::TempDir root("talvane-install-root");
  struct Case {
    QStringList args;
    const char* pkexecUid;
  };
  const std::vector<Case> cases = {
      {{QStringLiteral("--helper=/bin/true"), QStringLiteral("--uid=0")}, "1000"},
      {{QStringLiteral("--helper=relative/path"), QStringLiteral("--uid=1000")}, nullptr},
      {{QStringLiteral("--helper=/bin/true")}, nullptr},
      {{QStringLiteral("--helper=/bin/true"), QStringLiteral("--uid=1000"), QStringLiteral("--bogus")}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TALVANE_INSTALL_ROOT"), QString::fromStdString(root.Path()));
    if (c.pkexecUid) env.insert(QStringLiteral("PKEXEC_UID"), QString::fromLatin1(c.pkexecUid));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TALVANE_INSTALLER_BINARY), c.args);
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_NE(p.exitCode(), 0);
    // The refusal must come before the user is recorded, so the environment file has to be missing
    // or empty.
    EXPECT_EQ(ReadAll(root.Join("etc/talvane/helper.env")), "");
  }
}

}  // namespace
}  // namespace talvane::app
