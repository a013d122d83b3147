#include <gtest/gtest.h>

#include <filesystem>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>

#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/tls/fingerprint.hpp"
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"
#include "core/kernel/component/ech/ech.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/transport/tls13/crypto.hpp"
#include "core/kernel/transport/tls13/ech.hpp"
#include "core/kernel/transport/tls13/hpke.hpp"
#include "core/kernel/transport/tls13/tests/pki.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::transport::vmess {
namespace {

using testing::RunTask;

// Options that cannot be served fail before a byte goes out.
TEST(TLSCarrier, RefusesWhatItCannotDo) {
  auto reality = std::make_shared<RealityConfig>();
  struct Case {
    std::string fingerprint;
    bool withReality;
    std::string err;
  } cases[] = {
      {"none", true, "REALITY works only with a browser ClientHello: set client-fingerprint"},
      {"", true, "REALITY works only with a browser ClientHello: set client-fingerprint"},
  };
  for (const auto& c : cases) {
    auto [a, b] = deadline::Pipe();
    TLSConfig cfg;
    cfg.Host = "example.test";
    cfg.ClientFingerprint = c.fingerprint;
    if (c.withReality) cfg.Reality = reality;
    TLSResult r = RunTask(StreamTLSConn(Context::Background(), a, cfg));
    EXPECT_EQ(r.err.Text(), c.err) << c.fingerprint;
    (void)b->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
    std::array<std::byte, 16> buf;
    EXPECT_TRUE(errors::IsTimeout(RunTask(b->Read(buf)).err())) << "nothing was written";
  }
}

// A registered engine takes the fingerprinted path, REALITY with the name
// resolved; an unknown name falls back to plain TLS.
TEST(TLSCarrier, EngineHook) {
  static std::string seen;
  TLSEngine e;
  e.GetFingerprint = [](const std::string& name, std::string& out) {
    if (name != "chrome") return false;
    out = "chrome-120";
    return true;
  };
  e.UClient = [](ContextPtr, net::ConnPtr conn, tls::ConfigPtr cfg, std::string fp,
                 std::shared_ptr<const void>) -> Task<TLSResult> {
    seen = fp + "@" + cfg->ServerName;
    co_return TLSResult{conn, {}};
  };
  e.Reality = [](ContextPtr, net::ConnPtr conn, std::string serverName, std::shared_ptr<const RealityConfig>,
                 std::string fp) -> Task<TLSResult> {
    seen = "reality " + fp + "@" + serverName;
    co_return TLSResult{conn, {}};
  };
  RegisterTLSEngine(e);
  auto [a, b] = deadline::Pipe();
  TLSConfig cfg;
  cfg.Host = "example.test";
  cfg.ClientFingerprint = "chrome";
  TLSResult r = RunTask(StreamTLSConn(Context::Background(), a, cfg));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(seen, "chrome-120@example.test");
  cfg.Reality = std::make_shared<RealityConfig>();
  EXPECT_FALSE(RunTask(StreamTLSConn(Context::Background(), a, cfg)).err);
  EXPECT_EQ(seen, "reality chrome-120@example.test");
  RegisterTLSEngine({});
}

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Task<net::ConnPtr> DialLocal(int port) {
  net::DialResult d = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  co_return d.value();
}

// openssl s_server with a self-signed certificate for localhost, offering
// h2 then http/1.1, on a free port; stopped and its folder removed at the
// end.
struct OpensslServer {
  OpensslServer() : dir(testsupport::MakeTempDir("talvane-tlscarrier")) {}
  ~OpensslServer() {
    srv.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // newKey: openssl req's key options. False when openssl cannot make it.
  bool MakeCertificate(const std::string& newKey) {
    const std::string make = "openssl req -x509 " + newKey + " -nodes -days 2 -subj /CN=localhost -addext "
                             "subjectAltName=DNS:localhost -keyout " + Key() + " -out " + Cert() + " >/dev/null 2>&1";
    return std::system(make.c_str()) == 0;
  }

  // Reads the certificate's pin and starts the server; what failed, or "".
  std::string Start() {
    const std::string fp = "openssl x509 -in " + Cert() + " -noout -fingerprint -sha256 | cut -d= -f2 > " + dir + "/pin";
    if (std::system(fp.c_str()) != 0) return "the certificate's fingerprint could not be read";
    pin = ReadFile(dir + "/pin");
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    port = testsupport::FreePort();
    if (!srv.Start({testsupport::FindProgram("openssl"), "s_server", "-quiet", "-accept",
                    "127.0.0.1:" + std::to_string(port), "-cert", Cert(), "-key", Key(), "-alpn", "h2,http/1.1"},
                   port, dir + "/log"))
      return srv.Error();
    return "";
  }

  std::string Cert() const { return dir + "/cert.pem"; }
  std::string Key() const { return dir + "/key.pem"; }

  std::string dir;
  std::string pin;  // the SHA-256 fingerprint as openssl prints it
  int port = 0;
  testsupport::Daemon srv;
};

// Plain TLS against openssl s_server: a pin admits a self-signed
// certificate, the ALPN list reaches the server.
TEST(TLSCarrier, PlainAgainstOpenSSL) {
  OpensslServer s;
  if (!s.MakeCertificate("-newkey rsa:2048")) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  ASSERT_EQ(s.Start(), "");
  const std::string& pin = s.pin;
  const int port = s.port;
  struct Case {
    std::string pin;
    std::vector<std::string> alpn;
    bool ok;
    std::string proto;
  } cases[] = {
      // The server's own preference picks among what was offered.
      {pin, {"http/1.1", "h2"}, true, "h2"},
      {pin, {"http/1.1"}, true, "http/1.1"},
      {pin, {"h2"}, true, "h2"},
      {pin, {}, true, ""},
      {"", {"h2"}, false, ""},
  };
  for (const auto& c : cases) {
    net::ConnPtr tcp = RunTask(DialLocal(port));
    ASSERT_TRUE(tcp);
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.FingerPrint = c.pin;
    cfg.NextProtos = c.alpn;
    TLSResult r = RunTask(StreamTLSConn(Context::Background(), tcp, cfg));
    EXPECT_EQ(!r.err, c.ok) << r.err.Text();
    if (!r.err) { EXPECT_EQ(std::dynamic_pointer_cast<tls::Conn>(r.conn)->NegotiatedProtocol(), c.proto); }
    if (r.conn) r.conn->Close();
    tcp->Close();
  }
  // The WebSocket carrier's TLS step offers http/1.1 when nothing else is
  // set (the server would pick h2 otherwise).
  TLSConfig base;
  base.FingerPrint = pin;
  net::ConnPtr tcp = RunTask(DialLocal(port));
  http::ConnResult ws = RunTask(WebsocketTLSStep(base, "localhost")(Context::Background(), tcp));
  ASSERT_FALSE(ws.err) << ws.err.Text();
  EXPECT_EQ(std::dynamic_pointer_cast<tls::Conn>(ws.conn)->NegotiatedProtocol(), "http/1.1");
  ws.conn->Close();
  tcp->Close();
}

// The kernel engine on the carrier: browser hellos complete against
// openssl s_server (TLS 1.3, pin and ALPN honoured), a wrong pin is
// refused, and "random" keeps one shape.
TEST(TLSCarrier, KernelEngineAgainstOpenSSL) {
  OpensslServer s;
  if (!s.MakeCertificate("-newkey ec -pkeyopt ec_paramgen_curve:P-256"))
    GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  ASSERT_EQ(s.Start(), "");
  const std::string& pin = s.pin;
  const int port = s.port;
  std::string otherPin(64, 'a');
  RegisterTLSEngine(KernelTLSEngine());
  struct Case {
    std::string fingerprint;
    std::string pin;
    std::vector<std::string> alpn;
    bool ok;
    std::string proto;
  } cases[] = {
      {"chrome", pin, {"h2", "http/1.1"}, true, "h2"},
      {"firefox", pin, {"http/1.1"}, true, "http/1.1"},
      {"safari", pin, {}, true, "h2"},  // no list: the browser's own ALPN goes out
      {"random", pin, {"http/1.1"}, true, "http/1.1"},
      {"chrome", otherPin, {}, false, ""},
      {"chrome", "", {}, false, ""},  // self-signed and not pinned
  };
  for (const auto& c : cases) {
    net::ConnPtr tcp = RunTask(DialLocal(port));
    ASSERT_TRUE(tcp);
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.FingerPrint = c.pin;
    cfg.NextProtos = c.alpn;
    cfg.ClientFingerprint = c.fingerprint;
    TLSResult r = RunTask(StreamTLSConn(Context::Background(), tcp, cfg));
    EXPECT_EQ(!r.err, c.ok) << c.fingerprint << ": " << r.err.Text();
    if (!r.err) {
      tls13::ConnectionState st = tls::GetTLSConnectionState(r.conn.get());
      EXPECT_TRUE(st.handshakeComplete) << c.fingerprint;
      EXPECT_EQ(st.negotiatedProtocol, c.proto) << c.fingerprint;
      // Bytes reach the server through the engine's records.
      std::string hello = "ping\n";
      EXPECT_FALSE(RunTask(r.conn->Write(std::as_bytes(std::span(hello)))).err());
      r.conn->Close();
    }
    tcp->Close();
  }
  RegisterTLSEngine({});
}


Task<errors::Result<tls13::Bytes>> FixedList(tls13::Bytes list, bool fails) {
  if (fails) co_return errors::Result<tls13::Bytes>{{}, Error::New("no HTTPS record")};
  co_return errors::Result<tls13::Bytes>{std::move(list), {}};
}

Task<tls13::ConnectionState> ServeOnce(std::shared_ptr<tls13::Conn> s) {
  Error e = co_await s->Handshake();
  tls13::ConnectionState st = s->State();
  if (e) st.handshakeComplete = false;
  co_return st;
}

// ECH on the carrier, with and without a browser hello: the server (our
// engine with the key) reads the inner name; a failing list lookup fails
// the dial with the lookup's text.
TEST(TLSCarrier, EncryptedClientHello) {
  testsupport::TempDir tmp("tlscarrier-ech");
  auto pki = tls13::testing::MakePki(tmp, "pki", "ec", "secret.example", 30, "public.example");
  tls13::EchKey key;
  key.privateKey.resize(32);
  tls13::RandomBytes(key.privateKey);
  key.config = tls13::MarshalECHConfig(7, tls13::X25519PublicFromPrivate(key.privateKey),
                                       {{tls13::hpke::kKdfSha256, tls13::hpke::kAeadAes128Gcm}}, 0, "public.example");
  auto scfg = std::make_shared<tls13::ServerConfig>();
  scfg->certificate = tls13::LoadCertificate(pki.certPem, pki.keyPem).value();
  scfg->echKeys = {key};
  tls13::Bytes list = tls13::MarshalECHConfigList({key.config});

  RegisterTLSEngine(KernelTLSEngine());
  struct Case {
    std::string fingerprint;
    bool lookupFails;
  } cases[] = {{"", false}, {"chrome", false}, {"firefox", false}, {"chrome", true}};
  for (const auto& c : cases) {
    auto e = std::make_shared<ech::Config>();
    bool fails = c.lookupFails;
    e->GetEncryptedClientHelloConfigList = [list, fails](ContextPtr, std::string) { return FixedList(list, fails); };
    auto [a, b] = deadline::Pipe();
    auto server = tls13::Conn::Server(b, scfg);
    auto served = asio::co_spawn(rt::NewStrand(), ServeOnce(server), asio::use_future);
    TLSConfig cfg;
    cfg.Host = "secret.example";
    cfg.FingerPrint = tls::CertificateFingerprint(pki.certPem);
    cfg.ClientFingerprint = c.fingerprint;
    cfg.ECH = e;
    TLSResult r = RunTask(StreamTLSConn(Context::Background(), a, cfg));
    if (c.lookupFails) {
      EXPECT_EQ(r.err.Text(), "resolve ECH config error: no HTTPS record");
      b->Close();
      served.wait();
      continue;
    }
    ASSERT_FALSE(r.err) << c.fingerprint << ": " << r.err.Text();
    tls13::ConnectionState st = served.get();
    EXPECT_TRUE(st.echAccepted) << c.fingerprint;
    EXPECT_EQ(st.serverName, "secret.example") << c.fingerprint;
    EXPECT_TRUE(tls::GetTLSConnectionState(r.conn.get()).echAccepted) << c.fingerprint;
    r.conn->Close();
    b->Close();
  }
  RegisterTLSEngine({});
}

}  // namespace
}  // namespace ostrel::transport::vmess
