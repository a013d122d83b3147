// The Trojan listener: our outbound (over TLS, WebSocket, gRPC and REALITY,
// with and without the Shadowsocks layer) and Debian's trojan client through
// it to a local origin, TCP and UDP; streams that do not authenticate never
// reach the tunnel; settings that refuse to start.
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/singmux.hpp"
#include "core/kernel/adapter/outbound/trojan.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/adapter/tests/v2ray_peer.hpp"
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"
#include "core/kernel/listener/tests/reality_decoy.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/transport/uot/uot.hpp"
#include "core/kernel/dns/tests/fake_dns.hpp"
#include "core/kernel/listener/tests/port_fixture.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/listener/trojan/trojan.hpp"
#include "core/kernel/transport/mux/mux.hpp"
#include "core/kernel/transport/trojan/trojan.hpp"
#include "testsupport/kernel.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

// A Shadowsocks layer as both ends name it: enabled, method, password.
struct SS {
  // An SS{} has the layer off. Client() and the server configurations copy the three values by
  // position, so their order here must stay the order of those option structs.
  bool on = false;
  std::string method, password;
};

// The fixture's Start brings up a listener from a configuration and gives its port, with 0 meaning
// that it did not start; tests then read tunnel_ to see which connections came through and for
// which user.
class TrojanPort : public PortFixture<trojan::Listener, trojan::TrojanServer> {
 protected:
  TrojanPort() : PortFixture("trojan-listener") {}
  // Returns a fresh copy, so a test can change it freely. Two users are listed so that logging in
  // as bob, the second, shows that the name comes from the password sent and not from the head of
  // the list.
  trojan::TrojanServer Cfg() {
    auto c = TlsCfg();
    c.Users = {{"alice", "alice pw"}, {"bob", "bob pw"}};
    return c;
  }
  // Makes the outbound and nothing more: a wrong password passes here and shows up in the later
  // fetch. ASSERT macros cannot be used in a function that returns a value, so a failure is
  // recorded and the pointer is returned all the same.
  std::shared_ptr<outbound::Trojan> Client(std::uint16_t port, const std::string& password,
                                           const std::string& network = "", const SS& ss = {}) {
    outbound::TrojanOption o;
    o.Name = "t";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = password;
    // The options name no certificate or pin to check the listener's against.
    o.SkipCertVerify = true;
    o.UDP = true;
    o.Network = network;
    // The path and the service name are set whatever the network is. They must equal the WsPath
    // and GrpcServiceName that the carrier test gives the server.
    o.WSOpts.Path = "/tj";
    o.GrpcOpts.GrpcServiceName = "tunnel";
    o.SSOpts = {ss.on, ss.method, ss.password};
    auto [t, err] = outbound::NewTrojan(o);
    EXPECT_FALSE(err) << err.Text();
    return t;
  }
};

// Each round starts a listener, fetches once over TCP and then sends three datagrams, so the
// tunnel gains four entries a round: the connection first, then one for each datagram.
TEST_F(TrojanPort, OurOutboundOverEachCarrierCarriesTheUser) {
  testing::HttpServer origin;
  UdpEcho echo;
  // The client leaves the method empty where the server names the default.
  const SS layer{true, "", "ss pw"}, named{true, "AES-128-GCM", "ss pw"}, chacha{true, "chacha20-ietf-poly1305", "x"};
  // Each carrier runs bare and under the layer. The plain and gRPC rows pair a client with no
  // method against a server that names one; the WebSocket row names the same method at both ends.
  struct Case {
    std::string network;
    SS client, server;
  } cases[] = {{"", {}, {}},         {"ws", {}, {}},        {"grpc", {}, {}},
               {"", layer, named},   {"ws", chacha, chacha}, {"grpc", layer, named}};
  for (const auto& c : cases) {
    // The server's method is printed because the client's may be empty.
    SCOPED_TRACE("network '" + c.network + "'" + (c.client.on ? " under " + c.server.method : ""));
    auto cfg = Cfg();
    // With an empty network neither field is set, and Trojan runs straight over TLS.
    if (c.network == "ws") cfg.WsPath = "/tj";
    if (c.network == "grpc") cfg.GrpcServiceName = "tunnel";
    cfg.TrojanSSOption = {c.server.on, c.server.method, c.server.password};
    std::uint16_t port = Start(cfg);
    ASSERT_NE(port, 0);
    // Taken after the start and before the first dial, so the indexes below hold whatever earlier
    // rounds left in the tunnel.
    std::size_t before = tunnel_->Count();
    auto t = Client(port, "bob pw", c.network, c.client);
    auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_FALSE(f.err()) << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
    ASSERT_EQ(tunnel_->Count(), before + 1);
    auto seen = tunnel_->Seen().at(before);
    EXPECT_EQ(seen.InUser, "bob");
    EXPECT_EQ(seen.InName, "DEFAULT-TROJAN");
    EXPECT_EQ(seen.Type, constant::Type::TROJAN);

    // The flag asks for a UDP destination. The same address opens the association and is where the
    // datagrams are sent.
    auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto l = RunTask(t->ListenPacketContext(Context::Background(), m));
    ASSERT_FALSE(l.err()) << l.err().Text();
    // The test tunnel answers with at most 2048 bytes.
    testutil::ExpectEchoes(l.value(), *m->UDPAddr(), {1, 1200, 2048});
    l.value()->Close();
    // All datagrams of one association share one source text; its raw
    // address is the client.
    auto all = tunnel_->Seen();
    // One connection and three datagrams: with before at 4, the datagrams are entries 5, 6 and 7.
    // The check has to stop the test on a mismatch, since the indexing below is unchecked.
    ASSERT_EQ(all.size(), before + 4);
    EXPECT_EQ(all[before + 1].NetWork, constant::NetWork::UDP);
    EXPECT_EQ(all[before + 1].InUser, "bob");
    EXPECT_EQ(all[before + 1].RawSrcAddr.String(), all[before + 3].RawSrcAddr.String());
    EXPECT_FALSE(t->Close());
  }
}

// REALITY in front of Trojan: our outbound with the server's public key
// reaches the tunnel through the decoy site's handshake.
TEST_F(TrojanPort, RealityBetweenOurEnds) {
  RealityDecoy decoy;
  ASSERT_TRUE(decoy.Start()) << decoy.nginx.Error();
  testing::HttpServer origin;
  auto cfg = Cfg();
  // REALITY and a certificate exclude each other: the listener refuses a configuration that has
  // both, so the pair from TlsCfg has to go first.
  cfg.Certificate.clear();
  cfg.PrivateKey.clear();
  cfg.RealityConfig = decoy.Server();
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  // The engine is registered for the whole process, not for this outbound, and has to be in place
  // before the dial.
  transport::vmess::RegisterTLSEngine(transport::vmess::KernelTLSEngine());
  // Built by hand because Client() has no REALITY fields. The public key, short ID and server name
  // come from the same decoy as the server's half and must match it; SkipCertVerify is left unset.
  outbound::TrojanOption o;
  o.Name = "r";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "alice pw";
  o.SNI = RealityDecoy::kServerName;
  o.ClientFingerprint = "chrome";
  o.RealityOpts.PublicKey = decoy.PublicKey();
  o.RealityOpts.ShortID = RealityDecoy::kShortID;
  auto [t, err] = outbound::NewTrojan(o);
  ASSERT_FALSE(err) << err.Text();
  auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:" + std::to_string(origin.Port())));
  // Undone before the next ASSERT, which would leave the test on a failed fetch and pass the
  // engine on to the tests that follow.
  transport::vmess::RegisterTLSEngine({});
  ASSERT_FALSE(f.err()) << f.err().Text();
  EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
  // The decoy's handshake goes through the tunnel too.
  bool reached = false;
  // The decoy's own connections are in the record as well, so neither a count nor a fixed index
  // would do: one entry with both the right user and the origin's port is enough.
  for (const auto& m : tunnel_->Seen()) reached = reached || (m.InUser == "alice" && m.DstPort == origin.Port());
  EXPECT_TRUE(reached);
}

TEST_F(TrojanPort, MultiplexedStreamsComeBackThroughTheBridge) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  for (const char* protocol : {"smux", "yamux"}) {
    outbound::SingMuxOption mo;
    mo.Enabled = true;
    mo.Protocol = protocol;
    // One connection at most, so that the three fetches share a session instead of opening one
    // each.
    mo.MaxConnections = 1;
    // The multiplexer dials through a Trojan client made just for it; the test keeps no other
    // handle to that client and closes m alone.
    auto [m, err] = outbound::NewSingMux(mo, Client(port, "alice pw"));
    ASSERT_FALSE(err) << err.Text();
    for (int i = 0; i < 3; ++i) {
      auto f = RunTask(testing::DialAndFetch(m, "127.0.0.1:" + std::to_string(origin.Port())));
      ASSERT_FALSE(f.err()) << protocol << ": " << f.err().Text();
      EXPECT_NE(f.value().find("hello"), std::string::npos) << protocol;
    }
    EXPECT_FALSE(m->Close());
  }
  // Only the inner streams reach the tunnel, each with the session's user.
  auto seen = tunnel_->Seen();
  // Two protocols with three fetches each make 6. Had the two outer sessions been recorded too,
  // there would be 8.
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.InUser, "alice");
    EXPECT_EQ(s.DstPort, origin.Port());
  }
}

// Sends one A query and gives back the address, or a text that starts with the step that failed,
// so the caller's comparison prints the cause. The parameters are values because a coroutine keeps
// copies of those across suspensions, while a reference could outlive what it names.
Task<std::string> AskA(net::PacketConnPtr pc, net::Addr server, std::string name) {
  dnsmsg::Msg q;
  q.SetQuestion(name, dnsmsg::TypeA);
  std::vector<std::uint8_t> wire;
  if (Error e = q.Pack(wire)) co_return "pack: " + e.Text();
  // The span points into wire, which lives in the coroutine's frame and so outlasts the wait.
  IoResult w = co_await pc->WriteTo(std::as_bytes(std::span(wire)), server);
  if (w.err()) co_return "write: " + w.err().Text();
  std::vector<std::byte> b(2048);
  (void)pc->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
  // The deadline turns a lost datagram into a "read: " text after five seconds instead of a test
  // that hangs.
  net::PacketReadResult r = co_await pc->ReadFrom(b);
  if (r.err) co_return "read: " + r.err.Text();
  dnsmsg::Msg reply;
  // Just the r.n bytes received are parsed; the rest of the 2048 is filler.
  if (Error e = reply.Unpack(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), r.n))) co_return "unpack";
  // The ID ties the reply to this query, and the count makes the access to answer[0] below valid.
  if (reply.id != q.id || reply.answer.size() != 1) co_return "unexpected reply";
  // std::get throws if the single record is of another type than A.
  co_return std::get<dnsmsg::A>(reply.answer[0].data).addr.to_string();
}

// DNS through UDP over the multiplexer: the bridge takes the session's
// packet-address datagrams to a local name server. The listener asks for
// padding, so a client that does not pad is refused.
TEST_F(TrojanPort, MultiplexedUdpCarriesDnsAndPaddingIsRequired) {
  dns::dnstest::FakeDnsServer names(
      [](const dnsmsg::Msg& q, bool) -> std::optional<dnsmsg::Msg> { return dns::dnstest::ReplyA(q, {"192.0.2.9"}); });
  testing::HttpServer origin;
  auto cfg = Cfg();
  // Set on the server, where it is a demand: the second client of each round differs from the
  // first in its padding alone.
  cfg.MuxOption.Padding = true;
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  // Used both as the destination of the association and as the address each query is written to.
  auto server = net::Addr::Udp(ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(names.Port()));
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    outbound::SingMuxOption mo;
    mo.Enabled = true;
    mo.Protocol = protocol;
    mo.Padding = true;
    auto [m, err] = outbound::NewSingMux(mo, Client(port, "alice pw"));
    ASSERT_FALSE(err) << err.Text();
    auto l = RunTask(m->ListenPacketContext(Context::Background(), testing::Dest(server.String(), true)));
    ASSERT_FALSE(l.err()) << l.err().Text();
    // Two queries on one association: the second shows that it outlives the first answer.
    for (const char* name : {"one.mux.test.", "two.mux.test."}) EXPECT_EQ(RunTask(AskA(l.value(), server, name)), "192.0.2.9");
    l.value()->Close();
    // TCP through the same multiplexer once the UDP association is closed.
    auto f = RunTask(testing::DialAndFetch(m, "127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_FALSE(f.err()) << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos);
    EXPECT_FALSE(m->Close());

    mo.Padding = false;
    // Making the client still succeeds, because it cannot know what the listener demands; the
    // refusal comes with the first fetch.
    auto [plain, perr] = outbound::NewSingMux(mo, Client(port, "alice pw"));
    ASSERT_FALSE(perr);
    EXPECT_TRUE(RunTask(testing::DialAndFetch(plain, "127.0.0.1:" + std::to_string(origin.Port()))).err());
    EXPECT_FALSE(plain->Close());
  }
  // Three protocols with two names each. The clients without padding ask no DNS question, so they
  // add nothing here.
  EXPECT_EQ(names.UdpQueries(), 6);
  // The datagrams reach the tunnel as UDP of the session's user.
  bool udp = false;
  // TCP entries of the fetches are skipped. The flag keeps the loop from passing when there is no
  // UDP entry at all.
  for (const auto& s : tunnel_->Seen()) {
    if (s.NetWork != constant::NetWork::UDP) continue;
    udp = true;
    EXPECT_EQ(s.InUser, "alice");
    EXPECT_EQ(s.DstPort, names.Port());
  }
  EXPECT_TRUE(udp);
}

// Brutal between our client and the listener over TLS: the server half
// finds the socket under TLS and Trojan, so on a kernel without Brutal the
// refusal is the kernel's, and the session carries its streams anyway.
TEST_F(TrojanPort, MultiplexedBrutalReachesTheSocketUnderTLS) {
  testing::HttpServer origin;
  auto cfg = Cfg();
  cfg.MuxOption.Brutal = inbound::BrutalOptions{true, "100", "100"};
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  // Decides which outcome is expected further down; the fetches have to succeed in both.
  bool kernelHasBrutal = testsupport::KernelHasCongestionControl("brutal");
  // Subscribed before the client exists, so that a refusal logged while the session is being set
  // up is not missed.
  auto sub = ostrel::log::Subscribe();
  outbound::SingMuxOption mo;
  mo.Enabled = true;
  mo.Protocol = "smux";
  // A rate may carry its unit or be a bare number: both forms are used here and both are accepted.
  mo.BrutalOpts = outbound::BrutalOption{true, "50 Mbps", "100"};
  auto [m, err] = outbound::NewSingMux(mo, Client(port, "alice pw"));
  ASSERT_FALSE(err) << err.Text();
  for (int i = 0; i < 3; ++i) {
    auto f = RunTask(testing::DialAndFetch(m, "127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_FALSE(f.err()) << f.err().Text();
  }
  EXPECT_FALSE(m->Close());
  std::vector<std::string> off;
  // TryReceive does not wait, so the loop ends once the queue is empty. Lines on other subjects
  // are dropped.
  while (auto e = sub.TryReceive())
    if (e->Payload.find("TCP Brutal is off") != std::string::npos) off.push_back(e->Payload);
  ostrel::log::UnSubscribe(sub);
  if (kernelHasBrutal) {
    // The text after << is evaluated on failure alone, when off has an element; front() of an
    // empty vector would be undefined.
    EXPECT_TRUE(off.empty()) << off.front();
  } else {
    // Two lines for three fetches: Brutal is agreed once for the session and not once for each
    // stream, which would give six.
    ASSERT_EQ(off.size(), 2u);  // the server's refusal, then the client's
    EXPECT_NE(off[0].find("brutal: set TCP_CONGESTION: "), std::string::npos) << off[0];
    // The server's reason travels back to the client, which puts its own prefix before it.
    EXPECT_NE(off[1].find("remote error: enable TCP Brutal: brutal: set TCP_CONGESTION: "), std::string::npos) << off[1];
  }
  // A listener whose rates are unusable does not start.
  cfg.MuxOption.Brutal.Up = "";
  // Same configuration as the listener that started above, with the upload rate emptied, so the
  // error can come from that rate alone.
  auto [bad, berr] = New(cfg);
  EXPECT_EQ(berr.Text(), "brutal: invalid upload speed");
}

// A Trojan session of command 127 carrying smux version 1 streams; each
// stream sends its command and address, then GETs "/" when it is a connect.
Task<std::vector<std::string>> MuxSession(std::uint16_t port, std::uint16_t origin, std::vector<std::uint8_t> cmds) {
  // Holds one answer for each stream served. A failed setup returns it short, and the caller's
  // check of the size reports that.
  std::vector<std::string> out;
  net::DialResult d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
  if (d.err()) co_return out;
  auto cfg = std::make_shared<tls::Config>();
  cfg->InsecureSkipVerify = true;
  tls::ClientResult t = co_await tls::Client(Context::Background(), d.value(), cfg);
  if (t.err()) co_return out;
  // In SOCKS5 form an IPv4 target takes 7 bytes: a type, four address bytes and two for the port.
  // It serves for the outer header and again for each stream.
  transport::socks5::Addr target = transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(origin));
  Error e = co_await transport::trojan::WriteHeader(*t.value(), transport::trojan::HexKey("alice pw"),
                                                 transport::trojan::CommandMux, target);
  if (e) co_return out;
  transport::mux::Options o;
  // This header names no multiplexer version, so the session is made with the version the listener
  // is to be tested for.
  o.protocol = transport::mux::Protocol::SmuxV1;
  o.client = true;
  transport::mux::SessionPtr session = transport::mux::NewSession(t.value(), o);
  for (std::uint8_t cmd : cmds) {
    auto [s, oerr] = session->Open();
    if (oerr) break;
    // A stream's request is the command byte, the address and at once the payload: 8 bytes before
    // "GET" for IPv4, without the CR LF separators of the outer header.
    std::string req(1, static_cast<char>(cmd));
    req.append(reinterpret_cast<const char*>(target.data()), target.size());
    req += "GET / HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
    co_await s->Write(std::as_bytes(std::span(req)));
    std::string got;
    std::byte b[4096];
    (void)s->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    for (;;) {
      IoResult r = co_await s->Read(b);
      // Bytes are kept before the error is looked at, since the last read may bring both.
      // "Connection: close" lets the origin end the stream, so the loop normally stops at its end
      // and not at the deadline.
      got.append(reinterpret_cast<const char*>(b), r.value());
      if (r.err()) break;
    }
    // Pushed even when empty, so that answer i belongs to command i.
    out.push_back(got);
    s->Close();
  }
  session->Close();
  co_return out;
}

TEST_F(TrojanPort, MuxCommandServesSmuxV1Streams) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  // A nested 127 closes only its own stream.
  auto got = RunTask(MuxSession(port, static_cast<std::uint16_t>(origin.Port()), {1, 0x7f, 1}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("hello"), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "");
  EXPECT_NE(got[2].find("hello"), std::string::npos) << got[2];
  // The two connects. Neither the outer session nor the nested 127 leaves an entry.
  ASSERT_EQ(tunnel_->Count(), 2u);
  EXPECT_EQ(tunnel_->Seen().at(1).InUser, "alice");
}

TEST_F(TrojanPort, StreamsThatDoNotAuthenticateNeverReachTheTunnel) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  auto f = RunTask(testing::DialAndFetch(Client(port, "wrong"), "127.0.0.1:" + std::to_string(origin.Port())));
  // The kind of error is left open; what counts is that no byte of an answer came back.
  EXPECT_TRUE(f.value().empty()) << f.value();
  // Under a Shadowsocks layer: a client without it, or with another password,
  // is refused with the user's own key.
  auto cfg = Cfg();
  cfg.TrojanSSOption = {true, "", "ss pw"};
  std::uint16_t layered = Start(cfg);
  ASSERT_NE(layered, 0);
  // The user's password is right in both rounds, so the layer alone decides. SS{} is the client
  // without one.
  for (const SS& ss : {SS{}, SS{true, "", "other pw"}}) {
    auto g = RunTask(testing::DialAndFetch(Client(layered, "alice pw", "", ss), "127.0.0.1:" + std::to_string(origin.Port())));
    EXPECT_TRUE(g.value().empty()) << g.value();
  }
  // A listener without the layer again, for the raw bytes below.
  port = Start(Cfg());
  ASSERT_NE(port, 0);
  // A short key over TLS, then plain text without TLS.
  struct Case {
    const char* name;
    bool tls;
    std::string bytes;
  };
  // A Trojan key is 56 hexadecimal characters, so 40 leave the listener waiting for 16 more when
  // the stream ends.
  Case cases[] = {
      {"key cut short", true, std::string(40, 'a')},
      {"plain text", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    if (c.tls) {
      // The bytes become printf's format inside single quotes, so a case sent this way must hold
      // no quote, percent sign or backslash.
      Shell("printf '" + c.bytes + "' | timeout 5 openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port) +
            " >/dev/null 2>&1");
    } else {
      RawClient raw(port);
      ASSERT_TRUE(raw.Connected()) << c.name;
      raw.Send(c.bytes);
      // Reading to the end gives the listener time to deal with the bytes before the tunnel is
      // counted.
      raw.RecvAll();
    }
  }
  EXPECT_EQ(tunnel_->Count(), 0u);
  // The origin outlives all the listeners started here, so this zero covers every attempt above.
  EXPECT_EQ(origin.Requests(), 0);
}

// Raw requests on a plain listener: only a header whose separators are both
// CR LF reaches the tunnel.
TEST_F(TrojanPort, MalformedRequestsNeverReachTheTunnel) {
  testing::HttpServer origin;
  auto cfg = Cfg();
  // Without a certificate the listener speaks plain TCP and the cases can be written byte by byte;
  // AllowInsecure is what lets it start that way.
  cfg.Certificate.clear();
  cfg.PrivateKey.clear();
  cfg.AllowInsecure = true;
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  transport::trojan::Key k = transport::trojan::HexKey("alice pw");
  const std::string key(k.begin(), k.end());
  // Address type 1, four address bytes, then the port with its high byte first: port 8080 would
  // end in 31, 144.
  const std::string dest = B({1, 127, 0, 0, 1, origin.Port() >> 8, origin.Port() & 0xff});
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool served;
  };
  // Each refused case breaks one separator and leaves the rest well formed. In the first, the "GE"
  // of the request stands where CR LF belongs.
  const Case cases[] = {
      {"no separator after the address", key + "\r\n" + B({1}) + dest + get, false},
      {"other bytes after the address", key + "\r\n" + B({1}) + dest + "XX" + get, false},
      {"other bytes after the key", key + "XX" + B({1}) + dest + "\r\n" + get, false},
      {"well formed", key + "\r\n" + B({1}) + dest + "\r\n" + get, true},
  };
  for (const auto& c : cases) {
    std::size_t before = tunnel_->Count();
    RawClient raw(port);
    ASSERT_TRUE(raw.Connected()) << c.name;
    raw.Send(c.bytes);
    // The served request does not ask the origin to close, so it is read up to the body; a refused
    // one is read until the connection ends.
    std::string got = c.served ? raw.RecvUntil("hello") : raw.RecvAll();
    EXPECT_EQ(got.find("timeout"), std::string::npos) << c.name;
    EXPECT_EQ(got.find("hello") != std::string::npos, c.served) << c.name << ": " << got;
    EXPECT_EQ(tunnel_->Count(), before + (c.served ? 1 : 0)) << c.name;
  }
  // The well-formed case alone; the other three left no trace at the origin either.
  EXPECT_EQ(origin.Requests(), 1);
}

TEST_F(TrojanPort, DebianTrojanClientThroughOurListener) {
  // A missing program fails the test instead of skipping it.
  ASSERT_TRUE(HaveProgram("trojan")) << "the trojan client is needed (Debian package trojan)";
  testing::HttpServer origin;
  UdpEcho echo;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  // The local port of the client's forwarder: the configuration, the daemon's start and the raw
  // connection below must all use the same number.
  int fwd = testsupport::FreePort();
  // In forward mode the target is fixed in the configuration, so the test can send plain HTTP to
  // the local port with no proxy handshake of its own.
  std::string conf = R"({"run_type":"forward","local_addr":"127.0.0.1","local_port":)" + std::to_string(fwd) +
                     R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(port) +
                     R"(,"target_addr":"127.0.0.1","target_port":)" + std::to_string(origin.Port()) +
                     R"(,"password":["alice pw"],"udp_timeout":10,"log_level":1,)"
                     R"("ssl":{"verify":false,"verify_hostname":false,"sni":"localhost"}})";
  std::string path = dir_.Write("client.json", conf);
  testsupport::Daemon client;
  ASSERT_TRUE(client.Start({testsupport::FindProgram("trojan"), "-c", path}, fwd, dir_.Path() + "/client.out"))
      << client.Error();
  RawClient raw(static_cast<std::uint16_t>(fwd));
  ASSERT_TRUE(raw.Connected());
  raw.Send("GET / HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.RecvAll().find("hello"), std::string::npos);
  // A lower bound that makes at(0) valid; how many connections the client opens is left open.
  ASSERT_GE(tunnel_->Count(), 1u);
  EXPECT_EQ(tunnel_->Seen().at(0).InUser, "alice");
}

// v2ray's Trojan client with Mux.Cool: its streams to the reserved name come
// back through the bridge as the inner connections, two on one session.
TEST_F(TrojanPort, V2rayMuxCoolStreamsComeBackThroughTheBridge) {
  ASSERT_TRUE(HaveProgram("v2ray")) << "the v2ray client is needed (Debian package v2ray)";
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  // A concurrency of 4 leaves room for both fetches on one session.
  const std::string out = R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                          std::to_string(port) + R"(,"password":"alice pw"}]},"streamSettings":)" +
                          testing::V2rayStream("tcp", true, nullptr) + R"(,"mux":{"enabled":true,"concurrency":4}})";
  auto peer = testing::StartV2ray(testing::V2rayForwarder(origin.Port()), out);
  ASSERT_TRUE(peer.ok) << peer.Error();
  // Each curl run is a new connection to the forwarder and so a stream of its own.
  for (int i = 0; i < 2; ++i) {
    auto got = Shell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(peer.port) + "/");
    EXPECT_NE(got.out.find("hello"), std::string::npos)
        << got.out << testing::ReadFileText(peer.dir->Path() + "/v2ray.out");
  }
  auto seen = tunnel_->Seen();
  // Two fetches, two entries; an entry for the outer session would make three.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& m : seen) {
    EXPECT_EQ(m.DstPort, origin.Port());
    EXPECT_EQ(m.InUser, "alice");
  }
}

TEST_F(TrojanPort, SettingsThatRefuseToStart) {
  struct Case {
    const char* name;
    // Applied to a fresh configuration that is otherwise valid, so that the one change explains
    // the error.
    std::function<void(trojan::TrojanServer&)> change;
    const char* err;
  };
  // In the REALITY case a private key of "k" is enough to turn it on, and the complaint is about
  // the certificate: that conflict is reported before the key itself is.
  Case cases[] = {
      {"no certificate",
       [](trojan::TrojanServer& c) {
         c.Certificate.clear();
         c.PrivateKey.clear();
       },
       "disallow using Trojan without both certificates/reality/ss/allow-insecure config"},
      {"reality with a certificate", [](trojan::TrojanServer& c) { c.RealityConfig.PrivateKey = "k"; },
       "certificate is unavailable in reality"},
      {"shadowsocks without a password", [](trojan::TrojanServer& c) { c.TrojanSSOption = {true, "", ""}; },
       "empty password"},
      {"shadowsocks with an unknown method", [](trojan::TrojanServer& c) { c.TrojanSSOption = {true, "rot13", "pw"}; },
       "cipher not supported"},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg();
    c.change(cfg);
    auto [l, err] = trojan::Listener::New(tunnel_, {}, cfg);
    EXPECT_EQ(err.Text(), c.err) << c.name;
    EXPECT_EQ(l, nullptr);
  }
  auto cfg = Cfg();
  cfg.Certificate.clear();
  cfg.PrivateKey.clear();
  // The same configuration without a certificate that the first case saw refused, now with leave
  // to run in the clear.
  cfg.AllowInsecure = true;
  EXPECT_NE(Start(cfg), 0);
  // A Shadowsocks layer stands in for TLS.
  cfg.AllowInsecure = false;
  cfg.TrojanSSOption = {true, "", "pw"};
  EXPECT_NE(Start(cfg), 0);
  // The outbound refuses a layer without a password when it is made.
  outbound::TrojanOption o;
  o.Name = "t";
  o.Server = "127.0.0.1";
  // Any port will do, since the constructor fails before there is anything to dial.
  o.Port = 1;
  o.Password = "pw";
  o.SSOpts = {true, "", ""};
  EXPECT_EQ(outbound::NewTrojan(o).err().Text(), "empty password");
}

TEST(Bridge, RemotePeersDoNotReachLocalTargets) {
  // An empty configuration leaves AllowLocalTargets off; a second handler below has it on.
  auto [h, err] = inbound::ListenerHandler::New({});
  ASSERT_FALSE(err);
  inbound::ListenerConfig allow;
  allow.AllowLocalTargets = true;
  auto [open, oerr] = inbound::ListenerHandler::New(allow);
  ASSERT_FALSE(oerr);
  auto remote = net::Addr::Tcp(ip::make_address("192.0.2.7"), 40000);
  auto local = net::Addr::Tcp(ip::make_address("127.0.0.1"), 40000);
  struct Case {
    std::string dest;
    // Applies to a remote source on the default handler. A local source, or a handler that allows
    // local targets, may reach every row.
    bool remoteAllowed;
  };
  // An IPv4 address mapped into IPv6 counts as the IPv4 one. Names are compared without regard to
  // case or a final dot, and a suffix counts from a dot on: "a.LOCALHOST." is local while
  // "notlocalhost" is not.
  Case cases[] = {
      {"127.0.0.1:80", false},    {"[::1]:80", false},          {"169.254.169.254:80", false},
      {"[fe80::1]:80", false},    {"0.0.0.0:80", false},        {"[::ffff:127.0.0.1]:80", false},
      {"localhost:80", false},    {"a.LOCALHOST.:80", false},   {"198.51.100.1:80", true},
      {"example.com:443", true},  {"notlocalhost:80", true},
  };
  for (const auto& c : cases) {
    auto m = testing::Dest(c.dest);
    EXPECT_EQ(h->TargetAllowed(remote, *m), c.remoteAllowed) << c.dest;
    EXPECT_TRUE(h->TargetAllowed(local, *m)) << c.dest;
    EXPECT_TRUE(open->TargetAllowed(remote, *m)) << c.dest;
  }
}

// The reserved names are matched byte for byte; a version 2 UDP-over-TCP
// stream that ends inside its request header fails with the cause, and
// through HandleSocket it is closed without reaching the tunnel.
TEST(Bridge, SpecialNamesAndTheirErrors) {
  auto tunnel = std::make_shared<DirectTunnel>();
  inbound::ListenerConfig cfg;
  cfg.Tunnel = tunnel;
  cfg.Type = constant::Type::TROJAN;
  auto [h, err] = inbound::ListenerHandler::New(cfg);
  ASSERT_FALSE(err);
  const std::string v2(transport::uot::kMagicAddressV2);
  struct Case {
    std::string host;
    // What the connection yields before it ends. A string with a zero byte needs its length
    // spelled out: without the 4, the last row would stop after three bytes.
    std::vector<std::string> reads;
    std::string err;
  } cases[] = {
      {"example.com", {}, "not special fqdn"},
      {"SP.V2.UDP-OVER-TCP.ARPA", {}, "not special fqdn"},
      {v2, {}, "read UoT request: EOF"},
      // A connect flag and half an IPv4 address.
      {v2, {std::string("\x01\x01\x7f\x00", 4)}, "read UoT request: unexpected EOF"},
  };
  for (const auto& tc : cases) {
    auto c = std::make_shared<testing::ScriptConn>(tc.reads);
    // No bytes at all give "EOF", a header cut in the middle "unexpected EOF": that row has the
    // flag, the address type and two of four address bytes.
    Error e = RunTask(h->ParseSpecialFqdn(c, tc.host, {}));
    EXPECT_EQ(e.Text(), tc.err) << tc.host;
    // The other hosts are not reserved names, so HandleSocket would find no request header to fail
    // on.
    if (tc.host != v2) continue;
    // A new connection with the same script, as the first one's reads are used up.
    auto through = std::make_shared<testing::ScriptConn>(tc.reads);
    // ParseAddr wants a host and a port; 0 fills the place, since the reserved name is no real
    // destination.
    RunTask(h->HandleSocket(transport::socks5::ParseAddr(v2 + ":0"), through, {}));
    EXPECT_TRUE(through->closed);
  }
  EXPECT_EQ(tunnel->Count(), 0u);
}

// The bridge's dialer carries TCP through the tunnel and nothing else.
TEST(Bridge, DialerCarriesOnlyTcp) {
  OriginServer origin;
  auto tunnel = std::make_shared<DirectTunnel>();
  inbound::Dialer d(tunnel, "");
  const std::string dest = "127.0.0.1:" + std::to_string(origin.Port());
  EXPECT_EQ(d.DialContext("udp", dest).err().Text(), "unsupported network udp");
  EXPECT_EQ(d.ListenPacket(dest).err().Text(), "unsupported ListenPacket");
  for (const char* network : {"tcp", "tcp4", "tcp6"}) {
    auto c = d.DialContext(network, dest);
    ASSERT_FALSE(c.err()) << network << ": " << c.err().Text();
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_FALSE(RunTask(c.value()->Write(std::as_bytes(std::span(req)))).err());
    // The origin keeps the connection open: read up to its body.
    std::string got;
    while (got.find("hello") == std::string::npos) {
      std::byte b[512];
      // Appended before the error is checked, so bytes that arrive together with the end are kept.
      IoResult r = RunTask(c.value()->Read(b));
      got += testing::Str(std::span(b, r.value()));
      if (r.err()) break;
    }
    EXPECT_NE(got.find("hello"), std::string::npos) << network;
    c.value()->Close();
  }
  // One entry for each of the three TCP network names; the two refused calls added none.
  EXPECT_EQ(tunnel->Count(), 3u);
}

}  // namespace
}  // namespace ostrel::listener
