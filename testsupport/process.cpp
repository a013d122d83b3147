/*
 * Starts peer programs for tests, stops them, and waits for what they produce. Both Daemon and
 * Child fork and tie the new process to the test's life before exec. Daemon runs the path it is
 * given and succeeds only once its port accepts, else it leaves an error with the end of the log;
 * Child looks its program up in PATH, silences it and does not wait for it. The capture waits poll
 * a file with tshark until enough packets match.
 */
#include "testsupport/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "testsupport/netns.hpp"
#include "testsupport/ports.hpp"

namespace testsupport {

namespace {

// Keeps the last 2000 bytes, the part nearest the failure. No path, or a file that can't be read,
// gives an empty string, so callers append the result as it is.
std::string LogTail(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() > 2000) all = all.substr(all.size() - 2000);
  return all.empty() ? std::string() : "; its output: " + all;
}

// A peer outlives a test program that crashed otherwise: it keeps its port,
// and ctest waits for the output pipe it holds until the time-out.
void DieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before prctl took effect, and then no signal would ever come; a
  // changed parent pid reveals that.
  if (::getppid() != parent) ::_exit(127);
}

}  // namespace

// Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Climbs from the running program's folder to the first CMakeCache.txt that names the source
// directory: for /b/tests/x it tries /b/tests, /b, then /. The root is its own parent, hence the
// explicit break. Empty when none is found.
std::string SourceRoot() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !ec && !dir.empty(); dir = dir.parent_path()) {
    std::ifstream cache(dir / "CMakeCache.txt");
    for (std::string line; cache && std::getline(cache, line);)
      if (line.rfind("CMAKE_HOME_DIRECTORY:INTERNAL=", 0) == 0) return line.substr(line.find('=') + 1);
    if (dir == dir.root_path()) break;
  }
  return {};
}

bool HaveProgram(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool Daemon::Start(const std::vector<std::string>& argv, int port, const std::string& logPath) {
  if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0) {
    error_ = "peer program " + (argv.empty() ? std::string("?") : argv[0]) +
             " is missing; install it (scripts/setup.sh lists the test peers)";
    return false;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    DieWithParent(parent);
    ::setpgid(0, 0);
    if (!logPath.empty()) {
      // Truncated at each start, so the tail in an error comes from this run alone.
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is reaped here, and its pid may be reused; clearing pid_ keeps Stop from
      // signalling a stranger.
      pid_ = -1;
      // This is the raw wait status, not the exit code: an exit with 1 shows as 256.
      error_ = argv[0] + " exited at start (status " + std::to_string(status) + ")" + LogTail(logPath);
      return false;
    }
    if (PortAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = argv[0] + " did not listen on port " + std::to_string(port) + LogTail(logPath);
  Stop();
  return false;
}

// The child was given a process group of its own, so the negative pid also reaches processes it
// forked. 250 polls of 20 ms allow about five seconds after SIGTERM before SIGKILL. Calling it
// again does nothing, as pid_ is then -1.
void Daemon::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Child::Child(std::vector<std::string> argv) {
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    DieWithParent(parent);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    (void)::freopen("/dev/null", "r", stdin);
    (void)::freopen("/dev/null", "w", stdout);
    (void)::freopen("/dev/null", "w", stderr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Returns the exit code, -1 when still running at the limit, -2 when a signal ended it, and -3
// when waitpid fails, as for a pid that is not our child. Getting a status reaps the process, so a
// second call for it gives -3.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    if (r < 0) return -3;
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Nothing needs to listen on probePort: the datagrams are there only for the capture to record, so
// its filter must let them through.
bool WaitCaptureStarted(const std::string& file, std::uint16_t probePort, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(probePort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool seen = false;
  std::error_code ec;
  while (!seen && std::chrono::steady_clock::now() < end) {
    // The file's header goes out as the interface opens, perhaps before
    // the filter is in place: only a probe in the file shows it is.
    if (std::filesystem::file_size(file, ec) > 0 && !ec) {
      (void)::sendto(fd, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      // A zero limit makes this a single look at the file. Each round sends another probe, so the
      // capture may end up holding several.
      seen = WaitCaptured(file, "udp.dstport==" + std::to_string(probePort), 1, std::chrono::milliseconds(0));
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  return seen;
}

// tshark prints one line per matching frame, so counting newlines counts packets. Each poll reads
// the whole file again, and the first happens even with a zero limit. The filter stands in single
// quotes, so strings within it need double ones.
bool WaitCaptured(const std::string& file, const std::string& filter, int count, std::chrono::milliseconds limit) {
  const std::string read = "tshark -r " + file + " -Y '" + filter + "' -T fields -e frame.number 2>/dev/null";
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string out = Shell(read);
    if (std::count(out.begin(), out.end(), '\n') >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace testsupport
