#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/loopback/detector.hpp"
#include "core/kernel/component/tests/ip_text.hpp"
#include "testsupport/wait.hpp"

namespace ostrel {
namespace {

using testing::Ip;
using testing::RunTask;

// A stream from srcIp:srcPort that came in on inPort of 127.0.0.1 (a proxy
// port) and asks for 127.0.0.1:7890.
constant::Metadata From(const char* srcIp, std::uint16_t srcPort, std::uint16_t inPort = 0) {
  constant::Metadata m;
  m.SrcIP = Ip(srcIp);
  m.SrcPort = srcPort;
  m.DstIP = Ip("127.0.0.1");
  m.DstPort = 7890;
  if (inPort) {
    m.InIP = Ip("127.0.0.1");
    m.InPort = inPort;
  }
  return m;
}

TEST(LoopbackDetector, StreamEndpointsMatchBothEnds) {
  EXPECT_FALSE(loopback::DetectorDisabled());
  auto d = loopback::NewDetector();
  testing::Pair p = RunTask(testing::MakePair());
  // As the direct outbound does with the connection it dialed.
  net::ConnPtr own = d->NewConn(p.client);
  std::uint16_t port = p.client->LocalAddr().Port();
  std::uint16_t far = p.client->RemoteAddr().Port();  // the port the kernel dialed

  Error err = d->CheckConn(From("127.0.0.1", port, far));
  EXPECT_TRUE(err.Is(loopback::ErrRejectLoopback()));
  EXPECT_EQ(err.Text(), "reject loopback connection to: 127.0.0.1:7890");
  EXPECT_TRUE(d->CheckConn(From("::ffff:127.0.0.1", port, far)).Is(loopback::ErrRejectLoopback()));
  EXPECT_FALSE(d->CheckConn(From("127.0.0.1", static_cast<std::uint16_t>(port + 1), far)));
  EXPECT_FALSE(d->CheckConn(From("127.0.0.2", port, far)));
  EXPECT_FALSE(d->CheckConn(constant::Metadata{}));

  // A transparent listener sees the dialed address as the destination.
  constant::Metadata redirected = From("127.0.0.1", port);
  redirected.DstPort = far;
  EXPECT_TRUE(d->CheckConn(redirected).Is(loopback::ErrRejectLoopback()));

  own->Close();
  EXPECT_FALSE(d->CheckConn(From("127.0.0.1", port, far)));
  p.server->Close();
}

// The system gives a local port out again for a different destination: a
// client's stream from that port to a proxy port is not the kernel's own.
TEST(LoopbackDetector, AReusedLocalPortToAnotherPeerIsNoLoop) {
  auto d = loopback::NewDetector();
  testing::Pair p = RunTask(testing::MakePair());
  net::ConnPtr own = d->NewConn(p.client);
  std::uint16_t port = p.client->LocalAddr().Port();
  std::uint16_t far = p.client->RemoteAddr().Port();
  const std::uint16_t proxyPort = static_cast<std::uint16_t>(far == 7891 ? 7892 : 7891);
  EXPECT_FALSE(d->CheckConn(From("127.0.0.1", port, proxyPort)));
  EXPECT_FALSE(d->CheckConn(From("127.0.0.1", port)));  // neither end known
  own->Close();
  p.server->Close();
}

// A client on the same local port as one of the kernel's dials, asking a
// proxy port for that dial's destination, is another stream: the system
// shares a local port among peers. Only a redirected stream has the dialed
// address as its destination.
TEST(LoopbackDetector, TheDestinationCountsOnlyForRedirectedStreams) {
  auto d = loopback::NewDetector();
  testing::Pair p = RunTask(testing::MakePair());
  net::ConnPtr own = d->NewConn(p.client);
  const std::uint16_t port = p.client->LocalAddr().Port();
  const std::uint16_t far = p.client->RemoteAddr().Port();
  const std::uint16_t proxyPort = static_cast<std::uint16_t>(far == 7891 ? 7892 : 7891);
  struct Case {
    constant::Type type;
    bool loop;
  };
  using T = constant::Type;
  for (Case c : {Case{T::HTTP, false}, Case{T::HTTPS, false}, Case{T::SOCKS4, false}, Case{T::SOCKS5, false},
                 Case{T::SHADOWSOCKS, false}, Case{T::TUNNEL, false}, Case{T::REDIR, true}, Case{T::TPROXY, true},
                 Case{T::TUN, true}}) {
    SCOPED_TRACE(c.type.String());
    constant::Metadata m = From("127.0.0.1", port, proxyPort);
    m.Type = c.type;
    m.DstPort = far;
    EXPECT_EQ(d->CheckConn(m).Is(loopback::ErrRejectLoopback()), c.loop);
  }
  own->Close();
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

// Streams that came in over UDP (QUIC and the like) from one of the
// outbounds' server sockets: known by the socket's port and the server port
// it went to, for the inbound kinds that may carry streams over UDP, from
// this machine, and while the socket lives.
TEST(LoopbackDetector, StreamsOverAServerSocketMatchWhileItLives) {
  auto d = loopback::NewDetector();
  auto [udp, err] = net::ListenUdp(rt::NewStrand(), boost::asio::ip::udp::endpoint(Ip("0.0.0.0"), 0));
  ASSERT_FALSE(err) << err.Text();
  const std::uint16_t port = udp->LocalAddr().Port(), server = 8443;
  net::PacketConnPtr socket = udp;
  d->RememberServerSocket(socket, server);
  using T = constant::Type;
  struct Case {
    const char* what;
    const char* src;
    std::uint16_t srcPort, inPort;
    T::E type;
    bool refused;
  };
  const Case cases[] = {
      {"over QUIC from the socket", "127.0.0.1", port, server, T::HYSTERIA2, true},
      {"another QUIC kind", "127.0.0.1", port, server, T::TUIC, true},
      {"a kind that is TCP only", "127.0.0.1", port, server, T::SOCKS5, false},
      {"another server port", "127.0.0.1", port, static_cast<std::uint16_t>(server + 1), T::HYSTERIA2, false},
      {"another source port", "127.0.0.1", static_cast<std::uint16_t>(port + 1), server, T::HYSTERIA2, false},
      {"not this machine", "192.0.2.1", port, server, T::HYSTERIA2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constant::Metadata m = From(c.src, c.srcPort, c.inPort);
    m.Type = c.type;
    EXPECT_EQ(d->CheckConn(m).Is(loopback::ErrRejectLoopback()), c.refused);
  }
  // A socket that is gone no longer counts (its close ends on its executor).
  constant::Metadata m = From("127.0.0.1", port, server);
  m.Type = T::HYSTERIA2;
  udp->Close();
  udp.reset();
  socket.reset();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !d->CheckConn(m); }, std::chrono::seconds(5)));
}

// An outbound's packet connection as the direct outbound hands it over: its
// own address is a custom one that stands for the socket's.
class NamedPacketConn final : public net::PacketConnWrapper<NamedPacketConn> {
 public:
  using PacketConnWrapper::PacketConnWrapper;
  net::Addr LocalAddr() const override { return net::Addr::Custom("DIRECT", "conn id", conn_->LocalAddr()); }
};

TEST(LoopbackDetector, PacketSocketsBehindACustomAddressAreKnown) {
  auto d = loopback::NewDetector();
  auto [udp, err] = net::ListenUdp(rt::NewStrand(), boost::asio::ip::udp::endpoint(Ip("127.0.0.1"), 0));
  ASSERT_FALSE(err) << err.Text();
  std::uint16_t port = udp->LocalAddr().Port();
  net::PacketConnPtr own = d->NewPacketConn(std::make_shared<NamedPacketConn>(udp));
  EXPECT_TRUE(d->CheckPacketConn(From("127.0.0.1", port)).Is(loopback::ErrRejectLoopback()));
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

// A flow that came back from our own outbounds is refused only where it
// would cycle: by an outbound it left by before, past the hop bound, or from
// a connection whose trail nothing told. Everything else goes on.
TEST(LoopbackDetector, TrailsRefuseCyclesAndLetChainsGoOn) {
  auto chain = [](std::initializer_list<const char*> names) {
    loopback::TrailPtr t;
    for (const char* n : names) t = loopback::Trail::After(t.get(), n);
    return t;
  };
  loopback::TrailPtr longest;
  for (std::size_t i = 0; i < loopback::kMaxHops; ++i) longest = loopback::Trail::After(longest.get(), "o" + std::to_string(i));
  struct Case {
    const char* what;
    loopback::Source from;
    const char* outbound;
    bool refused;
  };
  const Case cases[] = {
      {"a flow from outside", {}, "a", false},
      {"back by the one outbound it left by", {true, chain({"a"})}, "a", true},
      {"on by another outbound", {true, chain({"a"})}, "b", false},
      {"back by the first of two", {true, chain({"a", "b"})}, "a", true},
      {"ours without a trail", {true, nullptr}, "b", true},
      {"at the hop bound", {true, longest}, "z", true},
  };
  constant::Metadata m = From("127.0.0.1", 1, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = loopback::Detector::CheckRoute(c.from, c.outbound, m);
    EXPECT_EQ(e.Is(loopback::ErrRejectLoopback()), c.refused) << e.Text();
  }
  EXPECT_EQ(longest->Hops(), loopback::kMaxHops);
  EXPECT_FALSE(loopback::Detector::CheckRoute({true, chain({"a", "b", "c"})}, "d", m));

  // A connection many flows share takes in the trails of all of them: a flow
  // back from it is refused by any outbound one of them passed.
  loopback::Trail shared("s");
  shared.Merge(*chain({"a", "b"}));
  shared.Merge(*chain({"c"}));
  EXPECT_TRUE(shared.Passed("s"));
  EXPECT_TRUE(shared.Passed("b"));
  EXPECT_TRUE(shared.Passed("c"));
  EXPECT_FALSE(shared.Passed("d"));
  EXPECT_EQ(shared.Hops(), 3u);
}

// The trail travels with the endpoints it was entered with, and a flow
// socket is known by its port while it lives.
TEST(LoopbackDetector, SourcesCarryTheirTrails) {
  auto d = loopback::NewDetector();
  testing::Pair p = RunTask(testing::MakePair());
  net::ConnPtr own = d->NewConn(p.client, loopback::Trail::After(nullptr, "a"));
  const std::uint16_t port = p.client->LocalAddr().Port(), far = p.client->RemoteAddr().Port();
  loopback::Source s = d->SourceOf(From("127.0.0.1", port, far));
  ASSERT_TRUE(s.ours);
  ASSERT_TRUE(s.trail);
  EXPECT_TRUE(s.trail->Passed("a"));
  EXPECT_FALSE(d->SourceOf(From("127.0.0.1", port, static_cast<std::uint16_t>(far + 1))).ours);

  auto [udp, err] = net::ListenUdp(rt::NewStrand(), boost::asio::ip::udp::endpoint(Ip("127.0.0.1"), 0));
  ASSERT_FALSE(err) << err.Text();
  const std::uint16_t udpPort = udp->LocalAddr().Port();
  net::PacketConnPtr flow = std::make_shared<NamedPacketConn>(udp);
  d->RememberFlowSocket(flow, loopback::Trail::After(nullptr, "b"));
  loopback::Source datagram = d->PacketSourceOf(From("127.0.0.1", udpPort, 9));
  ASSERT_TRUE(datagram.ours);
  EXPECT_TRUE(datagram.trail->Passed("b"));
  EXPECT_FALSE(d->PacketSourceOf(From("192.0.2.1", udpPort, 9)).ours) << "not this machine";
  EXPECT_FALSE(d->SourceOf(From("127.0.0.1", udpPort, 9)).ours) << "streams do not come from flow sockets";
  flow->Close();
  flow.reset();
  udp.reset();
  // The socket is gone once its close ends on its executor.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !d->PacketSourceOf(From("127.0.0.1", udpPort, 9)).ours; },
                                     std::chrono::seconds(5)));
  own->Close();
  p.server->Close();
}

}  // namespace
}  // namespace ostrel
