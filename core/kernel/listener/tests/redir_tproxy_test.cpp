// The redirect and transparent-proxy ports against the real packet filter.
// The test program moves itself into a network namespace of its own before
// anything else starts, so its iptables rules touch nothing outside.
#include <gtest/gtest.h>

#include <sched.h>

#include "core/kernel/listener/redir/redir.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tproxy/tproxy.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

bool g_inNamespace = false;

// Rewrites the diverted destinations to the local origin and answers UDP
// itself, so nothing loops back into the filter.
class MapTunnel final : public constant::Tunnel {
 public:
  explicit MapTunnel(std::uint16_t origin) : origin_(origin) {}
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    Record(m);
    net::DialResult d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), origin_));
    if (d.err()) {
      conn->Close();
      co_return;
    }
    co_await net::Relay(conn, d.value());
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Record(m);
    rt::Spawn(rt::NewStrand(), Pong(p, m), "pong");
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::vector<constant::Metadata> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  static Task<void> Pong(constant::UDPPacketPtr p, constant::MetadataPtr m) {
    std::string reply = "pong:" + std::string(reinterpret_cast<const char*>(p->Data().data()), p->Data().size());
    net::Addr from = net::Addr::Udp(*m->DstIP, m->DstPort);
    co_await p->WriteBack(std::as_bytes(std::span(reply.data(), reply.size())), from);
    p->Drop();
  }
  void Record(const constant::MetadataPtr& m) {
    std::lock_guard lk(mu_);
    seen_.push_back(*m);
  }
  std::uint16_t origin_;
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
};

void Sh(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

class Diverted : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_inNamespace) << "needs CAP_SYS_ADMIN to make a network namespace";
    ASSERT_TRUE(HaveProgram("iptables")) << "iptables is needed (Debian package iptables)";
  }
};

TEST_F(Diverted, RedirectKeepsTheOriginalDestination) {
  OriginServer origin;
  auto tunnel = std::make_shared<MapTunnel>(origin.Port());
  int rp = FreePort();
  auto [l, err] = redir::Listener::New("127.0.0.1:" + std::to_string(rp), tunnel);
  ASSERT_FALSE(err) << err.Text();
  Sh("iptables -t nat -A OUTPUT -p tcp -d 127.0.0.5 --dport 8080 -j REDIRECT --to-ports " + std::to_string(rp));
  {
    RawClient c(8080, "127.0.0.5");
    ASSERT_TRUE(c.Connected());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.RecvUntil("hello").find("hello"), std::string::npos);
  }
  auto seen = tunnel->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, constant::Type::REDIR);
  EXPECT_EQ(constant::AddrText(seen[0].DstIP), "127.0.0.5");
  EXPECT_EQ(seen[0].DstPort, 8080);
  EXPECT_EQ(seen[0].InName, "DEFAULT-REDIR");
  Sh("iptables -t nat -F OUTPUT");
  l->Close();

  // A connection that was not redirected has no original destination to
  // read and is closed.
  auto [l2, err2] = redir::Listener::New("127.0.0.1:" + std::to_string(rp), tunnel);
  ASSERT_FALSE(err2) << err2.Text();
  RawClient direct(static_cast<std::uint16_t>(rp));
  direct.Send("x");
  std::string got = direct.RecvAll();
  EXPECT_EQ(got.find("hello"), std::string::npos);
  l2->Close();
}

// Locally made traffic to 10.9.9.9 is marked on output, routed back in over
// lo and diverted to the transparent port. The client speaks from an address
// of a veth interface: a loopback source would make the replies, which come
// from 10.9.9.9, martian.
TEST_F(Diverted, TProxyTcpAndUdp) {
  OriginServer origin;
  auto tunnel = std::make_shared<MapTunnel>(origin.Port());
  int tp = FreePort();
  auto [l, err] = tproxy::Listener::New("0.0.0.0:" + std::to_string(tp), tunnel);
  ASSERT_FALSE(err) << err.Text();
  auto [u, uerr] = tproxy::UDPListener::New("0.0.0.0:" + std::to_string(tp), tunnel);
  ASSERT_FALSE(uerr) << uerr.Text();
  Sh("ip rule add fwmark 1 lookup 100");
  Sh("ip route add local 0.0.0.0/0 dev lo table 100");
  Sh("ip link add tp0 type veth peer name tp1");
  Sh("ip addr add 10.8.0.1/24 dev tp0");
  Sh("ip link set tp0 up");
  Sh("ip link set tp1 up");
  Sh("ip route add 10.9.9.0/24 dev tp0 src 10.8.0.1");
  Sh("iptables -t mangle -A OUTPUT -d 10.9.9.9 -j MARK --set-mark 1");
  for (const char* proto : {"tcp", "udp"})
    Sh(std::string("iptables -t mangle -A PREROUTING -d 10.9.9.9 -p ") + proto + " -j TPROXY --on-port " +
       std::to_string(tp) + " --tproxy-mark 1");
  {
    RawClient c(80, "10.9.9.9");
    ASSERT_TRUE(c.Connected());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.RecvUntil("hello");
    EXPECT_NE(got.find("hello"), std::string::npos) << got << " seen " << tunnel->Seen().size();
  }
  // UDP: the reply comes back from the address the client addressed.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "10.9.9.9", &to.sin_addr);
  ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "pong:ping");
  char fromText[32];
  ::inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
  EXPECT_EQ(std::string(fromText), "10.9.9.9");
  EXPECT_EQ(ntohs(from.sin_port), 53);

  auto seen = tunnel->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Type, constant::Type::TPROXY);
  EXPECT_EQ(constant::AddrText(seen[0].DstIP), "10.9.9.9");
  EXPECT_EQ(seen[0].DstPort, 80);
  EXPECT_EQ(seen[1].NetWork, constant::NetWork::UDP);
  EXPECT_EQ(seen[1].DstPort, 53);
  EXPECT_EQ(seen[1].InName, "DEFAULT-TPROXY");
  l->Close();
  u->Close();
}

}  // namespace
}  // namespace ostrel::listener

int main(int argc, char** argv) {
  // Before any thread exists: a namespace is per thread.
  if (::unshare(CLONE_NEWNET) == 0) {
    ostrel::listener::g_inNamespace = std::system("ip link set lo up >/dev/null 2>&1") == 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
