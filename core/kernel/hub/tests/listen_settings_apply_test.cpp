// inbound-tfo and inbound-mptcp of an applied configuration reach the
// listening sockets opened after the apply.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>

#include "core/kernel/hub/executor.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::hub::executor {
namespace {

#ifndef IPPROTO_MPTCP
// Lets the file build where the system headers lack the constant.
#define IPPROTO_MPTCP 262
#endif

// Fast Open's queue length and the protocol of the listening socket behind
// a listener on 127.0.0.1.
struct SocketFacts {
  // -1 stays when no socket matched or the option could not be read, so it never equals an
  // expected value.
  int fastOpen = -1, protocol = -1;
};
// Tries descriptors 3 to 4095 of this process and matches on the local port. A closed descriptor
// or one that is no socket fails getsockopt and is skipped.
SocketFacts FactsOf(const net::ListenerPtr& l) {
  SocketFacts f;
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t al = sizeof a;
    int accepting = 0;
    socklen_t l2 = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &l2) != 0 || !accepting) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0 || a.sin_family != AF_INET) continue;
    // sin_port is in network byte order, hence ntohs before the comparison.
    if (ntohs(a.sin_port) != l->LocalAddr().Port()) continue;
    socklen_t n = sizeof f.fastOpen;
    ::getsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &f.fastOpen, &n);
    ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &f.protocol, &n);
  }
  return f;
}

// A missing or unreadable file counts as off.
bool KernelHasMPTCP() {
  std::ifstream in("/proc/sys/net/mptcp/enabled");
  int on = 0;
  return in && (in >> on) && on == 1;
}

TEST(ApplyConfig, InboundFastOpenAndMultipathReachLaterListeners) {
  testsupport::TempDir dir("listen-settings");
  const bool mptcp = KernelHasMPTCP();
  struct Case {
    std::string keys;
    int fastOpen, protocol;
  } cases[] = {
      {"inbound-tfo: true\n", 256, IPPROTO_TCP},
      {std::string("inbound-tfo: true\n") + (mptcp ? "inbound-mptcp: true\n" : ""), 256,
       mptcp ? IPPROTO_MPTCP : IPPROTO_TCP},
      {"", 0, IPPROTO_TCP},
  };
  // The cases share the process's inbound settings, so their order matters: the last, without
  // keys, also shows that an apply turns off what the earlier ones turned on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::string path = dir.Write("config.yaml", c.keys + "rules:\n  - MATCH,DIRECT\n");
    config::Config cfg;
    ASSERT_FALSE(ParseWithPath(path, cfg));
    ApplyConfig(cfg);
    EXPECT_EQ(listener::inbound::Tfo(), c.fastOpen > 0);
    EXPECT_EQ(listener::inbound::MPTCP(), c.protocol == IPPROTO_MPTCP);
    // Port 0 lets the kernel pick a free port, which FactsOf then reads from the listener.
    auto [l, err] = listener::inbound::Listen("tcp", "127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    SocketFacts f = FactsOf(l);
    EXPECT_EQ(f.fastOpen, c.fastOpen);
    EXPECT_EQ(f.protocol, c.protocol);
    l->Close();
  }
  // Skipping only after the loop keeps the Fast Open checks; without Multipath TCP the second case
  // just repeats the first.
  if (!mptcp) GTEST_SKIP() << "Multipath TCP not checked: this kernel has it off (/proc/sys/net/mptcp/enabled)";
}

}  // namespace
}  // namespace ostrel::hub::executor
