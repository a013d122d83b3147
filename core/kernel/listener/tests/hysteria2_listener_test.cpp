// The Hysteria2 listener: our outbound through it to local origins, TCP and
// UDP, with and without salamander; the masquerade site for visitors that do
// not authenticate; settings that refuse to start.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/kernel/adapter/outbound/hysteria2.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/hysteria2/hysteria2.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/http/h3.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;
using tlstest::CertMaker;

const CertMaker& ServerCert() {
  static const CertMaker c{CertMaker::Options().Cn("hy2").Names({"DNS:localhost", "IP:127.0.0.1"})};
  return c;
}

Task<net::PacketReadResult> ReadFrom(net::PacketConnPtr pc, std::span<std::byte> b) { co_return co_await pc->ReadFrom(b); }

class Hysteria2Port : public ::testing::Test {
 protected:
  void SetUp() override {
    oldHome_ = constant::KernelPaths().HomeDir();
    constant::KernelPaths().SetHomeDir(dir_.Path());
    dir_.Write("port.crt", ServerCert().CertPEM());
    dir_.Write("port.key", ServerCert().KeyPEM());
    tunnel_ = std::make_shared<DirectTunnel>();
  }
  void TearDown() override {
    if (l_) l_->Close();
    constant::KernelPaths().SetHomeDir(oldHome_);
  }
  hysteria2::Hysteria2Server Cfg() {
    hysteria2::Hysteria2Server c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.Users = {{"alice", "alice pw"}, {"bob", "bob pw"}};
    c.Certificate = "port.crt";
    c.PrivateKey = "port.key";
    c.Down = "100 Mbps";
    return c;
  }
  std::uint16_t Start(hysteria2::Hysteria2Server c) {
    auto [l, err] = hysteria2::Listener::New(std::move(c), tunnel_, {});
    EXPECT_FALSE(err) << err.Text();
    if (!l) return 0;
    l_ = l;
    return l->AddrList().at(0).Port();
  }
  std::shared_ptr<outbound::Hysteria2> Client(std::uint16_t port, const std::string& password,
                                              const std::string& obfs = "") {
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
    auto [t, err] = outbound::NewHysteria2(o);
    EXPECT_FALSE(err) << err.Text();
    return t;
  }

  testsupport::TempDir dir_{"hysteria2-listener"};
  std::string oldHome_;
  std::shared_ptr<DirectTunnel> tunnel_;
  std::shared_ptr<hysteria2::Listener> l_;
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
    std::vector<std::byte> b(65536);
    for (std::size_t size : {std::size_t{1}, std::size_t{1200}, std::size_t{2048}}) {
      std::string msg(size, static_cast<char>('a' + size % 26));
      ASSERT_FALSE(RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr())).err());
      auto r = RunTask(ReadFrom(l.value(), b));
      ASSERT_FALSE(r.err) << r.err.Text();
      ASSERT_EQ(r.n, size);
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(b.data()), r.n) == msg) << size;
    }
    l.value()->Close();
    EXPECT_EQ(tunnel_->Seen().at(1).InUser, "bob");
    t->Close();
    l_->Close();
    l_ = nullptr;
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
  t->Close();
}

TEST_F(Hysteria2Port, WrongPasswordNeverReachesTheTunnel) {
  std::uint16_t port = Start(Cfg());
  auto t = Client(port, "mallory");
  auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:9"));
  ASSERT_TRUE(f.err());
  EXPECT_EQ(f.err().Text(), "hysteria2: authentication failed, status code 404");
  EXPECT_EQ(tunnel_->Count(), 0u);
}

Task<errors::Result<transport::http3::Response>> Visit(std::uint16_t port, std::string path) {
  auto [u, uerr] = net::ListenUdp(rt::NewStrand(), boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  if (uerr) co_return uerr;
  quic::TlsClientConfig tls;
  tls.serverName = "localhost";
  tls.alpn.push_back("h3");
  tls.skipVerify = true;
  quic::Config cfg;
  auto to = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), port);
  auto [q, err] = co_await quic::Dial(u, to, tls, cfg, false);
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
  EXPECT_EQ(tunnel_->Count(), 0u);
  l_->Close();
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
  };
  for (auto& c : cases) {
    outbound::Hysteria2Option o;
    o.Name = "h";
    o.Server = "127.0.0.1";
    o.Port = 443;
    c.edit(o);
    auto [h, err] = outbound::NewHysteria2(o);
    if (c.err) EXPECT_EQ(err.Text(), c.err) << c.name;
    else EXPECT_FALSE(err) << c.name << ": " << err.Text();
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
