// TrustTunnel end to end: our outbound through our listener over HTTP/2 and
// HTTP/3 to a local origin and a UDP echo, health checks, refusals carried
// to the tunnel's first read, and settings that refuse to start.
#include <gtest/gtest.h>

#include <thread>

#include "core/kernel/adapter/outbound/trusttunnel.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/common/tests/driven_clock.hpp"
#include "core/kernel/listener/tests/port_fixture.hpp"
#include "core/kernel/listener/tests/quic_hello.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/listener/trusttunnel/trusttunnel.hpp"
#include "testsupport/netns.hpp"
#include "testsupport/descriptors.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

Task<IoResult> ReadSome(net::ConnPtr c, std::span<std::byte> b) { co_return co_await c->Read(b); }

class TrustTunnelPort : public PortFixture<trusttunnel::Listener, trusttunnel::TrustTunnelServer> {
 protected:
  TrustTunnelPort() : PortFixture("trusttunnel-listener") {}
  trusttunnel::TrustTunnelServer Cfg(bool quic) {
    auto c = TlsCfg();
    c.Users = {{"alice", "alice pw"}, {"bob", "b:o:b"}};
    int port = testsupport::FreeTcpUdpPort();
    c.Listen = "127.0.0.1:" + std::to_string(port);
    c.Network = {quic ? "udp" : "tcp"};
    return c;
  }
  // A port over HTTP/3 (quic) or HTTP/2 whose connections the tunnel dials
  // directly; its number, 0 when it did not start.
  std::uint16_t StartDirect(bool quic) {
    tunnel_ = std::make_shared<DirectTunnel>();
    return Start(Cfg(quic));
  }
  std::shared_ptr<outbound::TrustTunnel> Client(std::uint16_t port, bool quic, const std::string& user,
                                                const std::string& password, bool health = false,
                                                const tlstest::CertMaker* cert = nullptr) {
    outbound::TrustTunnelOption o;
    o.Name = "tt";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UserName = user;
    o.Password = password;
    o.SkipCertVerify = true;
    o.Quic = quic;
    o.UDP = true;
    o.HealthCheck = health;
    if (cert) {
      o.Certificate = cert->CertPEM();
      o.PrivateKey = cert->KeyPEM();
    }
    auto [t, err] = outbound::NewTrustTunnel(o);
    EXPECT_FALSE(err) << err.Text();
    return t;
  }
  std::string Origin(const testing::HttpServer& o) { return "127.0.0.1:" + std::to_string(o.Port()); }
};

TEST_F(TrustTunnelPort, StreamsAndDatagramsOverBothCarriers) {
  for (bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "h3" : "h2");
    testing::HttpServer origin;
    UdpEcho echo;
    std::uint16_t port = StartDirect(quic);
    ASSERT_NE(port, 0);
    auto t = Client(port, quic, "bob", "b:o:b");
    for (int i = 0; i < 3; ++i) {
      auto f = RunTask(testing::DialAndFetch(t, Origin(origin)));
      ASSERT_FALSE(f.err()) << f.err().Text();
      ASSERT_NE(f.value().find("hello"), std::string::npos) << f.value();
    }
    ASSERT_EQ(tunnel_->Count(), 3u);
    auto seen = tunnel_->Seen().at(0);
    EXPECT_EQ(seen.InUser, "bob");
    EXPECT_EQ(seen.InName, "DEFAULT-TRUSTTUNNEL");
    EXPECT_EQ(seen.Type, constant::Type::TRUSTTUNNEL);
    // Sequential tunnels share the first client and its one connection.
    ASSERT_EQ(t->Pool()->Clients().size(), 1u);
    EXPECT_EQ(t->Pool()->Clients()[0]->Sessions(), 1u);

    auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto l = RunTask(t->ListenPacketContext(Context::Background(), m));
    ASSERT_FALSE(l.err()) << l.err().Text();
    // The test tunnel answers with at most 2048 bytes.
    testutil::ExpectEchoes(l.value(), *m->UDPAddr(), {1, 1200, 2000, 0});
    l.value()->Close();
    EXPECT_EQ(tunnel_->Seen().back().InUser, "bob");
    EXPECT_FALSE(t->Close());
    l_->Close();
    l_ = nullptr;
  }
}

// ECH over the HTTP/3 carrier, as for Hysteria2: the public name only on
// the wire, and a stale configuration replaced by the port's own.
TEST_F(TrustTunnelPort, EncryptedClientHelloOverQuic) {
  EchPortFiles files(dir_);
  testing::HttpServer origin;
  auto cfg = Cfg(true);
  EchPortFiles::Serve(cfg);
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  for (const auto& d : files.Dials()) {
    SCOPED_TRACE(d.name);
    RecordingRelay relay(port);
    outbound::TrustTunnelOption o;
    o.Name = "tt";
    o.Server = "127.0.0.1";
    o.Port = relay.Port();
    o.UserName = "bob";
    o.Password = "b:o:b";
    o.Quic = true;
    o.SNI = "secret.example";
    o.Fingerprint = files.Pin();
    o.ECHOpts.Enable = true;
    o.ECHOpts.Config = EchPortFiles::ListOf(*d.key);
    auto [t, err] = outbound::NewTrustTunnel(o);
    ASSERT_FALSE(err) << err.Text();
    auto f = RunTask(testing::DialAndFetch(t, Origin(origin)));
    ASSERT_FALSE(f.err()) << f.err().Text();
    ExpectPublicNameOnly(relay, d.connections);
    EXPECT_FALSE(t->Close());
  }
}

TEST_F(TrustTunnelPort, RefusalsReachTheFirstRead) {
  for (bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "h3" : "h2");
    testing::HttpServer origin;
    std::uint16_t port = StartDirect(quic);
    ASSERT_NE(port, 0);
    struct Case {
      const char* name;
      std::string user, password, dest;
      std::string err;
    } cases[] = {
        {"wrong password", "alice", "bob pw", Origin(origin), "unexpected status code: 407"},
        {"unknown user", "carol", "alice pw", Origin(origin), "unexpected status code: 407"},
        // Nothing listens there: the server's dial fails before it answers.
        {"dial fails", "alice", "alice pw", "127.0.0.1:" + std::to_string(testsupport::FreePort()),
         "unexpected status code: 502"},
    };
    for (const auto& cs : cases) {
      auto t = Client(port, quic, cs.user, cs.password);
      // The dial itself succeeds at once; the answer arrives with the read.
      auto d = RunTask(t->DialContext(Context::Background(), testing::Dest(cs.dest)));
      ASSERT_FALSE(d.err()) << cs.name;
      std::byte b[64];
      auto r = RunTask(ReadSome(d.value(), b));
      EXPECT_EQ(r.err().Text(), cs.err) << cs.name;
      d.value()->Close();
      EXPECT_FALSE(t->Close());
    }
    // Only the dial that failed reached the tunnel.
    EXPECT_EQ(tunnel_->Count(), 1u);
    l_->Close();
    l_ = nullptr;
  }
}

TEST_F(TrustTunnelPort, HealthChecksKeepAnIdleClientChecked) {
  for (bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "h3" : "h2");
    testing::HttpServer origin;
    std::uint16_t port = StartDirect(quic);
    ASSERT_NE(port, 0);
    auto t = Client(port, quic, "alice", "alice pw", true);
    // A pool of our own, over the outbound's dialing; the test moves the
    // clock through its intervals.
    rt::testing::DrivenClock clock;
    transport::trusttunnel::ClientOptions extra;
    extra.healthInterval = std::chrono::seconds(30);
    const TimePoint started = Clock::now();
    ASSERT_FALSE(t->StartPool(extra));
    auto f = RunTask(testing::DialAndFetch(t, Origin(origin)));
    ASSERT_FALSE(f.err()) << f.err().Text();
    auto client = t->Pool()->Clients().at(0);
    ASSERT_TRUE(testing::AdvanceUntil(clock, [&] { return client->HealthChecks() >= 3; }, extra.healthInterval / 4, 40));
    // Three checks, one an interval after the other: no sooner than two
    // intervals after the pool started.
    EXPECT_GE(Clock::now() - started, 2 * extra.healthInterval);
    const std::uint64_t checks = client->HealthChecks();
    // Checks never reach the tunnel.
    EXPECT_EQ(tunnel_->Count(), 1u);
    EXPECT_FALSE(t->Close());
    // Closed: intervals pass and no check starts. The pause proves that
    // nothing happens; the loop looks at the moved clock meanwhile.
    clock.Advance(5 * extra.healthInterval);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(client->HealthChecks(), checks + 1);
    l_->Close();
    l_ = nullptr;
  }
}

TEST_F(TrustTunnelPort, AnIdleHttp2ConnectionIsClosed) {
  rt::testing::DrivenClock clock;
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg(false));
  ASSERT_NE(port, 0);
  auto t = Client(port, false, "alice", "alice pw");
  transport::trusttunnel::ClientOptions extra;
  // Looked at every second of the clock.
  extra.idleTimeout = std::chrono::seconds(4);
  ASSERT_FALSE(t->StartPool(extra));
  ASSERT_FALSE(RunTask(testing::DialAndFetch(t, Origin(origin))).err());
  const auto closed = [&] { return testsupport::OwnTcpSocketsIn("01", port) == 0; };
  // Busy connections stay: a tunnel held open across three time-outs. Each
  // second's short look proves that nothing happens to it.
  auto held = RunTask(t->DialContext(Context::Background(), testing::Dest(Origin(origin))));
  ASSERT_FALSE(held.err());
  for (int s = 1; s <= 12; ++s) {
    clock.Advance(std::chrono::seconds(1));
    ASSERT_FALSE(testsupport::WaitUntil(closed, std::chrono::milliseconds(20), std::chrono::milliseconds(2)))
        << "closed while busy, " << s << " s on";
  }
  ASSERT_FALSE(RunTask(testing::DialAndFetch(t, Origin(origin))).err());
  auto client = t->Pool()->Clients().at(0);
  EXPECT_EQ(client->Sessions(), 1u);
  EXPECT_EQ(testsupport::OwnTcpSocketsIn("01", port), 1);
  held.value()->Close();
  // Idle: closed, and the next tunnel opens a new connection.
  EXPECT_TRUE(testing::AdvanceUntil(clock, closed, std::chrono::seconds(1), 40));
  ASSERT_FALSE(RunTask(testing::DialAndFetch(t, Origin(origin))).err());
  EXPECT_EQ(client->Sessions(), 2u);
  EXPECT_FALSE(t->Close());
}

TEST_F(TrustTunnelPort, CurlConnectsOverHttp1) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg(false));
  ASSERT_NE(port, 0);
  std::string curl = testsupport::FindProgram("curl");
  ASSERT_FALSE(curl.empty()) << "curl is needed (Debian package curl)";
  struct Case {
    const char* name;
    std::string user, target;
    std::string want;  // in curl's output
  } cases[] = {
      {"tunnel", "bob:b:o:b", Origin(origin), "hello"},
      {"wrong password", "bob:bob", Origin(origin), "407"},
      // curl waits for the answer before it sends: the 200 comes from the
      // dial, and a failed dial is a 502.
      {"dial fails", "bob:b:o:b", "127.0.0.1:" + std::to_string(testsupport::FreePort()), "502"},
  };
  for (const auto& cs : cases) {
    std::string out = testsupport::Shell(curl + " -sS --max-time 10 --proxy https://127.0.0.1:" + std::to_string(port) +
                                         " --proxy-insecure --proxy-user '" + cs.user + "' -p http://" + cs.target +
                                         "/ 2>&1");
    EXPECT_NE(out.find(cs.want), std::string::npos) << cs.name << ": " << out;
  }
  EXPECT_EQ(tunnel_->Count(), 2u);
  EXPECT_EQ(tunnel_->Seen().at(0).InUser, "bob");
}

// The client-certificate options on both carriers: who gets through
// without a certificate, with one the CA signed, and with one from
// elsewhere.
TEST_F(TrustTunnelPort, ClientCertificates) {
  testing::HttpServer origin;
  for (bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "h3" : "h2");
    CheckClientCertificates(Cfg(quic), [&](std::uint16_t port, const tlstest::CertMaker* cert) {
      auto t = Client(port, quic, "alice", "alice pw", false, cert);
      Error err = RunTask(testing::DialAndFetch(t, Origin(origin))).err();
      EXPECT_FALSE(t->Close());
      return err;
    });
  }
}

TEST_F(TrustTunnelPort, SettingsThatRefuseToStart) {
  struct Case {
    const char* name;
    std::function<void(trusttunnel::TrustTunnelServer&)> change;
    const char* err;
  } cases[] = {
      {"no certificate", [](auto& c) { c.Certificate.clear(), c.PrivateKey.clear(); },
       "disallow using TrustTunnel without certificates config"},
      {"key only", [](auto& c) { c.Certificate.clear(); }, "disallow using TrustTunnel without certificates config"},
  };
  for (const auto& cs : cases) {
    auto c = Cfg(false);
    cs.change(c);
    auto [l, err] = trusttunnel::Listener::New(c, tunnel_, {});
    EXPECT_FALSE(l) << cs.name;
    EXPECT_EQ(err.Text(), cs.err) << cs.name;
  }
  // A transport name that is neither opens nothing.
  auto c = Cfg(false);
  c.Network = {"quic"};
  auto [l, err] = trusttunnel::Listener::New(c, tunnel_, {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(l->AddrList().empty());
  // Both transports: TCP addresses first.
  c.Network = {"TCP6", "udp"};
  auto [both, berr] = trusttunnel::Listener::New(c, tunnel_, {});
  ASSERT_FALSE(berr) << berr.Text();
  ASSERT_EQ(both->AddrList().size(), 2u);
  EXPECT_EQ(both->AddrList()[0].Network(), "tcp");
  both->Close();
}

}  // namespace
}  // namespace ostrel::listener
