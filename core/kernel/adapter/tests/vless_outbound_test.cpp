/*
 * Drives the VLESS outbound at three depths: building it and reading back the options it settled
 * on, carrying TCP and UDP through a v2ray process, and failing on scripted Vision answers.
 * VlessOptionFor or a YAML entry gives the settings, NewVless or ParseProxy makes the outbound,
 * and RunTask runs its coroutines. In the v2ray test each carrier gets its own peer, while the
 * page server, the UDP echo and the certificate are shared by the cases. ScriptedVisionServer
 * stands in where the wanted answer is one a regular server would not give.
 */
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/ss_peers.hpp"
#include "core/kernel/adapter/tests/v2ray_peer.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/component/tls/server.hpp"

namespace ostrel::outbound {
namespace {

using testing::Dest;
using testing::RunTask;

using testing::kV2rayUUID;

// The construction tests pass 443 without a listener behind it; the peer test passes the port
// StartV2ray chose.
VlessOption VlessOptionFor(int port) {
  VlessOption o;
  o.Name = "v";
  testing::AimAtLocalPeer(o, port, kV2rayUUID);
  return o;
}

TEST(VlessOutbound, ConstructionAdjustsFlowUuidAndPacketEncoding) {
  // A flow is judged by its first 16 characters: "xtls-rprx-visio" has 15 and is dropped, while
  // "xtls-rprx-origin-udp443" is reported as "xtls-rprx-origin". A packet encoding text outranks
  // the two booleans, so "packet" with xudp set still ends as packetaddr. With no text, xudp wins
  // when both booleans are set.
  struct Case {
    std::string flow, encoding;
    bool packetAddr, xudp;
    std::string wantErr;
    bool wantVision, wantPacketAddr, wantXudp;
  } cases[] = {
      {"", "", false, false, "", false, false, true},            // XUDP is the default
      {"xtls-rprx-visio", "", false, false, "", false, false, true},  // under 16 bytes: ignored
      {"xtls-rprx-origin", "", false, false, "unsupported xtls flow type: xtls-rprx-origin", false, false, false},
      {"xtls-rprx-origin-udp443", "", false, false, "unsupported xtls flow type: xtls-rprx-origin", false, false,
       false},
      {"", "packet", false, true, "", false, true, false},
      {"", "packetaddr", false, false, "", false, true, false},
      {"", "", true, false, "", false, true, false},
      {"", "", true, true, "", false, false, true},
  };
  for (const auto& c : cases) {
    VlessOption o = VlessOptionFor(443);
    o.Flow = c.flow;
    o.PacketEncoding = c.encoding;
    o.PacketAddr = c.packetAddr;
    o.XUDP = c.xudp;
    auto [v, err] = NewVless(o);
    // A row that expects an error is finished here, so the want flags in such a row are not
    // compared.
    if (!c.wantErr.empty()) {
      EXPECT_EQ(err.Text(), c.wantErr) << c.flow;
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(v->Option().PacketAddr, c.wantPacketAddr) << c.flow << "/" << c.encoding;
    EXPECT_EQ(v->Option().XUDP, c.wantXudp) << c.flow << "/" << c.encoding;
    EXPECT_EQ(v->ProxyInfo().XUDP, c.wantXudp);
  }
  VlessOption o = VlessOptionFor(443);
  o.UUID = "example";
  auto [v, err] = NewVless(o);
  ASSERT_FALSE(err);
  // A UUID setting that is not in UUID form is still accepted: the id becomes the version 5 UUID
  // of the text under a default-constructed namespace.
  EXPECT_EQ(v->ClientInfo().ID, utils::NewUUIDV5(utils::UUID{}, "example").bytes);
  o.Network = "h2";
  auto [h2, herr] = NewVless(o);
  ASSERT_FALSE(herr);
  EXPECT_EQ(h2->Option().HTTP2Opts.Host, std::vector<std::string>{"www.example.com"});

  // The encryption text: off, malformed, and a node instance from the proxy entry.
  struct Enc {
    std::string text;
    bool instance;
    std::string err;
  } encs[] = {
      {"", false, ""},
      {"none", false, ""},
      {"mlkem768x25519plus.native.1rtt", false, "invaild vless encryption value: mlkem768x25519plus.native.1rtt"},
      {"mlkem768x25519plus.native.0rtt.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", true, ""},
  };
  // The error text is compared whole, and the instance is looked at where an outbound came back.
  // "none" must act like the empty text: no error and no instance.
  for (const auto& e : encs) {
    VlessOption eo = VlessOptionFor(443);
    eo.Encryption = e.text;
    auto [ev, eerr] = NewVless(eo);
    EXPECT_EQ(eerr ? eerr.Text() : "", e.err) << e.text;
    if (ev) {
      EXPECT_EQ(ev->Encryption() != nullptr, e.instance) << e.text;
    }
  }

  auto [p, perr] = adapter::ParseProxy(testing::Yaml("name: v\ntype: vless\nserver: example.com\nport: 443\nuuid: " +
                                                     std::string(kV2rayUUID) + "\nudp: true\nnetwork: ws\n"));
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(p->Type(), constant::AdapterType::Vless);
  EXPECT_TRUE(p->SupportUDP());
}

// Our outbound through v2ray's VLESS inbound over each carrier; UDP rides
// XUDP, which v2ray serves as a Mux.Cool UDP session.
TEST(VlessOutboundPeers, TcpAndUdpThroughV2ray) {
  // v2ray gets the certificate as file paths, so the directory is declared outside the loop and
  // outlives the peers that read from it.
  testing::TempDir dir;
  auto cert = testing::MakeCert(dir);
  ASSERT_TRUE(cert.error.empty()) << cert.error;
  testing::HttpServerOptions po;
  po.body = "through vless";
  testing::HttpServer page(po);
  testing::UdpEcho echo;
  struct Case {
    std::string network;
    bool tls;
  } cases[] = {{"tcp", false}, {"tcp", true}, {"ws", false}, {"ws", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + (c.tls ? "+tls" : ""));
    // The text "port":0 has to appear exactly like this, since StartV2ray searches for it and puts
    // the free port in its place.
    std::string in = R"({"listen":"127.0.0.1","port":0,"protocol":"vless","settings":{"clients":[{"id":")" +
                     std::string(kV2rayUUID) + R"("}],"decryption":"none"},"streamSettings":)" +
                     testing::V2rayStream(c.network, c.tls, &cert) + "}";
    auto peer = testing::StartV2ray(in);
    ASSERT_TRUE(peer.ok) << peer.Error();
    VlessOption o = VlessOptionFor(peer.port);
    o.TLS = c.tls;
    o.Network = c.network;
    // Has to equal the default path of V2rayStream, which writes it into the ws settings and
    // leaves it out for tcp.
    o.WSOpts.Path = "/ray";
    auto [v, err] = NewVless(o);
    ASSERT_FALSE(err) << err.Text();
    auto f = RunTask(testing::DialAndFetch(v, "127.0.0.1:" + std::to_string(page.Port())));
    ASSERT_FALSE(f.err()) << f.err().Text();
    EXPECT_NE(f.value().find("through vless"), std::string::npos) << f.value();

    auto m = Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto l = RunTask(v->ListenPacketContext(Context::Background(), m));
    ASSERT_FALSE(l.err()) << l.err().Text();
    std::vector<std::byte> b(65536);
    // v2ray's Mux.Cool takes datagrams of up to 2 KiB.
    for (std::size_t size : {std::size_t{1}, std::size_t{1400}, std::size_t{2000}}) {
      // The fill letter follows from the size: 1 gives 'b', 1400 gives 'w' (1400 % 26 = 22) and
      // 2000 gives 'y', so a reply to another round cannot match.
      std::string msg(size, static_cast<char>('a' + size % 26));
      IoResult w = RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr()));
      ASSERT_FALSE(w.err()) << w.err().Text();
      auto r = RunTask(testing::ReadFrom(l.value(), b));
      ASSERT_FALSE(r.err) << r.err.Text() << testing::ReadFileText(peer.dir->Path() + "/v2ray.out");
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r.n), msg);
      // The source reported with the reply has to be the echo server's address, not that of the
      // v2ray inbound the bytes came from.
      EXPECT_EQ(r.addr.String(), m->UDPAddr()->String());
    }
    // One datagram is one frame: a larger one is refused, not split.
    std::string big(transport::vless::MaxPacketSize + 1, 'x');
    EXPECT_EQ(RunTask(l.value()->WriteTo(std::as_bytes(std::span(big)), *m->UDPAddr())).err().Text(),
              "packet too large");
    l.value()->Close();
  }
}

// A VLESS server behind TLS 1.3 that reads the request and answers with the
// VLESS response header and then the bytes it was given.
class ScriptedVisionServer {
 public:
  // Listens on port 0, so the system picks the port and Port() tells the test which. The accept
  // task is given copies of the listener, the TLS context and the answer instead of this, so it
  // does not depend on the object's lifetime.
  explicit ScriptedVisionServer(std::string answer) : answer_(std::move(answer)) {
    auto [ln, err] = net::ListenTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(err) << err.Text();
    ln_ = ln;
    static const tlstest::CertMaker cert{tlstest::CertMaker::Options().Cn("vision").Names({"IP:127.0.0.1"})};
    auto cfg = std::make_shared<tls::ServerConfig>();
    cfg->Certificate = tls::NewTLSKeyPairLoader(cert.CertPEM(), cert.KeyPEM()).value();
    tls_ = tls::NewServerContext(cfg).value();
    rt::Spawn(rt::NewStrand(), Accept(ln_, tls_, answer_), "vision server");
  }
  // Closing the listener is what ends the Accept loop, which returns on the first error.
  // Connections already taken run on in their own tasks.
  ~ScriptedVisionServer() { ln_->Close(); }
  std::uint16_t Port() const { return ln_->LocalAddr().Port(); }

 private:
  static Task<void> Accept(net::ListenerPtr ln, tls::ServerContextPtr ctx, std::string answer) {
    for (;;) {
      net::AcceptResult r = co_await ln->Accept();
      if (r.err()) co_return;
      rt::Spawn(r.value()->GetExecutor(), Answer(tls::NewServerConn(r.value(), ctx), answer), "vision conn");
    }
  }
  static Task<void> Answer(net::ConnPtr c, std::string answer) {
    std::byte b[4096];
    IoResult r = co_await c->Read(b);
    if (!r.err()) {
      // The length 2 is needed because a constructor from a plain C string would stop at the first
      // zero byte. The two bytes are the VLESS response header: version 0 and no addons.
      const std::string out = std::string("\0\0", 2) + answer;
      co_await c->Write(std::as_bytes(std::span(out)));
      // Closing right after the write could let the client meet the end of the connection instead
      // of the frame error under test.
      co_await c->Read(b);  // until the client goes
    }
    c->Close();
  }
  std::string answer_;
  net::ListenerPtr ln_;
  tls::ServerContextPtr tls_;
};

// The Vision client's own errors through the outbound: an outer TLS that is
// not 1.3 is refused at the dial; a server whose first frame names another
// user, or whose frame ends with a command Vision does not know, fails the
// first read.
TEST(VlessOutbound, VisionClientErrors) {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const utils::UUID ours = utils::UUIDMap(uuid);
  const utils::UUID other = utils::UUIDMap("another user");
  // An empty Vision frame of 21 bytes: the 16 of the user id, one command byte, then two 16-bit
  // lengths, content and padding, both zero. With nothing to skip, the client comes straight to
  // the command.
  auto frame = [](const utils::UUID& id, std::uint8_t command) {
    return std::string(reinterpret_cast<const char*>(id.bytes.data()), 16) + static_cast<char>(command) +
           std::string(4, '\0');
  };
  auto entry = [&](std::uint16_t port) {
    return testing::Yaml("name: v\ntype: vless\nserver: 127.0.0.1\nport: " + std::to_string(port) + "\nuuid: " + uuid +
                         "\ntls: true\nskip-cert-verify: true\nflow: xtls-rprx-vision\n");
  };
  struct Case {
    const char* what;
    std::string answer;
    std::string err;
  } cases[] = {
      {"another user", frame(other, 0), "XTLS Vision server responded unknown UUID: " + other.String()},
      {"unknown command", frame(ours, 3), "XTLS Vision read unknown command: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedVisionServer server(c.answer);
    auto [p, err] = adapter::ParseProxy(entry(server.Port()));
    ASSERT_FALSE(err) << err.Text();
    // Port 80 is just a name for the request to carry: the scripted server answers by itself and
    // connects nowhere.
    auto f = RunTask(testing::DialAndFetch(p, "127.0.0.1:80"));
    EXPECT_EQ(f.err().Text(), c.err);
    EXPECT_TRUE(f.value().empty()) << f.value();
  }

  testing::TLSServer tls12("-tls1_2");
  ASSERT_TRUE(tls12.ok) << tls12.d.Error();
  auto [p, err] = adapter::ParseProxy(entry(static_cast<std::uint16_t>(tls12.port)));
  ASSERT_FALSE(err) << err.Text();
  // A dial without a fetch is enough here, because the TLS version has to be refused before there
  // is a stream to read from.
  auto d = RunTask(p->DialContext(Context::Background(), Dest("127.0.0.1:80")));
  EXPECT_EQ(d.err().Text(), "127.0.0.1:" + std::to_string(tls12.port) +
                                " connect error: XTLS Vision based on TLS 1.3 outer connection");
}

}  // namespace
}  // namespace ostrel::outbound
