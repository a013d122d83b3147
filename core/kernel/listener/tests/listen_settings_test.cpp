// The listen settings (TCP Fast Open, Multipath TCP, keep-alive) reach the
// sockets opened after they change, and only those.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>

#include "core/kernel/component/keepalive/keepalive.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"

namespace ostrel::listener::inbound {
namespace {

using constant::Settings;
using namespace std::chrono_literals;

#ifndef IPPROTO_MPTCP
// Some system headers lack this name; the value is Linux's protocol number for Multipath TCP.
#define IPPROTO_MPTCP 262
#endif

// The listening descriptor of this process bound to port.
int ListeningFd(std::uint16_t port) {
  // Starts after the three standard streams. A descriptor of 4096 or above would not be found.
  for (int fd = 3; fd < 4096; ++fd) {
    int accepting = 0;
    socklen_t l = sizeof accepting;
    // Closed descriptors and files that are not sockets fail the call and are skipped. Accepted
    // connections share the listener's local port, so only the accepting flag tells them apart.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &l) != 0 || !accepting) continue;
    sockaddr_storage a{};
    socklen_t al = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0) continue;
    std::uint16_t p = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                      : a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                                : 0;
    if (p == port) return fd;
  }
  return -1;
}

// Gives -1 on failure, which differs from every value the tests expect, so a failed read cannot
// pass for an option that is off.
int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t l = sizeof v;
  return ::getsockopt(fd, level, name, &v, &l) == 0 ? v : -1;
}

// Port 0 gives each listener its own port, which is what FdOf uses to find its descriptor. EXPECT
// does not stop the test, so the result may be null; FdOf turns that into -1.
net::ListenerPtr Open() {
  auto [l, err] = Listen("tcp", "127.0.0.1:0");
  EXPECT_FALSE(err) << err.Text();
  return l;
}

int FdOf(const net::ListenerPtr& l) { return l ? ListeningFd(l->LocalAddr().Port()) : -1; }

TEST(ListenSettings, FastOpenOnlyForListenersOpenedAfterTheSwitch) {
  constant::EditSettings(&Settings::InboundTfo, false);
  net::ListenerPtr before = Open();
  constant::EditSettings(&Settings::InboundTfo, true);
  EXPECT_TRUE(Tfo());  // at once
  net::ListenerPtr after = Open();
  // Switched off again before the sockets are examined, so the later listener shows that it keeps
  // what it was opened with.
  constant::EditSettings(&Settings::InboundTfo, false);
  EXPECT_FALSE(Tfo());
  ASSERT_GE(FdOf(before), 0);
  ASSERT_GE(FdOf(after), 0);
  EXPECT_EQ(IntOption(FdOf(before), IPPROTO_TCP, TCP_FASTOPEN), 0);
  // On a listening socket this option is the length of the queue of pending Fast Open requests,
  // and 0 means off.
  EXPECT_EQ(IntOption(FdOf(after), IPPROTO_TCP, TCP_FASTOPEN), 256);
  before->Close();
  after->Close();
}

// A missing file, as on a kernel built without MPTCP, counts as not enabled.
bool KernelHasMPTCP() {
  std::ifstream in("/proc/sys/net/mptcp/enabled");
  int on = 0;
  return in && (in >> on) && on == 1;
}

TEST(ListenSettings, MultipathOnlyForListenersOpenedAfterTheSwitch) {
  if (!KernelHasMPTCP()) GTEST_SKIP() << "this kernel has no MPTCP enabled (/proc/sys/net/mptcp/enabled)";
  constant::EditSettings(&Settings::InboundMPTCP, false);
  net::ListenerPtr before = Open();
  constant::EditSettings(&Settings::InboundMPTCP, true);
  EXPECT_TRUE(MPTCP());
  net::ListenerPtr after = Open();
  constant::EditSettings(&Settings::InboundMPTCP, false);
  ASSERT_GE(FdOf(before), 0);
  ASSERT_GE(FdOf(after), 0);
  // SO_PROTOCOL reports the protocol the socket was created with, which cannot change later.
  EXPECT_EQ(IntOption(FdOf(before), SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
  EXPECT_EQ(IntOption(FdOf(after), SOL_SOCKET, SO_PROTOCOL), IPPROTO_MPTCP);
  // A plain TCP client still gets through.
  testutil::RawClient c(after->LocalAddr().Port());
  EXPECT_TRUE(c.Connected());
  net::AcceptResult a = testutil::RunTask(after->Accept());
  EXPECT_FALSE(a.err());
  // The EXPECT above lets the test go on after a failed accept, so the pointer is checked first.
  if (a.value()) a.value()->Close();
  before->Close();
  after->Close();
}

// The dialing side's keep-alive settings, as each apply announces them,
// become those of the listeners opened afterwards and of the connections
// they accept; open listeners keep theirs.
TEST(ListenSettings, KeepAliveFollowsEachAnnouncement) {
  constant::EditSettings([](Settings& s) {
    s.KeepAliveIdle = 30s;
    s.KeepAliveInterval = 7s;
    s.DisableKeepAlive = false;
  });
  // Each change is stored in the settings first and then announced, and the next listener is
  // opened only after both.
  ostrel::keepalive::NotifyDisableKeepAlive(false);
  net::ListenerPtr on = Open();
  constant::EditSettings(&Settings::DisableKeepAlive, true);
  ostrel::keepalive::NotifyDisableKeepAlive(true);
  net::ListenerPtr off = Open();
  ASSERT_GE(FdOf(on), 0);
  ASSERT_GE(FdOf(off), 0);
  EXPECT_EQ(IntOption(FdOf(on), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(FdOf(on), IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(IntOption(FdOf(on), IPPROTO_TCP, TCP_KEEPINTVL), 7);
  EXPECT_EQ(IntOption(FdOf(off), SOL_SOCKET, SO_KEEPALIVE), 0);

  testutil::RawClient c(on->LocalAddr().Port());
  ASSERT_TRUE(c.Connected());
  net::AcceptResult a = testutil::RunTask(on->Accept());
  ASSERT_FALSE(a.err());
  // The pointer belongs to the accepted connection, so that must stay alive while it is used.
  auto* sys = net::FindCapability<net::SyscallConn>(a.value().get());
  ASSERT_NE(sys, nullptr);
  // Starting at -1 makes the checks fail if the callback never runs.
  int keep = -1, idle = -1;
  ASSERT_FALSE(sys->Control([&](int fd) {
    keep = IntOption(fd, SOL_SOCKET, SO_KEEPALIVE);
    idle = IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  }));
  EXPECT_EQ(keep, 1);
  EXPECT_EQ(idle, 30);
  a.value()->Close();
  on->Close();
  off->Close();
  (void)constant::PublishSettings(Settings{});
  // With the settings back at their defaults, this announcement restores the other half of the
  // state, so later tests in the process do not inherit it.
  ostrel::keepalive::NotifyDisableKeepAlive(false);
}

}  // namespace
}  // namespace ostrel::listener::inbound
