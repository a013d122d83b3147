// TalvaneHelperInstall: run as root through pkexec, installs the helper for
// the user who asked: the program into a root-owned folder (so the user can
// no longer change what root runs), the systemd unit, the user's uid for the
// helper, then enables and (re)starts the unit. A helper that already is the
// installed one (the Debian package's) is left to its package, unit and all.
//
//   TalvaneHelperInstall --helper=PATH --uid=UID [--reinstall]
//
// Under pkexec the user is the one pkexec names (PKEXEC_UID); a different
// --uid is refused. TALVANE_INSTALL_ROOT (never passed on by pkexec) puts
// every path below a test folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "helper_unit.hpp"

namespace {

constexpr const char* kUnitName = "talvane-helper.service";

int Fail(const std::string& why) {
  std::fprintf(stderr, "TalvaneHelperInstall: %s\n", why.c_str());
  return 1;
}

bool MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes through a temporary file and a rename, so a reader never sees half.
bool WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  const bool ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

int Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ParseUid(std::string_view s, uid_t& out) {
  unsigned long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  out = static_cast<uid_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string helper;
  uid_t uid = 0;
  bool haveUid = false;
  bool reinstall = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--helper=")) {
      helper = a.substr(9);
    } else if (a.starts_with("--uid=")) {
      if (!ParseUid(a.substr(6), uid)) return Fail("--uid needs a number");
      haveUid = true;
    } else if (a == "--reinstall") {
      reinstall = true;
    } else {
      return Fail("unknown argument " + std::string(a));
    }
  }
  if (helper.empty() || helper[0] != '/') return Fail("--helper needs an absolute path");
  if (const char* p = std::getenv("PKEXEC_UID")) {
    uid_t caller = 0;
    if (!ParseUid(p, caller)) return Fail("PKEXEC_UID is no number");
    if (haveUid && caller != uid) return Fail("--uid is not the user who asked");
    uid = caller;
    haveUid = true;
  }
  if (!haveUid) return Fail("no user to install for");
  const char* rootEnv = std::getenv("TALVANE_INSTALL_ROOT");
  const std::string root = rootEnv ? rootEnv : "";
  if (root.empty() && ::geteuid() != 0) return Fail("must run as root");

  std::string program;
  if (!ReadFile(helper, program) || program.empty()) return Fail("cannot read " + helper);
  const std::string dir = root + TALVANE_INSTALL_DIR;
  const std::string etc = root + "/etc/talvane";
  const std::string units = root + "/etc/systemd/system";
  if (!MakeDirs(dir) || !MakeDirs(etc) || !MakeDirs(units)) return Fail("cannot make the install folders");
  // A copy in /etc would shadow the package's unit after its upgrades.
  const bool packaged = helper == dir + "/TalvaneHelperService";
  if (!packaged && !WriteFile(dir + "/TalvaneHelperService", program, 0755)) return Fail("cannot install the helper");
  if (!WriteFile(etc + "/helper.env", "TALVANE_HELPER_UID=" + std::to_string(uid) + "\n", 0644))
    return Fail("cannot write helper.env");
  if (!packaged && !WriteFile(units + "/" + kUnitName, kHelperUnitText, 0644)) return Fail("cannot write the unit");

  if (Run({"systemctl", "daemon-reload"}) != 0) return Fail("systemctl daemon-reload failed");
  if (Run({"systemctl", "enable", kUnitName}) != 0) return Fail("systemctl enable failed");
  if (Run({"systemctl", reinstall ? "restart" : "start", kUnitName}) != 0) return Fail("systemctl start failed");
  return 0;
}
