// The TUIC listener with our TUIC outbound: TCP and UDP through both
// versions and both UDP relay modes to local peers, the user each carries,
// refused authentication, and the sizes both ends compute.
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/tuic.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/listener/inbound/tuic.hpp"
#include "core/kernel/listener/tests/port_fixture.hpp"
#include "core/kernel/listener/tests/quic_hello.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/listener/tuic/tuic.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

// The one version 5 user. Server settings and client options share it, so it is also the InUser
// the tunnel must report for version 5 connections.
constexpr const char* kUser = "6f0c0d34-6c44-4a7e-9a89-1a2b3c4d5e6f";

class TuicPort : public PortFixture<tuic::Listener, tuic::TuicServer> {
 protected:
  TuicPort() : PortFixture("tuic-listener") {}
  // One port serves both versions: the token admits version 4 clients and the user entry version 5
  // ones. A test that wants a single version removes the other credential before Start.
  tuic::TuicServer Cfg() {
    auto c = TlsCfg();
    c.Token = {"v4 token"};
    c.Users = {{kUser, "v5 pw"}};
    return c;
  }
  // The UUID and password are always filled in, and a token is added only for version 4. The token
  // therefore decides the version: with all three set the client speaks version 4, which is why
  // those cases expect an empty user.
  static outbound::TuicOption ClientOpt(std::uint16_t port, bool v4, const std::string& mode) {
    outbound::TuicOption o;
    o.Name = "t";
    o.Server = "127.0.0.1";
    o.Port = port;
    if (v4) o.Token = "v4 token";
    o.UUID = kUser;
    o.Password = "v5 pw";
    o.UdpRelayMode = mode;
    // Lets tests dial without trusting the port's certificate. Tests about certificate checking
    // must set this back to false.
    o.SkipCertVerify = true;
    return o;
  }
  static std::shared_ptr<outbound::Tuic> Client(const outbound::TuicOption& o) {
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. The caller
    // still receives t after a failure.
    auto [t, err] = outbound::NewTuic(o);
    EXPECT_FALSE(err) << err.Text();
    return t;
  }
};

TEST_F(TuicPort, OurOutboundTcpAndUdpThroughEveryVersionAndMode) {
  testing::HttpServer origin;
  UdpEcho echo;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  struct Case {
    bool v4;
    const char* mode;
    const char* user;
  };
  // A version 4 token names no user, so InUser must be empty there, while version 5 reports the
  // UUID.
  const Case cases[] = {{false, "native", kUser}, {false, "quic", kUser}, {true, "native", ""}, {true, "quic", ""}};
  // Running length of the tunnel's record, which is never cleared between cases. Each case adds
  // one TCP entry and two UDP ones, so it goes 0, 1, 3, then 4, 6, and ends at 12.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.v4 ? "v4 " : "v5 ") + c.mode);
    auto t = Client(ClientOpt(port, c.v4, c.mode));
    auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_FALSE(f.err()) << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
    auto all = tunnel_->Seen();
    ASSERT_EQ(all.size(), seen + 1);
    EXPECT_EQ(all.back().InUser, c.user);
    EXPECT_EQ(all.back().InName, "DEFAULT-TUIC");
    EXPECT_EQ(all.back().Type, constant::Type::TUIC);
    ++seen;

    auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto l = RunTask(t->ListenPacketContext(Context::Background(), m));
    ASSERT_FALSE(l.err()) << l.err().Text();
    // Two datagrams, of 1 and 1200 bytes. The tunnel records each one separately, hence seen + 2
    // below.
    ExpectEchoes(l.value(), *m->UDPAddr(), {1, 1200});
    // A fatal assertion inside a helper returns only from that helper, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;
    l.value()->Close();
    // Takes a new snapshot, as the earlier copy does not hold the entries added by the datagrams.
    all = tunnel_->Seen();
    ASSERT_EQ(all.size(), seen + 2);
    EXPECT_EQ(all.back().NetWork, constant::NetWork::UDP);
    EXPECT_EQ(all.back().InUser, c.user);
    seen += 2;
  }
}

TEST_F(TuicPort, UdpOverStreamReachesTheTunnelAsUdp) {
  UdpEcho echo;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  std::size_t seen = 0;
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto o = ClientOpt(port, false, "native");
    o.UDPOverStream = true;
    o.UDPOverStreamVersion = version;
    auto t = Client(o);
    auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto l = RunTask(t->ListenPacketContext(Context::Background(), m));
    ASSERT_FALSE(l.err()) << l.err().Text();
    // A datagram larger than one QUIC packet needs no fragmenting in a stream.
    ExpectEchoes(l.value(), *m->UDPAddr(), {1, 3000});
    if (HasFatalFailure()) return;
    l.value()->Close();
    auto all = tunnel_->Seen();
    // Both datagrams of one stream are one UDP session of the user.
    ASSERT_EQ(all.size(), seen + 2);
    // Only this round's entries are checked. The destination must be the echo peer's port, and
    // since exactly two entries were added, the stream that carries the datagrams is not itself
    // recorded as a TCP connection.
    for (std::size_t i = seen; i < all.size(); ++i) {
      EXPECT_EQ(all[i].NetWork, constant::NetWork::UDP);
      EXPECT_EQ(all[i].InUser, kUser);
      EXPECT_EQ(all[i].DstPort, echo.Port());
    }
    seen = all.size();
  }
}

TEST_F(TuicPort, RefusedCredentialsNeverReachTheTunnel) {
  testing::HttpServer origin;
  auto c = Cfg();
  c.Token.clear();  // version 5 only: a version 4 client is not served
  std::uint16_t port = Start(c);
  ASSERT_NE(port, 0);
  auto bad = ClientOpt(port, false, "native");
  bad.Password = "wrong";
  auto unknown = ClientOpt(port, false, "native");
  unknown.UUID = "not a uuid";  // the all-zero user, who is not configured
  // Three refusals: a wrong password for a known user, an unknown user, and a version 4 token the
  // port no longer accepts.
  for (const auto& o : {bad, unknown, ClientOpt(port, true, "native")}) {
    auto o2 = o;
    // Every dial here is meant to fail, so the wait is bounded explicitly. The copy is needed
    // because the loop variable is const.
    o2.RequestTimeout = 1500;
    auto f = RunTask(testing::DialAndFetch(Client(o2), "127.0.0.1:" + std::to_string(origin.Port())));
    EXPECT_TRUE(f.err());
  }
  // A client error alone would not prove that the server held the request back; the empty record
  // does.
  EXPECT_EQ(tunnel_->Count(), 0u);
}

TEST_F(TuicPort, WithoutSniTheCertificateIsStillChecked) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  // Makes the port's own certificate trusted, so that the first case can pass with checking on and
  // the second fails on the name alone.
  ASSERT_FALSE(tls::AddCertificate(Cert().CertPEM()));
  struct Case {
    std::string sni;
    bool skip, ok;
  };
  // With no name sent, SNI still supplies the name to check: localhost matches, other.example does
  // not, and skipping the check accepts even the wrong name.
  const Case cases[] = {{"localhost", false, true}, {"other.example", false, false}, {"other.example", true, true}};
  for (const auto& c : cases) {
    auto o = ClientOpt(port, false, "native");
    o.DisableSni = true;
    o.SNI = c.sni;
    o.SkipCertVerify = c.skip;
    auto f = RunTask(testing::DialAndFetch(Client(o), "127.0.0.1:" + std::to_string(origin.Port())));
    EXPECT_EQ(!f.err(), c.ok) << c.sni << " skip " << c.skip << ": " << f.err().Text();
  }
  // The added certificate lives outside the fixture and would stay trusted in later tests. The
  // loop has no fatal assertion, so this line is reached even when a case fails.
  tls::ResetCertificate();
}

// The client-certificate options as the TLS ports read them: who gets
// through without a certificate, with one the CA signed, and with one from
// elsewhere.
TEST_F(TuicPort, ClientCertificates) {
  testing::HttpServer origin;
  // The callback makes one dial and returns its error. A null cert means the client presents none.
  CheckClientCertificates(Cfg(), [&](std::uint16_t port, const tlstest::CertMaker* cert) {
    auto o = ClientOpt(port, false, "native");
    if (cert) {
      o.Certificate = cert->CertPEM();
      o.PrivateKey = cert->KeyPEM();
    }
    return RunTask(testing::DialAndFetch(Client(o), "127.0.0.1:" + std::to_string(origin.Port()))).err();
  });
}

// ECH on both ends, as for Hysteria2: the public name only on the wire, and
// a stale configuration replaced by the port's own on a second dial.
TEST_F(TuicPort, EncryptedClientHelloOverQuic) {
  EchPortFiles files(dir_);
  testing::HttpServer origin;
  auto cfg = Cfg();
  EchPortFiles::Serve(cfg);
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  for (const auto& d : files.Dials()) {
    SCOPED_TRACE(d.name);
    // The client dials the relay instead of the port, so its handshake can be inspected
    // afterwards.
    RecordingRelay relay(port);
    auto o = ClientOpt(relay.Port(), false, "native");
    // Checking is turned back on, so the server has to satisfy the pinned fingerprint set below.
    o.SkipCertVerify = false;
    o.SNI = "secret.example";
    o.Fingerprint = files.Pin();
    o.ECHOpts.Enable = true;
    // Each dial offers its own key, current or stale; d.connections is the number of connections
    // expected for it.
    o.ECHOpts.Config = EchPortFiles::ListOf(*d.key);
    auto f = RunTask(testing::DialAndFetch(Client(o), "127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_FALSE(f.err()) << f.err().Text();
    ExpectPublicNameOnly(relay, d.connections);
  }
}

TEST_F(TuicPort, NamedListenerCarriesItsName) {
  testing::HttpServer origin;
  auto o = std::make_shared<inbound::TuicOption>();
  o->NameStr = "tuic-in";
  o->Listen = "127.0.0.1";
  // Port 0 lets the system choose a free port, so the real number is known only after Listen.
  o->Port = "0";
  o->Users = {{kUser, "v5 pw"}};
  o->Certificate = "port.crt";
  o->PrivateKey = "port.key";
  auto [in, err] = inbound::NewTuic(o);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(in->Listen(tunnel_));
  std::string addr = in->Address();
  std::uint16_t port = std::uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1)));
  auto f = RunTask(testing::DialAndFetch(Client(ClientOpt(port, false, "native")),
                                         "127.0.0.1:" + std::to_string(origin.Port())));
  ASSERT_FALSE(f.err()) << f.err().Text();
  // Fatal, because the next lines index the first entry.
  ASSERT_EQ(tunnel_->Count(), 1u);
  EXPECT_EQ(tunnel_->Seen()[0].InName, "tuic-in");
  EXPECT_EQ(tunnel_->Seen()[0].InUser, kUser);
  in->Close();
}

// The server's windows grow from 1.5 MiB (stream) and 6.4 MiB (connection)
// to ten times that; the outbound's do the same unless its keys fix them.
TEST_F(TuicPort, ReceiveWindowsOnBothEnds) {
  // The listener is built directly, without Start, because only its computed options are read.
  auto [l, err] = tuic::Listener::New(Cfg(), tunnel_, {});
  ASSERT_FALSE(err) << err.Text();
  const auto& sq = l->ServerOption().Quic;
  EXPECT_EQ(sq.initialMaxStreamData, 1'572'864u);
  EXPECT_EQ(sq.maxStreamReceiveWindow, 15'728'640u);
  // A tenth of 64 MiB rounded down: 67,108,864 / 10 gives 6,710,886.
  EXPECT_EQ(sq.initialMaxData, 6'710'886u);
  EXPECT_EQ(sq.maxConnectionReceiveWindow, 67'108'864u);
  l->Close();
  // A window of 0 keeps the growing defaults. Any other value becomes both the initial size and
  // the maximum, so that window no longer grows.
  struct Case {
    int conn, window;
    std::uint64_t stream, streamMax, total, totalMax;
  } cases[] = {
      {0, 0, 1'572'864, 15'728'640, 6'710'886, 67'108'864},
      {0, 1'000'000, 1'572'864, 15'728'640, 1'000'000, 1'000'000},
      {2'000'000, 3'000'000, 2'000'000, 2'000'000, 3'000'000, 3'000'000},
  };
  for (const auto& c : cases) {
    auto o = ClientOpt(1, false, "");
    // Despite its name this key sets the stream window, and ReceiveWindow sets the connection's:
    // 2,000,000 and 3,000,000 in the last case end up as stream and total.
    o.ReceiveWindowConn = c.conn;
    o.ReceiveWindow = c.window;
    auto t = Client(o);
    const auto& q = t->QuicConfig();
    EXPECT_EQ(q.initialMaxStreamData, c.stream) << c.conn;
    EXPECT_EQ(q.maxStreamReceiveWindow, c.streamMax) << c.conn;
    EXPECT_EQ(q.initialMaxData, c.total) << c.window;
    EXPECT_EQ(q.maxConnectionReceiveWindow, c.totalMax) << c.window;
  }
}

TEST_F(TuicPort, DatagramSizesOnBothEnds) {
  struct ListenCase {
    int relay;
    std::size_t want;
  };
  // Unset and oversized values both become 1373, and a smaller one is kept.
  for (auto [relay, want] : {ListenCase{0, 1373}, ListenCase{1500, 1373}, ListenCase{1000, 1000}}) {
    auto c = Cfg();
    c.MaxUdpRelayPacketSize = relay;
    auto [l, err] = tuic::Listener::New(std::move(c), tunnel_, {});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(l->ServerOption().MaxUdpRelayPacketSize, want) << relay;
    // The frame leaves 27 bytes beyond the payload: 1373 gives 1400, and 1000 gives 1027.
    EXPECT_EQ(l->ServerOption().Quic.maxDatagramFrameSize, want + 27) << relay;
    l->Close();
  }

  struct OutCase {
    bool v4;
    int frame, relay, streams;
    std::uint64_t wantFrame;
    std::size_t wantRelay;
    std::uint64_t wantIncoming;
    std::int64_t wantPool;
  };
  // Frames stop at 1400, and version 4 payloads are 27 less: 1279 gives 1252, 1400 gives 1373.
  // Version 5 payloads stay at 1168 for either frame. Incoming streams are the setting plus a
  // tenth, 50 giving 55 and 100 giving 110. The pool keeps 50 as it is but turns 100 into 90, and
  // 0 gives the same results as 100.
  const OutCase cases[] = {
      {true, 0, 0, 0, 1279, 1252, 110, 90},      {false, 0, 0, 0, 1279, 1168, 110, 90},
      {true, 2000, 0, 0, 1400, 1373, 110, 90},   {false, 2000, 0, 0, 1400, 1168, 110, 90},
      {true, 0, 1400, 0, 1400, 1373, 110, 90},   {true, 0, 0, 50, 1279, 1252, 55, 50},
      {true, 0, 0, 100, 1279, 1252, 110, 90},
  };
  for (const auto& c : cases) {
    // Port 1 is never dialled, as the sizes are settled when the outbound is built.
    auto o = ClientOpt(1, c.v4, "");
    o.MaxDatagramFrameSize = c.frame;
    o.MaxUdpRelayPacketSize = c.relay;
    o.MaxOpenStreams = c.streams;
    auto t = Client(o);
    EXPECT_EQ(t->QuicConfig().maxDatagramFrameSize, c.wantFrame);
    EXPECT_EQ(t->ClientOption().maxUdpRelayPacketSize, c.wantRelay);
    EXPECT_EQ(t->QuicConfig().maxStreamsBidi, c.wantIncoming);
    EXPECT_EQ(t->ClientOption().maxOpenStreams, c.wantPool);
  }
  // Mode names are case-sensitive: "QUIC" is not taken as "quic" and falls back to native without
  // an error.
  auto upper = ClientOpt(1, false, "QUIC");
  EXPECT_EQ(Client(upper)->ClientOption().relayMode, transport::tuic::UdpRelayMode::Native);
  auto badVersion = ClientOpt(1, false, "");
  badVersion.UDPOverStreamVersion = 3;
  // Calls NewTuic directly, since Client would count the expected error as a failure. The version
  // is refused at construction, before any dial.
  auto [t, err] = outbound::NewTuic(badVersion);
  EXPECT_EQ(err.Text(), "tuic 127.0.0.1:1 unknown udp over stream protocol version: 3");
}

}  // namespace
}  // namespace ostrel::listener
