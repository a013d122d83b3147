// The masque outbound against the in-tree CONNECT-IP server: TCP and UDP
// through its user-space stack over HTTP/3, the key pin and skip-cert-verify,
// and the settings it refuses.
#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include "core/kernel/adapter/outbound/masque.hpp"
#include "core/kernel/adapter/tests/echoing_resolver.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/component/resolver/own_dns.hpp"
#include "core/kernel/component/tls/certs.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "core/kernel/transport/masque/tests/connect_ip_server.hpp"

namespace ostrel::testing {
namespace {

using transport::masque::testing::ConnectIpServer;

// Options for an HTTP/3 tunnel to the given server. The user key supplies the client's private
// key, and the pinned key is the public key expected from the server: the server's own makes the
// check pass, another makes it fail.
outbound::MasqueOption Opt(const ConnectIpServer& s, EVP_PKEY* user, EVP_PKEY* pinned) {
  outbound::MasqueOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = s.QuicPort();
  o.PrivateKey = transport::masque::testing::PrivateB64(user);
  o.PublicKey = transport::masque::testing::PublicB64(pinned);
  o.Ip = "10.9.0.2";
  o.UDP = true;
  o.URI = "https://127.0.0.1/masque";
  return o;
}

// Sends the message over one TCP connection through the adapter and collects the echo. Dial and
// write errors are returned, but a read error only ends the loop, so callers must compare the text
// to notice a short answer.
Task<errors::Result<std::string>> Echo(constant::ProxyAdapterPtr a, std::string dest, std::string msg) {
  constant::DialResult d = co_await a->DialContext(Context::Background(), Dest(dest));
  if (d.err()) co_return d.err();
  IoResult w = co_await d.value()->Write(std::as_bytes(std::span(msg)));
  if (w.err()) co_return w.err();
  std::string got;
  std::vector<std::byte> b(65536);
  while (got.size() < msg.size()) {
    IoResult r = co_await d.value()->Read(b);
    // The bytes are added before the error is checked, so data that arrives together with an end
    // or an error is kept.
    got.append(reinterpret_cast<const char*>(b.data()), r.value());
    if (r.err()) break;
  }
  d.value()->Close();
  co_return errors::Result<std::string>{got, {}};
}

TEST(MasqueOutbound, TcpAndUdpThroughTheTunnel) {
  auto server = ConnectIpServer::Start({});
  auto user = transport::masque::testing::NewEcKey();
  auto [m, err] = outbound::NewMasque(Opt(*server, user.get(), server->Key()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(m->IsL3Protocol(constant::Metadata{}));
  // Each round uses a different letter, so data left over from an earlier connection would show up
  // in the comparison.
  for (int i = 0; i < 3; ++i) {
    auto e = RunTask(Echo(m, "192.0.2.7:7", std::string(30000, char('a' + i))));
    ASSERT_FALSE(e.err()) << e.err().Text();
    EXPECT_EQ(e.value(), std::string(30000, char('a' + i)));
  }
  auto dest = Dest("192.0.2.8:53", true);
  auto l = RunTask(m->ListenPacketContext(Context::Background(), dest));
  ASSERT_FALSE(l.err()) << l.err().Text();
  std::string q = "query";
  ASSERT_FALSE(RunTask(l.value()->WriteTo(std::as_bytes(std::span(q)), *dest->UDPAddr())).err());
  std::vector<std::byte> b(2048);
  (void)l.value()->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  auto r = RunTask(ReadFrom(l.value(), b));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r.n), q);
  l.value()->Close();
  // One tunnel served every dial.
  EXPECT_EQ(m->Sessions(), 1u);
  EXPECT_FALSE(m->Close());
  // A dial after Close must report cancellation and not bring up a new tunnel.
  auto after = RunTask(Echo(m, "192.0.2.7:7", "x"));
  EXPECT_TRUE(after.err().Is(errors::Canceled())) << after.err().Text();
}

TEST(MasqueOutbound, ResolvesNamesThroughItsOwnServers) {
  // The resolver answers every name with its own address, once its UDP
  // echo came back through the tunnel; the server echoes TCP there too.
  constexpr const char* kResolver = "192.0.2.53";
  auto server = ConnectIpServer::Start({});
  auto user = transport::masque::testing::NewEcKey();
  std::shared_ptr<EchoingResolver> made;
  std::vector<std::string> servers;
  std::string viaName;
  int built = 0;
  // The builder hook is global. This one records its arguments and keeps the resolver it makes, so
  // the test can see which servers and which adapter were passed in.
  resolver::SetOwnResolverBuilder([&](const std::vector<std::string>& list, const constant::ProxyAdapterPtr& via) {
    ++built;
    servers = list, viaName = via->Name();
    // The adapter passed in is the masque outbound itself, so the resolver's own traffic goes
    // through the tunnel it serves.
    made = std::make_shared<EchoingResolver>(via, kResolver);
    return errors::Result<resolver::ResolverPtr>(made, {});
  });
  auto o = Opt(*server, user.get(), server->Key());
  // This switch alone does not lead to a resolver; the Dns list set further down is needed as
  // well.
  o.RemoteDnsResolve = true;
  // Without servers of its own the tunnel has no resolver.
  auto [plain, perr] = outbound::NewMasque(o);
  EXPECT_FALSE(perr) << perr.Text();
  EXPECT_EQ(built, 0);
  o.Dns = {kResolver};
  auto [m, err] = outbound::NewMasque(o);
  // The hook captures this test's locals by reference, so it is removed as soon as construction
  // has used it and cannot be called after they are gone.
  resolver::SetOwnResolverBuilder(nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(servers, std::vector<std::string>{kResolver});
  EXPECT_EQ(viaName, "m");
  auto e = RunTask(Echo(m, "web.test:7", "by name"));
  ASSERT_FALSE(e.err()) << e.err().Text();
  EXPECT_EQ(e.value(), "by name");
  // Shows that the name really went to the resolver. Only a minimum is checked, since the number
  // of queries per dial is not what this test is about.
  EXPECT_GE(made->asked.load(), 1);
  // UDP destinations by name too, even when an address came with the name.
  auto dest = Dest("web.test:53", true);
  // This address stands for one that was resolved elsewhere; ResolveUDP must replace it with the
  // answer from the tunnel's own resolver.
  dest->DstIP = boost::asio::ip::make_address("198.51.100.1");
  ASSERT_FALSE(RunTask(m->ResolveUDP(Context::Background(), dest)));
  EXPECT_EQ(dest->DstIP->to_string(), kResolver);
  EXPECT_FALSE(m->Close());
  EXPECT_FALSE(plain->Close());
  made.reset();
}

// The server's TCP port behind TLS with its own certificate.
void TlsFront(ConnectIpServer& server) {
  // A failed ASSERT in this helper leaves only the helper and not the calling test, which goes on
  // with its dial.
  auto pair = tls::NewTLSKeyPairLoader(server.Cert().certPem, server.Cert().keyPem);
  ASSERT_FALSE(pair.err()) << pair.err().Text();
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->Certificate = pair.value();
  // Offers HTTP/2 through ALPN, the protocol the outbound is set to use on this port.
  cfg->NextProtos = {"h2"};
  auto ctx = tls::NewServerContext(cfg);
  ASSERT_FALSE(ctx.err()) << ctx.err().Text();
  tls::ServerContextPtr sctx = ctx.value();
  server.SetTcpWrap([sctx](net::ConnPtr c) -> Task<errors::Result<net::ConnPtr>> {
    // The outer lambda is not a coroutine; it calls a captureless one and passes everything as
    // parameters. Parameters are kept in the coroutine frame, whereas captures stay in the closure
    // and would dangle if it were destroyed during the handshake.
    return [](net::ConnPtr c, tls::ServerContextPtr sctx) -> Task<errors::Result<net::ConnPtr>> {
      tls::ServerResult r = co_await tls::Server(Context::Background(), c, sctx);
      if (r.err) co_return r.err;
      co_return errors::Result<net::ConnPtr>{r.conn, {}};
    }(std::move(c), sctx);
  });
}

TEST(MasqueOutbound, Http2CapsulesOverTls) {
  auto server = ConnectIpServer::Start({});
  TlsFront(*server);
  auto user = transport::masque::testing::NewEcKey(), stranger = transport::masque::testing::NewEcKey();
  auto o = Opt(*server, user.get(), server->Key());
  o.Network = "h2";
  // HTTP/2 runs over TCP, so the QUIC port set by the helper has to be replaced along with the
  // network.
  o.Port = server->TcpPort();
  auto [m, err] = outbound::NewMasque(o);
  ASSERT_FALSE(err) << err.Text();
  auto e = RunTask(Echo(m, "192.0.2.7:7", std::string(40000, 'z')));
  ASSERT_FALSE(e.err()) << e.err().Text();
  EXPECT_EQ(e.value(), std::string(40000, 'z'));
  // Looks at the first request the server recorded, to confirm that the tunnel asked for the
  // expected protocol and not just that data came through.
  EXPECT_EQ(transport::masque::h2::Find(server->Requests().at(0), "cf-connect-proto"), "cf-connect-ip");
  EXPECT_FALSE(m->Close());
  // Another pinned key: the TLS handshake is refused.
  o.PublicKey = transport::masque::testing::PublicB64(stranger.get());
  // A new outbound is built from the changed options. Construction only needs a well-formed key,
  // so the mismatch comes up when the dial reaches the server.
  auto [bad, berr] = outbound::NewMasque(o);
  ASSERT_FALSE(berr) << berr.Text();
  auto f = RunTask(Echo(bad, "192.0.2.7:7", "x"));
  ASSERT_TRUE(f.err());
  EXPECT_NE(f.err().Text().find("remote endpoint has a different public key than what we trust"), std::string::npos)
      << f.err().Text();
  EXPECT_FALSE(bad->Close());
}

TEST(MasqueOutbound, TheServiceKeyIsCheckedUnlessSkipped) {
  auto server = ConnectIpServer::Start({});
  auto user = transport::masque::testing::NewEcKey(), stranger = transport::masque::testing::NewEcKey();
  // The key is valid but belongs to neither side, so the check against the server's real key is
  // the part that fails.
  auto o = Opt(*server, user.get(), stranger.get());
  auto [m, err] = outbound::NewMasque(o);
  ASSERT_FALSE(err) << err.Text();
  auto e = RunTask(Echo(m, "192.0.2.7:7", "hello"));
  ASSERT_TRUE(e.err());
  EXPECT_NE(e.err().Text().find("remote endpoint has a different public key than what we trust"), std::string::npos)
      << e.err().Text();
  EXPECT_FALSE(m->Close());
  // The wrong key stays in place and only this flag changes, so the success below shows that
  // skipping verification turns off the key check too.
  o.SkipCertVerify = true;
  auto [s, serr] = outbound::NewMasque(o);
  ASSERT_FALSE(serr) << serr.Text();
  auto ok = RunTask(Echo(s, "192.0.2.7:7", "hello"));
  ASSERT_FALSE(ok.err()) << ok.err().Text();
  EXPECT_EQ(ok.value(), "hello");
  EXPECT_FALSE(s->Close());
}

TEST(MasqueOutbound, SettingsItRefuses) {
  auto user = transport::masque::testing::NewEcKey();
  // A well-formed public key of the wrong type: it gets past parsing and is refused by the check
  // for ECDSA. It is declared before the table because one of the lambdas refers to it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  struct Case {
    const char* name;
    std::function<void(outbound::MasqueOption&)> change;
    // Where the text ends in a colon and a space, the detail that follows is left unchecked.
    std::string err;  // a prefix of the error
  } cases[] = {
      {"no address", [](auto& o) { o.Ip.clear(); }, "missing local address"},
      {"bad ip", [](auto& o) { o.Ip = "10.9.0.300"; }, "ip address parse error: "},
      {"bad ipv6", [](auto& o) { o.Ipv6 = "fd01::zz"; }, "ipv6 address parse error: "},
      {"rsa key", [&](auto& o) { o.PublicKey = transport::masque::testing::PublicB64(rsa.get()); }, "failed to assert public key as ECDSA"},
      {"private key not base64", [](auto& o) { o.PrivateKey = "%%"; }, "failed to decode private key: "},
      {"private key not a key", [](auto& o) { o.PrivateKey = "AAAA"; }, "failed to parse private key: "},
      {"public key not a key", [](auto& o) { o.PublicKey = "AAAA"; }, "failed to parse public key: "},
  };
  auto server = ConnectIpServer::Start({});
  // Each case starts from valid options and changes one field. Nothing is dialled, so these errors
  // come from construction; "AAAA" is valid Base64 and so gets past decoding to the key parser,
  // while "%%" does not.
  for (const auto& cs : cases) {
    auto o = Opt(*server, user.get(), server->Key());
    cs.change(o);
    auto [m, err] = outbound::NewMasque(o);
    EXPECT_FALSE(m) << cs.name;
    EXPECT_EQ(err.Text().rfind(cs.err, 0), 0u) << cs.name << ": " << err.Text();
  }
  outbound::MasqueOption p;
  p.Ip = "172.16.0.2";
  p.Ipv6 = "fd01::2";
  // A bare address becomes a prefix covering just that host, /32 for IPv4 and /128 for IPv6, with
  // the IPv4 one first.
  auto pre = p.Prefixes();
  ASSERT_FALSE(pre.err());
  ASSERT_EQ(pre.value().size(), 2u);
  EXPECT_EQ(pre.value()[0].String(), "172.16.0.2/32");
  EXPECT_EQ(pre.value()[1].String(), "fd01::2/128");
}

}  // namespace
}  // namespace ostrel::testing
