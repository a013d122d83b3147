// The end-to-end tests' process: a network of loopback only, a fresh home
// and desktop (XDG folders, a private session bus, an X server on a free
// display), then the program's own application object and the tests.
#include <QtWidgets/QApplication>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/app/program_root.hpp"
#include "client/e2e/tun_world.hpp"
#include "client/e2e/world.hpp"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "end-to-end set-up: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

void WriteProc(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// A network namespace of its own with only the loopback device up: nothing
// but loopback is reachable, and the client's fixed ports are free.
void IsolateNetwork() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNET) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) Fail("unshare");
    WriteProc("/proc/self/setgroups", "deny");
    WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) Fail("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Fail("SIOCGIFFLAGS");
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Fail("SIOCSIFFLAGS");
  ::close(s);
}

std::string MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) Fail("mkdir " + path);
  return path;
}

// Starts argv as a child that ends with us: stdin from in (else /dev/null),
// fd 3 to out when given, stdout to /dev/null; shut is closed in the child.
void StartChild(std::vector<std::string> argv, int in, int out, int shut) {
  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // First: the end to shut may be fd 3 itself (a run started with only
  // 0, 1 and 2 open gets 3 and 4 for its pipe).
  if (shut >= 0) ::close(shut);
  if (out >= 0) ::dup2(out, 3);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(in >= 0 ? in : null, 0);
  ::dup2(null, 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Starts argv with a pipe on fd 3 of the child and gives the first line it
// writes there (the program's address or display).
// The first line the child writes on its descriptor 3; empty when it ends
// without one.
std::string StartAndReadFirstLine(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) Fail("pipe");
  StartChild(argv, -1, fds[1], fds[0]);
  ::close(fds[1]);
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  return line;
}

std::string StartAndReadLine(const std::vector<std::string>& argv) {
  std::string line = StartAndReadFirstLine(argv);
  if (line.empty()) Fail("no answer from " + argv[0]);
  return line;
}

// X servers that start at the same moment compile the same keymap into one
// shared file, and the one that loses the race ends ("Failed to compile
// keymap"): it is started again.
std::string StartXServer() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) ::usleep(static_cast<useconds_t>(100000 * attempt));
    std::string display =
        StartAndReadFirstLine({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"});
    if (!display.empty()) return display;
  }
  Fail("no answer from Xvfb");
}

// The desktop's keyring, unlocked with the desktop's password as a sign-in
// does, so that the client keeps its secrets there; it ends with us. Without
// gnome-keyring the client's fallback is what runs.
void StartKeyring() {
  int in[2];
  if (::pipe(in) != 0) Fail("pipe");
  StartChild({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1, in[1]);
  ::close(in[0]);
  const char password[] = "e2e-desktop";
  if (::write(in[1], password, sizeof password - 1) < 0) Fail("write");
  ::close(in[1]);
  for (int i = 0; i < 100; ++i) {
    FILE* ask = ::popen("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null", "r");
    std::string answer;
    char buf[256];
    while (ask && std::fgets(buf, sizeof buf, ask)) answer += buf;
    if (ask) ::pclose(ask);
    if (answer.find("boolean true") != std::string::npos) return;
    ::usleep(100000);
  }
  std::fprintf(stderr, "end-to-end set-up: no keyring answers; the client keeps its secrets in its sealed file\n");
}

// The folder this run made for itself; it goes when the run passes and
// stays behind for a look when it fails.
std::string made_root;

// TALVANE_E2E_ROOT names the folder of the home and desktop, so that a
// later process starts over the same home (with TALVANE_E2E_FRESH, emptied
// first); else a new one.
std::string DesktopRoot() {
  const char* given = std::getenv("TALVANE_E2E_ROOT");
  if (given == nullptr || *given == '\0') {
    char pattern[] = "/tmp/talvane-e2e-XXXXXX";
    if (!::mkdtemp(pattern)) Fail("mkdtemp");
    made_root = pattern;
    return pattern;
  }
  if (std::getenv("TALVANE_E2E_FRESH")) std::filesystem::remove_all(given);
  std::filesystem::create_directories(given);
  return given;
}

// TALVANE_E2E_SMALL_DISK=SIZE: the program's data folder is a tmpfs of that
// size, in a mount namespace of the process's own (gone with it); when that
// cannot be had, TALVANE_E2E_SMALL_DISK_FAILED says why.
void SmallDataDisk(const std::string& dir) {
  const char* size = std::getenv("TALVANE_E2E_SMALL_DISK");
  if (size == nullptr || *size == '\0') return;
  std::string why;
  if (::unshare(CLONE_NEWNS) != 0) why = std::string("unshare: ") + std::strerror(errno);
  else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    why = std::string("private mounts: ") + std::strerror(errno);
  else if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
    why = std::string("mount tmpfs: ") + std::strerror(errno);
  if (!why.empty()) ::setenv("TALVANE_E2E_SMALL_DISK_FAILED", why.c_str(), 1);
}

void FreshDesktop() {
  const std::string root = DesktopRoot();
  SmallDataDisk(MakeDir(root + "/data"));
  ::setenv("HOME", MakeDir(root + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", MakeDir(root + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", MakeDir(root + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", MakeDir(root + "/cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", MakeDir(root + "/state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", MakeDir(root + "/runtime").c_str(), 1);
  // The peers' folders too: they go, or stay for a look, with the root.
  ::setenv("TMPDIR", MakeDir(root + "/tmp").c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  for (const char* v : {"TALVANE_HOME", "GSETTINGS_BACKEND", "http_proxy", "https_proxy", "all_proxy", "no_proxy",
                        "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    ::unsetenv(v);
  ::setenv("TALVANE_E2E_DIR", root.c_str(), 1);
  // The desktop's settings (dconf) live behind a session bus of our own,
  // whose socket goes with the run's folder.
  ::setenv("DBUS_SESSION_BUS_ADDRESS",
           StartAndReadLine({"dbus-daemon", "--session", "--nofork", "--print-address=3",
                             "--address=unix:path=" + root + "/runtime/bus"})
               .c_str(),
           1);
  StartKeyring();
  const std::string display = StartXServer();
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  std::fprintf(stderr, "end-to-end desktop: %s, display :%s\n", root.c_str(), display.c_str());
}

bool Zombie(pid_t p);

// Ends every process below this one: the desktop's daemons and what the
// session bus started for them (dconf, the portals). Those would outlive the
// run with its output open, and ctest waits for that to close.
void EndDescendants() {
  std::vector<pid_t> found;
  std::vector<pid_t> todo{::getpid()};
  std::error_code ec;
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      pid_t c = 0;
      while (children >> c) {
        found.push_back(c);
        todo.push_back(c);
      }
    }
  }
  for (const pid_t p : found) ::kill(p, SIGKILL);
  // Until they are gone: a daemon still running holds its mounts and files
  // in the folder that is removed next.
  for (int i = 0; i < 200; ++i) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    bool left = false;
    for (const pid_t p : found) left = left || (::kill(p, 0) == 0 && !Zombie(p));
    if (!left) return;
    ::usleep(10000);
  }
}

bool Zombie(pid_t p) {
  std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(')');
  return end == std::string::npos || line.compare(end + 1, 3, " Z ") == 0;
}

// The document portal mounts its folder in the run's runtime folder: the
// mount goes with the run, else a failed run's folder could not be removed
// later, and a removal that meets it stops there.
void DetachMounts(const std::string& root) {
  std::vector<std::string> mounts;
  std::ifstream table("/proc/self/mounts");
  std::string device, point, rest;
  while (table >> device >> point && std::getline(table, rest))
    if (point.rfind(root + "/", 0) == 0) mounts.push_back(point);
  for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) ::umount2(m->c_str(), MNT_DETACH);
}

void RemoveRun(const std::string& root) {
  std::error_code failed;
  std::filesystem::remove_all(root, failed);
  if (failed) std::fprintf(stderr, "end-to-end: %s stays behind: %s\n", root.c_str(), failed.message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A second process of a test runs in the first one's network and desktop.
  if (!std::getenv("TALVANE_E2E_VICTIM")) {
    IsolateNetwork();
    FreshDesktop();
  }
  // Before the program and its threads: the set-up gives up rights.
  if (talvane::e2e::TunStart()) talvane::e2e::PrepareTunWorld();
  talvane::app::PrepareApplication();
  QApplication app(argc, argv);
  talvane::app::ConfigureApplication();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  talvane::e2e::World::Close();
  talvane::e2e::CloseTunWorld();
  EndDescendants();
  if (!made_root.empty()) DetachMounts(made_root);
  if (result == 0 && !made_root.empty()) RemoveRun(made_root);
  std::fflush(stdout);
  std::fflush(stderr);
  // As the program does on exit: no teardown of what still runs.
  std::_Exit(result);
}
