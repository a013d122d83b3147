/*
 * Runs the OpenVPN outbound against a real openvpn server and checks that traffic really crosses
 * the tunnel. The fixture makes an OpenVPNPeer per test, and a test first starts the server with
 * its options and then derives the outbound's options from the same struct, so that both ends
 * agree. Most tests fetch a page from the server's tunnel address and then look at the server's
 * log, which Start clears, or at the outbound's current session. The server has one fixed port, so
 * it has to be stopped before it is started with other options. Two suites at the end need no
 * server and also run where namespaces are not available.
 */
#include "core/kernel/adapter/outbound/openvpn.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/echoing_resolver.hpp"
#include "core/kernel/adapter/tests/openvpn_peer.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/component/resolver/own_dns.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::outbound {
namespace {

using testing::OpenVPNPeer;
using testing::OpenVPNServerOptions;
using testing::RunTask;

// Holds the peer for one test. SetUp prepares the network and certificates but starts no server,
// because the server options differ from test to test.
class OpenVPNOutbound : public ::testing::Test {
 protected:
  // A machine that lacks the programs or rights skips the test instead of failing it. The first
  // check comes before the peer is made; the second catches what shows only while making it, such
  // as a failed veth pair or certificate. A skip in SetUp keeps the test body from running, so
  // bodies may use peer_ without checking it.
  void SetUp() override {
    if (auto why = testing::OpenVPNPeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
    peer_ = std::make_unique<OpenVPNPeer>();
    if (!peer_->Error().empty()) GTEST_SKIP() << peer_->Error();
  }

  // Builds the client side that matches a server started with the same s. Passing different
  // options to Start and to this leads to a mismatch in protocol, tls-crypt key or login. Cipher
  // and Auth are left at their defaults for the test to set.
  OpenVPNOption Option(const OpenVPNServerOptions& s) const {
    OpenVPNOption o;
    o.Name = "ovpn";
    o.Server = peer_->ServerAddr();
    o.Port = OpenVPNPeer::kPort;
    o.Proto = s.proto;
    o.CA = peer_->File("ca.crt");
    if (s.tlsCrypt) o.TLSCrypt = peer_->File("tc.key");
    if (s.userPass) {
      o.Username = OpenVPNPeer::kUser;
      o.Password = OpenVPNPeer::kPassword;
    } else {
      o.Cert = peer_->File("client.crt");
      o.Key = peer_->File("client.key");
    }
    // Set for the server's "no" as well as "yes": with "no" the server still adds the compression
    // framing to its packets, so the client has to expect it in both cases.
    if (!s.lzo.empty()) o.CompLZO = "yes";
    return o;
  }

  static std::string Page() { return std::string(OpenVPNPeer::kTunnelServer) + ":" + std::to_string(OpenVPNPeer::kPagePort); }

  // The page through a new outbound with these options.
  void ExpectPage(const OpenVPNOption& o, const std::string& label) {
    // A new outbound per call means a new handshake with the current server. The ASSERT lines
    // leave this helper but not the calling test, so a loop in the caller goes on to its next
    // case, and the label tells which one failed.
    auto ob = NewOpenVPN(o);
    ASSERT_TRUE(ob.ok()) << label << ": " << ob.err().Text();
    auto got = RunTask(testing::DialAndFetch(ob.value(), Page()));
    // The server's log goes into the message because the reason for a failed handshake is often
    // visible on that side alone.
    ASSERT_FALSE(got.err()) << label << ": " << got.err().Text() << "\n" << peer_->Log();
    EXPECT_NE(got.value().find("hello through openvpn"), std::string::npos) << label << ": " << got.value();
    EXPECT_FALSE(ob.value()->Close());
  }

  std::unique_ptr<OpenVPNPeer> peer_;
};

// One server accepts all seven data ciphers, so the loop changes just the client's choice and
// leaves the server running. The log keeps growing over the loop, but the search names the cipher,
// so a line from an earlier round cannot satisfy a later one.
TEST_F(OpenVPNOutbound, UdpWithTlsCryptEveryDataCipher) {
  OpenVPNServerOptions s;
  ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
  for (const char* cipher : {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "CHACHA20-POLY1305", "AES-128-CBC",
                             "AES-192-CBC", "AES-256-CBC"}) {
    auto o = Option(s);
    o.Cipher = cipher;
    ExpectPage(o, cipher);
    // The server keyed its data channel with the cipher asked for.
    EXPECT_NE(peer_->Log().find(std::string(",cipher ") + cipher + "' (status=1)"), std::string::npos) << cipher;
  }
  // CBC packets carry the HMAC of the configured digest.
  for (const char* auth : {"SHA1", "SHA512"}) {
    // The digest is part of the server's configuration, so it needs a restart. The CBC rounds
    // above already ran against the default SHA256, which leaves SHA1 and SHA512 for this loop.
    peer_->Stop();
    s.auth = auth;
    ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
    auto o = Option(s);
    o.Cipher = "AES-256-CBC";
    o.Auth = auth;
    ExpectPage(o, auth);
  }
}

// The counterpart of the first test: TCP instead of UDP, and a client certificate instead of a
// user name and password.
TEST_F(OpenVPNOutbound, TcpWithClientCertificateAndUdpFlow) {
  OpenVPNServerOptions s;
  s.proto = "tcp";
  s.userPass = false;
  ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
  auto o = Option(s);
  o.Cipher = "AES-256-GCM";
  ExpectPage(o, "tcp");

  // A UDP flow to an echo server behind the tunnel.
  peer_->Ns().Exec("(socat UDP4-RECVFROM:7777,bind=10.8.0.1,fork EXEC:cat >/dev/null 2>&1 &)");
  auto ob = NewOpenVPN(o).value();
  // The outbound is passed as a parameter, not captured, because a coroutine keeps its parameters
  // in its own frame while captures live in the lambda object, which is a temporary here.
  auto echoed = RunTask([](std::shared_ptr<OpenVPN> ob) -> Task<std::string> {
    auto m = testing::Dest("10.8.0.1:7777", true);
    auto pc = co_await ob->ListenPacketContext(Context::Background(), m);
    if (!pc.ok()) co_return "listen: " + pc.err().Text();
    const std::string msg = "ping over openvpn";
    const auto to = net::Addr::Udp(boost::asio::ip::make_address("10.8.0.1"), 7777);
    std::byte buf[256];
    // The echo server may not be up yet: ask a few times.
    for (int i = 0; i < 20; ++i) {
      co_await pc.value()->WriteTo(std::as_bytes(std::span(msg)), to);
      (void)pc.value()->SetReadDeadline(Clock::now() + std::chrono::milliseconds(300));
      auto r = co_await pc.value()->ReadFrom(buf);
      // A reply ends the loop with the bytes received. A timeout falls through and sends the
      // message again.
      if (!r.err) {
        pc.value()->Close();
        co_return std::string(reinterpret_cast<const char*>(buf), r.n);
      }
    }
    co_return "no echo";
  }(ob));
  EXPECT_EQ(echoed, "ping over openvpn");
  EXPECT_FALSE(ob->Close());
}

// Installs a builder that hands out an echoing resolver, then checks that the outbound passes it
// its configured servers and itself as the way out, and that lookups for both TCP and UDP
// destinations go through it.
TEST_F(OpenVPNOutbound, ResolvesNamesThroughItsOwnServers) {
  OpenVPNServerOptions s;
  ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
  // The resolver's UDP echo behind the tunnel, up before the first query.
  peer_->Ns().Exec(std::string("(socat UDP4-RECVFROM:7007,bind=") + OpenVPNPeer::kTunnelServer +
                   ",fork EXEC:cat >/dev/null 2>&1 &)");
  // Asks ss for a listening UDP socket on port 7007. Without this wait the first query could reach
  // the namespace before socat listens and be lost.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return peer_->Ns().Exec("ss -Hlun sport = :7007").find("7007") != std::string::npos; },
      std::chrono::seconds(5), std::chrono::milliseconds(20)));
  std::shared_ptr<testing::EchoingResolver> made;
  std::vector<std::string> servers;
  std::string viaName;
  // Records what the outbound asked for and keeps a second reference to the resolver in made, so
  // the test can read its counter later.
  resolver::SetOwnResolverBuilder([&](const std::vector<std::string>& list, const constant::ProxyAdapterPtr& via) {
    servers = list, viaName = via->Name();
    made = std::make_shared<testing::EchoingResolver>(via, OpenVPNPeer::kTunnelServer);
    return errors::Result<resolver::ResolverPtr>(made, {});
  });
  auto o = Option(s);
  o.RemoteDnsResolve = true;
  o.Dns = {OpenVPNPeer::kTunnelServer};
  auto ob = NewOpenVPN(o);
  // The builder is process-wide and its lambda refers to locals of this test, so it is removed as
  // soon as the outbound exists. It comes before the ASSERT so that an early exit cannot leave it
  // installed, and a later test relies on finding none.
  resolver::SetOwnResolverBuilder(nullptr);
  ASSERT_TRUE(ob.ok()) << ob.err().Text();
  EXPECT_EQ(servers, std::vector<std::string>{OpenVPNPeer::kTunnelServer});
  EXPECT_EQ(viaName, "ovpn");
  auto page = RunTask(testing::DialAndFetch(ob.value(), "web.test:" + std::to_string(OpenVPNPeer::kPagePort)));
  ASSERT_FALSE(page.err()) << page.err().Text() << "\n" << peer_->Log();
  EXPECT_NE(page.value().find("hello through openvpn"), std::string::npos) << page.value();
  // Shows that the name was looked up by the outbound's own resolver and not by some other route.
  EXPECT_GE(made->asked.load(), 1);
  // UDP destinations by name too, even when an address came with the name.
  auto m = testing::Dest("web.test:7007", true);
  m->DstIP = boost::asio::ip::make_address("192.0.2.1");
  ASSERT_FALSE(RunTask(ob.value()->ResolveUDP(Context::Background(), m)));
  EXPECT_EQ(m->DstIP->to_string(), OpenVPNPeer::kTunnelServer);
  EXPECT_FALSE(ob.value()->Close());
  made.reset();
}

// Builds the outbound from YAML through ParseProxy, so the option names and the lower-case cipher
// name are covered as well. The client says comp-lzo yes in both rounds while the server first
// frames without compressing and then compresses.
TEST_F(OpenVPNOutbound, LzoWithoutTlsCryptFromTheFactory) {
  // Puts four spaces before each line so that the certificate fits the YAML block after "ca: |". A
  // last line without a newline gets one: "a\nb" becomes "    a\n    b\n", with the end of the
  // text standing in for the missing break.
  auto indent = [](const std::string& pem) {
    std::string out;
    std::size_t at = 0;
    while (at < pem.size()) {
      std::size_t nl = pem.find('\n', at);
      if (nl == std::string::npos) nl = pem.size();
      out += "    " + pem.substr(at, nl - at) + "\n";
      at = nl + 1;
    }
    return out;
  };
  // A page that compresses well, so a compressing server does compress it.
  std::string text;
  // 400 lines of 24 bytes, 9600 bytes in all, with just ten different lines. That is also more
  // than one tunnel packet holds, so the reply arrives in several.
  for (int i = 0; i < 400; ++i) text += "hello through openvpn " + std::to_string(i % 10) + "\n";
  for (const char* lzo : {"no", "yes"}) {
    OpenVPNServerOptions s;
    s.tlsCrypt = false;
    s.lzo = lzo;
    ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
    peer_->WritePage("long.txt", text);
    const std::string yaml = "name: ovpn\ntype: openvpn\nserver: " + peer_->ServerAddr() + "\nport: " +
                             std::to_string(OpenVPNPeer::kPort) + "\ncipher: chacha20-poly1305\ncomp-lzo: yes\nping: 1\n"
                             "username: " + OpenVPNPeer::kUser + "\npassword: " + OpenVPNPeer::kPassword + "\nca: |\n" +
                             indent(peer_->File("ca.crt"));
    auto p = adapter::ParseProxy(testing::Yaml(yaml));
    ASSERT_FALSE(p.err()) << p.err().Text();
    auto got = RunTask(testing::DialAndFetch(p.value(), Page()));
    ASSERT_FALSE(got.err()) << lzo << ": " << got.err().Text() << "\n" << peer_->Log();
    EXPECT_NE(got.value().find("hello through openvpn"), std::string::npos) << lzo;
    // A second connection that writes its own request, to get the long page instead of the short
    // one fetched above.
    auto d = RunTask(p.value()->DialContext(Context::Background(), testing::Dest(Page())));
    ASSERT_FALSE(d.err()) << d.err().Text();
    // HTTP/1.0 without keep-alive: the server closes after the reply, and that end of stream is
    // what lets ReadAll return.
    const std::string req = "GET /long.txt HTTP/1.0\r\n\r\n";
    auto body = RunTask([](net::ConnPtr c, std::string req) -> Task<std::string> {
      co_await c->Write(std::as_bytes(std::span(req)));
      auto all = co_await testing::ReadAll(c);
      co_return all.data;
    }(d.value(), req));
    // Looks for the whole text in one piece, so a single byte wrongly decompressed fails the test.
    // The response headers in front do not matter to the search.
    EXPECT_NE(body.find(text), std::string::npos) << lzo << ": " << body.size();
    EXPECT_FALSE(p.value()->Close());
    peer_->Stop();
  }
}

// The password differs from the one the server's check script accepts. The server's refusal has to
// reach the caller as the dial's error, and within 15 seconds, so that a client that ignored the
// message and waited is noticed.
TEST_F(OpenVPNOutbound, AuthFailedEndsTheHandshakeAtOnce) {
  OpenVPNServerOptions s;
  ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
  auto o = Option(s);
  o.Password = "wrong";
  auto ob = NewOpenVPN(o).value();
  const auto start = Clock::now();
  auto got = RunTask(testing::DialAndFetch(ob, Page()));
  ASSERT_TRUE(got.err());
  EXPECT_NE(got.err().Text().find("OpenVPN handshake: openvpn server refused authentication: AUTH_FAILED"),
            std::string::npos)
      << got.err().Text();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  EXPECT_FALSE(ob->Close());
}

// The two certificates fail in different ways and must give different texts: "client" has an
// extended key usage for clients, "noeku" has no such extension at all.
TEST_F(OpenVPNOutbound, ServerCertificateMustBeForAServer) {
  // Both chain to the CA; neither is marked for TLS servers.
  const std::pair<const char*, const char*> cases[] = {{"client", "unsuitable certificate purpose"},
                                                       {"noeku", "lacks TLS Web Server Authentication"}};
  for (const auto& [cert, why] : cases) {
    OpenVPNServerOptions s;
    s.cert = cert;
    ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
    auto ob = NewOpenVPN(Option(s)).value();
    auto got = RunTask(testing::DialAndFetch(ob, Page()));
    ASSERT_TRUE(got.err()) << cert;
    // The prefix shows that the failure came in the TLS handshake, and the next check shows which
    // rule refused the certificate.
    EXPECT_NE(got.err().Text().find("OpenVPN handshake: openvpn tls handshake: "), std::string::npos) << got.err().Text();
    EXPECT_NE(got.err().Text().find(why), std::string::npos) << got.err().Text();
    EXPECT_FALSE(ob->Close());
    peer_->Stop();
  }
}

// Counts occurrences, moving one character on after each hit, so overlapping ones count too: "aa"
// is found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until the outbound has no session (or has one again); false at the limit.
bool WaitSession(const OpenVPN& ob, bool up, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    // Compares presence with the wish, so one loop serves both directions: with up false it
    // returns once CurrentClient is null.
    if ((ob.CurrentClient() != nullptr) == up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Lowers the packet limit of a key to 40 and fetches repeatedly. Reaching the limit must end the
// session, and a later dial must then bring up a new one.
TEST_F(OpenVPNOutbound, SessionEndsBeforeItsKeyIsSpent) {
  OpenVPNServerOptions s;
  ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
  auto o = Option(s);
  auto cfg = std::make_shared<transport::openvpn::ClientConfig>();
  // The outbound as the factory makes it, but with a key good for few packets.
  {
    // A throwaway outbound that is never dialled: NewOpenVPN turns the options into a full client
    // configuration, which is copied so that one field can be changed.
    auto made = NewOpenVPN(o).value();
    *cfg = made->Config();
  }
  cfg->MaxPacketsPerKey = 40;
  // Puts together by hand what the real outbound needs, with the changed configuration in place of
  // the one derived from the options.
  auto base = o.Base(o.Name, cfg->RemoteAddress(), AdapterType::OpenVPN);
  auto ob = std::make_shared<OpenVPN>(std::move(base), o, cfg);
  // How many fetches a key carries depends on how the stack packs them, so
  // fetch until a second session has come, at most 40 times.
  int ok = 0, fetches = 0;
  // Counts completed handshakes from the server's side. The log begins afresh at Start, so the
  // number covers this test alone.
  auto handshakes = [&] { return Count(peer_->Log(), "Peer Connection Initiated"); };
  // At least 12 fetches even if the second handshake comes early, and at most 40 if it never
  // comes.
  while (fetches < 40 && (fetches < 12 || handshakes() < 2u)) {
    ++fetches;
    auto got = RunTask(testing::DialAndFetch(ob, Page()));
    if (!got.err() && got.value().find("hello through openvpn") != std::string::npos) ++ok;
  }
  // Each session carried a few fetches, then gave way to a new handshake.
  EXPECT_GE(ok, fetches / 2);
  EXPECT_GE(handshakes(), 2u) << peer_->Log();
  EXPECT_FALSE(ob->Close());
}

// Echoes a numbered pattern through c in 16 KiB steps until done() holds
// (and at least one step more) or the limit passes; the first difference
// or error, empty when every byte came back as sent.
Task<std::string> EchoUntil(net::ConnPtr c, std::function<bool()> done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  std::uint32_t n = 0;
  std::vector<std::byte> out(16384), in(16384);
  for (bool last = false; !last && Clock::now() < until; ++n) {
    // Asked before the write, so the step that follows a true answer still runs. That last step
    // carries data after the final renegotiation and shows that the new keys work.
    last = done();
    // Neighbouring bytes differ by 7 and the same place in the next step differs by 131, so lost,
    // repeated or stale data shows. Step 0 begins 0, 7, 14; step 1 begins 131, 138; step 2 begins
    // at 262 & 0xFF = 6.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>((n * 131 + i * 7) & 0xFF);
    IoResult w = co_await c->Write(out);
    if (w.err()) co_return "write " + std::to_string(n) + ": " + w.err().Text();
    // A read may return part of a step, so it goes on until all 16384 bytes are in, and each step
    // is checked before the next is sent.
    for (std::size_t got = 0; got < in.size();) {
      IoResult r = co_await c->Read(std::span(in).subspan(got));
      if (r.err()) co_return "read " + std::to_string(n) + ": " + r.err().Text();
      got += r.value();
    }
    if (in != out) co_return "step " + std::to_string(n) + " came back changed";
    // The context is used as a 20 ms timer. The pause stretches the transfer over the time the
    // renegotiations need without sending at full speed.
    auto [t, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
    co_await t->Wait();
    cancel();
  }
  // Asked again, because the loop also ends when the time limit passes. Unchanged data without the
  // expected renegotiations still counts as a failure.
  co_return done() ? std::string() : "stopped after " + std::to_string(n) + " steps without the renegotiations";
}

// Keeps one connection busy while the keys are renewed, in two cases at the server's wish and in
// one at the client's. The transfer must come back intact and the session must stay the same one.
TEST_F(OpenVPNOutbound, RenegotiatesKeysInPlaceDuringATransfer) {
  struct Case {
    const char* label;
    std::string proto;
    std::string serverExtra;        // the server renegotiates by time
    // In the server cases this is 0xE0000000, more than three billion packets, which the transfer
    // cannot reach in 40 seconds, so the client does not start a renegotiation of its own there.
    std::uint32_t renegotiatePackets;  // the client renegotiates by packet count
  };
  const Case cases[] = {
      {"server every 5 s over udp", "udp", "reneg-sec 5\n", 0xE0000000u},
      {"server every 5 s over tcp", "tcp", "reneg-sec 5\n", 0xE0000000u},
      {"client every 400 packets", "udp", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OpenVPNServerOptions s;
    s.proto = c.proto;
    s.extra = c.serverExtra;
    ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
    // Starts the echo service in the first round and returns at once in the later ones, since the
    // service outlives a server restart.
    ASSERT_TRUE(peer_->StartEcho()) << peer_->Error();
    auto o = Option(s);
    auto cfg = std::make_shared<transport::openvpn::ClientConfig>();
    {
      auto made = NewOpenVPN(o).value();
      *cfg = made->Config();
    }
    cfg->RenegotiatePackets = c.renegotiatePackets;
    auto base = o.Base(o.Name, cfg->RemoteAddress(), AdapterType::OpenVPN);
    auto ob = std::make_shared<OpenVPN>(std::move(base), o, cfg);
    auto d = RunTask(ob->DialContext(Context::Background(),
                                     testing::Dest(std::string(OpenVPNPeer::kTunnelServer) + ":" +
                                                   std::to_string(OpenVPNPeer::kEchoPort))));
    ASSERT_FALSE(d.err()) << d.err().Text() << "\n" << peer_->Log();
    // Kept for the whole round, so that the comparison further down can tell this very session
    // from one set up anew.
    auto client = ob->CurrentClient();
    ASSERT_TRUE(client);
    // Waits for two renegotiations. The first shows that keys can be replaced, the second that
    // already replaced keys can be replaced again.
    const std::string why = RunTask(EchoUntil(
        d.value(), [&] { return client->Renegotiations() >= 2; }, std::chrono::seconds(40)));
    EXPECT_EQ(why, "") << peer_->Log();
    d.value()->Close();
    // One session the whole time, its keys renewed within it: the server
    // saw one connection and three logins.
    EXPECT_EQ(ob->CurrentClient(), client);
    EXPECT_FALSE(client->EndReason()) << client->EndReason().Text();
    const std::string log = peer_->Log();
    EXPECT_EQ(Count(log, "Peer Connection Initiated"), 1u) << log;
    // One login for the first handshake and one for each of the two renegotiations makes three.
    // More may have been logged, as the server's timer can fire again before the check.
    EXPECT_GE(Count(log, "authentication succeeded"), 3u) << log;
    EXPECT_FALSE(ob->Close());
    peer_->Stop();
  }
}

// Freezes the server process so that it falls silent without closing anything. The client has to
// notice by itself, drop the session after two seconds without traffic, and connect again on the
// next dial.
TEST_F(OpenVPNOutbound, PingRestartGivesUpASilentServer) {
  OpenVPNServerOptions s;
  ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
  auto o = Option(s);
  o.PingRestart = 2;
  auto ob = NewOpenVPN(o).value();
  ASSERT_FALSE(RunTask(testing::DialAndFetch(ob, Page())).err());
  // A missing pid file reads as empty text and becomes 0. The check below matters because kill
  // with pid 0 would signal the test's own process group.
  const int pid = std::atoi(peer_->File("server.pid").c_str());
  ASSERT_GT(pid, 0);
  kill(pid, SIGSTOP);
  const auto stopped = Clock::now();
  const bool ended = WaitSession(*ob, false, std::chrono::seconds(10));
  const auto took = Clock::now() - stopped;
  // Comes before the assertion, so that a failed test does not leave the server frozen, when it
  // could not act on the SIGTERM meant to stop it.
  kill(pid, SIGCONT);
  ASSERT_TRUE(ended);
  // One second and not two, because the silence is counted from the last packet received, which
  // may have come a little before the freeze.
  EXPECT_GE(took, std::chrono::seconds(1));
  auto again = RunTask(testing::DialAndFetch(ob, Page()));
  EXPECT_FALSE(again.err()) << again.err().Text();
  EXPECT_FALSE(ob->Close());
}

// Compares two sessions on one server, one without a ping interval and one with an interval of a
// second, under a clock that the test moves by hand.
TEST_F(OpenVPNOutbound, KeepAlivePingsOnlyWhenIdle) {
  OpenVPNServerOptions s;
  s.keepalive = "1 10";  // the server pings an idle link every second
  ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
  auto quiet = Option(s);
  auto pinging = Option(s);
  pinging.Ping = 1;
  rt::testing::DrivenClock clock;
  auto a = NewOpenVPN(quiet).value();
  auto b = NewOpenVPN(pinging).value();
  ASSERT_FALSE(RunTask(testing::DialAndFetch(a, Page())).err());
  ASSERT_FALSE(RunTask(testing::DialAndFetch(b, Page())).err());
  // After a jump of 3.5 seconds, an idle time below 2.5 seconds can only come from a packet sent
  // or received after the jump. This is what the waits below look for.
  clock.Advance(std::chrono::milliseconds(3500));
  // Without ping nothing was sent since the fetch; with it, a ping once the
  // client's second is up.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return b->CurrentClient()->SinceSend() < std::chrono::milliseconds(2500); }));
  // Read after b has pinged, so the quiet outbound had the same chance to send and did not use it.
  EXPECT_GE(a->CurrentClient()->SinceSend(), std::chrono::seconds(3));
  // The server's pings (a second of its own time apart) count as received
  // though they carry no packet.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return a->CurrentClient()->SinceReceive() < std::chrono::milliseconds(2500); }));
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
}

TEST_F(OpenVPNOutbound, PushedIPv6AddressCarriesIPv6) {
  OpenVPNServerOptions s;
  // The server takes fd00:8::1 from this network and gives the client an address next to it. The
  // page server is bound to "::", so the same port answers over IPv6.
  s.extra = "server-ipv6 fd00:8::/64\n";
  ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
  auto ob = NewOpenVPN(Option(s)).value();
  auto got = RunTask(testing::DialAndFetch(ob, "[fd00:8::1]:" + std::to_string(OpenVPNPeer::kPagePort)));
  ASSERT_FALSE(got.err()) << got.err().Text() << "\n" << peer_->Log();
  EXPECT_NE(got.value().find("hello through openvpn"), std::string::npos);
  EXPECT_FALSE(ob->Close());
}

// A pushed route whose mask is not contiguous is dropped; the session with
// the server's other options comes up.
TEST_F(OpenVPNOutbound, PushedRouteWithABadMaskIsDropped) {
  OpenVPNServerOptions s;
  // The first mask has a zero byte between two full ones, the second is an ordinary /16. Having
  // both in one reply shows that the bad one does not make the client reject the whole reply.
  s.extra = "push \"route 10.9.0.0 255.0.255.0\"\npush \"route 10.10.0.0 255.255.0.0\"\n";
  ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
  ExpectPage(Option(s), "bad route mask");
}

// A UDP relay between the outbound and the server that sends every packet
// of the server twice, as an attacker replaying what it saw would.
class DoublingRelay {
 public:
  // Takes a free loopback port for the client side and a connected socket for the server side. The
  // thread starts last, when both sockets and the port are set, because Loop uses them without a
  // lock.
  DoublingRelay(const std::string& server, int port) {
    listen_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Being connected, this socket receives datagrams from the server alone and can use plain send
    // and recv.
    up_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, server.c_str(), &s.sin_addr);
    ::connect(up_, reinterpret_cast<sockaddr*>(&s), sizeof s);
    thread_ = std::thread([this] { Loop(); });
  }
  ~DoublingRelay() {
    // The flag first, then the join, then the closes: the loop may still be using the sockets
    // until the thread has ended. It looks at the flag at least every 100 ms when idle.
    stop_ = true;
    thread_.join();
    ::close(listen_);
    ::close(up_);
  }
  int Port() const { return port_; }

 private:
  void Loop() {
    sockaddr_in client{};
    // Zero until the client's first datagram. Until then there is no address to answer to, so
    // packets from the server are not read.
    socklen_t clientLen = 0;
    char buf[65536];
    while (!stop_) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {up_, POLLIN, 0}};
      // A timeout or a failed poll both lead back to the stop flag.
      if (::poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        // recvfrom overwrites the length with the real one, so it is set to the full size before
        // each call. Replies go to whoever sent last, which is enough for one client.
        clientLen = sizeof client;
        ssize_t n = ::recvfrom(listen_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &clientLen);
        if (n > 0) ::send(up_, buf, static_cast<std::size_t>(n), 0);
      }
      if ((fds[1].revents & POLLIN) && clientLen > 0) {
        ssize_t n = ::recv(up_, buf, sizeof buf, 0);
        // Both copies go out back to back. The test's dropped-replay count depends on this
        // direction; the client's own packets pass through once.
        for (int copy = 0; copy < 2 && n > 0; ++copy)
          ::sendto(listen_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), clientLen);
      }
    }
  }
  int listen_ = -1, up_ = -1, port_ = 0;
  // Written by the destructor's thread and read by the relay's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Puts the relay between client and server and expects the page to arrive as usual, with the
// copies seen and counted.
TEST_F(OpenVPNOutbound, ReplayedServerPacketsAreRefused) {
  OpenVPNServerOptions s;
  ASSERT_TRUE(peer_->Start(s)) << peer_->Error();
  DoublingRelay relay(peer_->ServerAddr(), OpenVPNPeer::kPort);
  auto o = Option(s);
  // The client is pointed at the relay, which knows the server's real address.
  o.Server = "127.0.0.1";
  o.Port = relay.Port();
  auto ob = NewOpenVPN(o).value();
  // Every control and data packet arrives twice; the copies change nothing.
  auto got = RunTask(testing::DialAndFetch(ob, Page()));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello through openvpn"), std::string::npos);
  auto client = ob->CurrentClient();
  ASSERT_TRUE(client);
  // The page alone would also load if the copies had been taken in unnoticed. The counter shows
  // that at least four control packets were recognized as repeats.
  EXPECT_GT(client->Control().ReplaysDropped(), 3u);
  EXPECT_FALSE(ob->Close());
}

// Checks that Close wakes dials that wait for a handshake, both the one driving it and the one
// queued behind it. A plain UDP socket plays the server, so no namespace is needed.
TEST(OpenVPNOutboundSetup, CloseEndsWaitingDials) {
  // A server that takes the hard reset and never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  OpenVPNOption o;
  o.Name = "silent";
  o.Server = "127.0.0.1";
  o.Port = ntohs(a.sin_port);
  o.CA = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  o.Username = "u";
  auto ob = NewOpenVPN(o).value();
  // Closed once the hard reset has come: the dials are waiting by then.
  std::thread closer([ob, fd] {
    char b;
    // MSG_DONTWAIT makes an empty socket return -1 at once, so the wait polls instead of blocking.
    // MSG_PEEK leaves the datagram in the queue.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0; }));
    EXPECT_FALSE(ob->Close());
  });
  const auto start = Clock::now();
  auto results = RunTask([](std::shared_ptr<OpenVPN> ob) -> Task<std::vector<std::string>> {
    // Two dials: one sets the session up, the other waits for it.
    auto first = std::make_shared<transport::openvpn::AsyncQueue<std::string>>(2);
    for (int i = 0; i < 2; ++i)
      rt::Spawn(co_await asio::this_coro::executor,
                [](std::shared_ptr<OpenVPN> ob, std::shared_ptr<transport::openvpn::AsyncQueue<std::string>> q) -> Task<void> {
                  auto d = co_await ob->DialContext(Context::Background(), testing::Dest("10.0.0.1:80"));
                  q->TryPush(d.err().Text());
                }(ob, first),
                "test.dial");
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) out.push_back((co_await first->Pop(Context::Background())).value());
    co_return out;
  }(ob));
  // The closer still reads from fd, so it must be finished before the socket is closed.
  closer.join();
  ::close(fd);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(results, (std::vector<std::string>{"context canceled", "context canceled"}));
}

// Covers what the constructor decides without any network: the protocol's spelling, the need for a
// resolver builder, and the address and abilities it reports.
TEST(OpenVPNOutboundOptions, RefusedAtConstruction) {
  OpenVPNOption o;
  o.Name = "x";
  o.Server = "vpn.example";
  o.Port = 1194;
  o.CA = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  o.Username = "u";
  o.Proto = "udp6";
  EXPECT_EQ(NewOpenVPN(o).err().Text(), "unsupported openvpn proto \"udp6\": only udp and tcp are supported");
  o.Proto = "";
  // Own name servers need the DNS layer, which these tests do not have;
  // without servers there is no own resolver to build.
  o.RemoteDnsResolve = true;
  o.Dns = {"192.0.2.53"};
  // Holds only while no builder is installed in this process, so a test that sets one has to
  // remove it again.
  EXPECT_EQ(NewOpenVPN(o).err().Text(), "own dns resolver builder is not installed");
  // RemoteDnsResolve stays on here. With the server list empty it no longer leads to a builder
  // call, and construction succeeds.
  o.Dns.clear();
  EXPECT_TRUE(NewOpenVPN(o).ok());
  // Upper case, the address family digit and the "-client" ending are all dropped: the
  // configuration ends up with plain "tcp".
  o.Proto = "TCP4-Client";
  auto ok = NewOpenVPN(o);
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  EXPECT_EQ(ok.value()->Config().Proto, "tcp");
  EXPECT_EQ(ok.value()->Addr(), "vpn.example:1194");
  EXPECT_TRUE(ok.value()->SupportUDP());
  EXPECT_TRUE(ok.value()->IsL3Protocol(constant::Metadata{}));
  // Closed before any dial: every dial fails with the cancellation.
  EXPECT_FALSE(ok.value()->Close());
  auto d = RunTask(ok.value()->DialContext(Context::Background(), testing::Dest("10.0.0.1:80")));
  EXPECT_EQ(d.err().Text(), "context canceled");
}

}  // namespace
}  // namespace ostrel::outbound
