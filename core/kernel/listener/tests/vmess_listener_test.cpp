// The VMess listener: our outbound and v2ray's client through it to a local
// origin for each header form, security and carrier, TCP and UDP (plain,
// XUDP and packet addresses); refused, late and replayed requests never
// reach the tunnel.
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/vmess.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/v2ray_peer.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tests/port_fixture.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/listener/vmess/vmess.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

constexpr const char* kCarol = "carol";  // a plain word: its name-based UUID

// Each test runs a real listener on loopback and judges it by what arrives at tunnel_, whose
// records carry the user, listener name, type and network of every accepted flow.
class VmessPort : public PortFixture<vmess::Listener, vmess::VmessServer> {
 protected:
  VmessPort() : PortFixture("vmess-listener") {}
  // Builds the listener side shared by the tests. Port 0 lets the system pick a free port, so a
  // test must use the port that Start returns. An empty wsPath leaves WebSocket unset, and without
  // tls the certificate fields keep their defaults.
  vmess::VmessServer Cfg(bool tls, const std::string& wsPath = "") {
    vmess::VmessServer c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    // The third value is the alterID: alice has 0 and carol has 4. The outbound cases dial carol
    // with 1, 2 or 3, so a client need not use the configured number.
    c.Users = {{"alice", kAlice, 0}, {"carol", kCarol, 4}};
    if (tls) {
      c.Certificate = "port.crt";
      c.PrivateKey = "port.key";
    }
    c.WsPath = wsPath;
    return c;
  }

};

TEST_F(VmessPort, OurOutboundForEachHeaderSecurityAndCarrier) {
  testing::HttpServer origin;
  UdpEcho echo;
  // One row is one client set-up. The user field is the name the tunnel must report for that uuid,
  // and authLen comes last with a default so that most rows can omit it.
  struct Case {
    std::string uuid, user;
    int alterID;
    std::string cipher, network, encoding;
    bool tls;
    bool authLen = false;
  } cases[] = {
      {kAlice, "alice", 0, "auto", "", "", false},           {kAlice, "alice", 0, "chacha20-poly1305", "", "xudp", false},
      {kAlice, "alice", 0, "none", "", "packet", false},     {kCarol, "carol", 2, "aes-128-gcm", "", "", false},
      {kCarol, "carol", 2, "none", "", "xudp", true},        {kAlice, "alice", 0, "auto", "ws", "", true},
      {kAlice, "alice", 0, "auto", "ws", "packet", false},   {kAlice, "alice", 0, "auto", "grpc", "xudp", true},
      {kCarol, "carol", 1, "none", "grpc", "", false},
      {kAlice, "alice", 0, "aes-128-gcm", "", "", false, true},
      {kAlice, "alice", 0, "chacha20-poly1305", "", "xudp", false, true},
      {kAlice, "alice", 0, "chacha20-poly1305", "ws", "", true, true},
      {kCarol, "carol", 2, "aes-128-gcm", "", "packet", false, true},
      {kAlice, "alice", 0, "aes-128-cfb", "", "", false},
      {kCarol, "carol", 1, "aes-128-cfb", "", "packet", true},
      {kCarol, "carol", 3, "aes-128-cfb", "grpc", "xudp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.cipher + " " + c.network + (c.tls ? "+tls " : " ") + c.encoding +
                 (c.authLen ? " auth-len" : ""));
    // The listener gets a carrier setting only for the row's own network. The path and service
    // name must equal those given to the outbound below, which sets both in every row.
    vmess::VmessServer cfg = Cfg(c.tls, c.network == "ws" ? "/ray" : "");
    if (c.network == "grpc") cfg.GrpcServiceName = "/custom/path";
    std::uint16_t port = Start(cfg);
    ASSERT_NE(port, 0);
    outbound::VmessOption o;
    o.Name = "m";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UUID = c.uuid;
    o.AlterID = c.alterID;
    o.Cipher = c.cipher;
    o.UDP = true;
    o.TLS = c.tls;
    // Lets the client accept the fixture's certificate without checking it against a trusted root.
    o.SkipCertVerify = true;
    o.Network = c.network;
    o.WSOpts.Path = "/ray";
    o.GrpcOpts.GrpcServiceName = "/custom/path";
    o.PacketEncoding = c.encoding;
    o.GlobalPadding = true;
    o.AuthenticatedLength = c.authLen;
    auto [m, err] = outbound::NewVmess(o);
    ASSERT_FALSE(err) << err.Text();
    // The tunnel's records add up over the cases, so the count taken here is also the index of the
    // record the next request will create.
    std::size_t before = tunnel_->Count();
    auto f = RunTask(testing::DialAndFetch(m, "127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_FALSE(f.err()) << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
    // Fatal on a mismatch, because the at(before) that follows would throw if no record had been
    // added.
    ASSERT_EQ(tunnel_->Count(), before + 1);
    auto seen = tunnel_->Seen().at(before);
    EXPECT_EQ(seen.InUser, c.user);
    // Cfg sets no name, so this is the name the listener reports by default.
    EXPECT_EQ(seen.InName, "DEFAULT-VMESS");
    EXPECT_EQ(seen.Type, constant::Type::VMESS);

    auto dst = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto l = RunTask(m->ListenPacketContext(Context::Background(), dst));
    ASSERT_FALSE(l.err()) << l.err().Text();
    // The test tunnel answers with at most 2048 bytes.
    testutil::ExpectEchoes(l.value(), *dst->UDPAddr(), {1, 1200, 2048});
    l.value()->Close();
    // The newest record must now be the datagram flow, not the earlier fetch, and it must carry
    // the same user.
    EXPECT_EQ(tunnel_->Seen().back().NetWork, constant::NetWork::UDP);
    EXPECT_EQ(tunnel_->Seen().back().InUser, c.user);
  }
}

// A raw AEAD request for the origin, sealed now (or at a given time).
std::string AeadRequest(const char* uuid, std::uint16_t origin, std::int64_t when) {
  transport::vmess::RequestHeader h{};
  // With no body cipher and the chunk option, the body is a plain two-byte length followed by the
  // data, which is simple enough to write by hand below.
  h.security = transport::vmess::SecurityNone;
  h.option = transport::vmess::OptionChunkStream;
  h.command = transport::vmess::CommandTCP;
  h.target = transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(origin));
  auto plain = transport::vmess::EncodeHeader(h);
  // UUIDMap turns a plain word into a UUID, so any name yields a well-formed key. The time is
  // sealed into the header, which is how a caller makes a stale request.
  auto sealed = transport::vmess::SealAEADHeader(transport::vmess::CmdKey(utils::UUIDMap(uuid).bytes), plain, when);
  std::string req(sealed.begin(), sealed.end());
  std::string get = "GET / HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
  // The chunk length goes high byte first: this request is 46 bytes, so the prefix is 0x00 0x2e.
  req.push_back(static_cast<char>(get.size() >> 8));
  req.push_back(static_cast<char>(get.size() & 0xff));
  return req + get;
}

TEST_F(VmessPort, ReplayedLateAndUnknownRequestsNeverReachTheTunnel) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg(false));
  ASSERT_NE(port, 0);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Kept in a variable because the replay case needs exactly these bytes; sealing again would give
  // a different header.
  std::string fresh = AeadRequest(kAlice, static_cast<std::uint16_t>(origin.Port()), now);
  {
    // The first use must succeed. It shows the hand-built request is valid, so the later refusals
    // come from what each case changes, and it makes the second sending a replay.
    RawClient raw(port);
    ASSERT_TRUE(raw.Send(fresh));
    EXPECT_FALSE(raw.RecvAll().empty());
  }
  EXPECT_EQ(tunnel_->Count(), 1u);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"the same request again", fresh},
      {"three minutes old", AeadRequest(kAlice, static_cast<std::uint16_t>(origin.Port()), now - 180)},
      {"an unknown user", AeadRequest("mallory", static_cast<std::uint16_t>(origin.Port()), now)},
      {"noise", std::string(64, 'x')},
  };
  // All cases go to the same running listener, since a replay can only be recognised by one that
  // has seen the first request.
  for (const auto& c : cases) {
    RawClient raw(port);
    ASSERT_TRUE(raw.Connected()) << c.name;
    // The result of Send is not checked; what matters is that no byte comes back.
    raw.Send(c.bytes);
    EXPECT_TRUE(raw.RecvAll().empty()) << c.name;
  }
  // Still one from the valid request, so the refused ones were stopped before the tunnel and not
  // merely left unanswered.
  EXPECT_EQ(tunnel_->Count(), 1u);
  EXPECT_EQ(origin.Requests(), 1);
}

// A request whose body rides sealed chunk lengths, one bit flipped at an
// offset into the body (none: untouched). The listener must close the
// connection without a byte of it reaching the origin.
TEST_F(VmessPort, TamperedSealedLengthClosesBeforeTheOrigin) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg(false));
  ASSERT_NE(port, 0);
  // Offsets count from the start of the body. A sealed length is two encrypted bytes and a 16-byte
  // tag, so offsets 0 and 1 hit the length itself and 10 falls inside the tag.
  struct Case {
    const char* name;
    std::uint8_t security;
    int at;  // -1: untampered
    bool wantAnswer;
  } cases[] = {
      {"untampered", transport::vmess::SecurityAES128GCM, -1, true},
      {"gcm length", transport::vmess::SecurityAES128GCM, 1, false},
      {"gcm length tag", transport::vmess::SecurityAES128GCM, 10, false},
      {"chacha length", transport::vmess::SecurityChacha20Poly1305, 0, false},
  };
  // The origin is shared by all rows, so its request count is compared with this running total: 1
  // after the first row and still 1 after each tampered one.
  int answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport::vmess::ClientConfig cfg;
    cfg.id = utils::UUIDMap(kAlice).bytes;
    cfg.security = c.security;
    cfg.authenticatedLength = true;
    // The client writes into this recorder instead of a socket, so its finished bytes can be
    // altered before a raw connection sends them.
    auto wire = std::make_shared<testing::ScriptConn>();
    auto client = std::make_shared<transport::vmess::ClientConn>(
        wire, cfg, transport::vmess::CommandTCP, transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_FALSE(RunTask(client->Handshake()));
    // Everything written so far belongs to the handshake, so this size is where the body begins.
    // It must be read before the Write below.
    std::size_t header = wire->written.size();
    std::string get = "GET / HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
    ASSERT_FALSE(RunTask(client->Write(std::as_bytes(std::span(get)))).err());
    std::string bytes = wire->written;
    // XOR with 0x40 flips a single bit. The check on the sign matters: an offset of -1 would
    // otherwise change the last header byte.
    if (c.at >= 0) bytes[header + c.at] = static_cast<char>(bytes[header + c.at] ^ 0x40);
    RawClient raw(port);
    ASSERT_TRUE(raw.Send(bytes));
    std::string got = raw.RecvAll();
    if (c.wantAnswer) {
      EXPECT_FALSE(got.empty());
      ++answered;
    } else {
      // Closed, not left waiting for a time-out.
      EXPECT_EQ(got, "");
    }
    EXPECT_EQ(origin.Requests(), answered);
  }
}

// v2ray's VMess client (a forwarder in front of its vmess outbound) through
// our listener, for each header form and security and over TLS and ws
// (with and without TLS).
TEST_F(VmessPort, V2rayClientThroughOurListener) {
  testing::HttpServer origin;
  // carol's row passes the mapped UUID while the listener is configured with the plain word, so it
  // works only if both lead to the same user.
  struct Case {
    std::string uuid;
    int alterID;
    std::string security, network;
    bool tls, mux = false;
  } cases[] = {
      {kAlice, 0, "auto", "tcp", false},   {kAlice, 0, "chacha20-poly1305", "tcp", false},
      {kAlice, 0, "none", "tcp", false},   {utils::UUIDMap(kCarol).String(), 4, "aes-128-gcm", "tcp", false},
      {kAlice, 0, "auto", "tcp", true},    {kAlice, 0, "auto", "ws", true},
      {kAlice, 0, "auto", "tcp", true, true}, {kAlice, 0, "auto", "ws", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.alterID) + " " + c.security + " " + c.network + (c.tls ? "+tls" : "") +
                 (c.mux ? " mux" : ""));
    std::uint16_t port = Start(Cfg(c.tls, c.network == "ws" ? "/ray" : ""));
    ASSERT_NE(port, 0);
    // The port and alterId are spliced in as bare JSON numbers, the id and security inside quotes.
    // The optional mux object goes in just before the closing brace.
    std::string out = R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                      std::to_string(port) + R"(,"users":[{"id":")" + c.uuid + R"(","alterId":)" +
                      std::to_string(c.alterID) + R"(,"security":")" + c.security + R"("}]}]},)" +
                      R"("streamSettings":)" + testing::V2rayStream(c.network, c.tls, nullptr) +
                      (c.mux ? R"(,"mux":{"enabled":true,"concurrency":4})" : "") + "}";
    // curl talks to the forwarder's local port, and v2ray carries that connection through its
    // vmess outbound to our listener and on to the origin.
    auto peer = testing::StartV2ray(testing::V2rayForwarder(origin.Port()), out);
    ASSERT_TRUE(peer.ok) << peer.Error();
    // Two requests: with Mux.Cool both ride one VMess connection.
    for (int i = 0; i < 2; ++i) {
      // The time limit turns a stalled connection into a failed check instead of a hang.
      auto got = Shell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(peer.port) + "/");
      EXPECT_NE(got.out.find("hello"), std::string::npos) << got.out << testing::ReadFileText(peer.dir->Path() + "/v2ray.out");
    }
  }
  // Eight rows with two requests each make 16. The mux row counts two as well, because the tunnel
  // sees each request inside the shared connection as its own flow.
  EXPECT_EQ(tunnel_->Count(), 2 * std::size(cases));
}

}  // namespace
}  // namespace ostrel::listener
