/*
 * Dials a loopback QUIC listener through DialQuic and checks what becomes of the UDP socket under
 * the connection. The packet dialer used here keeps the sockets it opens, so a test can still look
 * at one after the dial has ended. One test closes a working connection through QuicNetConn, the
 * other lets the handshake fail; both then expect a read on the socket to report it closed.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>


#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/transport/quic/congestion/bbr2.hpp"
#include "core/kernel/component/tests/quicdial_util.hpp"
#include "testsupport/cert.hpp"

namespace ostrel::quicdial {
namespace {

namespace ip = boost::asio::ip;

using testutil::TestCert;

// Opens loopback sockets and remembers them.
struct LoopbackDialer final : PacketDialer {
  std::vector<net::PacketConnPtr> opened;
  std::vector<constant::AddrPort> asked;
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr, std::string, std::string,
                                                  constant::AddrPort rap) override {
    asked.push_back(rap);
    // Port 0 lets the system pick a free local port. The address asked for is only recorded, so a
    // test can compare it with the listener's.
    auto [u, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    if (err) co_return err;
    opened.push_back(u);
    co_return constant::ListenPacketResult(u, Error{});
  }
};

std::shared_ptr<transport::quic::QuicListener> Listen() {
  transport::quic::ListenerOptions o;
  o.tls.certFile = TestCert().cert;
  o.tls.keyFile = TestCert().key;
  o.tls.alpn = {"test"};
  auto [u, uerr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto [l, err] = transport::quic::QuicListener::Listen(u, o);
  EXPECT_FALSE(err) << err.Text();
  return l;
}

transport::quic::TlsClientConfig Tls() {
  transport::quic::TlsClientConfig t;
  t.serverName = "localhost";
  t.alpn = {"test"};
  t.caFile = TestCert().cert;
  return t;
}

// The 200 ms deadline keeps a failing test from hanging: a read on a socket that is still open
// ends with another error than NetClosed.
Task<Error> ClosedWithin(net::PacketConnPtr pc) {
  (void)pc->SetReadDeadline(Clock::now() + std::chrono::milliseconds(200));
  std::byte b[8];
  auto r = co_await pc->ReadFrom(b);
  co_return r.err;
}

class QuicDial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestCert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  }
};

TEST_F(QuicDial, DialsThroughTheDialerAndClosesBoth) {
  auto l = Listen();
  auto pd = std::make_shared<LoopbackDialer>();
  std::string addr = "127.0.0.1:" + std::to_string(l->LocalAddr().Port());
  // A caller's own net dialer is replaced by the QUIC one.
  std::vector<dialer::Option> opts = {dialer::WithNetDialer(dialer::NetDialerFunc(
      [](ContextPtr, std::string, std::string) -> Task<constant::DialResult> { co_return Error::New("not me"); }))};
  auto [res, err] = rt::RunAndWait(DialQuic(Context::Background(), addr, opts, pd, Tls(), transport::quic::Config{}, false));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(pd->asked.size(), 1u);
  EXPECT_EQ(pd->asked[0].Port, l->LocalAddr().Port());
  EXPECT_EQ(res.conn->Alpn(), "test");
  SetCongestionController(*res.conn, "bbr", 10, "aggressive");
  // The face is given both the connection and its socket, so the single Close below has to end
  // both; Done and the read on res.pc check one each.
  QuicNetConn face(res.conn, res.pc);
  face.Close();
  Error e = rt::RunAndWait(res.conn->Done());
  EXPECT_TRUE(e);
  EXPECT_TRUE(rt::RunAndWait(ClosedWithin(res.pc)).Is(errors::NetClosed()));
  EXPECT_THROW(face.SetDeadline(TimePoint()), std::logic_error);
  l->Close();
}

TEST_F(QuicDial, FailedHandshakeLeavesNoSocket) {
  auto l = Listen();
  auto pd = std::make_shared<LoopbackDialer>();
  auto tls = Tls();
  // The listener offers only "test", so no protocol is shared. The handshake fails after the
  // dialer has opened its socket, and that socket must not stay open.
  tls.alpn = {"other"};
  std::string addr = "127.0.0.1:" + std::to_string(l->LocalAddr().Port());
  auto [res, err] = rt::RunAndWait(DialQuic(Context::Background(), addr, {}, pd, tls, transport::quic::Config{}, false));
  ASSERT_TRUE(err);
  ASSERT_EQ(pd->opened.size(), 1u);
  EXPECT_TRUE(rt::RunAndWait(ClosedWithin(pd->opened[0])).Is(errors::NetClosed()));
  l->Close();
}

}  // namespace
}  // namespace ostrel::quicdial
