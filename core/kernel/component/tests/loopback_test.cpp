#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/loopback/detector.hpp"

namespace ostrel {
namespace {

using testing::RunTask;

boost::asio::ip::address Ip(const char* s) { return boost::asio::ip::make_address(s); }

constant::Metadata From(const char* srcIp, std::uint16_t srcPort) {
  constant::Metadata m;
  m.SrcIP = Ip(srcIp);
  m.SrcPort = srcPort;
  m.DstIP = Ip("127.0.0.1");
  m.DstPort = 7890;
  return m;
}

TEST(LoopbackDetector, StreamEndpointsMatchAddressAndPort) {
  EXPECT_FALSE(loopback::DetectorDisabled());
  auto d = loopback::NewDetector();
  testing::Pair p = RunTask(testing::MakePair());
  // As the direct outbound does with the connection it dialed.
  net::ConnPtr own = d->NewConn(p.client);
  std::uint16_t port = p.client->LocalAddr().Port();

  Error err = d->CheckConn(From("127.0.0.1", port));
  EXPECT_TRUE(err.Is(loopback::ErrRejectLoopback()));
  EXPECT_EQ(err.Text(), "reject loopback connection to: 127.0.0.1:7890");
  EXPECT_TRUE(d->CheckConn(From("::ffff:127.0.0.1", port)).Is(loopback::ErrRejectLoopback()));
  EXPECT_FALSE(d->CheckConn(From("127.0.0.1", static_cast<std::uint16_t>(port + 1))));
  EXPECT_FALSE(d->CheckConn(From("127.0.0.2", port)));
  EXPECT_FALSE(d->CheckConn(constant::Metadata{}));

  own->Close();
  EXPECT_FALSE(d->CheckConn(From("127.0.0.1", port)));
  p.server->Close();
}

TEST(LoopbackDetector, PacketSocketsMatchByPortAmongLocalSources) {
  auto d = loopback::NewDetector();
  auto [udp, err] = net::ListenUdp(rt::NewStrand(), boost::asio::ip::udp::endpoint(Ip("127.0.0.1"), 0));
  ASSERT_FALSE(err) << err.Text();
  net::PacketConnPtr own = d->NewPacketConn(udp);
  std::uint16_t port = udp->LocalAddr().Port();

  EXPECT_TRUE(d->CheckPacketConn(From("127.0.0.1", port)).Is(loopback::ErrRejectLoopback()));
  EXPECT_TRUE(d->CheckPacketConn(From("127.0.0.5", port)).Is(loopback::ErrRejectLoopback()));  // loopback
  EXPECT_FALSE(d->CheckPacketConn(From("192.0.2.1", port)));  // not this machine
  EXPECT_FALSE(d->CheckPacketConn(From("127.0.0.1", static_cast<std::uint16_t>(port + 1))));
  own->Close();
  EXPECT_FALSE(d->CheckPacketConn(From("127.0.0.1", port)));
}

TEST(LoopbackDetector, MissingDetectorAndUnaddressedConnections) {
  auto script = std::make_shared<testing::ScriptConn>();
  net::ConnPtr same = loopback::NewConn(nullptr, script);
  EXPECT_EQ(same, script);
  EXPECT_FALSE(loopback::CheckConn(nullptr, From("127.0.0.1", 1)));
  EXPECT_FALSE(loopback::CheckPacketConn(nullptr, From("127.0.0.1", 1)));
  auto d = loopback::NewDetector();
  // No IP endpoint to remember: handed back unwrapped.
  EXPECT_EQ(d->NewConn(script), script);
}

}  // namespace
}  // namespace ostrel
