#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/v2ray_peer.hpp"
#include "core/kernel/common/utils/uuid.hpp"

namespace ostrel::outbound {
namespace {

using testing::Dest;
using testing::RunTask;

using testing::kV2rayUUID;

VlessOption VlessOptionFor(int port) {
  VlessOption o;
  o.Name = "v";
  testing::AimAtLocalPeer(o, port, kV2rayUUID);
  return o;
}

TEST(VlessOutbound, ConstructionAdjustsFlowUuidAndPacketEncoding) {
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
    std::string in = R"({"listen":"127.0.0.1","port":0,"protocol":"vless","settings":{"clients":[{"id":")" +
                     std::string(kV2rayUUID) + R"("}],"decryption":"none"},"streamSettings":)" +
                     testing::V2rayStream(c.network, c.tls, &cert) + "}";
    auto peer = testing::StartV2ray(in);
    ASSERT_TRUE(peer.ok) << peer.Error();
    VlessOption o = VlessOptionFor(peer.port);
    o.TLS = c.tls;
    o.Network = c.network;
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
      std::string msg(size, static_cast<char>('a' + size % 26));
      IoResult w = RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr()));
      ASSERT_FALSE(w.err()) << w.err().Text();
      auto r = RunTask(testing::ReadFrom(l.value(), b));
      ASSERT_FALSE(r.err) << r.err.Text() << testing::ReadFileText(peer.dir->Path() + "/v2ray.out");
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r.n), msg);
      EXPECT_EQ(r.addr.String(), m->UDPAddr()->String());
    }
    // One datagram is one frame: a larger one is refused, not split.
    std::string big(transport::vless::MaxPacketSize + 1, 'x');
    EXPECT_EQ(RunTask(l.value()->WriteTo(std::as_bytes(std::span(big)), *m->UDPAddr())).err().Text(),
              "packet too large");
    (void)l.value()->Close();
  }
}

}  // namespace
}  // namespace ostrel::outbound
