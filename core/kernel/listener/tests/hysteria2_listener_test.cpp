// The Hysteria2 listener: our outbound through it to local origins, TCP and
// UDP, with and without salamander; the masquerade site for visitors that do
// not authenticate; settings that refuse to start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/kernel/adapter/outbound/hysteria2.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/component/resolver/host.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/component/tests/fake_resolver.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/listener/hysteria2/hysteria2.hpp"
#include "core/kernel/listener/hysteria2/realm_client.hpp"
#include "core/kernel/listener/hysteria2_realm/realm.hpp"
#include "core/kernel/listener/inbound/hysteria2.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/tests/port_fixture.hpp"
#include "core/kernel/listener/tests/quic_hello.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/transport/hysteria/v2/salamander.hpp"
#include "testsupport/wait.hpp"
#include <nlohmann/json.hpp>

namespace ostrel::listener {
namespace {

using namespace testutil;
Task<net::PacketReadResult> ReadFrom(net::PacketConnPtr pc, std::span<std::byte> b) { co_return co_await pc->ReadFrom(b); }

class Hysteria2Port : public PortFixture<hysteria2::Listener, hysteria2::Hysteria2Server> {
 protected:
  Hysteria2Port() : PortFixture("hysteria2-listener") {}
  hysteria2::Hysteria2Server Cfg() {
    auto c = TlsCfg();
    c.Users = {{"alice", "alice pw"}, {"bob", "bob pw"}};
    c.Down = "100 Mbps";
    return c;
  }
  std::shared_ptr<outbound::Hysteria2> Client(std::uint16_t port, const std::string& password,
                                              const std::string& obfs = "",
                                              const tlstest::CertMaker* cert = nullptr) {
    outbound::Hysteria2Option o;
    o.Name = "h";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = password;
    o.SkipCertVerify = true;
    o.Up = "50 Mbps";
    if (!obfs.empty()) {
      o.Obfs = "salamander";
      o.ObfsPassword = obfs;
    }
    if (cert) {
      o.Certificate = cert->CertPEM();
      o.PrivateKey = cert->KeyPEM();
    }
    auto [t, err] = outbound::NewHysteria2(o);
    EXPECT_FALSE(err) << err.Text();
    return t;
  }
};

TEST_F(Hysteria2Port, OurOutboundTcpAndUdpCarryTheUser) {
  for (std::string obfs : {"", "obfs secret"}) {
    SCOPED_TRACE(obfs);
    testing::HttpServer origin;
    UdpEcho echo;
    auto cfg = Cfg();
    if (!obfs.empty()) {
      cfg.Obfs = "salamander";
      cfg.ObfsPassword = obfs;
    }
    tunnel_ = std::make_shared<DirectTunnel>();
    std::uint16_t port = Start(cfg);
    ASSERT_NE(port, 0);
    auto t = Client(port, "bob pw", obfs);
    auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_FALSE(f.err()) << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
    ASSERT_EQ(tunnel_->Count(), 1u);
    auto seen = tunnel_->Seen().at(0);
    EXPECT_EQ(seen.InUser, "bob");
    EXPECT_EQ(seen.InName, "DEFAULT-HYSTERIA2");
    EXPECT_EQ(seen.Type, constant::Type::HYSTERIA2);
    // Brutal at our upload rate, below what the server takes.
    EXPECT_EQ(t->Client()->SendRate(), 6'250'000u);

    auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto l = RunTask(t->ListenPacketContext(Context::Background(), m));
    ASSERT_FALSE(l.err()) << l.err().Text();
    ExpectEchoes(l.value(), *m->UDPAddr(), {1, 1200, 2048});
    if (HasFatalFailure()) return;
    l.value()->Close();
    const constant::Metadata datagrams = tunnel_->Seen().at(1);
    EXPECT_EQ(datagrams.InUser, "bob");
    // The datagrams come from the client, over the same QUIC connection as
    // the stream: not from the listener's own address.
    EXPECT_EQ(datagrams.SrcPort, seen.SrcPort);
    EXPECT_NE(datagrams.SrcPort, port);
    EXPECT_FALSE(t->Close());
  }
}

TEST_F(Hysteria2Port, PortHoppingOutbound) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  outbound::Hysteria2Option o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Ports = std::to_string(port) + "," + std::to_string(port);
  o.HopInterval = "5";
  o.Password = "alice pw";
  o.SkipCertVerify = true;
  auto [t, err] = outbound::NewHysteria2(o);
  ASSERT_FALSE(err) << err.Text();
  auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:" + std::to_string(origin.Port())));
  ASSERT_FALSE(f.err()) << f.err().Text();
  EXPECT_EQ(tunnel_->Seen().at(0).InUser, "alice");
  // No rates given: the client asks for BBR.
  EXPECT_EQ(t->Client()->SendRate(), 0u);
  EXPECT_FALSE(t->Close());
}

TEST_F(Hysteria2Port, WrongPasswordNeverReachesTheTunnel) {
  std::uint16_t port = Start(Cfg());
  auto t = Client(port, "mallory");
  auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:9"));
  ASSERT_TRUE(f.err());
  EXPECT_EQ(f.err().Text(), "hysteria2: authentication failed, status code 404");
  EXPECT_EQ(tunnel_->Count(), 0u);
}

// A port that requires and checks client certificates takes the one its CA
// signed and no other, and nobody without one.
TEST_F(Hysteria2Port, ClientCertificatesRequiredAndChecked) {
  testing::HttpServer origin;
  auto cfg = Cfg();
  cfg.ClientAuthType = "require-and-verify";
  cfg.ClientAuthCert = "ca.crt";
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  struct Case {
    const char* who;
    const tlstest::CertMaker* cert;
    bool ok;
  };
  const Case cases[] = {{"user", &Clients().user, true}, {"none", nullptr, false}, {"outsider", &Clients().outsider, false}};
  for (const auto& c : cases) {
    auto t = Client(port, "bob pw", "", c.cert);
    auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:" + std::to_string(origin.Port())));
    EXPECT_EQ(!f.err(), c.ok) << c.who << ": " << f.err().Text();
    EXPECT_FALSE(t->Close());
  }
  EXPECT_EQ(tunnel_->Count(), 1u);
  // A CA file that cannot be read fails the start, as on the TLS ports.
  cfg.ClientAuthCert = "missing.crt";
  auto [bad, err] = hysteria2::Listener::New(cfg, tunnel_, {});
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(err.Text().rfind("parse certificate failed, maybe format error:invalid certificate: missing.crt", 0), 0u)
      << err.Text();
}

// ECH on both ends: the hello on the wire names only the public name, and a
// stale configuration is answered with the port's own, which the outbound
// dials again with. The certificate is pinned, so the public name's one is
// checked even then.
TEST_F(Hysteria2Port, EncryptedClientHelloOverQuic) {
  EchPortFiles files(dir_);
  testing::HttpServer origin;
  auto cfg = Cfg();
  EchPortFiles::Serve(cfg);
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  auto option = [&](std::uint16_t to, const tlstest::TestEchKey& key) {
    outbound::Hysteria2Option o;
    o.Name = "h";
    o.Server = "127.0.0.1";
    o.Port = to;
    o.Password = "bob pw";
    o.SNI = "secret.example";
    o.Fingerprint = files.Pin();
    o.ECHOpts.Enable = true;
    o.ECHOpts.Config = EchPortFiles::ListOf(key);
    return o;
  };
  const std::string target = "127.0.0.1:" + std::to_string(origin.Port());
  for (const auto& d : files.Dials()) {
    SCOPED_TRACE(d.name);
    RecordingRelay relay(port);
    auto [t, err] = outbound::NewHysteria2(option(relay.Port(), *d.key));
    ASSERT_FALSE(err) << err.Text();
    auto f = RunTask(testing::DialAndFetch(t, target));
    ASSERT_FALSE(f.err()) << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos);
    ExpectPublicNameOnly(relay, d.connections);
    EXPECT_FALSE(t->Close());
  }
  // Skip-verify does not cover the public name's certificate, which the
  // retry configurations are taken on: without the pin no second dial.
  RecordingRelay relay(port);
  auto o = option(relay.Port(), files.stale);
  o.Fingerprint.clear();
  o.SkipCertVerify = true;
  auto [t, err] = outbound::NewHysteria2(o);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(RunTask(testing::DialAndFetch(t, target)).err());
  EXPECT_EQ(ClientConnections(relay.FromClients()), 1u);
  EXPECT_FALSE(t->Close());
}

Task<errors::Result<transport::http3::Response>> Visit(std::uint16_t port, std::string path) {
  auto [u, uerr] = net::ListenUdp(rt::NewStrand(), boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  if (uerr) co_return uerr;
  transport::quic::TlsClientConfig tls;
  tls.serverName = "localhost";
  tls.alpn.push_back("h3");
  tls.skipVerify = true;
  transport::quic::Config cfg;
  auto to = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), port);
  auto [q, err] = co_await transport::quic::Dial(u, to, tls, cfg, false);
  if (err) co_return err;
  auto [h3, herr] = co_await transport::http3::Client::New(q);
  if (herr) co_return herr;
  transport::http3::Request req;
  req.authority = "localhost";
  req.path = std::move(path);
  req.headers.emplace_back("user-agent", "Mozilla/5.0 (X11; Linux x86_64)");
  req.headers.emplace_back("accept", "text/html,*/*");
  auto r = co_await h3->RoundTrip(req);
  h3->Close();
  co_return r;
}

TEST_F(Hysteria2Port, VisitorsSeeTheMasqueradeSiteAndNothingOutsideIt) {
  dir_.Write("site/index.html", "<h1>my blog</h1>");
  dir_.Write("site/css/a.css", "body{}");
  dir_.Write("secret.txt", "top secret");
  ASSERT_EQ(symlink((dir_.Path() + "/secret.txt").c_str(), (dir_.Path() + "/site/leak.txt").c_str()), 0);
  ASSERT_EQ(symlink(dir_.Path().c_str(), (dir_.Path() + "/site/up").c_str()), 0);
  auto cfg = Cfg();
  cfg.Masquerade = "file://" + dir_.Path() + "/site";
  std::uint16_t port = Start(cfg);
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<h1>my blog</h1>"},
      {"/index.html?x=1", 200, "<h1>my blog</h1>"},
      {"/css/a.css", 200, "body{}"},
      {"/../secret.txt", 404, nullptr},
      {"/css/../../secret.txt", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/leak.txt", 404, nullptr},
      {"/up/secret.txt", 404, nullptr},
      {"/missing", 404, nullptr},
  };
  for (auto& c : cases) {
    auto [r, err] = RunTask(Visit(port, c.path));
    ASSERT_FALSE(err) << c.path << ": " << err.Text();
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << c.path;
  }
  EXPECT_EQ(tunnel_->Count(), 0u);
}

TEST_F(Hysteria2Port, ReverseProxyMasquerade) {
  testing::HttpServerOptions ho;
  ho.body = "<h1>upstream site</h1>";
  ho.extraHeaders = "X-Site: upstream\r\n";
  testing::HttpServer upstream(ho);
  auto cfg = Cfg();
  cfg.Masquerade = "http://127.0.0.1:" + std::to_string(upstream.Port()) + "/base?k=1";
  std::uint16_t port = Start(cfg);
  auto [r, err] = RunTask(Visit(port, "/page?q=2"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<h1>upstream site</h1>");
  bool site = false;
  for (auto& [k, v] : r.headers) site |= k == "x-site" && v == "upstream";
  EXPECT_TRUE(site);
  std::string head = upstream.LastHead();
  EXPECT_EQ(head.rfind("GET /base/page?k=1&q=2 HTTP/1.1", 0), 0u) << head;
  // The upstream sees the name the visitor asked for, not its own address.
  EXPECT_NE(head.find("\r\nHost: localhost\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Host: 127.0.0.1"), std::string::npos) << head;
  EXPECT_EQ(tunnel_->Count(), 0u);

  // A redirect is the visitor's to follow; the masquerade does not fetch it.
  testing::HttpServer elsewhere;
  testing::HttpServerOptions ro;
  ro.status = 302;
  ro.reason = "Found";
  ro.body = "";
  ro.extraHeaders = "Location: http://127.0.0.1:" + std::to_string(elsewhere.Port()) + "/\r\n";
  testing::HttpServer redirecting(ro);
  cfg.Masquerade = "http://127.0.0.1:" + std::to_string(redirecting.Port()) + "/";
  port = Start(cfg);
  auto [moved, merr] = RunTask(Visit(port, "/old"));
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(moved.status, 302);
  bool location = false;
  for (auto& [k, v] : moved.headers) location |= k == "location" && v.find(std::to_string(elsewhere.Port())) != std::string::npos;
  EXPECT_TRUE(location);
  EXPECT_EQ(elsewhere.Requests(), 0);
  // An upstream that is gone answers 502.
  int closedPort = 0;
  {
    testing::HttpServer gone;
    closedPort = gone.Port();
  }
  cfg.Masquerade = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  port = Start(cfg);
  auto [bad, berr] = RunTask(Visit(port, "/"));
  ASSERT_FALSE(berr) << berr.Text();
  EXPECT_EQ(bad.status, 502);
}

TEST_F(Hysteria2Port, SettingsThatRefuseToStart) {
  struct Case {
    const char* name;
    void (*edit)(hysteria2::Hysteria2Server&);
    const char* err;
  } cases[] = {
      {"obfs without password", [](hysteria2::Hysteria2Server& c) { c.Obfs = "salamander"; }, "missing obfs password"},
      {"obfs in capitals",
       [](hysteria2::Hysteria2Server& c) {
         c.Obfs = "Salamander";
         c.ObfsPassword = "x";
       },
       "unknown obfs type: Salamander"},
      {"gecko sizes",
       [](hysteria2::Hysteria2Server& c) {
         c.Obfs = "gecko";
         c.ObfsPassword = "x";
         c.ObfsMaxPacketSize = 3000;
       },
       "gecko: invalid packet size range"},
      {"ftp masquerade", [](hysteria2::Hysteria2Server& c) { c.Masquerade = "ftp://example.com/"; },
       "unknown masquerade URL scheme: ftp"},
      {"realm without a server url",
       [](hysteria2::Hysteria2Server& c) {
         c.RealmOpts.Enable = true;
         c.RealmOpts.RealmID = "home";
       },
       "create realm server: invalid server url \"\""},
      {"realm without a name",
       [](hysteria2::Hysteria2Server& c) {
         c.RealmOpts.Enable = true;
         c.RealmOpts.ServerURL = "https://realm.example/";
       },
       "create realm server: missing realm id"},
  };
  for (auto& c : cases) {
    auto cfg = Cfg();
    c.edit(cfg);
    auto [l, err] = hysteria2::Listener::New(cfg, tunnel_, {});
    EXPECT_EQ(err.Text(), c.err) << c.name;
  }
  // Without a certificate the listener makes its own.
  auto cfg = Cfg();
  cfg.Certificate.clear();
  cfg.PrivateKey.clear();
  cfg.Listen = "127.0.0.1:0,127.0.0.1:0";
  auto [l, err] = hysteria2::Listener::New(cfg, tunnel_, {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(l->AddrList().size(), 2u);
  l->Close();
}

// --- through the configuration entries ----------------------------------------

// The QUIC connection a stream rides on, found down its wrappers.
transport::quic::QuicConnPtr QuicOf(const net::ConnPtr& c) {
  auto* s = net::FindCapability<transport::quic::QuicStream>(c.get());
  if (!s) return nullptr;
  return s->Connection().shared_from_this();
}

// The DIRECT tunnel that also keeps the QUIC connection of the last stream.
class QuicSeeingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      last_ = QuicOf(conn);
    }
    co_await direct_->HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override { direct_->HandleUDPPacket(p, m); }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  transport::quic::QuicConnPtr Last() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  std::shared_ptr<DirectTunnel> direct_ = std::make_shared<DirectTunnel>();
  std::mutex mu_;
  transport::quic::QuicConnPtr last_;
};

// A named listener from its `listeners` entry (the certificate of the
// fixture, a free port, the user "alice"/"alice pw" added), listening.
errors::Result<constant::InboundListenerPtr> ListenFromEntry(const std::string& extra, constant::TunnelPtr tunnel) {
  auto [l, err] = ParseListener(testing::Yaml("{name: hy2-in, type: hysteria2, listen: 127.0.0.1, port: 0, "
                                              "certificate: port.crt, private-key: port.key, users: {alice: alice pw}" +
                                              extra + "}"));
  if (err) return err;
  if (Error e = l->Listen(std::move(tunnel))) return e;
  return {l, Error{}};
}

// A proxy from its `proxies` entry, pointed at port as "alice".
errors::Result<constant::ProxyAdapterPtr> ProxyFromEntry(std::uint16_t port, const std::string& extra) {
  auto [p, err] = adapter::ParseProxy(testing::Yaml("{name: hy2, type: hysteria2, server: 127.0.0.1, port: " +
                                                    std::to_string(port) +
                                                    ", password: alice pw, skip-cert-verify: true" + extra + "}"));
  if (err) return err;
  return {p->Adapter(), Error{}};
}

std::uint16_t PortOf(const constant::InboundListenerPtr& l) {
  auto addr = transport::hysteria2::AddrFromText(l->Address());
  return addr.Port();
}

TEST_F(Hysteria2Port, GeckoRoundTripFromTheConfigEntries) {
  testing::HttpServer origin;
  UdpEcho echo;
  const std::string gecko = ", obfs: gecko, obfs-password: gecko secret";
  auto [in, lerr] = ListenFromEntry(gecko + ", obfs-min-packet-size: 300, obfs-max-packet-size: 900", tunnel_);
  ASSERT_FALSE(lerr) << lerr.Text();
  // The packet sizes are each side's own; the password is shared.
  auto [out, perr] = ProxyFromEntry(PortOf(in), gecko);
  ASSERT_FALSE(perr) << perr.Text();
  auto f = RunTask(testing::DialAndFetch(out, "127.0.0.1:" + std::to_string(origin.Port())));
  ASSERT_FALSE(f.err()) << f.err().Text();
  EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
  EXPECT_EQ(tunnel_->Seen().at(0).InUser, "alice");
  auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
  auto l = RunTask(out->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << l.err().Text();
  ExpectEchoes(l.value(), *m->UDPAddr(), {1, 1200});
  l.value()->Close();
  EXPECT_FALSE(out->Close());
  // Hopping sockets carry the Salamander; Gecko sits above them.
  const std::string port = std::to_string(PortOf(in));
  auto [hop, herr] = ProxyFromEntry(0, gecko + ", ports: \"" + port + "," + port + "\"");
  ASSERT_FALSE(herr) << herr.Text();
  auto h = RunTask(testing::DialAndFetch(hop, "127.0.0.1:" + std::to_string(origin.Port())));
  ASSERT_FALSE(h.err()) << h.err().Text();
  EXPECT_NE(h.value().find("hello"), std::string::npos) << h.value();
  EXPECT_FALSE(hop->Close());
  // Salamander alone cannot get its handshake past a Gecko listener.
  auto [plain, serr] = ProxyFromEntry(PortOf(in), ", obfs: salamander, obfs-password: gecko secret");
  ASSERT_FALSE(serr) << serr.Text();
  auto g = RunTask(testing::DialAndFetch(plain, "127.0.0.1:" + std::to_string(origin.Port())));
  EXPECT_TRUE(g.err());
  EXPECT_FALSE(plain->Close());
  in->Close();
}

// The windows of both entries are the ones both QUIC connections run with:
// each side's maxima hold its own windows (a start above the maximum starts
// at the maximum) and are what the peer is offered.
TEST_F(Hysteria2Port, ReceiveWindowMaximaReachBothConnections) {
  auto seeing = std::make_shared<QuicSeeingTunnel>();
  testing::HttpServer origin;
  auto [in, lerr] =
      ListenFromEntry(", max-stream-receive-window: 1048576, max-connection-receive-window: 3145728", seeing);
  ASSERT_FALSE(lerr) << lerr.Text();
  auto [out, perr] = ProxyFromEntry(
      PortOf(in), ", max-stream-receive-window: 2097152, max-connection-receive-window: 9437184");
  ASSERT_FALSE(perr) << perr.Text();
  auto d = RunTask(out->DialContext(Context::Background(), testing::Dest("127.0.0.1:" + std::to_string(origin.Port()))));
  ASSERT_FALSE(d.err()) << d.err().Text();
  auto client = QuicOf(d.value());
  auto f = RunTask(testing::Fetch(d.value(), "127.0.0.1"));
  ASSERT_FALSE(f.err()) << f.err().Text();
  auto server = seeing->Last();
  ASSERT_TRUE(client);
  ASSERT_TRUE(server);
  struct Side {
    const char* name;
    transport::quic::QuicConnPtr conn;
    std::uint64_t stream, connection;  // what this side runs with
  } sides[] = {{"client", client, 2097152, 9437184}, {"server", server, 1048576, 3145728}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& me = sides[i];
    const auto& peer = sides[1 - i];
    const auto& cfg = me.conn->core().config();
    EXPECT_EQ(cfg.maxStreamReceiveWindow, me.stream) << me.name;
    EXPECT_EQ(cfg.maxConnectionReceiveWindow, me.connection) << me.name;
    EXPECT_LE(me.conn->core().ConnectionReceiveWindow(), me.connection) << me.name;
    const auto& offered = me.conn->core().peerParams();
    ASSERT_TRUE(offered) << me.name;
    EXPECT_EQ(offered->initialMaxStreamDataBidiRemote, peer.stream) << me.name;
    EXPECT_EQ(offered->initialMaxData, peer.connection) << me.name;
  }
  EXPECT_FALSE(out->Close());
  in->Close();
}

TEST_F(Hysteria2Port, EntriesThatRefuseToStart) {
  struct Case {
    const char* extra;
    const char* err;
  } cases[] = {
      {", masquerade: \"http://[::1/\"", "parse masquerade URL: missing ']' in host"},
      {", masquerade: \"https://example.com:8x/\"", "parse masquerade URL: invalid port \":8x\" after host"},
      {", masquerade: \"://example.com/\"", "parse masquerade URL: missing protocol scheme"},
      {", masquerade: \"http://exa mple.com/\"", "parse masquerade URL: invalid character \" \" in host name"},
      {", masquerade: \"file:///srv/%zz\"", "parse masquerade URL: invalid URL escape \"%zz\""},
      {", masquerade: \"ftp://example.com/\"", "unknown masquerade URL scheme: ftp"},
      {", masquerade: \"example.com\"", "unknown masquerade URL scheme: "},
      {", obfs: gecko", "missing obfs password"},
      {", obfs: Gecko, obfs-password: x", "unknown obfs type: Gecko"},
      {", obfs: gecko, obfs-password: x, obfs-max-packet-size: 3000", "gecko: invalid packet size range"},
      {", obfs: gecko, obfs-password: x, obfs-min-packet-size: 1300", "gecko: invalid packet size range"},
      {", obfs: gecko, obfs-password: x, obfs-min-packet-size: -1", "gecko: invalid packet size range"},
      {", obfs: gecko, obfs-password: x, obfs-min-packet-size: 900, obfs-max-packet-size: 800",
       "gecko: invalid packet size range"},
      {", obfs: gecko, obfs-password: x, obfs-min-packet-size: 2048, obfs-max-packet-size: 2048", nullptr},
  };
  for (const auto& c : cases) {
    auto [in, err] = ListenFromEntry(c.extra, tunnel_);
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err) << c.extra;
    } else {
      EXPECT_FALSE(err) << c.extra << ": " << err.Text();
    }
    if (in) in->Close();
  }
  // The outbound checks its gecko settings the same way.
  const Case proxies[] = {
      {", obfs: gecko", "missing obfs password"},
      {", obfs: gecko, obfs-password: x, obfs-max-packet-size: 4000", "gecko: invalid packet size range"},
      {", obfs: gecko, obfs-password: x, obfs-min-packet-size: 1201", "gecko: invalid packet size range"},
      {", obfs: gecko, obfs-password: x, obfs-min-packet-size: 64, obfs-max-packet-size: 64", nullptr},
  };
  for (const auto& c : proxies) {
    auto [out, err] = ProxyFromEntry(443, c.extra);
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err) << c.extra;
    } else {
      EXPECT_FALSE(err) << c.extra << ": " << err.Text();
    }
  }
}

// Hex digits, blanks between groups ignored.
std::vector<std::uint8_t> Hex(std::string_view text) {
  std::string h;
  for (char c : text)
    if (c != ' ') h += c;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(Hysteria2Stun, BindingResponses) {
  // The sample responses of RFC 5769 (section 2.2 and 2.3).
  const std::string v4 =
      "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220 00200008 0001a147 e112a643"
      " 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7 80280004 c07d4c96";
  const std::string v6 =
      "01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220 00200014 0002a147 0113a9fa"
      " a5d3f179 bc25f4b5 bed2b9d9 00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c";
  // A plain MAPPED-ADDRESS of 10.1.2.3:4660, and an error response.
  const std::string plain = "0101000c 2112a442 000102030405060708090a0b 00010008 00011234 0a010203";
  const std::string error = "0111000c 2112a442 000102030405060708090a0b 00010008 00011234 0a010203";
  const std::string shortAttr = "0101000c 2112a442 000102030405060708090a0b 00200010 00011234 0a010203";
  struct Case {
    const char* name;
    std::string hex;
    bool stun;
    const char* mapped;
  } cases[] = {
      {"rfc 5769 ipv4", v4, true, "192.0.2.1:32853"},
      {"rfc 5769 ipv6", v6, true, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"mapped address", plain, true, "10.1.2.3:4660"},
      {"error response", error, true, nullptr},
      {"attribute longer than the message", shortAttr, true, nullptr},
      {"a quic packet", "c0000000 01 08 0102030405060708 00 00 41 00 0000000000000000000000", false, nullptr},
  };
  for (const auto& c : cases) {
    auto p = Hex(c.hex);
    EXPECT_EQ(hysteria2::IsStunResponse(p), c.stun) << c.name;
    auto m = hysteria2::StunMapped(p);
    if (c.mapped) {
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->second.String(), c.mapped) << c.name;
      EXPECT_TRUE(std::equal(m->first.begin(), m->first.end(), p.begin() + 8)) << c.name;
    } else {
      EXPECT_FALSE(m) << c.name;
    }
  }
  hysteria2::StunTxID tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto req = hysteria2::StunRequest(tx);
  EXPECT_EQ(std::vector<std::uint8_t>(req.begin(), req.end()), Hex("00010000 2112a442 0102030405060708090a0b0c"));
  EXPECT_FALSE(hysteria2::IsStunResponse(req));
}

// A STUN server of our own: every binding request gets the XOR-MAPPED-ADDRESS
// of one fixed public IPv4 address, or, with an empty one, the sender's own
// (as a real STUN server on loopback would answer).
class StunResponder {
 public:
  StunResponder(std::string ip4, std::uint16_t port, const char* bind = "127.0.0.1", std::uint16_t bindPort = 0) {
    auto [u, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address(bind), bindPort));
    EXPECT_FALSE(err) << err.Text();
    pc_ = u;
    Answer(ip4, port);
    rt::Spawn(pc_->GetExecutor(), Loop(pc_), "stun");
  }
  void Answer(const std::string& ip4, std::uint16_t port) {
    std::lock_guard lk(mu_);
    reflect_ = ip4.empty();
    if (!reflect_) ip_ = ip::make_address_v4(ip4).to_bytes();
    port_ = port;
  }
  ~StunResponder() { pc_->Close(); }
  std::uint16_t Port() const { return pc_->LocalAddr().Port(); }
  int Requests() const { return requests_; }

 private:
  Task<void> Loop(std::shared_ptr<net::UdpConn> pc) {
    std::vector<std::byte> b(2048);
    for (;;) {
      net::PacketReadResult r = co_await pc->ReadFrom(b);
      if (r.err) co_return;
      auto* p = reinterpret_cast<std::uint8_t*>(b.data());
      if (r.n < 20 || p[0] != 0 || p[1] != 1) continue;
      ++requests_;
      ip::address_v4::bytes_type ip;
      std::uint16_t port = 0;
      {
        std::lock_guard lk(mu_);
        ip = reflect_ ? r.addr.IpAddr().to_v4().to_bytes() : ip_;
        port = reflect_ ? r.addr.Port() : port_;
      }
      std::vector<std::uint8_t> out(p, p + 20);
      out[1] = 0x01, out[0] = 0x01, out[2] = 0, out[3] = 12;
      std::uint16_t xport = port ^ 0x2112;
      std::uint8_t attr[] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, std::uint8_t(xport >> 8), std::uint8_t(xport),
                             std::uint8_t(ip[0] ^ 0x21), std::uint8_t(ip[1] ^ 0x12), std::uint8_t(ip[2] ^ 0xa4),
                             std::uint8_t(ip[3] ^ 0x42)};
      out.insert(out.end(), std::begin(attr), std::end(attr));
      co_await pc->WriteTo(std::as_bytes(std::span(out)), r.addr);
    }
  }
  std::shared_ptr<net::UdpConn> pc_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  ip::address_v4::bytes_type ip_{};
  std::uint16_t port_ = 0;
  bool reflect_ = false;
};

struct RealmReply {
  int status = 0;
  std::string body;
};

// With a certificate pin the call goes over TLS.
RealmReply RealmCall(std::uint16_t port, std::string method, std::string path, std::string body,
                     std::string pin = "") {
  return rt::RunAndWait([](std::uint16_t port, std::string method, std::string path, std::string body,
                           std::string pin) -> Task<RealmReply> {
    ostrel::http::Header h;
    h["Authorization"] = {"Bearer realm-token"};
    std::string url = (pin.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port) + path;
    std::optional<std::string> b = std::move(body);
    std::vector<ostrel::http::Option> options;
    if (!pin.empty()) options.push_back(ostrel::http::WithCAOption({pin, false, "", ""}));
    auto [resp, err] = co_await ostrel::http::HttpRequest(Context::Background(), url, method, &h, b, options);
    if (err) co_return RealmReply{-1, err.Text()};
    auto [all, rerr] = co_await ostrel::http::ReadAll(resp);
    co_return RealmReply{resp->StatusCode, all};
  }(port, std::move(method), std::move(path), std::move(body), std::move(pin)));
}

// Our rendezvous server on a free loopback port, with the token "realm-token";
// with an ALPN list, over TLS with port.crt.
std::shared_ptr<hysteria2_realm::Listener> StartRealm(hysteria2_realm::Timing timing = {},
                                                      std::vector<std::string> tlsAlpn = {}) {
  hysteria2_realm::Hysteria2RealmServer rc;
  rc.Enable = true;
  rc.Listen = "127.0.0.1:0";
  rc.Token = "realm-token";
  rc.RealmNamePattern = "^[a-z]+$";
  if (!tlsAlpn.empty()) {
    rc.Certificate = "port.crt";
    rc.PrivateKey = "port.key";
    rc.ALPN = std::move(tlsAlpn);
  }
  auto [realm, err] = hysteria2_realm::Listener::New(rc, nullptr, {}, timing);
  EXPECT_FALSE(err) << err.Text();
  return realm;
}

TEST_F(Hysteria2Port, RealmRegistersTheStunAddressAndAnswersPunches) {
  auto realm = StartRealm();
  ASSERT_TRUE(realm);
  std::uint16_t realmPort = realm->AddrList().at(0).Port();
  StunResponder stun("203.0.113.7", 4433);
  testing::HttpServer origin;

  auto cfg = Cfg();
  cfg.Obfs = "salamander";
  cfg.ObfsPassword = "obfs secret";
  cfg.RealmOpts.Enable = true;
  cfg.RealmOpts.ServerURL = "http://127.0.0.1:" + std::to_string(realmPort) + "/";
  cfg.RealmOpts.Token = "realm-token";
  cfg.RealmOpts.RealmID = "home";
  cfg.RealmOpts.STUNServers = {"127.0.0.1:" + std::to_string(stun.Port())};
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);

  // The connecting client's own socket, named in its connect request.
  auto [client, cerr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(cerr) << cerr.Text();
  const std::string nonce = "00112233445566778899aabbccddeeff", obfs(64, 'b');
  nlohmann::json req = {{"addresses", {client->LocalAddr().String()}}, {"nonce", nonce}, {"obfs", obfs}};
  RealmReply r;
  testsupport::WaitUntil(
      [&] {
        r = RealmCall(realmPort, "POST", "/v1/home/connect", req.dump());
        return r.status != 404;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["addresses"], nlohmann::json::array({"203.0.113.7:4433"})) << r.body;
  EXPECT_EQ(j["nonce"], nonce);
  EXPECT_GE(stun.Requests(), 1);

  // The punch comes from the listener's own port and only this client reads it.
  (void)client->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
  std::vector<std::byte> b(2048);
  auto got = RunTask(ReadFrom(client, b));
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.addr.Port(), port);
  std::vector<std::uint8_t> plain(got.n);
  transport::hysteria2::Salamander key(obfs);
  plain.resize(key.Deobfuscate(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), got.n), plain));
  EXPECT_EQ(plain, Hex(nonce));
  client->Close();

  // STUN answers are taken out of the socket; the proxy still works on it.
  auto t = Client(port, "bob pw", "obfs secret");
  auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:" + std::to_string(origin.Port())));
  ASSERT_FALSE(f.err()) << f.err().Text();
  EXPECT_FALSE(t->Close());

  // Closing the listener withdraws the realm.
  l_->Close();
  testsupport::WaitUntil([&] { return realm->server()->Realms() == 0; }, std::chrono::seconds(10));
  EXPECT_EQ(realm->server()->Realms(), 0u);
  realm->Close();
}

TEST_F(Hysteria2Port, NamedListenerRegistersItsRealm) {
  auto realm = StartRealm();
  ASSERT_TRUE(realm);
  auto o = std::make_shared<inbound::Hysteria2Option>();
  o->NameStr = "hy2-in";
  o->Listen = "127.0.0.1";
  o->Port = "0";
  o->Users = {{"alice", "alice pw"}};
  o->Certificate = "port.crt";
  o->PrivateKey = "port.key";
  o->RealmOpts.Enable = true;
  o->RealmOpts.ServerURL = "http://127.0.0.1:" + std::to_string(realm->AddrList().at(0).Port());
  o->RealmOpts.Token = "realm-token";
  o->RealmOpts.RealmID = "named";
  auto [in, err] = inbound::NewHysteria2(o);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(in->Listen(tunnel_));
  testsupport::WaitUntil([&] { return realm->server()->Realms() != 0; }, std::chrono::milliseconds(2500));
  EXPECT_EQ(realm->server()->Realms(), 1u);
  in->Close();
  testsupport::WaitUntil([&] { return realm->server()->Realms() == 0; }, std::chrono::seconds(10));
  EXPECT_EQ(realm->server()->Realms(), 0u);
  realm->Close();
}

// A realm client on sock, started, with a reader on its socket: something
// must read it for STUN answers to arrive.
std::shared_ptr<hysteria2::RealmClient> StartRealmClient(const hysteria2::Hysteria2RealmOption& o,
                                                         net::PacketConnPtr sock, hysteria2::RealmTiming t) {
  auto client = std::make_shared<hysteria2::RealmClient>(o, sock, t);
  rt::Spawn(rt::NewStrand(),
            [](net::PacketConnPtr pc) -> Task<void> {
              std::vector<std::byte> b(2048);
              while (!(co_await pc->ReadFrom(b)).err) {
              }
            }(client->Socket()),
            "reader");
  client->Start();
  return client;
}

// Sessions that live 800 ms unless kept alive.
hysteria2_realm::Timing ShortSessions() {
  hysteria2_realm::Timing t;
  // Several heartbeats fit in one lifetime, even on a loaded machine.
  t.ttl = std::chrono::milliseconds(3000);
  t.sweep = std::chrono::milliseconds(100);
  return t;
}

// The realm "home" at url, learning its address from one STUN server.
hysteria2::Hysteria2RealmOption HomeRealm(std::string url, std::string stun) {
  hysteria2::Hysteria2RealmOption o;
  o.Enable = true;
  o.ServerURL = std::move(url);
  o.Token = "realm-token";
  o.RealmID = "home";
  o.STUNServers = {std::move(stun)};
  return o;
}

// Heartbeats every 200 ms; a lost session would not come back within a test.
hysteria2::RealmTiming QuickHeartbeats() {
  hysteria2::RealmTiming t;
  t.heartbeat = std::chrono::milliseconds(200);
  t.stunWait = std::chrono::milliseconds(500);
  t.retry = std::chrono::seconds(30);
  return t;
}

// Moves the clock heartbeat by heartbeat over `span`, each step once the
// realm accepted the step's heartbeat.
void BeatThrough(const rt::testing::DrivenClock& clock, const std::shared_ptr<hysteria2::RealmClient>& client,
                 Duration span) {
  const Duration beat = QuickHeartbeats().heartbeat;
  for (Duration moved{}; moved < span; moved += beat) {
    const std::uint64_t before = client->Heartbeats();
    clock.Advance(beat);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client->Heartbeats() > before; }))
        << "no heartbeat after " << std::chrono::duration_cast<std::chrono::milliseconds>(moved).count() << " ms";
  }
}

void WaitForRealms(const std::shared_ptr<hysteria2_realm::Listener>& realm, std::size_t n) {
  testsupport::WaitUntil([&] { return realm->server()->Realms() == n; }, std::chrono::seconds(5));
}

// Our outbound meets our listener through the realm: the listener registers
// the address STUN saw, and the outbound, configured with a port nobody
// serves, learns the listener's address from the rendezvous service and
// connects on the socket it punched with, under salamander. A realm that is
// not registered, and a client that STUN does not answer, fail the dial with
// the reason.
TEST_F(Hysteria2Port, OutboundMeetsTheServerThroughItsRealm) {
  auto realm = StartRealm();
  ASSERT_TRUE(realm);
  const std::string url = "http://127.0.0.1:" + std::to_string(realm->AddrList().at(0).Port());
  StunResponder stun("", 0);
  const std::string stunAt = "127.0.0.1:" + std::to_string(stun.Port());
  testing::HttpServer origin;
  auto cfg = Cfg();
  cfg.Obfs = "salamander";
  cfg.ObfsPassword = "obfs secret";
  cfg.RealmOpts = HomeRealm(url, stunAt);
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  WaitForRealms(realm, 1);
  ASSERT_EQ(realm->server()->Realms(), 1u);

  auto client = [&](const std::string& realmID, const std::string& stunServer) {
    outbound::Hysteria2Option o;
    o.Name = "h";
    o.Server = "127.0.0.1";
    o.Port = testutil::FreePort();
    o.Password = "bob pw";
    o.SkipCertVerify = true;
    o.Obfs = "salamander";
    o.ObfsPassword = "obfs secret";
    o.RealmOpts.Enable = true;
    o.RealmOpts.ServerURL = url;
    o.RealmOpts.Token = "realm-token";
    o.RealmOpts.RealmID = realmID;
    o.RealmOpts.STUNServers = {stunServer};
    auto [t, err] = outbound::NewHysteria2(o);
    EXPECT_FALSE(err) << err.Text();
    return t;
  };
  auto t = client("home", stunAt);
  ASSERT_TRUE(t);
  const int asked = stun.Requests();
  auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:" + std::to_string(origin.Port())));
  ASSERT_FALSE(f.err()) << f.err().Text();
  EXPECT_NE(f.value().find("hello"), std::string::npos);
  EXPECT_GT(stun.Requests(), asked);
  EXPECT_EQ(tunnel_->Seen().back().InUser, "bob");
  EXPECT_FALSE(t->Close());

  struct Case {
    std::string realmID, stun, err;
  } cases[] = {
      {"away", stunAt, "realm away: connect: realm not registered"},
      {"home", "127.0.0.1:" + std::to_string(testutil::FreePort()),
       "realm home: no STUN server told this client's public address"},
  };
  for (const auto& c : cases) {
    auto bad = client(c.realmID, c.stun);
    ASSERT_TRUE(bad);
    auto r = RunTask(testing::DialAndFetch(bad, "127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_TRUE(r.err());
    EXPECT_NE(r.err().Text().find(c.err), std::string::npos) << r.err().Text();
    EXPECT_FALSE(bad->Close());
  }
  l_->Close();
  realm->Close();
}

TEST(Hysteria2Realm, HeartbeatsKeepTheSessionAndCarryTheNewAddress) {
  rt::testing::DrivenClock clock;
  auto realm = StartRealm(ShortSessions());
  ASSERT_TRUE(realm);
  std::uint16_t realmPort = realm->AddrList().at(0).Port();
  StunResponder stun("203.0.113.7", 4433);

  auto [sock, serr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(serr) << serr.Text();
  auto o = HomeRealm("http://127.0.0.1:" + std::to_string(realmPort), "127.0.0.1:" + std::to_string(stun.Port()));
  auto client = StartRealmClient(o, sock, QuickHeartbeats());
  WaitForRealms(realm, 1);
  ASSERT_EQ(realm->server()->Realms(), 1u);
  EXPECT_EQ(client->Addresses(), std::vector<std::string>{"203.0.113.7:4433"});

  // Its public address moves; two lifetimes later the same session lives
  // on, with the new address learnt at a heartbeat.
  stun.Answer("198.51.100.20", 5000);
  BeatThrough(clock, client, 2 * ShortSessions().ttl + std::chrono::milliseconds(200));
  EXPECT_EQ(realm->server()->Realms(), 1u);
  EXPECT_EQ(client->Addresses(), std::vector<std::string>{"198.51.100.20:5000"});
  // The connecting client is a socket of ours, so the home's punches stay on this machine.
  auto [peer, perr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(perr) << perr.Text();
  nlohmann::json req = {{"addresses", {peer->LocalAddr().String()}}, {"nonce", std::string(32, 'c')}, {"obfs", std::string(64, 'd')}};
  auto r = RealmCall(realmPort, "POST", "/v1/home/connect", req.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["addresses"], nlohmann::json::array({"198.51.100.20:5000"})) << r.body;

  client->Close();
  testsupport::WaitUntil([&] { return realm->server()->Realms() == 0; }, std::chrono::seconds(10));
  EXPECT_EQ(realm->server()->Realms(), 0u);
  peer->Close();
  sock->Close();
  realm->Close();
}

// Over TLS the realm connection offers HTTP/2 first: a server that takes it
// carries registration, event stream, heartbeats and the punch answer on one
// connection; one that offers only HTTP/1.1 gets them over two or more. A
// configured `alpn` list replaces the offer.
TEST_F(Hysteria2Port, TheRealmConnectionTriesHttp2First) {
  const std::string pin = tls::CertificateFingerprint(Cert().CertPEM());
  struct Case {
    std::vector<std::string> alpn, clientAlpn;
    bool oneConnection;
  } cases[] = {
      {{"h2", "http/1.1"}, {}, true},
      {{"http/1.1"}, {}, false},
      {{"h2", "http/1.1"}, {"http/1.1"}, false},
      {{"h2", "http/1.1"}, {"h2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpn.front() + " offered " + (c.clientAlpn.empty() ? "" : c.clientAlpn.front()));
    rt::testing::DrivenClock clock;
    auto realm = StartRealm(ShortSessions(), c.alpn);
    ASSERT_TRUE(realm);
    std::uint16_t realmPort = realm->AddrList().at(0).Port();
    StunResponder stun("203.0.113.7", 4433);

    // The kernel's own connections go through a tunnel that counts them.
    auto counted = std::make_shared<DirectTunnel>();
    auto saved = ostrel::http::GetTunnel();
    ostrel::http::SetTunnel(counted);
    auto [sock, serr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    ASSERT_FALSE(serr) << serr.Text();
    auto o = HomeRealm("https://127.0.0.1:" + std::to_string(realmPort), "127.0.0.1:" + std::to_string(stun.Port()));
    o.Fingerprint = pin;
    o.ALPN = c.clientAlpn;
    auto client = StartRealmClient(o, sock, QuickHeartbeats());
    WaitForRealms(realm, 1);
    EXPECT_EQ(realm->server()->Realms(), 1u);
    // Past the session's lifetime: the heartbeats got through.
    BeatThrough(clock, client, ShortSessions().ttl + std::chrono::milliseconds(200));
    EXPECT_EQ(realm->server()->Realms(), 1u);

    auto [peer, perr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    ASSERT_FALSE(perr) << perr.Text();
    nlohmann::json req = {{"addresses", {peer->LocalAddr().String()}}, {"nonce", std::string(32, 'c')}, {"obfs", std::string(64, 'd')}};
    auto r = RealmCall(realmPort, "POST", "/v1/home/connect", req.dump(), pin);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["addresses"], nlohmann::json::array({"203.0.113.7:4433"})) << r.body;
    }
    // Besides the test's own connect request.
    const std::size_t connections = counted->Count() - 1;
    EXPECT_EQ(connections == 1, c.oneConnection) << connections;

    client->Close();
    WaitForRealms(realm, 0);
    EXPECT_EQ(realm->server()->Realms(), 0u);
    ostrel::http::SetTunnel(saved);
    peer->Close();
    sock->Close();
    realm->Close();
  }
}

// Without a pinned fingerprint the realm server's certificate is checked
// against `sni` (the URL's host when empty), unless `skip-cert-verify`,
// which the log reports.
TEST_F(Hysteria2Port, RealmServerNameAndSkippedVerification) {
  auto realm = StartRealm(ShortSessions(), {"h2", "http/1.1"});
  ASSERT_TRUE(realm);
  const std::uint16_t realmPort = realm->AddrList().at(0).Port();
  StunResponder stun("203.0.113.7", 4433);
  ASSERT_FALSE(tls::AddCertificate(Cert().CertPEM()));
  struct Case {
    std::string sni;
    bool skip, registers;
  } cases[] = {
      {"", false, true},
      {"localhost", false, true},
      {"other.example", false, false},
      {"other.example", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sni + (c.skip ? " skip" : ""));
    auto sub = ostrel::log::Subscribe();
    auto [sock, serr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    ASSERT_FALSE(serr) << serr.Text();
    auto o = HomeRealm("https://127.0.0.1:" + std::to_string(realmPort), "127.0.0.1:" + std::to_string(stun.Port()));
    o.SNI = c.sni;
    o.SkipCertVerify = c.skip;
    auto client = StartRealmClient(o, sock, QuickHeartbeats());
    WaitForRealms(realm, 1);
    EXPECT_EQ(realm->server()->Realms(), c.registers ? 1u : 0u);
    client->Close();
    WaitForRealms(realm, 0);
    sock->Close();
    bool warned = false;
    while (auto e = sub.TryReceive())
      warned |= e->Payload.find("[TLS] the certificate of " + c.sni + " is not checked (skip-cert-verify)") !=
                std::string::npos;
    ostrel::log::UnSubscribe(sub);
    EXPECT_EQ(warned, c.skip);
  }
  tls::ResetCertificate();
  realm->Close();
}

// STUN names are looked up in the socket's own family: an IPv4 socket takes
// the name's A records, an IPv6 one its AAAA records.
TEST(Hysteria2Realm, StunNamesAreLookedUpInTheSocketsFamily) {
  if (auto [probe, perr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("::1"), 0)); perr) {
    GTEST_SKIP() << "no IPv6 loopback: " << perr.Text();
  } else {
    probe->Close();
  }
  auto realm = StartRealm();
  ASSERT_TRUE(realm);
  const std::uint16_t realmPort = realm->AddrList().at(0).Port();
  // One port on both loopbacks; the answer tells which was asked.
  StunResponder stun4("203.0.113.7", 4433);
  StunResponder stun6("203.0.113.8", 4434, "::1", stun4.Port());
  trie::DomainTrie<resolver::HostValue> hosts;
  auto add = [&hosts](const char* name, std::vector<std::string> ips) {
    auto [v, err] = resolver::NewHostValue(ips);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(hosts.Insert(name, v));
  };
  add("a-only.stun.test", {"127.0.0.1"});
  add("aaaa-only.stun.test", {"::1"});
  add("both.stun.test", {"127.0.0.1", "::1"});
  auto savedHosts = resolver::KernelHosts.Load();
  resolver::KernelHosts.Store(std::make_shared<const resolver::Hosts>(std::move(hosts)));
  // A family the hosts lack is not asked of a name service outside.
  resolver::OsResolver.Store(std::make_shared<ostrel::testing::FakeResolver>());
  const bool savedIPv6 = constant::ReadSettings().IPv6;
  constant::EditSettings(&constant::Settings::IPv6, true);

  struct Case {
    const char* bind;
    const char* name;
    std::string want;  // the address learnt; empty: none from STUN
  } cases[] = {
      {"127.0.0.1", "a-only.stun.test", "203.0.113.7:4433"},
      {"::1", "aaaa-only.stun.test", "203.0.113.8:4434"},
      {"::1", "both.stun.test", "203.0.113.8:4434"},
      {"127.0.0.1", "both.stun.test", "203.0.113.7:4433"},
      {"127.0.0.1", "aaaa-only.stun.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " " + c.name);
    auto [sock, serr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address(c.bind), 0));
    ASSERT_FALSE(serr) << serr.Text();
    auto o = HomeRealm("http://127.0.0.1:" + std::to_string(realmPort),
                       std::string(c.name) + ":" + std::to_string(stun4.Port()));
    auto client = StartRealmClient(o, sock, QuickHeartbeats());
    WaitForRealms(realm, 1);
    EXPECT_EQ(realm->server()->Realms(), 1u);
    // Without an answer the socket names its own address.
    EXPECT_EQ(client->Addresses(), std::vector<std::string>{c.want.empty() ? sock->LocalAddr().String() : c.want});
    client->Close();
    WaitForRealms(realm, 0);
    sock->Close();
  }
  constant::EditSettings(&constant::Settings::IPv6, savedIPv6);
  resolver::KernelHosts.Store(savedHosts);
  resolver::OsResolver.Store(nullptr);
  realm->Close();
}

TEST(Hysteria2Outbound, OptionChecks) {
  struct Case {
    const char* name;
    void (*edit)(outbound::Hysteria2Option&);
    const char* err;
  } cases[] = {
      {"no port", [](outbound::Hysteria2Option& o) { o.Port = 0; }, "invalid port"},
      {"ports instead of port",
       [](outbound::Hysteria2Option& o) {
         o.Port = 0;
         o.Ports = "443";
       },
       nullptr},
      {"obfs without password", [](outbound::Hysteria2Option& o) { o.Obfs = "salamander"; }, "missing obfs password"},
      {"gecko sizes",
       [](outbound::Hysteria2Option& o) {
         o.Obfs = "gecko";
         o.ObfsPassword = "x";
         o.ObfsMaxPacketSize = 4000;
       },
       "gecko: invalid packet size range"},
      {"realm with hopping",
       [](outbound::Hysteria2Option& o) {
         o.Ports = "443";
         o.RealmOpts.Enable = true;
       },
       "realm and port hopping are mutually exclusive"},
      {"realm at a url that does not parse",
       [](outbound::Hysteria2Option& o) {
         o.RealmOpts.Enable = true;
         o.RealmOpts.ServerURL = "http://[::1";
       },
       "create control client: invalid server url \"http://[::1\""},
      {"realm with a client certificate that does not load",
       [](outbound::Hysteria2Option& o) {
         o.RealmOpts.Enable = true;
         o.RealmOpts.ServerURL = "https://realm.example";
         o.RealmOpts.Certificate = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
         o.RealmOpts.PrivateKey = "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n";
       },
       "create control client: "},
  };
  for (auto& c : cases) {
    outbound::Hysteria2Option o;
    o.Name = "h";
    o.Server = "127.0.0.1";
    o.Port = 443;
    c.edit(o);
    auto [h, err] = outbound::NewHysteria2(o);
    if (c.err && std::string_view(c.err).ends_with(": ")) {
      EXPECT_TRUE(err.Text().starts_with(c.err)) << c.name << ": " << err.Text();
    } else if (c.err) {
      EXPECT_EQ(err.Text(), c.err) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
  }
  struct Hop {
    const char* ports;
    const char* interval;
    std::vector<std::uint16_t> list;
    std::uint64_t lo, hi;
  } hops[] = {
      {"20000-20002,443", "", {20000, 20001, 20002, 443}, 30, 30},
      {"443", "3", {443}, 5, 5},
      {"443", "10-20", {443}, 10, 20},
      {"443", "20-10", {443}, 10, 20},
      {"443", "8-3", {443}, 5, 8},
  };
  for (auto& h : hops) {
    auto [s, err] = outbound::ParseHysteria2Hopping(h.ports, h.interval);
    ASSERT_FALSE(err) << h.ports << " " << h.interval;
    EXPECT_EQ(s.ports, h.list);
    EXPECT_EQ(s.minSeconds, h.lo) << h.interval;
    EXPECT_EQ(s.maxSeconds, h.hi) << h.interval;
  }
}

}  // namespace
}  // namespace ostrel::listener
