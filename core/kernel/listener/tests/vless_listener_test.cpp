// The VLESS listener: our outbound and v2ray's client through it to a local
// origin over each carrier, TCP and UDP (XUDP and packet addresses);
// requests that do not authenticate never reach the tunnel; the request
// checks and their errors.
#include <gtest/gtest.h>

#include <set>

#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/v2ray_peer.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tests/port_fixture.hpp"
#include "core/kernel/listener/tests/quic_hello.hpp"
#include "core/kernel/listener/tests/reality_decoy.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/listener/vless/vless.hpp"
#include "core/kernel/transport/vless/vision.hpp"
#include "core/kernel/transport/vless/vless.hpp"
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"
#include "core/kernel/transport/tls13/tests/pki.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

constexpr const char* kBob = "bob";  // a plain word: its name-based UUID

// One request by hand on a plain connection; the whole answer.
Task<std::string> PlainHttp(std::uint16_t port, std::string request) {
  auto [conn, err] = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (err) co_return "dial: " + err.Text();
  co_await conn->Write(std::as_bytes(std::span(request)));
  testing::ReadOut o = co_await testing::ReadAll(conn);
  conn->Close();
  co_return o.data;
}

class VlessPort : public PortFixture<vless::Listener, vless::VlessServer> {
 protected:
  VlessPort() : PortFixture("vless-listener") {}
  vless::VlessServer Cfg(bool tls = true) {
    vless::VlessServer c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.Users = {{"alice", kAlice, ""}, {"bob", kBob, "xtls-rprx-vision"}};
    if (tls) {
      c.Certificate = "port.crt";
      c.PrivateKey = "port.key";
    } else {
      c.AllowInsecure = true;
    }
    return c;
  }
  // An outbound for 127.0.0.1:port as uuid, the test certificate unchecked.
  static outbound::VlessOption Aimed(std::uint16_t port, const std::string& uuid, bool tls) {
    outbound::VlessOption o;
    o.Name = "v";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UUID = uuid;
    o.TLS = tls;
    o.SkipCertVerify = true;
    return o;
  }
  std::shared_ptr<outbound::Vless> Client(std::uint16_t port, const std::string& uuid, bool tls,
                                          const std::string& network = "", const std::string& encoding = "",
                                          const std::string& encryption = "", const std::string& flow = "",
                                          const std::string& mode = "", const std::string& alpn = "") {
    outbound::VlessOption o = Aimed(port, uuid, tls);
    o.UDP = true;
    o.Network = network;
    o.WSOpts.Path = "/ray";
    o.GrpcOpts.GrpcServiceName = "tunnel";
    o.XHTTPOpts.Path = "/xh";
    o.XHTTPOpts.Mode = mode;
    o.XHTTPOpts.ScMinPostsIntervalMs = "5";
    if (!alpn.empty()) o.ALPN = {alpn};
    o.PacketEncoding = encoding;
    o.Encryption = encryption;
    o.Flow = flow;
    auto [v, err] = outbound::NewVless(o);
    EXPECT_FALSE(err) << err.Text();
    return v;
  }

};

TEST_F(VlessPort, OurOutboundOverEachCarrierCarriesTheUser) {
  testing::HttpServer origin;
  UdpEcho echo;
  struct Case {
    bool tls;
    std::string network, encoding, mode = "", alpn = "";
  } cases[] = {{true, "", ""},       {false, "", "packet"}, {true, "ws", ""},
               {false, "ws", "packet"}, {true, "grpc", ""},    {false, "grpc", "packet"},
               {true, "xhttp", "", "packet-up"},                 {false, "xhttp", "packet", "stream-up"},
               {true, "xhttp", "", "stream-one", "http/1.1"},    {false, "xhttp", "", "packet-up", "http/1.1"},
               {false, "xhttp", "packet", "stream-up", "http/1.1"}, {true, "xhttp", "", "stream-one"},
               {true, "xhttp", "", "stream-one", "h3"},          {true, "xhttp", "packet", "stream-up", "h3"},
               {true, "xhttp", "", "packet-up", "h3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE((c.tls ? "tls " : "plain ") + c.network + " " + c.encoding + " " + c.mode + " " + c.alpn);
    vless::VlessServer cfg = Cfg(c.tls);
    if (c.network == "ws") cfg.WsPath = "/ray";
    if (c.network == "grpc") cfg.GrpcServiceName = "tunnel";
    if (c.network == "xhttp") cfg.XHTTPConfig.Path = "/xh";
    std::uint16_t port = Start(cfg);
    ASSERT_NE(port, 0);
    std::size_t before = tunnel_->Count();
    auto v = Client(port, kAlice, c.tls, c.network, c.encoding, "", "", c.mode, c.alpn);
    auto f = RunTask(testing::DialAndFetch(v, "127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_FALSE(f.err()) << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
    ASSERT_EQ(tunnel_->Count(), before + 1);
    auto seen = tunnel_->Seen().at(before);
    EXPECT_EQ(seen.InUser, "alice");
    EXPECT_EQ(seen.InName, "DEFAULT-VLESS");
    EXPECT_EQ(seen.Type, constant::Type::VLESS);

    auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto l = RunTask(v->ListenPacketContext(Context::Background(), m));
    ASSERT_FALSE(l.err()) << l.err().Text();
    // The test tunnel answers with at most 2048 bytes.
    testutil::ExpectEchoes(l.value(), *m->UDPAddr(), {0, 1, 1200, 2048});
    std::string big(transport::vless::MaxPacketSize + 1, 'x');
    EXPECT_EQ(RunTask(l.value()->WriteTo(std::as_bytes(std::span(big)), *m->UDPAddr())).err().Text(),
              "packet too large");
    l.value()->Close();
    auto all = tunnel_->Seen();
    ASSERT_GT(all.size(), before + 1);
    EXPECT_EQ(all.back().NetWork, constant::NetWork::UDP);
    EXPECT_EQ(all.back().InUser, "alice");
    EXPECT_EQ(all.back().DstPort, echo.Port());
    // gRPC calls share one connection: the stream and the UDP flow come
    // from one client port.
    if (c.network == "grpc") {
      EXPECT_EQ(all.back().SrcPort, seen.SrcPort);
    } else {
      EXPECT_NE(all.back().SrcPort, seen.SrcPort);
    }
    EXPECT_FALSE(v->Close());
    l_->Close();
    l_.reset();
  }
}

// gRPC calls spread over as many connections as grpc-opts allow; each
// connection is one client port at the listener.
TEST_F(VlessPort, GrpcCallsSpreadOverTheConfiguredConnections) {
  testing::HttpServer origin;
  const std::string dest = "127.0.0.1:" + std::to_string(origin.Port());
  struct Case {
    int maxConnections, minStreams, maxStreams;
    std::size_t ports;
  } cases[] = {{0, 0, 0, 1}, {3, 0, 0, 3}, {2, 3, 0, 2}, {0, 0, 2, 3}};
  for (bool tls : {true, false}) {
    vless::VlessServer cfg = Cfg(tls);
    cfg.GrpcServiceName = "tunnel";
    std::uint16_t port = Start(cfg);
    ASSERT_NE(port, 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "tls " : "plain ") + std::to_string(c.maxConnections) + "/" +
                   std::to_string(c.minStreams) + "/" + std::to_string(c.maxStreams));
      outbound::VlessOption o = Aimed(port, kAlice, tls);
      o.Network = "grpc";
      o.GrpcOpts.GrpcServiceName = "tunnel";
      o.GrpcOpts.MaxConnections = c.maxConnections;
      o.GrpcOpts.MinStreams = c.minStreams;
      o.GrpcOpts.MaxStreams = c.maxStreams;
      auto [v, err] = outbound::NewVless(o);
      ASSERT_FALSE(err) << err.Text();
      std::size_t before = tunnel_->Count();
      // Six calls open at once, then each fetches a page.
      std::vector<net::ConnPtr> calls;
      for (int i = 0; i < 6; ++i) {
        auto d = RunTask(v->DialContext(Context::Background(), testing::Dest(dest)));
        ASSERT_FALSE(d.err()) << d.err().Text();
        calls.push_back(d.value());
      }
      for (auto& call : calls) {
        auto f = RunTask(testing::Fetch(call, dest));
        ASSERT_FALSE(f.err()) << f.err().Text();
        EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
      }
      auto seen = tunnel_->Seen();
      ASSERT_EQ(seen.size(), before + 6);
      std::set<std::uint16_t> ports;
      for (std::size_t i = before; i < seen.size(); ++i) ports.insert(seen[i].SrcPort);
      EXPECT_EQ(ports.size(), c.ports);
      EXPECT_FALSE(v->Close());
    }
    l_->Close();
    l_.reset();
  }
}

// With XHTTP, gRPC and WebSocket on one port, requests outside the XHTTP
// path go on to the gRPC call, then to the WebSocket upgrade.
TEST_F(VlessPort, XhttpHandsOtherRequestsToGrpcThenWebsocket) {
  testing::HttpServer origin;
  struct Case {
    std::string network, mode, alpn;
  } cases[] = {{"xhttp", "packet-up", ""}, {"xhttp", "stream-one", "http/1.1"}, {"grpc", "", ""}, {"ws", "", ""}};
  for (bool tls : {true, false}) {
    vless::VlessServer cfg = Cfg(tls);
    cfg.WsPath = "/ray";
    cfg.GrpcServiceName = "tunnel";
    cfg.XHTTPConfig.Path = "/xh";
    std::uint16_t port = Start(cfg);
    ASSERT_NE(port, 0);
    for (const auto& c : cases) {
      SCOPED_TRACE((tls ? "tls " : "plain ") + c.network + " " + c.mode + " " + c.alpn);
      std::size_t before = tunnel_->Count();
      auto v = Client(port, kAlice, tls, c.network, "", "", "", c.mode, c.alpn);
      auto f = RunTask(testing::DialAndFetch(v, "127.0.0.1:" + std::to_string(origin.Port())));
      ASSERT_FALSE(f.err()) << f.err().Text();
      EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
      ASSERT_EQ(tunnel_->Count(), before + 1);
      EXPECT_EQ(tunnel_->Seen().at(before).InUser, "alice");
      EXPECT_FALSE(v->Close());
    }
    if (!tls) {
      // What none of the three takes: another path, or a gRPC path over
      // HTTP/1.1.
      for (std::string target : {"/other", "/tunnel/Tun"}) {
        SCOPED_TRACE(target);
        std::string got = RunTask(PlainHttp(port, "POST " + target +
                                                      " HTTP/1.1\r\nHost: a\r\nContent-Type: application/grpc\r\n"
                                                      "Content-Length: 0\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 404 ")) << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\n404 page not found\n")) << got;
      }
    }
    l_->Close();
    l_.reset();
  }
}

// The downlink of an XHTTP tunnel on a transport of its own, and what
// download settings refuse.
TEST_F(VlessPort, XhttpDownloadSettingsTakeTheirOwnTransport) {
  testing::HttpServer origin;
  vless::VlessServer cfg = Cfg(true);
  cfg.XHTTPConfig.Path = "/xh";
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  for (std::string mode : {"stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    outbound::VlessOption o;
    o.Name = "v";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UUID = kAlice;
    o.TLS = true;
    o.SkipCertVerify = true;
    o.Network = "xhttp";
    o.XHTTPOpts.Path = "/xh";
    o.XHTTPOpts.Mode = mode;
    outbound::XHTTPDownloadSettings d;
    d.Host = "download.example";
    d.ALPN = {"http/1.1"};
    o.XHTTPOpts.DownloadSettings = d;
    auto [v, err] = outbound::NewVless(o);
    ASSERT_FALSE(err) << err.Text();
    auto f = RunTask(testing::DialAndFetch(v, "127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_FALSE(f.err()) << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
    EXPECT_FALSE(v->Close());
  }
  outbound::VlessOption o;
  o.Name = "v";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kAlice;
  o.Network = "xhttp";
  o.XHTTPOpts.Mode = "stream-one";
  o.XHTTPOpts.DownloadSettings = outbound::XHTTPDownloadSettings{};
  EXPECT_EQ(outbound::NewVless(o).err().Text(), "xhttp mode \"stream-one\" cannot be used with download-settings");
  o.XHTTPOpts.DownloadSettings.reset();
  o.ALPN = {"h3"};
  auto [plain, perr] = outbound::NewVless(o);
  ASSERT_FALSE(perr);
  auto h3 = RunTask(testing::DialAndFetch(plain, "127.0.0.1:" + std::to_string(origin.Port())));
  EXPECT_NE(h3.err().Text().find("xhttp HTTP/3 requires TLS"), std::string::npos) << h3.err().Text();
  l_->Close();
  l_.reset();
}

// A proxies entry of XHTTP as the kernel reads it, aimed at port; download
// is the download-settings value, none when empty.
std::string XhttpEntry(std::uint16_t port, const std::string& rest, const std::string& download) {
  return "name: x\ntype: vless\nserver: 127.0.0.1\nport: " + std::to_string(port) + "\nuuid: " + kAlice +
         "\ntls: true\nnetwork: xhttp\n" + rest + "xhttp-opts:\n  path: /xh\n" +
         (download.empty() ? "" : "  download-settings: " + download + "\n");
}

// The tunnel's connections from alice to port (a REALITY port also opens
// connections of its own to the decoy).
std::size_t Reached(DirectTunnel& tunnel, std::uint16_t port) {
  std::size_t n = 0;
  for (const auto& m : tunnel.Seen()) n += m.InUser == "alice" && m.DstPort == port;
  return n;
}

// REALITY on a split downlink: download-settings without reality-opts use
// the main ones, with reality-opts their own (parsed anew, errors at
// construction), and HTTP/3 under REALITY is refused on the downlink too.
TEST_F(VlessPort, XhttpDownlinkUnderReality) {
  RealityDecoy decoy;
  ASSERT_TRUE(decoy.Start()) << decoy.nginx.Error();
  testing::HttpServer origin;
  vless::VlessServer cfg = Cfg(false);
  cfg.AllowInsecure = false;
  cfg.RealityConfig = decoy.Server();
  cfg.RealityConfig.ShortID.push_back("beef");
  cfg.XHTTPConfig.Path = "/xh";
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  transport::vmess::RegisterTLSEngine(transport::vmess::KernelTLSEngine());
  transport::tls13::Bytes other(32, 7);  // another server's key
  const std::string otherKey = UrlBase64(transport::tls13::X25519PublicFromPrivate(other));
  const std::string main = std::string("servername: ") + RealityDecoy::kServerName +
                           "\nclient-fingerprint: chrome\nreality-opts: {public-key: " + decoy.PublicKey() +
                           ", short-id: " + RealityDecoy::kShortID + "}\n";
  struct Case {
    const char* what;
    std::string download;
    bool reaches;
    std::string err;  // of the construction or the dial, in part
  } cases[] = {
      {"the main settings", "{host: down.example}", true, ""},
      {"its own", "{reality-opts: {public-key: " + decoy.PublicKey() + ", short-id: beef}}", true, ""},
      {"another server's key", "{reality-opts: {public-key: " + otherKey + ", short-id: beef}}", false, ""},
      {"HTTP/3", "{alpn: [h3]}", false, "xhttp HTTP/3 does not support reality"},
      {"a bad key", "{reality-opts: {public-key: not-a-key}}", false, "invalid REALITY public key"},
      {"bad ECH", "{ech-opts: {enable: true, config: \"%%\"}}", false, "base64 decode ech config string failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = Reached(*tunnel_, origin.Port());
    auto [p, err] = adapter::ParseProxy(testing::Yaml(XhttpEntry(port, main, c.download)));
    if (err) {
      EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
      EXPECT_FALSE(c.err.empty()) << err.Text();
      continue;
    }
    auto f = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(origin.Port())));
    if (c.reaches) {
      ASSERT_FALSE(f.err()) << f.err().Text();
      EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
      EXPECT_EQ(Reached(*tunnel_, origin.Port()), before + 1);
    } else {
      ASSERT_TRUE(f.err());
      EXPECT_NE(f.err().Text().find(c.err), std::string::npos) << f.err().Text();
      EXPECT_EQ(Reached(*tunnel_, origin.Port()), before);
    }
    EXPECT_FALSE(p->Close());
  }
  transport::vmess::RegisterTLSEngine({});
}

// ECH on the XHTTP carrier: over HTTP/3 the hello names only the public
// name, on the main endpoint and on a split downlink (a relay in front of
// the port shows what went out); over TCP the downlink's own ech-opts are
// used, a configuration the port does not hold is refused.
TEST_F(VlessPort, XhttpEchOnTheDownlinkAndOverHttp3) {
  EchPortFiles files(dir_);
  testing::HttpServer origin;
  vless::VlessServer cfg = Cfg(true);
  EchPortFiles::Serve(cfg);
  cfg.XHTTPConfig.Path = "/xh";
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  transport::vmess::RegisterTLSEngine(transport::vmess::KernelTLSEngine());
  const std::string served = EchPortFiles::ListOf(files.served), stale = EchPortFiles::ListOf(files.stale);
  const std::string main = "servername: secret.example\nfingerprint: " + files.Pin() + "\n";
  const std::string ech = "ech-opts: {enable: true, config: \"" + served + "\"}";
  struct Case {
    const char* what;
    std::string rest, download;
    bool relayed;  // the relay carries the QUIC side
    std::string err;
    std::size_t connections = 1;  // QUIC connections through the relay
  } cases[] = {
      {"HTTP/3", main + "alpn: [h3]\n" + ech + "\n", "", true, ""},
      {"HTTP/3 downlink", main, "{port: RELAY, alpn: [h3], " + ech + "}", true, ""},
      // The port's refusal offers its own configuration: one more dial.
      {"HTTP/3 downlink, stale configuration", main,
       "{port: RELAY, alpn: [h3], ech-opts: {enable: true, config: \"" + stale + "\"}}", true, "", 2},
      {"TCP downlink", main, "{" + ech + "}", false, ""},
      {"TCP downlink, stale configuration", main, "{ech-opts: {enable: true, config: \"" + stale + "\"}}", false,
       "tls: server rejected ECH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingRelay relay(port);
    std::string download = c.download;
    if (auto at = download.find("RELAY"); at != std::string::npos)
      download.replace(at, 5, std::to_string(relay.Port()));
    const bool mainRelayed = c.relayed && c.download.empty();
    auto [p, err] = adapter::ParseProxy(testing::Yaml(XhttpEntry(mainRelayed ? relay.Port() : port, c.rest, download)));
    ASSERT_FALSE(err) << err.Text();
    const std::size_t before = tunnel_->Count();
    auto f = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(origin.Port())));
    if (!c.err.empty()) {
      ASSERT_TRUE(f.err());
      EXPECT_NE(f.err().Text().find(c.err), std::string::npos) << f.err().Text();
      EXPECT_EQ(tunnel_->Count(), before);
    } else {
      ASSERT_FALSE(f.err()) << f.err().Text();
      EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
      EXPECT_EQ(tunnel_->Count(), before + 1);
    }
    if (c.relayed) ExpectPublicNameOnly(relay, c.connections);
    EXPECT_FALSE(p->Close());
  }
  transport::vmess::RegisterTLSEngine({});
}

// Each refusal is decided on the request alone, after the whole header, and
// none reaches the tunnel.
TEST_F(VlessPort, RefusedRequestsNeverReachTheTunnel) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg(false));
  ASSERT_NE(port, 0);
  transport::socks5::Addr target = transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(origin.Port()));
  auto dst = *transport::vless::DstFromSocks(target, false);
  transport::vless::UUID alice = utils::UUIDMap(kAlice).bytes, bob = utils::UUIDMap(kBob).bytes;
  transport::vless::UUID stranger = utils::UUIDMap("stranger").bytes;
  transport::vless::Addons vision{"xtls-rprx-vision", {}}, other{"xtls-rprx-direct", {}};
  auto request = [&](const transport::vless::UUID& id, const transport::vless::Addons* a, std::uint8_t command) {
    auto d = dst;
    d.UDP = command == transport::vless::CommandUDP;
    auto b = transport::vless::EncodeRequest(id, a, d, {});
    b[18 + (a ? transport::vless::EncodeAddons(*a).size() : 0)] = command;
    return b;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string want;
  } cases[] = {
      {"unknown user", request(stranger, nullptr, 1), "unknown UUID: " + utils::UUID{stranger}.String()},
      {"flow the user lacks", request(alice, &vision, 1),
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"flow of another user", request(bob, &other, 1),
       "flow mismatch: expected xtls-rprx-vision, but got xtls-rprx-direct"},
      {"unknown command", request(alice, nullptr, 4), "unknown command: 4"},
  };
  std::vector<std::uint8_t> v1 = request(alice, nullptr, 1);
  v1[0] = 1;
  for (const auto& c : cases) {
    auto [a, b] = deadline::Pipe();
    auto w = asio::co_spawn(rt::NewStrand(), a->Write(std::as_bytes(std::span(c.bytes))), asio::use_future);
    Error e = RunTask(l_->NewConnection(b));
    EXPECT_EQ(e.Text(), c.want) << c.name;
    a->Close();
    b->Close();
    w.wait();  // the write still uses the pipe's end
  }
  {
    auto [a, b] = deadline::Pipe();
    auto w = asio::co_spawn(rt::NewStrand(), a->Write(std::as_bytes(std::span(v1).first(1))), asio::use_future);
    EXPECT_EQ(RunTask(l_->NewConnection(b)).Text(), "unknown version: 1");
    a->Close();
    b->Close();
    w.wait();
  }
  {
    // A valid request from a peer that is not on this host (a pipe has no
    // IP address) may not reach a loopback destination.
    auto [a, b] = deadline::Pipe();
    auto good = request(alice, nullptr, 1);
    auto w = asio::co_spawn(rt::NewStrand(), a->Write(std::as_bytes(std::span(good))), asio::use_future);
    EXPECT_FALSE(RunTask(l_->NewConnection(b)));
    a->Close();
    w.wait();
  }
  // Over the network too: a client with an unknown id gets nothing.
  auto f = RunTask(testing::DialAndFetch(Client(port, "stranger", false), "127.0.0.1:" + std::to_string(origin.Port())));
  EXPECT_TRUE(f.value().empty()) << f.value();
  EXPECT_EQ(tunnel_->Count(), 0u);
  EXPECT_EQ(origin.Requests(), 0);
}

// The VLESS encryption between our outbound and our listener, on plain TCP
// and inside TLS: the first dial of a 0-RTT node is a full exchange, the
// next ones ride its ticket; the listener serves only after the handshake.
TEST_F(VlessPort, EncryptionBetweenOurEnds) {
  testing::HttpServer origin;
  UdpEcho echo;
  transport::tls13::Bytes priv(32);
  transport::tls13::RandomBytes(priv);
  std::string pub = UrlBase64(transport::tls13::X25519PublicFromPrivate(priv));
  struct Case {
    bool tls;
    std::string mode, rtt, network;
  } cases[] = {{false, "native", "1rtt", ""}, {false, "random", "0rtt", ""}, {true, "xorpub", "0rtt", ""},
               {true, "random", "1rtt", ""},  {false, "xorpub", "0rtt", "ws"}};
  for (const auto& c : cases) {
    SCOPED_TRACE((c.tls ? "tls " : "plain ") + c.mode + " " + c.rtt + " " + c.network);
    vless::VlessServer cfg = Cfg(c.tls);
    cfg.AllowInsecure = false;
    cfg.Decryption = "mlkem768x25519plus." + c.mode + ".600s." + UrlBase64(priv);
    if (c.network == "ws") cfg.WsPath = "/ray";
    std::uint16_t port = Start(cfg);
    ASSERT_NE(port, 0);
    std::size_t before = tunnel_->Count();
    auto v = Client(port, kAlice, c.tls, c.network, "", "mlkem768x25519plus." + c.mode + "." + c.rtt + "." + pub);
    ASSERT_TRUE(v->Encryption());
    for (int i = 0; i < 3; ++i) {
      auto f = RunTask(testing::DialAndFetch(v, "127.0.0.1:" + std::to_string(origin.Port())));
      ASSERT_FALSE(f.err()) << i << ": " << f.err().Text();
      EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
      EXPECT_EQ(v->Encryption()->TicketUsable(), c.rtt == "0rtt") << i;
    }
    ASSERT_EQ(tunnel_->Count(), before + 3);
    EXPECT_EQ(tunnel_->Seen().at(before).InUser, "alice");
    // UDP rides the same layers (XUDP inside the encryption).
    auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto l = RunTask(v->ListenPacketContext(Context::Background(), m));
    ASSERT_FALSE(l.err()) << l.err().Text();
    std::string dgram(1200, 'u');
    ASSERT_FALSE(RunTask(l.value()->WriteTo(std::as_bytes(std::span(dgram)), *m->UDPAddr())).err());
    std::vector<std::byte> b(65536);
    auto r = RunTask(testutil::ReadDatagram(l.value(), b));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r.n), dgram);
    l.value()->Close();
    before = tunnel_->Count();
    // A node with another server key is refused before any request is read.
    transport::tls13::Bytes other(32, 7);
    auto stranger = Client(port, kAlice, c.tls, c.network, "",
                           "mlkem768x25519plus." + c.mode + ".1rtt." +
                               UrlBase64(transport::tls13::X25519PublicFromPrivate(other)));
    auto f = RunTask(testing::DialAndFetch(stranger, "127.0.0.1:" + std::to_string(origin.Port())));
    EXPECT_TRUE(f.err());
    EXPECT_EQ(tunnel_->Count(), before);
    EXPECT_FALSE(v->Close());
    EXPECT_FALSE(stranger->Close());
    l_->Close();
    l_.reset();
  }
}

// A listener that forgets its tickets: the node's next dial fails once with
// the refusal and the one after it runs a full exchange.
TEST_F(VlessPort, EncryptionTicketUnknownToARestartedListener) {
  testing::HttpServer origin;
  transport::tls13::Bytes priv(32, 3);
  std::string pub = UrlBase64(transport::tls13::X25519PublicFromPrivate(priv));
  vless::VlessServer cfg = Cfg(false);
  cfg.AllowInsecure = false;
  cfg.Decryption = "mlkem768x25519plus.native.600s." + UrlBase64(priv);
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  auto v = Client(port, kAlice, false, "", "", "mlkem768x25519plus.native.0rtt." + pub);
  std::string dest = "127.0.0.1:" + std::to_string(origin.Port());
  ASSERT_FALSE(RunTask(testing::DialAndFetch(v, dest)).err());
  l_->Close();
  l_.reset();
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(Start(cfg), port);
  auto refused = RunTask(testing::DialAndFetch(v, dest));
  ASSERT_TRUE(refused.err());
  EXPECT_NE(refused.err().Text().find("new handshake needed"), std::string::npos) << refused.err().Text();
  EXPECT_FALSE(v->Encryption()->TicketUsable());
  auto again = RunTask(testing::DialAndFetch(v, dest));
  ASSERT_FALSE(again.err()) << again.err().Text();
  EXPECT_TRUE(v->Encryption()->TicketUsable());
  EXPECT_FALSE(v->Close());
}

TEST_F(VlessPort, SettingsThatRefuseToStart) {
  struct Case {
    std::string name;
    std::function<void(vless::VlessServer&)> change;
    std::string want;
  } cases[] = {
      {"no security", [](vless::VlessServer& c) { c.AllowInsecure = false; },
       "disallow using Vless without any certificates/reality/decryption/allow-insecure config"},
      {"reality with a certificate",
       [](vless::VlessServer& c) {
         c.Certificate = "port.crt";
         c.PrivateKey = "port.key";
         c.RealityConfig.PrivateKey = "k";
       },
       "certificate is unavailable in reality"},
      {"xhttp mode", [](vless::VlessServer& c) { c.XHTTPConfig.Mode = "stream-two"; }, "unsupported xhttp mode"},
      {"xhttp range", [](vless::VlessServer& c) { c.XHTTPConfig.Path = "/x"; c.XHTTPConfig.ScMaxBufferedPosts = "0"; },
       "invalid sc-max-buffered-posts: must be greater than zero"},
  };
  for (const auto& c : cases) {
    vless::VlessServer cfg = Cfg(false);
    c.change(cfg);
    auto [l, err] = vless::Listener::New(tunnel_, {}, cfg);
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
  {
    vless::VlessServer cfg = Cfg(false);
    cfg.Decryption = "mlkem768x25519plus.native.600s";
    EXPECT_EQ(vless::Listener::New(tunnel_, {}, cfg).err().Text(),
              "invaild vless decryption value: mlkem768x25519plus.native.600s");
  }
  // "none" is no decryption.
  vless::VlessServer cfg = Cfg(false);
  cfg.Decryption = "none";
  EXPECT_NE(Start(cfg), 0);
}

// A TLS 1.3 download inside Vision: both ends frame the inner handshake,
// then switch to direct copy on the connection beneath the outer TLS.
Task<std::string> InnerTlsGet(net::ConnPtr c, std::string body) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = "decoy.example";
  cfg->InsecureSkipVerify = true;
  tls::ClientResult t = co_await tls::Client(Context::Background(), c, cfg);
  if (t.err()) co_return "inner handshake: " + t.err().Text();
  // Two requests on one connection: the second crosses both directions
  // after their switch.
  std::string first = "GET / HTTP/1.1\r\nHost: decoy.example\r\n\r\n", got;
  co_await t.value()->Write(std::as_bytes(std::span(first)));
  std::byte b[4096];
  while (got.find(body) == std::string::npos) {
    IoResult r = co_await t.value()->Read(b);
    if (r.err()) co_return "first response: " + r.err().Text();
    got.append(reinterpret_cast<const char*>(b), r.value());
  }
  auto f = co_await testing::Fetch(t.value(), "decoy.example");
  if (f.err()) co_return "fetch: " + f.err().Text();
  co_return f.value();
}

// An nginx origin serving "inner page" over TLS 1.3.
struct InnerTlsOrigin {
  explicit InnerTlsOrigin(const char* name)
      : tmp(name), pki(transport::tls13::testing::MakePki(tmp, "origin", "ec", "decoy.example")), port(testsupport::FreePort()) {
    ok = transport::tls13::testing::StartNginx(nginx, tmp, "nginx", pki, port, "inner page");
  }
  testsupport::TempDir tmp;
  transport::tls13::testing::Pki pki;
  int port;
  testsupport::Daemon nginx;
  bool ok = false;
};

// A TLS 1.3 fetch through v in which each end switched both its directions
// to direct copy: client and server writes, client and server reads.
void ExpectDirectFetch(const std::shared_ptr<outbound::Vless>& v, int originPort, std::uint64_t writes,
                       std::uint64_t reads) {
  auto& stats = transport::vision::Counters();
  constant::DialResult d = RunTask(v->DialContext(Context::Background(), testing::Dest("127.0.0.1:" + std::to_string(originPort))));
  ASSERT_FALSE(d.err()) << d.err().Text();
  std::string page = RunTask(InnerTlsGet(d.value(), "inner page"));
  EXPECT_NE(page.find("inner page"), std::string::npos) << page;
  EXPECT_EQ(stats.directWrites.load() - writes, 2u);
  EXPECT_EQ(stats.directReads.load() - reads, 2u);
  d.value()->Close();
}

TEST_F(VlessPort, VisionSwitchesToDirectCopyForInnerTls13) {
  InnerTlsOrigin origin("vless-vision");
  ASSERT_TRUE(origin.ok) << origin.nginx.Error();
  int originPort = origin.port;
  std::uint16_t port = Start(Cfg(true));
  ASSERT_NE(port, 0);
  auto& stats = transport::vision::Counters();
  std::uint64_t writes = stats.directWrites.load(), reads = stats.directReads.load();
  outbound::VlessOption o;
  o.Name = "v";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kBob;
  o.Flow = "xtls-rprx-vision";
  o.TLS = true;
  o.SkipCertVerify = true;
  auto [v, err] = outbound::NewVless(o);
  ASSERT_FALSE(err) << err.Text();
  ExpectDirectFetch(v, originPort, writes, reads);
  EXPECT_EQ(tunnel_->Seen().back().InUser, "bob");

  // UDP of a Vision user rides XUDP inside Vision; the datagrams are not TLS,
  // so framing ends after the filter gives up.
  UdpEcho echo;
  auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
  auto l = RunTask(v->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << l.err().Text();
  std::vector<std::byte> b(65536);
  for (int i = 0; i < 12; ++i) {
    std::string msg(100 + 50 * i, static_cast<char>('a' + i));
    ASSERT_FALSE(RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr())).err());
    auto r = RunTask(testutil::ReadDatagram(l.value(), b));
    ASSERT_FALSE(r.err) << i << ": " << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r.n), msg) << i;
  }
  l.value()->Close();

  // Vision needs TLS directly below the VLESS header.
  struct Case {
    std::string network;
    bool tls;
  } cases[] = {{"ws", true}, {"", false}};
  for (const auto& c : cases) {
    vless::VlessServer cfg = Cfg(c.tls);
    cfg.WsPath = c.network == "ws" ? "/ray" : "";
    std::uint16_t p2 = Start(cfg);
    outbound::VlessOption b = o;
    b.Port = p2;
    b.Network = c.network;
    b.TLS = c.tls;
    b.WSOpts.Path = "/ray";
    auto [bad, berr] = outbound::NewVless(b);
    ASSERT_FALSE(berr);
    auto r = RunTask(bad->DialContext(Context::Background(), testing::Dest("127.0.0.1:" + std::to_string(originPort))));
    EXPECT_EQ(r.err().Text(), "127.0.0.1:" + std::to_string(p2) +
                                  " connect error: failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty")
        << c.network;
  }
}

// Vision takes the encryption layer as its outer layer at both ends with
// no TLS anywhere, and goes direct on the connection beneath it (beneath the
// header masking in the "random" mode).
TEST_F(VlessPort, VisionOverEncryptionGoesDirect) {
  InnerTlsOrigin origin("vless-vision-enc");
  ASSERT_TRUE(origin.ok) << origin.nginx.Error();
  transport::tls13::Bytes priv(32, 5);
  std::string pub = UrlBase64(transport::tls13::X25519PublicFromPrivate(priv));
  for (std::string mode : {"native", "random"}) {
    SCOPED_TRACE(mode);
    vless::VlessServer cfg = Cfg(false);
    cfg.AllowInsecure = false;
    cfg.Decryption = "mlkem768x25519plus." + mode + ".0s." + UrlBase64(priv);
    std::uint16_t port = Start(cfg);
    ASSERT_NE(port, 0);
    auto& stats = transport::vision::Counters();
    std::uint64_t writes = stats.directWrites.load(), reads = stats.directReads.load();
    auto v = Client(port, kBob, false, "", "", "mlkem768x25519plus." + mode + ".1rtt." + pub, "xtls-rprx-vision");
    ASSERT_TRUE(v);
    ExpectDirectFetch(v, origin.port, writes, reads);
    EXPECT_EQ(tunnel_->Seen().back().InUser, "bob");
    EXPECT_FALSE(v->Close());
  }
}

// REALITY in front of VLESS: an authenticated client reaches the tunnel, and
// the handshake looks like the decoy site's.
TEST_F(VlessPort, RealityBetweenOurEnds) {
  RealityDecoy decoy;
  ASSERT_TRUE(decoy.Start()) << decoy.nginx.Error();
  const int decoyPort = decoy.port;
  testing::HttpServer origin;
  vless::VlessServer cfg = Cfg(false);
  cfg.AllowInsecure = false;
  cfg.RealityConfig = decoy.Server();
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  transport::vmess::RegisterTLSEngine(transport::vmess::KernelTLSEngine());
  outbound::VlessOption o;
  o.Name = "r";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kAlice;
  o.TLS = true;
  o.ServerName = RealityDecoy::kServerName;
  o.ClientFingerprint = "chrome";
  o.RealityOpts.PublicKey = decoy.PublicKey();
  o.RealityOpts.ShortID = RealityDecoy::kShortID;
  auto [v, err] = outbound::NewVless(o);
  ASSERT_FALSE(err) << err.Text();
  auto f = RunTask(testing::DialAndFetch(v, "127.0.0.1:" + std::to_string(origin.Port())));
  ASSERT_FALSE(f.err()) << f.err().Text();
  EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
  bool reached = false;
  for (const auto& m : tunnel_->Seen()) reached = reached || (m.InUser == "alice" && m.DstPort == origin.Port());
  EXPECT_TRUE(reached);

  // Vision under REALITY: an inner TLS 1.3 session (to the decoy site, as
  // an origin) switches to direct copy beneath the REALITY records.
  auto& stats = transport::vision::Counters();
  std::uint64_t writes = stats.directWrites.load(), reads = stats.directReads.load();
  o.UUID = kBob;
  o.Flow = "xtls-rprx-vision";
  auto [vv, verr] = outbound::NewVless(o);
  ASSERT_FALSE(verr) << verr.Text();
  constant::DialResult d = RunTask(vv->DialContext(Context::Background(), testing::Dest("127.0.0.1:" + std::to_string(decoyPort))));
  ASSERT_FALSE(d.err()) << d.err().Text();
  std::string page = RunTask(InnerTlsGet(d.value(), "decoy page"));
  transport::vmess::RegisterTLSEngine({});
  EXPECT_NE(page.find("decoy page"), std::string::npos) << page;
  EXPECT_EQ(stats.directWrites.load() - writes, 2u);
  EXPECT_EQ(stats.directReads.load() - reads, 2u);
}

// v2ray's VLESS client (a forwarder in front of its vless outbound) through
// our listener, over each carrier.
TEST_F(VlessPort, V2rayClientThroughOurListener) {
  testing::HttpServer origin;
  const std::vector<std::pair<std::string, bool>> carriers{{"tcp", false}, {"tcp", true}, {"ws", true}, {"ws", false}};
  for (const auto& [network, tls] : carriers) {
    SCOPED_TRACE(network + (tls ? "+tls" : ""));
    vless::VlessServer cfg = Cfg(tls);
    if (network == "ws") cfg.WsPath = "/ray";
    std::uint16_t port = Start(cfg);
    ASSERT_NE(port, 0);
    std::string out = R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                      std::to_string(port) + R"(,"users":[{"id":")" + kAlice + R"(","encryption":"none"}]}]},)" +
                      R"("streamSettings":)" + testing::V2rayStream(network, tls, nullptr) + "}";
    auto peer = testing::StartV2ray(testing::V2rayForwarder(origin.Port()), out);
    ASSERT_TRUE(peer.ok) << peer.Error();
    auto got = Shell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(peer.port) + "/");
    EXPECT_NE(got.out.find("hello"), std::string::npos) << got.out << testing::ReadFileText(peer.dir->Path() + "/v2ray.out");
    l_->Close();
    l_.reset();
  }
  auto seen = tunnel_->Seen();
  ASSERT_EQ(seen.size(), carriers.size());
  for (const auto& s : seen) EXPECT_EQ(s.InUser, "alice");
}

}  // namespace
}  // namespace ostrel::listener
