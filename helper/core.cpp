#include "helper/core.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace talvane::helper {
namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reading a program file never takes longer than this.
constexpr auto kHashTimeLimit = std::chrono::seconds(20);

// Hashes what a freshly opened fd reads; empty on a read failure, past the
// size bound or the time limit.
std::string HashFd(int fd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return {};
  std::string out;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  char buf[4096];
  std::uint64_t total = 0;
  auto until = std::chrono::steady_clock::now() + kHashTimeLimit;
  while (ok) {
    if (total > kMaxProgramSize || std::chrono::steady_clock::now() > until) {
      ok = false;
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    ok = EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ok && EVP_DigestFinal_ex(ctx, md, &len) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 0xF]);
    }
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Opens the program file once; the same descriptor is hashed and executed,
// so the file cannot be swapped for another between the check and the start.
// Only a regular file of bounded size: a FIFO, a device or /dev/zero would
// block the request or never end it. The open does not wait for a FIFO's
// writer.
UniqueFd OpenProgram(const std::string& path) {
  if (path.find('\0') != std::string::npos) return {};
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  UniqueFd out(fd);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxProgramSize) {
    return {};
  }
  return out;
}

struct ChildCredentials {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  int last_cap = 40;
};

// In the forked child, before exec: only raw system calls. Root rights are
// gone for good (no way back through a set-uid-root program either); the
// three capabilities stay, inherited by the core as ambient ones.
int DropToCoreUser(const ChildCredentials& c) {
  if (::prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS | SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0) return errno;
  for (int cap = 0; cap <= c.last_cap; ++cap) {
    if ((kCoreCapabilities >> cap) & 1) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return errno;
  }
  if (::syscall(SYS_setgroups, c.groups.size(), c.groups.data()) != 0) return errno;
  if (::syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0) return errno;
  if (::syscall(SYS_setresuid, c.uid, c.uid, c.uid) != 0) return errno;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  for (int i = 0; i < 2; ++i) {
    auto bits = static_cast<std::uint32_t>(kCoreCapabilities >> (32 * i));
    data[i].effective = data[i].permitted = data[i].inheritable = bits;
  }
  if (::syscall(SYS_capset, &hdr, data) != 0) return errno;
  for (int cap = 0; cap < 64; ++cap) {
    if (((kCoreCapabilities >> cap) & 1) && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
      return errno;
    }
  }
  return 0;
}

std::string MismatchText(const std::string& got, const std::string& allowed) {
  return "The SHA256 hash of the program requesting execution is: " + got +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         allowed + ".";
}

bool HasNul(const std::optional<std::string>& s) {
  return s && s->find('\0') != std::string::npos;
}

// The helper's environment with SAFE_PATHS set when home_dir is given and the
// IPC secret set when it is not empty. A secret inherited from the helper's
// own environment is never passed on.
std::vector<std::string> CoreEnvironment(const StartParams& p, const std::string& home) {
  auto named = [](const char* entry, std::string_view name) {
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (p.home_dir && named(*e, "SAFE_PATHS")) continue;
    if (named(*e, kIpcAuthEnv)) continue;
    if (!home.empty() && named(*e, "HOME")) continue;
    env.emplace_back(*e);
  }
  auto entry = [](std::string_view name, const std::string& value) {
    std::string e;
    e.reserve(name.size() + 1 + value.size());
    e.append(name).append("=").append(value);
    return e;
  };
  if (!home.empty()) env.push_back(entry("HOME", home));
  if (p.home_dir) env.push_back(entry("SAFE_PATHS", *p.home_dir));
  if (p.ipc_auth && !p.ipc_auth->empty()) env.push_back(entry(kIpcAuthEnv, *p.ipc_auth));
  return env;
}

struct Spawned {
  pid_t pid = 0;
  UniqueFd stderr_read;
  std::string error;  // empty on success
};

Spawned SpawnCore(int program_fd, const StartParams& p, const std::optional<CoreUser>& user) {
  Spawned out;
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> args{p.path, p.arg};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = CoreEnvironment(p, user ? user->home : std::string());
  ChildCredentials creds;
  if (user) {
    creds.drop = true;
    creds.uid = user->uid;
    creds.gid = user->gid;
    creds.groups = user->groups;
    std::ifstream("/proc/sys/kernel/cap_last_cap") >> creds.last_cap;
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  struct rlimit rl {};
  int max_fd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<int>(rl.rlim_cur < 1048576 ? rl.rlim_cur : 1048576);
  }

  int err_pipe[2];   // the child's exec error, closed by a successful exec
  int log_pipe[2];   // the core's standard error
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    out.error = SystemErrorText(errno);
    return out;
  }
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(log_pipe, O_CLOEXEC) != 0) {
    out.error = SystemErrorText(errno);
    return out;
  }
  UniqueFd log_read(log_pipe[0]), log_write(log_pipe[1]);

  pid_t pid = ::fork();
  if (pid < 0) {
    out.error = SystemErrorText(errno);
    return out;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The core outlives the helper; once the helper is gone a write to its
    // standard error must fail with EPIPE, not kill the core.
    signal(SIGPIPE, SIG_IGN);
    if (log_pipe[1] == STDERR_FILENO) {
      fcntl(STDERR_FILENO, F_SETFD, 0);
    } else if (dup2(log_pipe[1], STDERR_FILENO) < 0) {
      int e = errno;
      (void)!write(err_pipe[1], &e, sizeof e);
      _exit(127);
    }
    if (creds.drop) {
      if (int e = DropToCoreUser(creds); e != 0) {
        (void)!write(err_pipe[1], &e, sizeof e);
        _exit(127);
      }
    }
    // Only standard input, output and error reach the core: never the
    // listening socket or a connection of the helper.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    fexecve(program_fd, argv.data(), envp.data());
    int e = errno;
    (void)!write(err_pipe[1], &e, sizeof e);
    _exit(127);
  }

  err_write.reset();
  log_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.error = SystemErrorText(child_errno);
    return out;
  }
  out.pid = pid;
  out.stderr_read = std::move(log_read);
  return out;
}

}  // namespace

std::string SystemErrorText(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string file_sha256_hex(const std::string& path) {
  UniqueFd fd = OpenProgram(path);
  if (fd.get() < 0) return {};
  return HashFd(fd.get());
}

size_t Utf8ErrorOffset(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

void CoreLogRing::push_log(std::string_view line) {
  std::string entry;
  entry.reserve(line.size() + 1);
  entry.append(line);
  entry.push_back('\n');
  std::lock_guard lk(mu_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::string CoreLogRing::core_log_text() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += entries_[i];
  }
  return out;
}

void stderr_pump(int fd, CoreLogRing& ring) {
  std::string pending;
  char buf[8192];
  bool at_end = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) at_end = true;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t pos; (pos = pending.find('\n', start)) != std::string::npos; start = pos + 1) {
      std::string_view line(pending.data() + start, pos - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!IsValidUtf8(line)) {
        ::close(fd);
        return;
      }
      ring.push_log(line);
    }
    pending.erase(0, start);
  }
  if (at_end && !pending.empty() && IsValidUtf8(pending)) ring.push_log(pending);
  ::close(fd);
}

CoreUser LookupCoreUser(uid_t uid) {
  CoreUser u;
  u.uid = uid;
  u.gid = static_cast<gid_t>(uid);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return u;
  u.gid = pw.pw_gid;
  if (pw.pw_dir != nullptr) u.home = pw.pw_dir;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(static_cast<size_t>(n));
  u.groups = std::move(groups);
  return u;
}

CoreSupervisor::CoreSupervisor(std::string allowed_digest, std::optional<uid_t> run_as)
    : digest_(std::move(allowed_digest)), run_as_(run_as), ring_(std::make_shared<CoreLogRing>()) {}

pid_t CoreSupervisor::core_pid() const {
  std::lock_guard lk(slot_mu_);
  return pid_;
}

void CoreSupervisor::StopLocked() {
  if (pid_ == 0) return;
  // A core that ended by itself is still unreaped, so its pid cannot have
  // been reused and the signal reaches no other process.
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
}

std::string CoreSupervisor::stop_core() {
  std::lock_guard lk(slot_mu_);
  StopLocked();
  return {};
}

std::string CoreSupervisor::launch_core(const StartParams& p) {
  UniqueFd program = OpenProgram(p.path);
  std::string digest = program.get() >= 0 ? HashFd(program.get()) : std::string();
  if (digest.empty() || digest != digest_) return MismatchText(digest, digest_);

  // The slot stays locked from the stop of the previous core until the new
  // one is stored, so overlapping launches cannot leave a core unstopped.
  std::lock_guard lk(slot_mu_);
  StopLocked();
  Spawned s;
  if (p.arg.find('\0') != std::string::npos || HasNul(p.home_dir) || HasNul(p.ipc_auth)) {
    s.error = "nul byte found in provided data";
  } else {
    std::optional<CoreUser> user;
    if (run_as_) user = LookupCoreUser(*run_as_);
    s = SpawnCore(program.get(), p, user);
  }
  if (!s.error.empty()) {
    ring_->push_log(s.error);
    return s.error;
  }
  pid_ = s.pid;
  int fd = s.stderr_read.release();
  try {
    std::thread(
        [](int f, std::shared_ptr<CoreLogRing> ring) { stderr_pump(f, *ring); }, fd, ring_)
        .detach();
  } catch (const std::system_error&) {
    // Without a pump the core still runs; its standard error is then dropped.
    ::close(fd);
  }
  return {};
}

void exit_after_delay() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::_exit(0);
}

}  // namespace talvane::helper
