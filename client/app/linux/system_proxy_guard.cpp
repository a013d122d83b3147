#include "client/app/linux/system_proxy_guard.hpp"

#include <QtCore/QCoreApplication>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "client/app/linux/system_proxy.hpp"
#include "client/models/common_print.hpp"

extern char** environ;

namespace talvane::app {

bool StartSystemProxyGuard(const std::string& program, const std::string& backupPath) {
  // Close-on-exec: no other child (the core, gsettings) keeps the pipe
  // open past the client.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Print(std::string("system proxy guard: pipe: ") + std::strerror(errno), LogLevel::kWarning);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  // A process group of its own: a terminal's Ctrl-C goes to the client,
  // which then restores the settings itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args = {program, kSystemProxyGuardOption, backupPath};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    Print("system proxy guard: cannot start " + program + ": " + std::strerror(rc), LogLevel::kWarning);
    return false;
  }
  // The writing end stays open, unused, until this process ends; the guard
  // is never waited for: it outlives the client by design.
  return true;
}

int RunSystemProxyGuard(int argc, char* argv[], const std::string& backupPath) {
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  struct stat st {};
  if (::stat(backupPath.c_str(), &st) != 0) return 0;
  QCoreApplication app(argc, argv);
  std::unique_ptr<SystemProxy> proxy = MakeDesktopSystemProxy(backupPath);
  if (!proxy) return 1;
  const std::optional<bool> restored = QCoro::waitFor(proxy->StopProxy());
  return restored.value_or(false) ? 0 : 1;
}

}  // namespace talvane::app
