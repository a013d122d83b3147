// The trusttunnel outbound: plain TCP through nghttpx (an HTTP/2 proxy on
// TLS) in front of squid, the pool's choice of client, and the settings it
// refuses.
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/trusttunnel.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/transport/trusttunnel/client.hpp"

namespace ostrel::testing {
namespace {

namespace tt = transport::trusttunnel;

// The "-s" flag makes nghttpx a forward proxy, which ends TLS on its own port and passes requests
// on to squid. The empty configuration file keeps the machine's settings out.
Peer StartNghttpx(int squidPort, const TestCert& cert) {
  Peer p;
  p.port = FreePort();
  const std::string& d = p.dir->Path();
  std::string bin = FindProgram("nghttpx");
  // nghttpx reads its two plain arguments by position, the private key first and then the
  // certificate.
  p.ok = p.daemon->Start({bin.empty() ? "/usr/sbin/nghttpx" : bin, "--conf=/dev/null", "-s",
                          "-f127.0.0.1," + std::to_string(p.port), "-b127.0.0.1," + std::to_string(squidPort),
                          "--workers=1", "--no-ocsp", "--errorlog-file=" + d + "/error.log", cert.keyPath,
                          cert.certPath},
                         p.port, d + "/nghttpx.out");
  return p;
}

TEST(TrustTunnelOutbound, PlainTcpThroughNghttpxInFrontOfSquid) {
  HttpServer origin;
  Peer squid = StartSquid();
  ASSERT_TRUE(squid.ok) << squid.Error();
  TempDir dir;
  TestCert cert = MakeCert(dir);
  ASSERT_TRUE(cert.error.empty()) << cert.error;
  // Started last because its command line needs squid's port and the certificate files.
  Peer front = StartNghttpx(squid.port, cert);
  ASSERT_TRUE(front.ok) << front.Error();

  outbound::TrustTunnelOption o;
  o.Name = "tt";
  o.Server = "127.0.0.1";
  o.Port = front.port;
  o.UserName = "user";
  o.Password = "pass";
  o.SkipCertVerify = true;
  auto [t, err] = outbound::NewTrustTunnel(o);
  ASSERT_FALSE(err) << err.Text();
  const std::string dest = "127.0.0.1:" + std::to_string(origin.Port());
  // The fetches run one after another through the same outbound, so the later ones can reuse what
  // the first one opened.
  for (int i = 0; i < 3; ++i) {
    auto f = RunTask(DialAndFetch(t, dest));
    ASSERT_FALSE(f.err()) << i << ": " << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
  }
  EXPECT_EQ(origin.Requests(), 3);
  // One session after three fetches shows that the tunnels shared a single HTTP/2 connection.
  EXPECT_EQ(t->Pool()->Clients().at(0)->Sessions(), 1u);
  EXPECT_FALSE(t->Close());
}

// A pool whose carrier never connects: tunnels stay open (and counted) until
// closed, which is all the choice of client looks at.
tt::ClientOptions Unreachable(int maxConnections, int minStreams, int maxStreams) {
  tt::ClientOptions o;
  // The pool's Dial returns a tunnel without reporting this error; it surfaces at the first read,
  // as the end of the pool test checks.
  o.dial = [](std::vector<std::string>) -> Task<errors::Result<tt::h2::SessionPtr>> {
    co_return Error::New("unreachable");
  };
  o.maxConnections = maxConnections;
  o.minStreams = minStreams;
  o.maxStreams = maxStreams;
  return o;
}

TEST(TrustTunnelPool, ChoosesTheLeastBusyClientByTheLimits) {
  struct Case {
    const char* name;
    int maxConnections, minStreams, maxStreams;
    int tunnels;
    std::vector<std::int64_t> counts;  // per client, oldest first
  } cases[] = {
      // The defaults: five on the first client, then a second one.
      {"defaults", 0, 0, 0, 6, {5, 1}},
      {"defaults filled", 0, 0, 0, 45, {6, 6, 6, 6, 6, 5, 5, 5}},
      {"no limit, busy means new", 0, 3, 0, 4, {1, 1, 1, 1}},
      {"four streams a client", 0, 0, 4, 9, {4, 4, 1}},
      {"one connection", 1, 5, 0, 7, {7}},
  };
  // With the defaults, 45 tunnels put five on each of eight clients (40), and the last five go one
  // each to the first five. Without a connection limit, minStreams has no effect on the count:
  // four tunnels open four clients. With one connection allowed, all seven share it, although
  // minStreams is 5.
  for (const auto& cs : cases) {
    auto [pool, err] = tt::PoolClient::New(Unreachable(cs.maxConnections, cs.minStreams, cs.maxStreams));
    ASSERT_FALSE(err) << cs.name;
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < cs.tunnels; ++i) {
      auto c = pool->Dial("example.com:443");
      ASSERT_FALSE(c.err()) << cs.name;
      // Kept open until the counts are read, because a closed tunnel no longer counts.
      open.push_back(c.value());
    }
    std::vector<std::int64_t> counts;
    // Clients() must list the oldest first for the comparison with the table to hold.
    for (const auto& c : pool->Clients()) counts.push_back(c->Count());
    EXPECT_EQ(counts, cs.counts) << cs.name;
    // A closed tunnel gives its slot back, once; an idle client is reused.
    for (auto& c : open) {
      c->Close();
      // The second Close must change nothing; counting it again would push the client below zero,
      // which the next check would catch.
      c->Close();
    }
    for (const auto& c : pool->Clients()) EXPECT_EQ(c->Count(), 0) << cs.name;
    // Clients stay in the pool at a count of zero, so one more dial must leave the size unchanged.
    const std::size_t clients = pool->Clients().size();
    auto again = pool->Dial("example.com:443");
    EXPECT_EQ(pool->Clients().size(), clients) << cs.name;
    // The carrier's failure is the tunnel's first read error.
    std::byte b[8];
    // The lambda captures nothing and takes the connection by value, so the coroutine's own frame
    // keeps it alive during the read.
    auto r = RunTask([](net::ConnPtr c, std::span<std::byte> b) -> Task<IoResult> { co_return co_await c->Read(b); }(
        again.value(), b));
    EXPECT_EQ(r.err().Text(), "unreachable") << cs.name;
    again.value()->Close();
    pool->Close();
    EXPECT_TRUE(pool->Clients().empty());
  }
}

TEST(TrustTunnelOutbound, SettingsAndAuthorization) {
  struct Case {
    const char* name;
    bool quic;
    std::vector<std::string> alpn;
    const char* err;
  } cases[] = {
      {"h3 needs h3", true, {"h2"}, "require alpn h3"},
      {"h2 needs h2", false, {"http/1.1"}, "require alpn h2"},
      {"h2 among others", false, {"http/1.1", "h2"}, ""},
      {"empty means the carrier's", true, {}, ""},
  };
  for (const auto& cs : cases) {
    outbound::TrustTunnelOption o;
    o.Name = "tt";
    o.Server = "127.0.0.1";
    // Construction does not connect, so nothing has to listen on this port.
    o.Port = 1;
    o.Quic = cs.quic;
    o.ALPN = cs.alpn;
    auto [t, err] = outbound::NewTrustTunnel(o);
    // An accepted case has an empty error text, so this one comparison covers both outcomes.
    EXPECT_EQ(err.Text(), cs.err) << cs.name;
    // Refused settings yield no outbound, so the capability checks run only for the accepted
    // cases.
    if (t) {
      EXPECT_FALSE(t->SupportUDP()) << cs.name;
      EXPECT_TRUE(t->SupportUOT()) << cs.name;
    }
  }
  // The encoded text is "alice:", so the colon stays even when the password is empty.
  EXPECT_EQ(tt::BuildAuth("alice", ""), "Basic YWxpY2U6");
  // Encodes "a:b:c" with the password's colon unescaped; Basic authentication splits at the first
  // colon, so the password is still read as "b:c".
  EXPECT_EQ(tt::BuildAuth("a", "b:c"), "Basic YTpiOmM=");
}

}  // namespace
}  // namespace ostrel::testing
