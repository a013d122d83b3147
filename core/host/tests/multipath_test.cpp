// Outbounds with mptcp: true in the built core open Multipath TCP
// connections, as the server that accepts them sees; where the kernel has
// no Multipath TCP they use TCP, and the core says so once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/running_core.hpp"
#include "testsupport/netns.hpp"

#ifndef IPPROTO_MPTCP
// Used only when the system headers lack the name; 262 is Linux's protocol number for Multipath
// TCP.
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_IS_MPTCP
#define TCP_IS_MPTCP 43
#endif

namespace host_test {
namespace {

// An HTTP server, and CONNECT proxy to itself, on 127.0.0.1 whose listening
// socket is Multipath TCP where the kernel has it. Each answer's body tells
// whether the connection that carried it is Multipath TCP ("mptcp") or not
// ("tcp").
class MultipathWeb {
 public:
  MultipathWeb() {
    // A Multipath TCP listener also accepts plain TCP clients, so one server can give either
    // answer. Where the kernel refuses the protocol, the call returns -1 and the next line opens
    // an ordinary TCP socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd_ < 0) fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_in a = testsupport::detail::LoopbackV4(0);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. If a step
    // fails, port_ stays 0, which the test checks for.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~MultipathWeb() {
    // Set before the shutdown, so that the accept it makes fail finds the flag and ends the loop.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Once the accepting thread is gone, open_ and workers_ can grow no further. Shutting the
    // connections down then wakes workers blocked in recv. Workers never take mu_, so joining them
    // under the lock cannot deadlock, and descriptors are closed only after the joins, so no
    // worker can touch a reused number.
    accepter_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : open_) ::close(c);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Accept() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      open_.push_back(c);
      workers_.emplace_back([c] { Serve(c); });
    }
  }
  static void Serve(int c) {
    int multipath = 0;
    socklen_t len = sizeof multipath;
    // A kernel that does not know the option makes the call fail, which counts as plain TCP.
    if (::getsockopt(c, IPPROTO_TCP, TCP_IS_MPTCP, &multipath, &len) != 0) multipath = 0;
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    char chunk[2048];
    for (;;) {
      // Through an HTTP proxy outbound one connection carries two requests: the first pass answers
      // CONNECT and loops, the second answers the request inside the tunnel with the body. Only
      // the parsed head is erased, so bytes that arrived along with it are kept for the next pass.
      std::size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const bool connect = buf.rfind("CONNECT ", 0) == 0;
      buf.erase(0, end + 4);
      if (connect) {
        WriteAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
        continue;
      }
      const std::string body = multipath ? "mptcp" : "tcp";
      // The descriptor stays open until the destructor, so Content-Length is what marks the end of
      // the body.
      WriteAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  // Guards open_ and workers_.
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

constexpr const char* kFallback = "Multipath TCP is not available";

struct MultipathCase {
  const char* name;
  std::string proxy;  // the outbound "out" every connection takes
  // The core runs in a network namespace of its own with Multipath TCP
  // switched off.
  bool withoutMultipath;
  std::string seen;  // what the server saw: "mptcp" or "tcp"
};

void PrintTo(const MultipathCase& c, std::ostream* os) { *os << c.name; }

class Multipath : public ::testing::TestWithParam<MultipathCase> {};

TEST_P(Multipath, TheServerSeesWhatTheOutboundAskedFor) {
  const MultipathCase& c = GetParam();
  std::unique_ptr<testsupport::Netns> ns;
  std::function<void()> enter;
  if (c.withoutMultipath) {
    std::string why;
    ASSERT_TRUE(testsupport::CanMakeNetns(&why)) << why;
    ns = std::make_unique<testsupport::Netns>("talvane-mptcp");
    ASSERT_TRUE(ns->Ok());
    int st = -1;
    // This switch is kept per network namespace, so the host's own setting is untouched. The test
    // server, made in the same namespace, falls back to TCP too.
    ns->Exec("echo 0 > /proc/sys/net/mptcp/enabled", &st);
    ASSERT_EQ(st, 0);
    enter = [path = "/run/netns/" + ns->Name()] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(126);
    };
  }
  // Sockets made inside run belong to the core's namespace.
  auto run = [&](const std::function<void()>& fn) { ns ? ns->Run(fn) : fn(); };
  // Declared between ns and core, so destruction runs core first, then the server, then the
  // namespace they used.
  std::unique_ptr<MultipathWeb> web;
  run([&] { web = std::make_unique<MultipathWeb>(); });
  ASSERT_NE(web->Port(), 0);
  const std::uint16_t mixed = FreePort();
  const std::map<std::string, std::string> marks{{"WEB", std::to_string(web->Port())}, {"MIXED", std::to_string(mixed)}};

  RunningCore core(kCore);
  ASSERT_TRUE(core.Start(enter)) << core.Stderr();
  ASSERT_EQ(core.Apply(Fill("mixed-port: {MIXED}\nmode: rule\nlog-level: info\nproxies:\n  - " + c.proxy +
                                "\nrules:\n  - MATCH,out\n",
                            marks)),
            "")
      << core.Stderr();
  // Two connections, so that a fallback message logged per connection would show up twice below.
  for (int i = 0; i < 2; ++i) {
    std::string body;
    run([&] { body = FetchThroughProxy(mixed, web->Port(), "/seen"); });
    EXPECT_EQ(body, c.seen) << core.Logs();
  }
  if (c.withoutMultipath) {
    // Must come first: with no message at all, find and rfind would both return npos and compare
    // equal.
    ASSERT_TRUE(core.WaitLog(kFallback)) << core.Logs();
    const std::string logs = core.Logs();
    EXPECT_EQ(logs.find(kFallback), logs.rfind(kFallback)) << "logged once:\n" << logs;
  } else {
    EXPECT_EQ(core.Logs().find(kFallback), std::string::npos) << core.Logs();
  }
}

// The cases expecting "mptcp" need Multipath TCP enabled in the test's own namespace. For the http
// outbounds, the connection judged is the core's own to the proxy. Names become part of the test
// names, so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outbounds, Multipath,
    ::testing::Values(
        MultipathCase{"direct_asking", "{name: out, type: direct, mptcp: true}", false, "mptcp"},
        MultipathCase{"direct_not_asking", "{name: out, type: direct}", false, "tcp"},
        MultipathCase{"http_proxy_asking", "{name: out, type: http, server: 127.0.0.1, port: {WEB}, mptcp: true}",
                      false, "mptcp"},
        MultipathCase{"http_proxy_not_asking", "{name: out, type: http, server: 127.0.0.1, port: {WEB}}", false,
                      "tcp"},
        MultipathCase{"asking_where_the_kernel_has_none", "{name: out, type: direct, mptcp: true}", true, "tcp"}),
    [](const ::testing::TestParamInfo<MultipathCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_test
