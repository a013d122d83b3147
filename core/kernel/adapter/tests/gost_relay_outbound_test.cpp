// The GOST relay outbound against a relay server half of our own: TCP to a
// local origin and UDP datagrams, plain and over a multiplexed stream, with
// credentials and forward mode.
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/gost_relay.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "core/kernel/transport/mux/mux.hpp"

namespace ostrel::outbound {
namespace {

namespace ip = boost::asio::ip;
using testing::ReadFrom;
using testing::RunTask;

// Fills p or returns an error. What arrived before an error is still copied, so p may be partly
// written and must not be used then.
Task<Error> ReadFull(net::Conn& c, std::span<std::uint8_t> p) {
  testing::ReadOut o = co_await testing::ReadN(std::static_pointer_cast<net::Conn>(c.shared_from_this()), p.size());
  std::memcpy(p.data(), o.data.data(), o.data.size());
  co_return o.err;
}

// The server half: reads a request, checks the credentials, answers, then
// relays TCP to the named target (or its own in forward mode) and echoes UDP
// datagrams back.
class RelayServer {
 public:
  RelayServer(bool mux, std::string user, std::string pass, std::uint16_t forwardPort = 0, bool tls = false)
      : mux_(mux), user_(std::move(user)), pass_(std::move(pass)), forwardPort_(forwardPort) {
    // Port 0 lets the system choose a free port, which Port() reports to the client.
    auto [ln, err] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(err) << err.Text();
    ln_ = ln;
    if (tls) {
      // Static, so one certificate is made and then shared by the servers that use TLS.
      static const tlstest::CertMaker cert{tlstest::CertMaker::Options().Cn("relay").Names({"IP:127.0.0.1"})};
      auto cfg = std::make_shared<tls::ServerConfig>();
      cfg->Certificate = tls::NewTLSKeyPairLoader(cert.CertPEM(), cert.KeyPEM()).value();
      tls_ = tls::NewServerContext(cfg).value();
    }
    rt::Spawn(rt::NewStrand(), Accept(ln_, this), "relay server");
  }
  // Closing the listener makes the pending Accept fail, which ends the accept loop; after that
  // failure the loop returns without touching the server again.
  ~RelayServer() { ln_->Close(); }
  std::uint16_t Port() const { return ln_->LocalAddr().Port(); }
  std::vector<std::string> Targets() {
    // Serve adds targets on runtime threads while the test reads them, hence the lock and the
    // returned copy.
    std::lock_guard lk(mu_);
    return targets_;
  }

 private:
  static Task<void> Accept(net::ListenerPtr ln, RelayServer* self) {
    for (;;) {
      net::AcceptResult r = co_await ln->Accept();
      if (r.err()) co_return;
      net::ConnPtr c = self->tls_ ? tls::NewServerConn(r.value(), self->tls_) : r.value();
      // Serving in a separate coroutine lets the loop go straight back to accepting.
      rt::Spawn(r.value()->GetExecutor(), Serve(c, self->mux_, self), "relay conn");
    }
  }
  static Task<void> Serve(net::ConnPtr c, bool mux, RelayServer* self) {
    transport::mux::SessionPtr session;
    // With multiplexing the request travels inside a stream, so the session is set up first and c
    // is replaced by its first stream. Later streams on the same connection are not accepted.
    if (mux) {
      transport::mux::Options o;
      o.protocol = transport::mux::Protocol::SmuxV1;
      o.client = false;
      session = transport::mux::NewSession(c, o);
      transport::mux::AcceptStreamResult s = co_await session->Accept();
      if (s.err) co_return;
      c = s.stream;
    }
    std::uint8_t h[4];
    if (co_await ReadFull(*c, h)) co_return;
    // The last two header bytes give the length of the feature block, high byte first: 0x01 0x2c
    // means 300 bytes follow.
    std::vector<std::uint8_t> f((std::size_t(h[2]) << 8) | h[3]);
    if (co_await ReadFull(*c, f)) co_return;
    std::string user, pass, host;
    // Forward mode sends no address, so this port stays in force unless an address feature
    // replaces it.
    std::uint16_t port = self->forwardPort_;
    // Walks the features: one type byte, a two-byte length n, then n bytes of value. The loop
    // condition asks for a whole three-byte feature header, and types not handled here are skipped
    // by their length.
    for (std::size_t at = 0; at + 3 <= f.size();) {
      std::uint8_t type = f[at];
      std::size_t n = (std::size_t(f[at + 1]) << 8) | f[at + 2];
      const std::uint8_t* p = f.data() + at + 3;
      if (type == transport::gost::kFeatureUserAuth) {
        // Both strings carry a one-byte length. For "u" and "p" the value is 1 'u' 1 'p': p[0] is
        // 1, the second length sits at p[2] and the password starts at p + 3.
        user.assign(reinterpret_cast<const char*>(p + 1), p[0]);
        pass.assign(reinterpret_cast<const char*>(p + 2 + p[0]), p[1 + p[0]]);
      } else if (type == transport::gost::kFeatureAddr && p[0] == 1) {
        host = ip::address_v4({p[1], p[2], p[3], p[4]}).to_string();
        port = static_cast<std::uint16_t>((p[5] << 8) | p[6]);
      }
      at += 3 + n;
    }
    {
      std::lock_guard lk(self->mu_);
      // Recorded before the credentials are judged and before the reply goes out, so a client that
      // has its answer finds the target already listed. No address gives "".
      self->targets_.push_back(host.empty() ? "" : host + ":" + std::to_string(port));
    }
    bool ok = user == self->user_ && pass == self->pass_;
    // An accepted request is answered with version 1, status 0, a feature length of 2 and the
    // bytes "xy". The client has to skip those two, or they would be taken for the start of the
    // relayed data.
    std::uint8_t reply[] = {1, static_cast<std::uint8_t>(ok ? 0 : 2), 0, 2, 'x', 'y'};
    co_await c->Write(std::as_bytes(std::span(reply, ok ? 6 : 4)));
    if (!ok) {
      c->Close();
      co_return;
    }
    if (h[1] & transport::gost::kFlagUDP) {
      // Echoes each datagram, length and all.
      std::byte b[70000];
      for (;;) {
        // The bytes go back in order without being parsed, so it does not matter whether a read
        // holds part of a datagram or several.
        IoResult r = co_await c->Read(b);
        if (r.err()) break;
        co_await c->Write(std::span(b, r.value()));
      }
      c->Close();
      co_return;
    }
    // The requested host is recorded but not used for dialing: the connection goes to loopback on
    // the chosen port.
    net::DialResult d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
    if (d.err()) {
      c->Close();
      co_return;
    }
    // Resumes once relaying is over, so the session under the stream is not closed while data
    // still flows.
    co_await net::Relay(c, d.value());
    if (session) session->Close();
  }

  bool mux_;
  std::string user_, pass_;
  std::uint16_t forwardPort_;
  net::ListenerPtr ln_;
  tls::ServerContextPtr tls_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

std::shared_ptr<GostRelay> Client(std::uint16_t port, bool mux, std::string user, std::string pass,
                                  bool forward = false, bool tls = false) {
  GostRelayOption o;
  o.Name = "g";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Mux = mux;
  o.TLS = tls;
  // The server's certificate is made at run time by the test itself, so verification is turned off
  // whenever TLS is on.
  o.SkipCertVerify = tls;
  o.UDP = true;
  o.Forward = forward;
  o.Username = std::move(user);
  o.Password = std::move(pass);
  auto [g, err] = NewGostRelay(o);
  EXPECT_FALSE(err) << err.Text();
  return g;
}

TEST(GostRelayOutbound, TcpAndUdpPlainMultiplexedAndOverTLS) {
  testing::HttpServer origin;
  std::string dest = "127.0.0.1:" + std::to_string(origin.Port());
  // Runs the same TCP and UDP exchange over the four combinations of multiplexing and TLS. A new
  // server per combination keeps index 0 of Targets() for the TCP request.
  for (auto [mux, tls] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    RelayServer server(mux, "u", "p", 0, tls);
    auto g = Client(server.Port(), mux, "u", "p", false, tls);
    EXPECT_EQ(g->ProxyInfo().SMUX, mux);
    auto f = RunTask(testing::DialAndFetch(g, dest));
    ASSERT_FALSE(f.err()) << mux << tls << ": " << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos);
    EXPECT_EQ(server.Targets().at(0), dest);

    // Nothing needs to listen on port 9, because the relay server echoes the datagrams itself.
    auto m = testing::Dest("127.0.0.1:9", true);
    auto l = RunTask(g->ListenPacketContext(Context::Background(), m));
    ASSERT_FALSE(l.err()) << l.err().Text();
    std::vector<std::byte> b(4096);
    // 1400 does not fit in one byte, so the larger datagram also tests the upper part of the
    // length.
    for (std::size_t size : {std::size_t{1}, std::size_t{1400}}) {
      std::string msg(size, 'q');
      ASSERT_FALSE(RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr())).err());
      auto r = RunTask(ReadFrom(l.value(), b));
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.n, size);
      EXPECT_EQ(r.addr.String(), "127.0.0.1:9");
    }
    l.value()->Close();
  }
}

TEST(GostRelayOutbound, ForwardModeAndRefusedCredentials) {
  testing::HttpServer origin;
  RelayServer server(false, "", "", static_cast<std::uint16_t>(origin.Port()));
  // The address is unreachable by design: the fetch succeeds because the server dials its own
  // forwardPort_, and the empty target shows that the client sent no address.
  auto f = RunTask(testing::DialAndFetch(Client(server.Port(), false, "", "", true), "10.9.9.9:1"));
  ASSERT_FALSE(f.err()) << f.err().Text();
  EXPECT_NE(f.value().find("hello"), std::string::npos);
  EXPECT_EQ(server.Targets().at(0), "");

  // The server expects empty credentials, so "who" is refused with status 2 before any dial. The
  // error names the relay server's address, not the destination.
  auto bad = RunTask(testing::DialAndFetch(Client(server.Port(), false, "who", "x"), "127.0.0.1:1"));
  EXPECT_EQ(bad.err().Text(), "127.0.0.1:" + std::to_string(server.Port()) +
                                  " connect error: gost relay connect failed with status 0x02 (unauthorized)");
}

TEST(GostRelayOutbound, ServerAndPortAreChecked) {
  // Each case breaks one rule: an empty host, then the ports just below and just above the range 1
  // to 65535.
  for (auto [server, port] : {std::pair{"", 1}, std::pair{"h", 0}, std::pair{"h", 65536}}) {
    GostRelayOption o;
    o.Name = "g";
    o.Server = server;
    o.Port = port;
    EXPECT_EQ(NewGostRelay(o).err().Text(), "gost-relay g requires a valid server and port");
  }
}

}  // namespace
}  // namespace ostrel::outbound
