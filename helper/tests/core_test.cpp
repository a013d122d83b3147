// Launching, stopping and reading the core: the digest check, the slot, the
// log ring and its pump, with a stand-in core program.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/core.hpp"
#include "helper/tests/fake_core_path.hpp"
#include "testsupport/helper_client.hpp"

namespace talvane::helper {
namespace {

using namespace std::chrono_literals;
using helper_test::ProcessRunning;

// Runs the core launcher against real files and child processes. The fixture's supervisor allows
// only the digest of the fake core; a launch starts that program, its standard error goes through
// the pump into the log ring, and the tests poll the ring's text to learn what the child was
// given. The fake core writes "ready" last, so a test waits for that word before it looks for
// other lines or reads the child's /proc entries. Files made for a test live as long as their
// TempDir object, whose destructor removes the whole tree.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/helper_core_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is complete and
    // no writer is left when a test executes the file. Reusing a name truncates the old file, and
    // the chmod below then resets its mode too.
    std::ofstream(p, std::ios::binary) << content;
    chmod(p.c_str(), mode);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An empty `got` stands for a program that could not be hashed; the message keeps its shape with
// nothing between the colon and the full stop.
std::string Mismatch(const std::string& got, const std::string& allowed) {
  return "The SHA256 hash of the program requesting execution is: " + got +
         ". The helper program only allows execution of applications with the SHA256 hash: " + allowed + ".";
}

TEST(FileSha256Hex, KnownDigestsAndUnreadableFiles) {
  TempDir dir;
  EXPECT_EQ(file_sha256_hex(dir.File("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(file_sha256_hex(dir.File("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(file_sha256_hex(dir.File("million", std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(file_sha256_hex(dir.path() + "/missing"), "");
  EXPECT_EQ(file_sha256_hex(dir.path()), "");  // a directory cannot be read
  // The name continues with a NUL and an "x". A C call would stop at the NUL and hash the existing
  // file abc2, so the empty result shows that the name is turned down as a whole.
  EXPECT_EQ(file_sha256_hex(dir.File("abc2", "abc") + std::string("\0x", 2)), "");
}

TEST(CoreLogRing, KeepsTheLast100LinesAndJoinsThem) {
  CoreLogRing ring;
  EXPECT_EQ(ring.core_log_text(), "");
  ring.push_log("a");
  ring.push_log("b");
  EXPECT_EQ(ring.core_log_text(), "a\n\nb\n");

  CoreLogRing full;
  for (int i = 0; i <= 100; ++i) full.push_log("line " + std::to_string(i));
  std::string text = full.core_log_text();
  EXPECT_TRUE(text.starts_with("line 1\n\nline 2\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("\nline 100\n"));
  // Each of the 100 lines keeps its own line feed and the join puts one more between neighbours:
  // 100 + 99 = 199.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 199);
}

// Feeds the pump from a pipe whose write end is closed after `data`.
std::string Pump(const std::vector<std::string>& writes, bool* reader_closed = nullptr) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // All pieces are written before anything reads, so together they must fit in the pipe's buffer,
  // 64 KiB by default on Linux, or this write would block forever. The longest case is 20001
  // bytes. A pipe keeps no write boundaries, so the pump may get several pieces in one read.
  for (const auto& w : writes) EXPECT_EQ(write(p[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
  if (reader_closed == nullptr) close(p[1]);
  CoreLogRing ring;
  // With reader_closed set the write end stays open, so the pump sees no end of input and can only
  // return by giving up on the data.
  if (reader_closed != nullptr) {
    std::thread t([&] { stderr_pump(p[0], ring); });
    // Once the pump gave up, the core's next write finds no reader.
    signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < 500; ++i) {
      // The read end is never closed here, so EPIPE can only mean that the pump closed it. The
      // probe is a valid line: a pump that read on would add "x" to the ring and spoil the
      // caller's comparison.
      if (write(p[1], "x\n", 2) < 0 && errno == EPIPE) {
        *reader_closed = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // If the pump has not given up after about 5 seconds (500 tries of 10 ms), this close gives it
    // an end of input, so the join can return and the test fails instead of hanging.
    close(p[1]);
    t.join();
  } else {
    stderr_pump(p[0], ring);
  }
  return ring.core_log_text();
}

// A line longer than the pump's buffer.
std::string LongLine() {
  std::string s(20000, 'z');
  s.push_back('\n');
  return s;
}

TEST(StderrPump, SplitsLines) {
  const std::string long_line = LongLine();
  struct Case {
    std::vector<std::string> writes;
    std::string text;
  };
  const Case cases[] = {
      {{"abc\r\n"}, "abc\n"},
      {{"xyz"}, "xyz\n"},  // the last piece without a line feed
      {{"\n"}, "\n"},      // an empty line
      {{"abc\r\n", "\n", "xyz"}, "abc\n\n\n\nxyz\n"},
      {{"he", "llo\nwor", "ld\n"}, "hello\n\nworld\n"},
      {{"a\rb\n"}, "a\rb\n"},  // only a carriage return before the line feed goes
      {{""}, ""},
      {{long_line}, long_line},
  };
  for (const Case& c : cases) EXPECT_EQ(Pump(c.writes), c.text);
}

TEST(StderrPump, StopsAtTheFirstLineThatIsNotUtf8) {
  bool closed = false;
  EXPECT_EQ(Pump({"ok\n", "\xff\xfe\n", "after\n"}, &closed), "ok\n");
  EXPECT_TRUE(closed);
}

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() : sup(file_sha256_hex(kFakeCore)) {}
  // The fake core sleeps forever in its info mode, so a test that leaves one running relies on
  // this stop.
  ~SupervisorTest() override { sup.stop_core(); }

  // Waits for `text` in the log ring.
  std::string WaitLog(const std::string& text, size_t count = 1) {
    std::string log;
    // Waits at most about 20 seconds (2000 tries of 10 ms) and then returns what there is, so the
    // caller's own check fails with the log at hand.
    for (int i = 0; i < 2000; ++i) {
      log = sup.core_log_text();
      size_t found = 0;
      // Occurrences are counted because the ring keeps the output of earlier cores: after a second
      // launch, the new core's "ready" is the second one.
      for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++found;
      if (found >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return log;
  }

  StartParams Params(const std::string& mode) {
    StartParams p;
    p.path = kFakeCore;
    p.arg = mode;
    return p;
  }

  CoreSupervisor sup;
};

TEST_F(SupervisorTest, PassesArgumentEnvironmentAndOnlyTheStandardStreams) {
  ASSERT_EQ(sup.allowed_digest().size(), 64u);
  StartParams p = Params("info");
  p.home_dir = "/home/u;/data";
  p.ipc_auth = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3JldA";
  ASSERT_EQ(sup.launch_core(p), "");
  std::string log = WaitLog("ready");
  EXPECT_NE(log.find("argc=1\n"), std::string::npos) << log;  // the secret is not an argument
  EXPECT_NE(log.find("argv1=info\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SAFE_PATHS=/home/u;/data\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TALVANE_IPC_AUTH=c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3JldA\n"), std::string::npos);
  // An empty list means that no descriptor above 2 reached the core; the fake core leaves out the
  // one it uses to read the directory.
  EXPECT_NE(log.find("fds=\n"), std::string::npos) << log;
  EXPECT_NE(log.find("sigpipe=ignored\n"), std::string::npos) << log;
  EXPECT_NE(log.find("sigterm=open\n"), std::string::npos) << log;
  EXPECT_EQ(helper_test::PidIn(log), sup.core_pid());
}

TEST_F(SupervisorTest, EnvironmentWithoutHomeDirOrSecret) {
  // Both variables are put in this process's own environment, from which the core's is derived. An
  // unset home_dir lets the inherited SAFE_PATHS through, while an empty ipc_auth must remove the
  // inherited secret.
  setenv("SAFE_PATHS", "/inherited", 1);
  setenv("TALVANE_IPC_AUTH", "stale", 1);
  StartParams p = Params("info");
  p.ipc_auth = "";
  ASSERT_EQ(sup.launch_core(p), "");
  std::string log = WaitLog("ready");
  EXPECT_NE(log.find("SAFE_PATHS=/inherited\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TALVANE_IPC_AUTH unset\n"), std::string::npos) << log;  // never a stale secret

  // Empty is not the same as unset: it overrides the inherited value with an empty one.
  p.home_dir = "";
  ASSERT_EQ(sup.launch_core(p), "");
  log = WaitLog("ready", 2);
  EXPECT_NE(log.find("SAFE_PATHS=\n"), std::string::npos) << log;
  // The variables belong to the whole test process and would otherwise reach the cores of later
  // tests.
  unsetenv("SAFE_PATHS");
  unsetenv("TALVANE_IPC_AUTH");
}

TEST_F(SupervisorTest, CoreOutputLines) {
  ASSERT_EQ(sup.launch_core(Params("lines")), "");
  // "xyz" has no line feed, so it is logged only when the core exits and its stream ends. The
  // three lines "abc", "" and "xyz" each end in a line feed and are joined by another, which puts
  // four between "abc" and "xyz".
  EXPECT_EQ(WaitLog("xyz"), "abc\n\n\n\nxyz\n");

  ASSERT_EQ(sup.launch_core(Params("many")), "");
  std::string log = WaitLog("line 100");
  // 3 lines of the first core and 101 of the second: the oldest 4 are gone.
  EXPECT_TRUE(log.starts_with("line 1\n\nline 2\n")) << log.substr(0, 40);
}

TEST_F(SupervisorTest, DigestMismatchLeavesTheRunningCoreAlone) {
  ASSERT_EQ(sup.launch_core(Params("info")), "");
  std::string before = WaitLog("ready");
  pid_t pid = sup.core_pid();

  TempDir dir;
  StartParams other = Params("info");
  // The file is executable, so the digest is the only ground for refusing it.
  other.path = dir.File("other", "abc", 0755);
  EXPECT_EQ(sup.launch_core(other),
            Mismatch("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", sup.allowed_digest()));
  other.path = dir.path() + "/missing";
  EXPECT_EQ(sup.launch_core(other), Mismatch("", sup.allowed_digest()));
  other.path = dir.path();
  EXPECT_EQ(sup.launch_core(other), Mismatch("", sup.allowed_digest()));

  EXPECT_EQ(sup.core_pid(), pid);
  EXPECT_TRUE(ProcessRunning(pid));
  // The core writes nothing after "ready", so a difference here would be a line logged by one of
  // the refusals.
  EXPECT_EQ(sup.core_log_text(), before);
}

TEST_F(SupervisorTest, SecondLaunchEndsTheFirstCoreFirst) {
  ASSERT_EQ(sup.launch_core(Params("info")), "");
  pid_t first = helper_test::PidIn(WaitLog("ready"));
  ASSERT_GT(first, 0);
  ASSERT_EQ(sup.launch_core(Params("info")), "");
  EXPECT_FALSE(ProcessRunning(first));
  // Signal 0 only asks whether the pid exists, and an exited child that nobody has waited for
  // still counts as existing. A failure therefore shows that the supervisor collected it.
  EXPECT_NE(kill(first, 0), 0) << "the first core was not reaped";
  std::string log = WaitLog("ready", 2);
  EXPECT_EQ(helper_test::PidIn(log, 0), first);
  EXPECT_EQ(helper_test::PidIn(log, 1), sup.core_pid());

  EXPECT_EQ(sup.stop_core(), "");
  EXPECT_EQ(sup.core_pid(), 0);
  EXPECT_EQ(sup.stop_core(), "");  // nothing left to stop
}

TEST_F(SupervisorTest, OverlappingLaunchesLeaveOneCore) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each launch must report success, even though a later one ends the core it started.
    threads.emplace_back([this] { EXPECT_EQ(sup.launch_core(Params("info")), ""); });
  }
  for (auto& t : threads) t.join();
  // Every child of this process that still runs is the one in the slot.
  std::vector<pid_t> running;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    // Entries that are not processes, such as "self", convert to 0.
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(f, stat);
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses, so the search runs from the end. From "42 (a) b) S 7 ..." the text after the
    // last ") " is "S 7 ...", the state and the parent's pid.
    size_t paren = stat.rfind(')');
    // A process may end between the directory read and the open; its line is then empty and it is
    // skipped.
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == getpid() && state != 'Z') running.push_back(pid);
  }
  closedir(d);
  EXPECT_EQ(running, std::vector<pid_t>{sup.core_pid()});
}

TEST_F(SupervisorTest, FailedStartsAreLoggedAndReturned) {
  TempDir dir;
  struct Case {
    std::string content;
    mode_t mode;
    std::string text;
  };
  const Case cases[] = {
      {"not a program", 0644, "Permission denied (os error 13)"},
      {"\x01\x02garbage", 0755, "Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    std::string file = dir.File("prog", c.content, c.mode);
    // The supervisor is built from this very file's digest, so the launch passes the digest check
    // and fails only when the system is asked to execute it.
    CoreSupervisor s(file_sha256_hex(file));
    StartParams p;
    p.path = file;
    EXPECT_EQ(s.launch_core(p), c.text);
    EXPECT_EQ(s.core_log_text(), c.text + "\n");
    EXPECT_EQ(s.core_pid(), 0);
  }

  ASSERT_EQ(sup.launch_core(Params("info")), "");
  pid_t running = sup.core_pid();
  // The unary plus turns each lambda into a plain function pointer; without it the three would
  // have different types and the list could not be deduced. The explicit lengths keep the NUL
  // bytes in the strings.
  for (auto set : {+[](StartParams& p) { p.arg = std::string("a\0b", 3); },
                   +[](StartParams& p) { p.home_dir = std::string("\0", 1); },
                   +[](StartParams& p) { p.ipc_auth = std::string("s\0", 2); }}) {
    StartParams p = Params("info");
    set(p);
    EXPECT_EQ(sup.launch_core(p), "nul byte found in provided data");
    EXPECT_TRUE(sup.core_log_text().ends_with("nul byte found in provided data\n"));
    EXPECT_EQ(sup.core_pid(), 0);
  }
  // The previous core was stopped before the start failed.
  EXPECT_FALSE(ProcessRunning(running));
}


// One field of /proc/PID/status, e.g. "Uid" or "CapEff".
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon makes the whole field name match. For "Uid:\t0\t0\t0\t0" the value search starts
    // at index 4, skips the tab and returns "0\t0\t0\t0". A missing field or an ended process
    // gives an empty string.
    if (line.starts_with(name + ":")) {
      size_t v = line.find_first_not_of(" \t", name.size() + 1);
      return v == std::string::npos ? std::string() : line.substr(v);
    }
  }
  return {};
}

TEST_F(SupervisorTest, CoresRunAsTheAllowedUserWithOnlyTheNetworkCapabilities) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  // Sixteen hexadecimal digits and the closing zero, padded the way the kernel prints capability
  // masks, so the strings compare directly.
  char caps[17];
  std::snprintf(caps, sizeof caps, "%016llx", static_cast<unsigned long long>(kCoreCapabilities));
  // The client's user is usually not root; a helper serving root still gives
  // its core no more than these three.
  for (uid_t uid : {uid_t{65534}, uid_t{0}}) {
    CoreSupervisor s(file_sha256_hex(kFakeCore), uid);
    StartParams p = Params("info");
    ASSERT_EQ(s.launch_core(p), "") << uid;
    // WaitLog reads the fixture's supervisor, not this local one, hence a loop of its own. Once
    // "ready" is logged, /proc describes the running core and no longer a child that is still
    // being set up.
    for (int i = 0; i < 2000 && s.core_log_text().find("ready") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    pid_t pid = s.core_pid();
    std::string id = std::to_string(uid);
    // The four values are the real, effective, saved and file system user ids; checking all of
    // them shows that no way back to the old user is left.
    EXPECT_EQ(StatusField(pid, "Uid"), id + "\t" + id + "\t" + id + "\t" + id);
    for (const char* set : {"CapEff", "CapPrm", "CapAmb", "CapBnd"}) {
      EXPECT_EQ(StatusField(pid, set), caps) << set << " of a core run as " << uid;
    }
    EXPECT_EQ(StatusField(pid, "CapInh"), caps);
    if (uid != 0) {
      EXPECT_EQ(StatusField(pid, "Groups").find("0 "), std::string::npos) << "root's groups kept";
      // Its HOME is the user's own, not the helper's.
      std::ifstream env("/proc/" + std::to_string(pid) + "/environ");
      std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      // Entries in environ are separated by NUL bytes. The NUL put in front lets the first entry
      // match like the others, and the one at the end stops a longer path that merely begins with
      // the right home from matching.
      EXPECT_NE((std::string(1, '\0') + all).find(std::string("\0HOME=", 6) + LookupCoreUser(uid).home + '\0'), std::string::npos);
    }
    s.stop_core();
  }
}

TEST_F(SupervisorTest, TheTunDeviceStillOpensForTheUsersCore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  // The device node as distributions ship it (open to everybody; the
  // capability is what guards it), made in the test's own directory.
  TempDir dir;
  std::string node = dir.path() + "/tun";
  // The umask can take bits from the mode given to mknod, so chmod sets it again. mkdtemp makes
  // the directory 0700, and without 0755 user 65534 could not reach the node inside it.
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 200)) != 0 || chmod(node.c_str(), 0666) != 0 ||
      chmod(dir.path().c_str(), 0755) != 0) {
    GTEST_SKIP() << "cannot make a TUN device node here: " << std::strerror(errno);
  }
  int probe = open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "the TUN device does not open here at all: " << std::strerror(errno);
  close(probe);
  for (uid_t uid : {uid_t{65534}, uid_t{0}}) {
    CoreSupervisor s(file_sha256_hex(kFakeCore), uid);
    StartParams p = Params("tun");
    // The home directory reaches the core as SAFE_PATHS, which the fake core's tun mode takes as
    // the path of the device to open.
    p.home_dir = node;
    ASSERT_EQ(s.launch_core(p), "");
    std::string log;
    for (int i = 0; i < 2000 && (log = s.core_log_text()).find("ready") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(log.find("tun=ok\n"), std::string::npos) << "as uid " << uid << ": " << log;
    s.stop_core();
  }
}

TEST_F(SupervisorTest, ProgramFilesThatAreNotBoundedRegularFilesAreRefusedAtOnce) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO nobody writes, an endless device, a directory: each would block
  // or spin a request that hashes it.
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"), dir.path()}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sup.launch_core(StartParams{path, "info", std::nullopt, std::nullopt}),
              Mismatch("", sup.allowed_digest()))
        << path;
    EXPECT_EQ(file_sha256_hex(path), "") << path;
    // The limit covers two attempts at hashing the path, one inside the launch and one made
    // directly.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << path;
  }
  EXPECT_EQ(sup.core_pid(), 0);
  EXPECT_EQ(sup.core_log_text(), "");
}

}  // namespace
}  // namespace talvane::helper
