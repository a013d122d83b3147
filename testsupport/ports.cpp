#include "testsupport/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "testsupport/loopback_addr.hpp"

namespace testsupport {

namespace {

// Ports come from below the kernel's ephemeral range: a port the kernel hands
// out can be taken again as another test's source port, or given to the next
// caller, before our peer binds it.
std::uint16_t RandomLowPort() {
  static const unsigned low = [] {
    unsigned v = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> v;
    return v <= 12000 ? 32768u : v;
  }();
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(10000, low - 1)(rng));
}

// A port handed out stays promised to its test for a minute: tests run in
// parallel processes, and another one could otherwise get the same port
// between our check and our peer's bind, and our peer would fail to bind
// while the other test's server answers in its place. The promise is a file
// per port, shared by every test process of the machine.
bool Promise(std::uint16_t port) {
  static const std::string dir = [] {
    std::string d = "/tmp/talvane-test-ports";
    ::mkdir(d.c_str(), 0777);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (std::time(nullptr) - st.st_mtime < 60) return false;
    ::unlink(path.c_str());  // an old promise: taken again
  }
  return false;
}

bool Binds(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // No SO_REUSEADDR: a port with connections left in TIME_WAIT would pass,
  // and a peer that binds without it would then fail.
  sockaddr_in a = detail::LoopbackV4(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePort(int type) {
  for (;;) {
    auto port = RandomLowPort();
    if (Binds(type, port) && Promise(port)) return port;
  }
}

int FreePortRun(int n, int type) {
  for (;;) {
    const unsigned first = RandomLowPort();
    if (first + n > 65536) continue;
    int got = 0;
    while (got < n && Binds(type, static_cast<std::uint16_t>(first + got)) &&
           Promise(static_cast<std::uint16_t>(first + got)))
      ++got;
    // A promise left from a run that failed keeps its port from other tests
    // for a minute, no more.
    if (got == n) return static_cast<int>(first);
  }
}

int ListenLoopback(int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  port = BindLoopback(fd);
  ::listen(fd, backlog);
  return fd;
}

std::uint16_t BindLoopback(int fd) {
  sockaddr_in a = detail::LoopbackV4(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int FreeTcpUdpPort() {
  for (;;) {
    auto port = RandomLowPort();
    if (Binds(SOCK_DGRAM, port) && Binds(SOCK_STREAM, port) && Promise(port)) return port;
  }
}

std::vector<std::uint16_t> FreePorts(std::size_t n) {
  std::vector<std::uint16_t> ports;
  while (ports.size() < n) {
    auto port = RandomLowPort();
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) continue;
    if (Binds(SOCK_STREAM, port) && Promise(port)) ports.push_back(port);
  }
  return ports;
}

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = detail::LoopbackV4(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

namespace {

bool ChildEnded(pid_t child) {
  if (child <= 0) return false;
  // Looks without reaping: the caller still collects the status.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

template <class Up>
bool WaitFor(Up up, std::chrono::milliseconds limit, pid_t child) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (up()) return true;
    if (ChildEnded(child)) return false;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool WaitForPort(int port, std::chrono::milliseconds limit, pid_t child) {
  return WaitFor([port] { return PortAccepts(port); }, limit, child);
}

bool UdpPortBound(int port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port) & 0xffffu);
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // "  sl  local_address rem_address ...": the local port ends the second field.
      std::size_t a = line.find_first_not_of(' ');
      a = line.find(' ', a);
      a = line.find_first_not_of(' ', a);
      std::size_t b = line.find(' ', a);
      if (a == std::string::npos || b == std::string::npos || b < a + 5) continue;
      if (line.compare(b - 5, 5, want) == 0) return true;
    }
  }
  return false;
}

bool WaitForUdpPort(int port, std::chrono::milliseconds limit, pid_t child) {
  return WaitFor([port] { return UdpPortBound(port); }, limit, child);
}

}  // namespace testsupport
