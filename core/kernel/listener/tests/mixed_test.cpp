// The mixed port end to end: real clients (curl, openssl) through the port
// to local servers with the DIRECT behaviour, the peer rules, re-applied
// configurations and malformed input.
#include <gtest/gtest.h>

#include <thread>

#include "core/kernel/common/structure/yaml.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/mixed/mixed.hpp"
#include "core/kernel/listener/socks/socks.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

class MixedPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ClassicPortDefaults(manager_);
    tunnel_ = std::make_shared<DirectTunnel>();
    // A port the system picks: bind once to learn a free one.
    (void)manager_.ReCreateMixed(FreePort(), tunnel_);
    port_ = manager_.GetPorts().MixedPort;
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    manager_.StopListener();
    auth::DefaultAuthStore()->SetAuthenticator(nullptr);
    OpenAccess();
  }
  static int FreePort() { return testutil::FreePort(); }
  std::string Curl(const std::string& proxyArgs, const std::string& url) {
    RunOut r = Shell("curl -s -m 20 " + proxyArgs + " " + url);
    EXPECT_EQ(r.status, 0) << proxyArgs;
    return r.out;
  }

  PortManager manager_;
  std::shared_ptr<DirectTunnel> tunnel_;
  int port_ = 0;
};

TEST_F(MixedPort, CurlThroughEveryProtocol) {
  ASSERT_TRUE(HaveProgram("curl")) << "curl is needed (Debian package curl)";
  OriginServer origin;
  std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/size/100000";
  std::string byName = "http://localhost:" + std::to_string(origin.Port()) + "/size/100000";
  std::string p = std::to_string(port_);
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + p, url).size(), 100000u);
  EXPECT_EQ(Curl("--socks5-hostname 127.0.0.1:" + p, byName).size(), 100000u);
  EXPECT_EQ(Curl("--socks4a 127.0.0.1:" + p, byName).size(), 100000u);
  EXPECT_EQ(Curl("--socks5 127.0.0.1:" + p, url).size(), 100000u);
  EXPECT_EQ(Curl("-p -x http://127.0.0.1:" + p, url).size(), 100000u);  // CONNECT tunnel

  auto seen = tunnel_->Seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].Type, constant::Type::HTTP);
  EXPECT_EQ(seen[1].Type, constant::Type::SOCKS5);
  EXPECT_EQ(seen[1].Host, "localhost");
  EXPECT_EQ(seen[2].Type, constant::Type::SOCKS4);
  EXPECT_EQ(seen[4].Type, constant::Type::HTTPS);
  for (const auto& m : seen) {
    EXPECT_EQ(m.InName, "DEFAULT-MIXED");
    EXPECT_EQ(m.InPort, port_);
    EXPECT_EQ(m.DstPort, origin.Port());
  }
}

TEST_F(MixedPort, ConnectReachesTlsServer) {
  ASSERT_TRUE(HaveProgram("openssl")) << "openssl is needed (Debian package openssl)";
  ASSERT_TRUE(HaveProgram("curl"));
  std::string dir = ::testing::TempDir() + "/mixed_tls";
  Shell("mkdir -p " + dir);
  ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + dir +
                "/key.pem -out " + dir + "/cert.pem")
                .status,
            0);
  int tlsPort = FreePort();
  Child server({"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(tlsPort), "-cert", dir + "/cert.pem",
                "-key", dir + "/key.pem"});
  // Wait until the server accepts.
  for (int i = 0; i < 100 && !RawClient(static_cast<std::uint16_t>(tlsPort)).Connected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RunOut r = Shell("curl -s -k -m 20 -x http://127.0.0.1:" + std::to_string(port_) + " https://localhost:" +
                 std::to_string(tlsPort) + "/");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("s_server"), std::string::npos) << r.out.substr(0, 200);
  auto seen = tunnel_->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Type, constant::Type::HTTPS);
  EXPECT_EQ(seen.back().Host, "localhost");
}

TEST_F(MixedPort, LanRulesAndBindAddress) {
  // allow-lan off: only 127.0.0.1 is bound, whatever the bind address.
  EXPECT_TRUE(RawClient(static_cast<std::uint16_t>(port_), "127.0.0.1").Connected());
  EXPECT_FALSE(RawClient(static_cast<std::uint16_t>(port_), "127.0.0.2").Connected());

  // A peer outside the allowed list is closed before a byte is read.
  inbound::SetAllowedIPs(Prefixes({"10.0.0.0/8"}));
  {
    RawClient c(static_cast<std::uint16_t>(port_));
    ASSERT_TRUE(c.Connected());
    c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.RecvAll(), "");
  }
  // ... and so is one in the denied list.
  inbound::SetAllowedIPs(Prefixes({"0.0.0.0/0"}));
  inbound::SetDisAllowedIPs(Prefixes({"127.0.0.0/8"}));
  {
    RawClient c(static_cast<std::uint16_t>(port_));
    c.Send(B({5, 1, 0}));
    EXPECT_EQ(c.RecvAll(), "");
  }
  EXPECT_EQ(tunnel_->Count(), 0u);

  // allow-lan on with "*" binds every interface.
  OpenAccess();
  manager_.SetAllowLan(true);
  (void)manager_.ReCreateMixed(port_, tunnel_);
  EXPECT_TRUE(RawClient(static_cast<std::uint16_t>(port_), "127.0.0.2").Connected());
}

TEST_F(MixedPort, SkipAuthPrefixesAndDefaultUsers) {
  auth::DefaultAuthStore()->SetAuthenticator(transport::auth::NewAuthenticator({{"u", "p"}}));
  {
    RawClient c(static_cast<std::uint16_t>(port_));
    c.Send(B({5, 1, 0}));
    EXPECT_EQ(c.Recv(2), B({5, 2}));  // credentials wanted
  }
  inbound::SetSkipAuthPrefixes(Prefixes({"127.0.0.1/32"}));
  {
    RawClient c(static_cast<std::uint16_t>(port_));
    c.Send(B({5, 1, 0}));
    EXPECT_EQ(c.Recv(2), B({5, 0}));
  }
}

TEST_F(MixedPort, ReapplyKeepsLiveConnections) {
  OriginServer origin;
  RawClient c(static_cast<std::uint16_t>(port_));
  std::string req = "GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                    "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                    "\r\nProxy-Connection: keep-alive\r\n\r\n";
  ASSERT_TRUE(c.Send(req));
  std::string first = c.RecvUntil("hello");
  ASSERT_NE(first.find("hello"), std::string::npos) << first;

  // The same configuration again: nothing restarts.
  (void)manager_.ReCreateMixed(port_, tunnel_);
  (void)manager_.ReCreateHTTP(0, tunnel_);
  ASSERT_TRUE(c.Send(req));
  std::string second = c.RecvUntil("hello");
  EXPECT_NE(second.find("hello"), std::string::npos) << second;
  EXPECT_EQ(manager_.GetPorts().MixedPort, port_);
}

TEST_F(MixedPort, MalformedInputIsClosedAndOthersGoOn) {
  OriginServer origin;
  // A healthy keep-alive connection in the middle of it all.
  RawClient good(static_cast<std::uint16_t>(port_));
  std::string req = "GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                    "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                    "\r\nProxy-Connection: keep-alive\r\n\r\n";
  ASSERT_TRUE(good.Send(req));
  ASSERT_NE(good.RecvUntil("hello").find("hello"), std::string::npos);

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string random;
  std::srand(7);
  for (int i = 0; i < 3000; ++i) random.push_back(static_cast<char>(std::rand() % 256 | 0x80));
  const Case cases[] = {
      {"random bytes", random},
      {"header over the limit", "GET http://a/ HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"truncated SOCKS5 greeting", B({5, 3, 0})},
      {"truncated SOCKS4 request", B({4, 1, 0})},
      {"bad SOCKS5 address type", B({5, 1, 0, 5, 1, 0, 9, 0, 0})},
  };
  for (const auto& tc : cases) {
    RawClient c(static_cast<std::uint16_t>(port_));
    c.Send(tc.bytes);
    ::shutdown(c.fd(), SHUT_WR);
    std::string got = c.RecvAll();
    // SOCKS5 answers the method selection before it fails; nothing else.
    EXPECT_TRUE(got.empty() || got == B({5, 0})) << tc.name << ": " << got.size();
    EXPECT_EQ(got.find("timeout"), std::string::npos) << tc.name;
  }
  ASSERT_TRUE(good.Send(req));
  EXPECT_NE(good.RecvUntil("hello").find("hello"), std::string::npos);
}

// SOCKS5 with a login: a message of the wrong version or with a reserved
// byte set is refused, and nothing reaches the tunnel.
TEST_F(MixedPort, MalformedSocks5IsRefused) {
  OriginServer origin;
  auth::DefaultAuthStore()->SetAuthenticator(transport::auth::NewAuthenticator({{"alice", "pw"}}));
  const std::string login = B({1, 5}) + "alice" + B({2}) + "pw";
  const std::string dest = B({1, 127, 0, 0, 1, origin.Port() >> 8, origin.Port() & 0xff});
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;  // all the client hears
  };
  const Case cases[] = {
      {"login of version 5", B({5, 1, 2, 5, 5}) + "alice" + B({2}) + "pw" + B({5, 1, 0}) + dest, B({5, 2, 1, 1})},
      {"request of version 4", B({5, 1, 2}) + login + B({4, 1, 0}) + dest, B({5, 2, 1, 0})},
      {"request with a reserved byte", B({5, 1, 2}) + login + B({5, 1, 7}) + dest, B({5, 2, 1, 0})},
  };
  for (const auto& tc : cases) {
    RawClient c(static_cast<std::uint16_t>(port_));
    c.Send(tc.bytes);
    EXPECT_EQ(c.RecvAll(), tc.answer) << tc.name;
  }
  EXPECT_EQ(tunnel_->Count(), 0u);
  // The same login and request, well formed, go through.
  RawClient c(static_cast<std::uint16_t>(port_));
  c.Send(B({5, 1, 2}) + login + B({5, 1, 0}) + dest);
  EXPECT_EQ(c.Recv(4), B({5, 2, 1, 0}));
  EXPECT_EQ(c.Recv(10).substr(0, 3), B({5, 0, 0}));
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.RecvUntil("hello").find("hello"), std::string::npos);
  EXPECT_EQ(tunnel_->Count(), 1u);
}

// SOCKS5 UDP through the relay of the mixed port, with the same checks as
// the TCP side.
// Sends one SOCKS5 datagram to the relay and waits up to `wait` for the echo.
std::string UdpRoundTrip(std::uint16_t relayPort, std::uint16_t echoPort, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relayPort);
  ::inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
  std::string d = B({0, 0, 0, 1, 127, 0, 0, 1, echoPort >> 8, echoPort & 0xff}) + "ping";
  ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  // tv_usec must stay below a second, or the timeout is refused and recv
  // waits for ever.
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[2048];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// While alice holds an authenticated UDP ASSOCIATE on port, the relay
// carries her datagrams under her name; the association ends on return.
void ExpectAliceAssociationServed(std::uint16_t port, std::uint16_t echoPort, DirectTunnel& tunnel) {
  RawClient control(port);
  control.Send(B({5, 1, 2}) + B({1, 5}) + "alice" + B({2}) + "pw" + B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(control.Recv(4), B({5, 2, 1, 0}));
  EXPECT_EQ(control.Recv(10).substr(0, 3), B({5, 0, 0}));
  EXPECT_EQ(UdpRoundTrip(port, echoPort, std::chrono::seconds(5)).substr(10), "ping");
  EXPECT_EQ(tunnel.Seen().back().InUser, "alice");
}

TEST_F(MixedPort, UdpRelayChecksPeersAndUsers) {
  SocketUdpEcho echo;
  auto p = static_cast<std::uint16_t>(port_);
  std::string reply = UdpRoundTrip(p, echo.Port(), std::chrono::seconds(5));
  ASSERT_EQ(reply.size(), 10u + 4u);
  EXPECT_EQ(reply.substr(0, 10), B({0, 0, 0, 1, 127, 0, 0, 1, echo.Port() >> 8, echo.Port() & 0xff}));
  EXPECT_EQ(reply.substr(10), "ping");
  EXPECT_EQ(tunnel_->Seen().back().InName, "DEFAULT-SOCKS");

  // Outside the LAN rules: dropped.
  inbound::SetAllowedIPs(Prefixes({"10.0.0.0/8"}));
  std::size_t before = tunnel_->Count();
  EXPECT_EQ(UdpRoundTrip(p, echo.Port(), std::chrono::milliseconds(500)), "");
  EXPECT_EQ(tunnel_->Count(), before);
  OpenAccess();

  // With users: only a peer with an authenticated association is served.
  auth::DefaultAuthStore()->SetAuthenticator(transport::auth::NewAuthenticator({{"alice", "pw"}}));
  EXPECT_EQ(UdpRoundTrip(p, echo.Port(), std::chrono::milliseconds(500)), "");
  ExpectAliceAssociationServed(p, echo.Port(), *tunnel_);
  // The association ends with its control connection.
  for (int i = 0; i < 100; ++i) {
    if (UdpRoundTrip(p, echo.Port(), std::chrono::milliseconds(200)).empty()) break;
  }
  EXPECT_EQ(UdpRoundTrip(p, echo.Port(), std::chrono::milliseconds(500)), "");
}

// The port is served by one listening socket per io thread; the system
// spreads connections over all of them, and every one is answered.
TEST_F(MixedPort, EveryListeningShardIsServed) {
  auto p = static_cast<std::uint16_t>(port_);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<RawClient>(p));
    clients.back()->Send(B({5, 1, 0}));
  }
  for (auto& c : clients) EXPECT_EQ(c->Recv(2), B({5, 0}));
}

// A named mixed listener with an empty user list asks for no credentials but
// still applies the LAN rules.
TEST_F(MixedPort, NamedListenerWithEmptyUsersKeepsLanCheck) {
  auto [v, yerr] = structure::ParseYAML("{name: m1, type: mixed, listen: 127.0.0.1, port: 0, users: []}");
  ASSERT_FALSE(yerr);
  auto [l, err] = ParseListener(v);
  ASSERT_FALSE(err) << err.Text();
  auth::DefaultAuthStore()->SetAuthenticator(transport::auth::NewAuthenticator({{"u", "p"}}));
  ASSERT_FALSE(l->Listen(tunnel_));
  auto [hp, splitErr] = net::SplitHostPort(l->Address());
  ASSERT_FALSE(splitErr);
  auto port = static_cast<std::uint16_t>(std::stoi(hp.port));
  {
    RawClient c(port);
    c.Send(B({5, 1, 0}));
    EXPECT_EQ(c.Recv(2), B({5, 0}));
  }
  inbound::SetAllowedIPs(Prefixes({"10.0.0.0/8"}));
  {
    RawClient c(port);
    c.Send(B({5, 1, 0}));
    EXPECT_EQ(c.RecvAll(), "");
  }
  l->Close();
}

// A named listener with its own users asks every peer for them, inside or
// outside the LAN rules and the skip-auth prefixes, on the TCP side and on
// its UDP relay; the kernel-wide users and an empty list keep the LAN rules.
TEST_F(MixedPort, NamedListenerOwnUsersReplaceThePeerChecks) {
  SocketUdpEcho echo;
  auth::DefaultAuthStore()->SetAuthenticator(transport::auth::NewAuthenticator({{"u", "p"}}));
  struct Case {
    const char* type;
    const char* users;  // the `users` entry, or none
    std::string greeting;  // the answer to a SOCKS5 greeting outside the LAN rules
  };
  const Case cases[] = {
      {"socks", ", users: [{username: alice, password: pw}]", B({5, 2})},
      {"mixed", ", users: [{username: alice, password: pw}]", B({5, 2})},
      {"mixed", ", users: []", ""},
      {"mixed", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.type) + tc.users);
    OpenAccess();
    auto [v, yerr] = structure::ParseYAML(std::string("{name: n1, type: ") + tc.type +
                                          ", listen: 127.0.0.1, port: 0" + tc.users + "}");
    ASSERT_FALSE(yerr);
    auto [l, err] = ParseListener(v);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(l->Listen(tunnel_));
    auto [hp, splitErr] = net::SplitHostPort(l->Address());
    ASSERT_FALSE(splitErr);
    auto port = static_cast<std::uint16_t>(std::stoi(hp.port));
    inbound::SetAllowedIPs(Prefixes({"10.0.0.0/8"}));
    inbound::SetSkipAuthPrefixes(Prefixes({"127.0.0.1/32"}));
    {
      RawClient c(port);
      c.Send(B({5, 1, 0}));
      // Refused: closed unanswered; else the credentials are asked for.
      EXPECT_EQ(tc.greeting.empty() ? c.RecvAll() : c.Recv(2), tc.greeting);
    }
    if (!tc.greeting.empty()) {
      // The relay serves the sender of an association made with those users.
      EXPECT_EQ(UdpRoundTrip(port, echo.Port(), std::chrono::milliseconds(300)), "");
      ExpectAliceAssociationServed(port, echo.Port(), *tunnel_);
    }
    l->Close();
  }
}

}  // namespace
}  // namespace ostrel::listener
