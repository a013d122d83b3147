// The real client under an X server of its own, with a profile of 2,000
// Shadowsocks nodes in one group and 50,000 rules. A first start imports the
// profile (--profile); a later start over the same home is what a user sees
// every day: from the launch to the profile in effect in the core, and how
// many setupConfig calls the start made. After a quiet spell the client's
// resident memory and its core's peak are read. Baselines in the same run:
// the same configuration applied to a core alone over the pipe (time and
// peak memory), and the client started on an empty home (memory).
//
// client_launch_bench [idle seconds, default 60] [nodes, default 2,000] [rules, default 50,000]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/probe.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int nodeCount = 2000;
int ruleCount = 50000;

std::string Profile() {
  std::string y = "proxies:\n";
  for (int i = 0; i < nodeCount; ++i)
    y += "  - {name: node-" + std::to_string(i) + ", type: ss, server: 127.0.0.1, port: " +
         std::to_string(20000 + i % 100) + ", cipher: aes-256-gcm, password: secret" + std::to_string(i) + "}\n";
  y += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n";
  for (int i = 0; i < nodeCount; ++i) y += "      - node-" + std::to_string(i) + "\n";
  y += "rules:\n";
  for (int i = 0; i < ruleCount; ++i) y += "  - DOMAIN-SUFFIX,d" + std::to_string(i) + ".example.com,PROXY\n";
  y += "  - MATCH,PROXY\n";
  return y;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An X server on a free display, ended with the bench.
struct XServer {
  pid_t pid = -1;
  std::string display;
  bool Start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], 3);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[32] = {};
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) == 1) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
      if (n > 0) display = ":" + std::string(buf, static_cast<size_t>(n)).substr(0, std::string(buf).find('\n'));
    }
    ::close(fds[0]);
    return !display.empty() && display != ":";
  }
  ~XServer() { benchprobe::Stop(pid); }
};

// One run of the client: its console lines stamped as they come.
class Client {
 public:
  Client(const std::vector<std::string>& argv, const std::string& desktop, const std::string& display) {
    // Everything the child needs is made before the fork: the bench has
    // threads, so the child may not allocate.
    const std::vector<std::pair<std::string, std::string>> own = {
        {"HOME", desktop},
        {"XDG_CONFIG_HOME", desktop + "/config"},
        {"XDG_DATA_HOME", desktop + "/data"},
        {"XDG_CACHE_HOME", desktop + "/cache"},
        {"XDG_RUNTIME_DIR", desktop + "/run"},
        {"DISPLAY", display},
        {"QT_QPA_PLATFORM", "xcb"},
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const std::string_view key = entry.substr(0, entry.find('='));
      bool replaced = key == "DBUS_SESSION_BUS_ADDRESS";
      for (const auto& [k, v] : own) replaced = replaced || key == k;
      if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [k, v] : own) {
      env.push_back(k + "=" + v);
      if (k.starts_with("XDG_")) ::mkdir(v.c_str(), 0700);
    }
    std::vector<std::string> all = {"dbus-run-session", "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args, envp;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], 2);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string pending;
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        const auto now = Clock::now();
        pending.append(buf, static_cast<size_t>(n));
        for (size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1)) {
          std::lock_guard lk(mu_);
          lines_.push_back({now, pending.substr(0, at)});
        }
      }
      ::close(fd);
    });
  }
  ~Client() { Stop(); }

  // The client's own process: dbus-run-session's child.
  pid_t ProgramPid() const {
    const std::string children = ReadText("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    for (size_t at = 0; at < children.size();) {
      const size_t end = children.find(' ', at);
      const pid_t child = std::atoi(children.substr(at, end - at).c_str());
      if (child > 0 && ReadText("/proc/" + std::to_string(child) + "/comm").rfind("Talvane", 0) == 0) return child;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return -1;
  }
  // The core the client started: the child that runs the core's program
  // (the first child may be another, such as the system-proxy guard).
  pid_t CorePid(const std::string& coreBinary) const {
    const pid_t program = ProgramPid();
    if (program <= 0) return -1;
    std::error_code ec;
    const std::filesystem::path want = std::filesystem::canonical(coreBinary, ec);
    if (ec) return -1;
    const std::string children =
        ReadText("/proc/" + std::to_string(program) + "/task/" + std::to_string(program) + "/children");
    for (size_t at = 0; at < children.size();) {
      const size_t end = children.find(' ', at);
      const pid_t child = std::atoi(children.substr(at, end - at).c_str());
      if (child > 0 && ExeOf(child) == want.string()) return child;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return -1;
  }

  // Milliseconds from the launch to the first line holding what, after
  // the line holding after (when given); -1 while there is none.
  double FirstAfter(const std::string& what, const std::string& after = "") {
    std::lock_guard lk(mu_);
    bool open = after.empty();
    for (const auto& [at, text] : lines_) {
      if (!open) {
        open = text.find(after) != std::string::npos;
        continue;
      }
      if (text.find(what) != std::string::npos) return Ms(at - started_);
    }
    return -1;
  }
  int Count(const std::string& what) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.second.find(what) != std::string::npos;
    return n;
  }
  bool WaitFor(const std::string& what, const std::string& after, std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      if (FirstAfter(what, after) >= 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The last n lines, each with its time since the launch.
  void DumpTail(size_t n) {
    std::lock_guard lk(mu_);
    for (size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i)
      std::fprintf(stderr, "  %8.1f | %s\n", Ms(lines_[i].first - started_), lines_[i].second.c_str());
  }
  void Stop() {
    if (pid_ <= 0) return;
    if (const pid_t program = ProgramPid(); program > 0) {
      ::kill(program, SIGTERM);
      for (int i = 0; i < 500 && ::kill(program, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(10ms);
      if (i == 499) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
  }

 private:
  static std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // The program a process runs, as its path ("" when it is gone); a binary
  // replaced since its start reads " (deleted)" after its path.
  static std::string ExeOf(pid_t pid) {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      exe.resize(exe.size() - kDeleted.size());
    return exe;
  }
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

// The resident memory of pid by mapping (files by name, anonymous memory
// by its label), largest first, the `top` largest.
void PrintResidentByMapping(pid_t pid, size_t top) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::pair<double, double>> by;  // name -> (rss, anon) KiB
  std::string line, name;
  while (std::getline(f, line)) {
    const bool header = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                        line.find('-') != std::string::npos && line.find(':') > line.find(' ');
    if (header) {
      // address perms offset dev inode [path]
      size_t at = 0;
      for (int field = 0; field < 5 && at != std::string::npos; ++field) at = line.find_first_not_of(' ', line.find(' ', at));
      name = at == std::string::npos ? "[anonymous]" : line.substr(at);
      if (name.starts_with("/memfd:")) name = "/memfd:*";
      continue;
    }
    double kib = 0;
    if (std::sscanf(line.c_str(), "Rss: %lf kB", &kib) == 1) by[name].first += kib;
    else if (std::sscanf(line.c_str(), "Anonymous: %lf kB", &kib) == 1) by[name].second += kib;
  }
  std::vector<std::pair<std::string, std::pair<double, double>>> rows(by.begin(), by.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::fprintf(stderr, "resident memory by mapping (MiB, anonymous in brackets):\n");
  for (size_t i = 0; i < rows.size() && i < top; ++i)
    std::fprintf(stderr, "  %7.2f [%7.2f] %s\n", rows[i].second.first / 1024, rows[i].second.second / 1024,
                 rows[i].first.c_str());
}

constexpr const char* kSetupCall = "Invoke setupConfig";
constexpr const char* kInEffect = "Initial configuration complete";
// The apply's last call, once its groups are listed.
constexpr const char* kListed = "Invoke getExternalProviders";

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (argc > 2) nodeCount = std::max(1, std::atoi(argv[2]));
  if (argc > 3) ruleCount = std::max(0, std::atoi(argv[3]));
  for (const char* p : {"Xvfb", "dbus-run-session"}) {
    if (!testsupport::HaveProgram(p)) {
      std::fprintf(stderr, "install the program %s\n", p);
      return 1;
    }
  }
  XServer x;
  if (!x.Start()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  testsupport::TempDir root("bench-launch");
  const std::string profile = root.Join("large.yaml");
  std::ofstream(profile) << Profile();
  const std::string home = root.Join("home"), desktop = root.Join("desktop");
  ::mkdir(desktop.c_str(), 0700);
  // TALVANE_BENCH_CLIENT / TALVANE_BENCH_CORE: other builds to measure, such
  // as the ones before a change, alternated with these in one session.
  const char* clientEnv = std::getenv("TALVANE_BENCH_CLIENT");
  const char* coreEnv = std::getenv("TALVANE_BENCH_CORE");
  const std::string clientBinary = clientEnv ? clientEnv : TALVANE_CLIENT_BINARY;
  const std::string coreBinary = coreEnv ? coreEnv : TALVANE_CORE_BINARY;
  const std::vector<std::string> base = {clientBinary, "--core", coreBinary, "--home", home};

  // The first start takes the profile in.
  double importMs = -1, importListedMs = -1, importPeak = 0;
  {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), {"--profile", profile});
    Client first(argv, desktop, x.display);
    if (!first.WaitFor(kInEffect, kSetupCall, 120s)) {
      std::fprintf(stderr, "the first start never applied the profile\n");
      first.DumpTail(40);
      return 1;
    }
    importMs = first.FirstAfter(kInEffect, kSetupCall);
    if (first.WaitFor(kListed, kSetupCall, 120s)) importListedMs = first.FirstAfter(kListed, kSetupCall);
    std::this_thread::sleep_for(3s);
    importPeak = benchprobe::StatusMiB(first.ProgramPid(), "VmHWM:");
  }
  // The later start: the stored profile applied at launch.
  Client later(base, desktop, x.display);
  if (!later.WaitFor(kInEffect, kSetupCall, 120s)) {
    std::fprintf(stderr, "the later start never applied the profile\n");
    later.DumpTail(40);
    return 1;
  }
  const double launchMs = later.FirstAfter(kInEffect, kSetupCall);
  const double setupSentMs = later.FirstAfter(kSetupCall);
  const double listedMs = later.WaitFor(kListed, kSetupCall, 120s) ? later.FirstAfter(kListed, kSetupCall) : -1;
  // TALVANE_BENCH_LOG: the later start's lines with their times.
  if (std::getenv("TALVANE_BENCH_LOG")) later.DumpTail(1000);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const int setups = later.Count(kSetupCall);
  const int builds = later.Count("setup ===>");
  const double clientRss = benchprobe::RssMiB(later.ProgramPid());
  const double clientPeak = benchprobe::StatusMiB(later.ProgramPid(), "VmHWM:");
  // The heap and other private memory alone: a machine short of memory
  // drops the libraries' pages from RSS, never these (there is no swap).
  const double clientAnon = benchprobe::StatusMiB(later.ProgramPid(), "RssAnon:");
  const pid_t clientCore = later.CorePid(coreBinary);
  if (clientCore <= 0) {
    std::fprintf(stderr, "the client runs no %s\n", coreBinary.c_str());
    later.DumpTail(40);
    return 1;
  }
  const double clientCorePeak = benchprobe::StatusMiB(clientCore, "VmHWM:");
  const double clientCoreRss = benchprobe::RssMiB(clientCore);
  // TALVANE_BENCH_SMAPS: where the idle client's memory is.
  if (std::getenv("TALVANE_BENCH_SMAPS")) PrintResidentByMapping(later.ProgramPid(), 40);
  later.Stop();
  const std::string written = [&] {
    std::ifstream f(home + "/config.yaml");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }();

  // Baseline: the client on an empty home.
  double emptyRss = 0, emptyAnon = 0, emptyPeak = 0;
  {
    const std::string emptyHome = root.Join("empty-home"), emptyDesktop = root.Join("empty-desktop");
    ::mkdir(emptyDesktop.c_str(), 0700);
    Client empty({clientBinary, "--core", coreBinary, "--home", emptyHome}, emptyDesktop,
                 x.display);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    emptyRss = benchprobe::RssMiB(empty.ProgramPid());
    emptyPeak = benchprobe::StatusMiB(empty.ProgramPid(), "VmHWM:");
    emptyAnon = benchprobe::StatusMiB(empty.ProgramPid(), "RssAnon:");
  }

  // Baseline: the same configuration (as the client wrote it) applied to a
  // core alone over the pipe.
  benchprobe::Core alone(coreBinary);
  if (!alone.Ok()) return 1;
  // With the GEO files the client put in its home.
  for (const char* geo : {"ASN.mmdb", "GEOIP.dat", "GEOIP.ostreldb", "GEOSITE.dat"}) {
    std::error_code ec;
    std::filesystem::copy_file(home + "/" + geo, alone.Dir() + "/" + geo, ec);
  }
  alone.Call("initVorta", benchprobe::Json{{"home-dir", alone.Dir()}, {"version", 0}}.dump());
  alone.WriteConfig(written);
  const auto t0 = Clock::now();
  if (!alone.ApplyWritten()) return 1;
  const double pipeMs = Ms(Clock::now() - t0);
  std::this_thread::sleep_for(3s);
  const double alonePeak = benchprobe::StatusMiB(alone.Pid(), "VmHWM:");
  const double aloneRss = benchprobe::RssMiB(alone.Pid());

  std::printf("nodes %d, rules %d, idle %d s\n", nodeCount, ruleCount, idleSeconds);
  std::printf("first start (import) to profile in effect: %.1f ms\n", importMs);
  std::printf("later start to profile in effect: %.1f ms\n", launchMs);
  std::printf("baseline: the same configuration applied to a core alone over the pipe: %.1f ms\n", pipeMs);
  std::printf("first start (import) to the groups listed: %.1f ms\n", importListedMs);
  std::printf("later start, from its setupConfig to the groups listed: %.1f ms\n",
              listedMs >= 0 && setupSentMs >= 0 ? listedMs - setupSentMs : -1.0);
  std::printf("later start: setupConfig calls %d, applies begun %d\n", setups, builds);
  std::printf("peak client memory: first start %.1f MiB, later start %.1f MiB (empty home %.1f)\n", importPeak,
              clientPeak, emptyPeak);
  std::printf("idle client RSS: %.1f MiB\n", clientRss);
  std::printf("baseline: idle client RSS on an empty home: %.1f MiB\n", emptyRss);
  std::printf("idle client anonymous resident memory: %.1f MiB (empty home %.1f)\n", clientAnon, emptyAnon);
  std::printf("peak memory of the core the client started: %.1f MiB (resident %.1f)\n", clientCorePeak, clientCoreRss);
  std::printf("baseline: peak memory of the core alone after one apply: %.1f MiB (resident %.1f)\n", alonePeak,
              aloneRss);
  std::printf("client's core / core alone: %.2f\n", clientCorePeak / alonePeak);
  return 0;
}
