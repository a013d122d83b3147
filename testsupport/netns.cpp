/*
 * Runs shell commands through popen and builds network namespaces on them with the ip tool. The
 * Netns constructor sweeps leftovers, adds a namespace and opens its file under /run/netns. That
 * descriptor marks success and is what Run enters, while Exec and the destructor go by name.
 */
#include "testsupport/netns.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <thread>

namespace testsupport {

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // -1 also covers a shell that was ended by a signal and so has no exit code.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool CanMakeNetns(std::string* why) {
  auto no = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (geteuid() != 0) return no("not root");
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return no("no /dev/net/tun");
  int st = 0;
  Shell("ip -V >/dev/null 2>&1", &st);
  if (st != 0) return no("iproute2 missing");
  return true;
}

Netns::Netns(const std::string& tag) {
  // Namespaces of this tag left by a test process that died are removed,
  // with what still runs inside (a peer that changed its credentials lost
  // its parent-death signal).
  std::string list = Shell("ip netns list 2>/dev/null | cut -d' ' -f1");
  for (std::size_t at = 0; at < list.size();) {
    std::size_t nl = list.find('\n', at);
    std::string n = list.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? list.size() : nl + 1;
    if (n.rfind(tag + "-", 0) != 0) continue;
    // For tag talvane, talvane-812-0 gives 812, as atoi stops at the next dash. Only ESRCH shows
    // that process is gone; EPERM would mean it still exists.
    int pid = std::atoi(n.c_str() + tag.size() + 1);
    if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH)
      Shell("ip netns pids " + n + " 2>/dev/null | xargs -r kill -9 2>/dev/null; ip netns del " + n + " 2>/dev/null");
  }
  // The pid keeps parallel test processes apart, the counter several objects within one.
  static std::atomic<int> counter{0};
  name_ = tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  int st = 0;
  Shell("ip netns add " + name_ + " 2>&1", &st);
  if (st != 0) return;
  Shell("ip -n " + name_ + " link set lo up");
  fd_ = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
}

Netns::~Netns() {
  if (fd_ >= 0) close(fd_);
  // Ends whatever still runs inside, then the namespace itself.
  Shell("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
  Shell("ip netns del " + name_ + " 2>/dev/null");
}

void Netns::Run(const std::function<void()>& fn) const {
  // setns moves only the calling thread, so the caller stays in its own namespace. When it fails,
  // fn is not run.
  std::thread t([&] {
    if (setns(fd_, CLONE_NEWNET) != 0) return;
    fn();
  });
  t.join();
}

// The command is placed between single quotes, so it must hold none itself.
std::string Netns::Exec(const std::string& command, int* status) const {
  return Shell("ip netns exec " + name_ + " sh -c '" + command + "'", status);
}

}  // namespace testsupport
