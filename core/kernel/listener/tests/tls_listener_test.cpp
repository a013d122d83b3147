// TLS on the HTTP, SOCKS and mixed ports: curl and openssl s_client through
// the port to a local origin, client certificates per mode, and the
// settings that refuse to start.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>

#include "core/kernel/component/tests/ech_fixtures.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/structure/yaml.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/http/proxy.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/mixed/mixed.hpp"
#include "core/kernel/listener/socks/socks.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/transport/tls13/conn.hpp"
#include "core/kernel/transport/tls13/hpke.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;
using tlstest::CertMaker;

// Checks TLS on the proxy ports by connecting to them from outside, with curl, openssl s_client
// and the project's own TLS client. The TLSPort fixture writes certificates and keys into a
// temporary directory and makes it the kernel's home directory, so settings can name the files
// without a path. Tests take the working settings from Cfg, change a few fields and open a port
// with Start, or parse a named listener from YAML. A fetch counts as served when the origin's
// "hello" comes back through the port. The home directory is state of the whole process, so it
// must be set before a port is opened and put back afterwards.
enum class Proto { HTTP, SOCKS, Mixed };

// Lets one test body run over several kinds of port, by giving their three constructors a common
// form.
errors::Result<inbound::AuthListenerPtr> Open(Proto p, const settings::AuthServer& cfg, constant::TunnelPtr t) {
  // Without a default label, compilers that warn about unhandled enumerators point here when Proto
  // grows. The return below the switch covers a value outside the enum.
  switch (p) {
    case Proto::HTTP: return http::NewWithConfig(cfg, t);
    case Proto::SOCKS: return socks::NewWithConfig(cfg, t);
    case Proto::Mixed: return mixed::NewWithConfig(cfg, t);
  }
  return {nullptr, Error::New("?")};
}

// The fixtures: a CA signing the port's certificate and one client's.
struct Certs {
  // Must stay the first member: server and user are signed with a pointer to it, and members are
  // built in the order of their declaration.
  CertMaker ca{CertMaker::Options().Cn("test ca").Days(-1, 30).Ca()};
  CertMaker server{CertMaker::Options().Cn("port").Names({"DNS:localhost", "IP:127.0.0.1"}), &ca};
  CertMaker user{CertMaker::Options().Cn("user"), &ca};
  // Not given the CA, so a port that verifies against ca.crt has to refuse it.
  CertMaker outsider{CertMaker::Options().Cn("outsider")};
};
const Certs& TheCerts() {
  // Built on first use and then shared by all tests in the process, which saves making new keys
  // for each of them. It is const, so a test that needs another certificate makes its own.
  static const Certs c;
  return c;
}

using tlstest::NewEchKey;
using tlstest::TestEchKey;

class TLSPort : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenAccess();
    // Kept so that TearDown can restore it; the path belongs to the process, not to this fixture.
    oldHome_ = constant::KernelPaths().HomeDir();
    constant::KernelPaths().SetHomeDir(dir_.Path());
    const Certs& c = TheCerts();
    dir_.Write("port.crt", c.server.CertPEM());
    dir_.Write("port.key", c.server.KeyPEM());
    dir_.Write("ca.crt", c.ca.CertPEM());
    dir_.Write("user.crt", c.user.CertPEM());
    dir_.Write("user.key", c.user.KeyPEM());
    dir_.Write("outsider.crt", c.outsider.CertPEM());
    dir_.Write("outsider.key", c.outsider.KeyPEM());
    tunnel_ = std::make_shared<DirectTunnel>();
  }
  void TearDown() override {
    // Covers the listeners put into open_. Tests that parse a named listener close it themselves.
    for (auto& l : open_) l->Close();
    constant::KernelPaths().SetHomeDir(oldHome_);
  }
  // Settings for a working TLS port without users or client certificates. Each call returns a new
  // value, so one case's changes do not leak into the next.
  settings::AuthServer Cfg() {
    settings::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = auth::NoAuthStore();
    // Relative names, looked up in the home directory that SetUp has set.
    cfg.Certificate = "port.crt";
    cfg.PrivateKey = "port.key";
    return cfg;
  }
  // Opens a port that is expected to start and keeps it in open_ for TearDown. It returns 0 on
  // failure; cases that expect an error call the constructor directly.
  int Start(Proto p, const settings::AuthServer& cfg) {
    auto [l, err] = Open(p, cfg, tunnel_);
    EXPECT_FALSE(err) << err.Text();
    if (!l) return 0;
    open_.push_back(l);
    return l->LocalAddr().Port();
  }
  // curl through the port as an HTTPS proxy; exit status and body.
  RunOut Curl(int port, const std::string& extra, int originPort) {
    // TLS is spoken only on the way to the port, as the target is a plain http address. The files
    // are given by full path, since curl knows nothing of the kernel's home directory. extra goes
    // into the shell command as it stands, and -m 20 limits the wait.
    return Shell("curl -s -m 20 --proxy https://127.0.0.1:" + std::to_string(port) + " --proxy-cacert " +
                 dir_.Join("ca.crt") + " " + extra + " http://127.0.0.1:" + std::to_string(originPort) + "/");
  }
  // Raw SOCKS5 (no auth, CONNECT 127.0.0.1:originPort, then a GET) through
  // openssl s_client; what came back.
  std::string SocksThroughSClient(int port, int originPort, const std::string& extra = "") {
    // Octal escapes: the shell's printf knows no \\x.
    char req[80];
    // Greeting and CONNECT request in one go, with the port as two octal bytes, high byte first.
    // Port 8080 is 31 * 256 + 144 and becomes \037\220. The text takes 13 escapes of 4 characters,
    // 52 in all, and so fits the buffer with its final zero.
    std::snprintf(req, sizeof req, "\\005\\001\\000\\005\\001\\000\\001\\177\\000\\000\\001\\%03o\\%03o",
                  (originPort >> 8) & 0xff, originPort & 0xff);
    std::string get = "GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n";
    // The script does not read the SOCKS replies. The first pause gives the port time to connect
    // before the GET is sent. The second keeps the input open, because with -no_ign_eof s_client
    // quits at the end of its input and could miss the answer.
    std::string cmd = "(printf '" + std::string(req) + "'; sleep 0.3; printf '" + get +
                      "'; sleep 1) | timeout 20 openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" + std::to_string(port) +
                      " -CAfile " + dir_.Join("ca.crt") + " -verify_return_error " + extra;
    // Only the output is returned, SOCKS reply bytes included, so callers search it for "hello"
    // instead of comparing the whole.
    return Shell(cmd).out;
  }

  testsupport::TempDir dir_{"tls-port"};
  std::string oldHome_;
  std::shared_ptr<DirectTunnel> tunnel_;
  std::vector<inbound::AuthListenerPtr> open_;
};

TEST_F(TLSPort, EveryProtocolServesTLS) {
  // A missing tool fails the test here instead of skipping it.
  ASSERT_TRUE(HaveProgram("curl")) << "curl is needed (Debian package curl)";
  ASSERT_TRUE(HaveProgram("openssl")) << "openssl is needed (Debian package openssl)";
  OriginServer origin;
  // Mixed is in this loop and in the SOCKS loop below: the one port type has to recognise both
  // protocols inside TLS.
  for (Proto p : {Proto::HTTP, Proto::Mixed}) {
    int port = Start(p, Cfg());
    RunOut r = Curl(port, "", origin.Port());
    EXPECT_EQ(r.status, 0) << static_cast<int>(p);
    EXPECT_EQ(r.out, "hello") << static_cast<int>(p);
    // The same, --proxy-insecure instead of the CA.
    RunOut insecure = Shell("curl -s -m 20 --proxy https://127.0.0.1:" + std::to_string(port) +
                            " --proxy-insecure http://127.0.0.1:" + std::to_string(origin.Port()) + "/");
    EXPECT_EQ(insecure.out, "hello") << static_cast<int>(p);
    // Plain text to a TLS port gets nowhere.
    RunOut plain = Shell("curl -s -m 10 -x http://127.0.0.1:" + std::to_string(port) + " http://127.0.0.1:" +
                         std::to_string(origin.Port()) + "/");
    // Only the body is checked, since the way curl fails is not the point here.
    EXPECT_NE(plain.out, "hello") << static_cast<int>(p);
  }
  for (Proto p : {Proto::SOCKS, Proto::Mixed}) {
    int port = Start(p, Cfg());
    EXPECT_NE(SocksThroughSClient(port, origin.Port()).find("hello"), std::string::npos) << static_cast<int>(p);
  }
}

TEST_F(TLSPort, ClientCertificates) {
  ASSERT_TRUE(HaveProgram("curl")) << "curl is needed (Debian package curl)";
  OriginServer origin;
  const std::string user = "--proxy-cert " + dir_.Join("user.crt") + " --proxy-key " + dir_.Join("user.key");
  const std::string outsider =
      "--proxy-cert " + dir_.Join("outsider.crt") + " --proxy-key " + dir_.Join("outsider.key");
  // The three flags say whether the fetch must succeed without a certificate, with the one signed
  // by the CA and with the outsider's. "require-any" reads false, true, true: some certificate is
  // needed, but nobody checks who signed it.
  struct Case {
    std::string type, cert;
    bool none, signedOk, outsiderOk;
  } cases[] = {
      {"", "", true, true, true},
      {"request", "", true, true, true},
      {"require-any", "", false, true, true},
      {"verify-if-given", "ca.crt", true, true, false},
      {"require-and-verify", "ca.crt", false, true, false},
      {"", "ca.crt", false, true, false},          // a CA alone means require-and-verify
      {"anything", "ca.crt", false, true, false},  // so does an unknown mode with a CA
      {"Request", "", true, true, true},           // modes are case-sensitive: none
  };
  for (const auto& k : cases) {
    settings::AuthServer cfg = Cfg();
    cfg.ClientAuthType = k.type;
    cfg.ClientAuthCert = k.cert;
    int port = Start(Proto::HTTP, cfg);
    // Comparing the result with the flag covers both directions, so a client let in by mistake
    // fails the test just as one wrongly refused does.
    EXPECT_EQ(Curl(port, "", origin.Port()).out == "hello", k.none) << k.type << "/" << k.cert << " none";
    EXPECT_EQ(Curl(port, user, origin.Port()).out == "hello", k.signedOk) << k.type << "/" << k.cert << " user";
    EXPECT_EQ(Curl(port, outsider, origin.Port()).out == "hello", k.outsiderOk)
        << k.type << "/" << k.cert << " outsider";
  }
  // A client-CA file without certificates accepts nobody.
  dir_.Write("none.crt", "no certificates\n");
  settings::AuthServer cfg = Cfg();
  // The mode is left empty, which with a CA file means require-and-verify, as in the table. With
  // no CA to verify against, even the user's certificate is refused.
  cfg.ClientAuthCert = "none.crt";
  int port = Start(Proto::Mixed, cfg);
  EXPECT_NE(Curl(port, user, origin.Port()).out, "hello");
  EXPECT_EQ(SocksThroughSClient(port, origin.Port(),
                                "-cert " + dir_.Join("user.crt") + " -key " + dir_.Join("user.key"))
                .find("hello"),
            std::string::npos);
}

TEST_F(TLSPort, SettingsThatShapeTheStart) {
  const Certs& c = TheCerts();
  OriginServer origin;
  // Written up front for the ECH case at the end of the table and for the plain ports after it.
  dir_.Write("ech.pem", NewEchKey(1, "public.example").pem);
  struct Case {
    const char* what;
    std::function<void(settings::AuthServer&)> edit;
    // Compared as a prefix, because several messages go on with a path in the temporary directory,
    // which differs from run to run.
    std::string errPrefix;  // empty: starts
  } cases[] = {
      {"PEM texts in place of paths",
       [&](settings::AuthServer& s) {
         // The same fields take a file name or the PEM text itself; this case gives the text.
         s.Certificate = c.server.CertPEM();
         s.PrivateKey = c.server.KeyPEM();
       },
       ""},
      {"a certificate that does not parse",
       [](settings::AuthServer& s) { s.Certificate = "-----BEGIN CERTIFICATE-----\nxx\n-----END CERTIFICATE-----\n"; },
       "parse certificate failed, maybe format error:tls: failed to find any PEM data in certificate input, or path "
       "error: "},
      {"a key file outside the safe paths", [](settings::AuthServer& s) { s.PrivateKey = "/etc/hostname"; },
       "parse certificate failed, maybe format error:"},
      {"client-auth-cert unreadable without a certificate",
       [](settings::AuthServer& s) {
         // The port now has no complete certificate pair, but the client CA file is still read,
         // and the failure to read it stops the start.
         s.Certificate.clear();
         s.ClientAuthCert = "missing.crt";
       },
       "parse certificate failed, maybe format error:invalid certificate: missing.crt, or path error: open "},
      {"reality with a certificate", [](settings::AuthServer& s) { s.RealityConfig.PrivateKey = "k"; },
       "certificate is unavailable in reality"},
      {"reality with client-auth",
       [](settings::AuthServer& s) {
         // The certificate is removed so that the refusal seen in the case before cannot take the
         // place of this one.
         s.Certificate.clear();
         s.ClientAuthCert = "ca.crt";
         s.RealityConfig.PrivateKey = "k";
       },
       "client-auth is unavailable in reality"},
      {"ech keys that are not there", [](settings::AuthServer& s) { s.EchKey = "missing-ech.pem"; },
       "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: open "},
      {"ech keys with client certificates",
       [](settings::AuthServer& s) {
         // The key file exists and is valid, so the refusal comes from combining it with client
         // certificates, not from reading it.
         s.EchKey = "ech.pem";
         s.ClientAuthType = "request";
       },
       "tls: client certificates are not asked for together with ECH keys"},
  };
  for (const auto& k : cases) {
    settings::AuthServer cfg = Cfg();
    k.edit(cfg);
    // Called directly, since Start would report the expected errors as test failures.
    auto [l, err] = http::NewWithConfig(cfg, tunnel_);
    if (k.errPrefix.empty()) {
      ASSERT_FALSE(err) << k.what << ": " << err.Text();
      open_.push_back(l);
    } else {
      EXPECT_EQ(l, nullptr) << k.what;
      EXPECT_EQ(err.Text().substr(0, k.errPrefix.size()), k.errPrefix) << k.what << ": " << err.Text();
    }
  }

  // A certificate without its key (or the reverse) is a plain port, and an
  // ech-key is then ignored.
  for (bool keyOnly : {false, true}) {
    // keyOnly clears the certificate and leaves the key; the other round clears the key.
    settings::AuthServer cfg = Cfg();
    (keyOnly ? cfg.Certificate : cfg.PrivateKey).clear();
    cfg.EchKey = "ech.pem";
    int port = Start(Proto::HTTP, cfg);
    RunOut plain = Shell("curl -s -m 10 -x http://127.0.0.1:" + std::to_string(port) + " http://127.0.0.1:" +
                         std::to_string(origin.Port()) + "/");
    // A plain HTTP proxy request succeeds, which it could not do on a port that expects TLS.
    EXPECT_EQ(plain.out, "hello") << keyOnly;
  }
}

// A named listener takes its TLS settings from its options.
TEST_F(TLSPort, NamedListenerOptions) {
  ASSERT_TRUE(HaveProgram("curl")) << "curl is needed (Debian package curl)";
  OriginServer origin;
  // The port number is part of the YAML text, so it has to be known before the listener exists.
  int port = FreePort();
  auto [v, yerr] = structure::ParseYAML("{name: secure, type: mixed, listen: 127.0.0.1, port: " + std::to_string(port) +
                                         ", users: [], certificate: port.crt, private-key: port.key, "
                                         "client-auth-type: require-and-verify, client-auth-cert: ca.crt}");
  ASSERT_FALSE(yerr);
  // Parsing only builds the listener. It starts to accept with Listen, which also gives it the
  // tunnel.
  auto [l, err] = ParseListener(v);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(l->Listen(tunnel_));
  const std::string user = "--proxy-cert " + dir_.Join("user.crt") + " --proxy-key " + dir_.Join("user.key");
  EXPECT_EQ(Curl(port, user, origin.Port()).out, "hello");
  EXPECT_NE(Curl(port, "", origin.Port()).out, "hello");
  auto seen = tunnel_->Seen();
  // Two fetches were tried but one flow is recorded: the client without a certificate is turned
  // away before anything reaches the tunnel.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].InName, "secure");
  l->Close();
}

// What one dial produced. err is set when the connection or the handshake failed, and reply then
// stays empty.
struct EchDial {
  Error err;
  transport::tls13::ConnectionState state;
  std::string reply;  // the origin's answer through the port
};

// Our own TLS client to the port, then CONNECT to the origin and one GET;
// the reply holds both heads and the body.
Task<EchDial> DialThroughEchPort(int port, std::shared_ptr<const transport::tls13::ClientConfig> cfg, int originPort) {
  EchDial out;
  auto d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
  if (d.err()) {
    out.err = d.err();
    co_return out;
  }
  auto c = transport::tls13::Conn::Client(d.value(), cfg);
  out.err = co_await c->Handshake();
  // Taken before err is looked at, because a handshake that fails over ECH still leaves the retry
  // configs in the state, and the test needs them.
  out.state = c->State();
  if (!out.err) {
    std::string target = "127.0.0.1:" + std::to_string(originPort);
    // The GET is sent right behind the CONNECT without waiting for its answer, so the port must
    // pass on the bytes it has read past the first head.
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" +
                      "GET / HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
    co_await c->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(req.data()), req.size()));
    // The origin keeps the connection: read until its body is in.
    std::byte b[4096];
    // Stops at the blank line before the body plus "hello". The answer to the CONNECT ends in a
    // blank line too, but without the body, so it does not end the loop early.
    while (!out.reply.ends_with("\r\n\r\nhello")) {
      IoResult r = co_await c->Read(b);
      out.reply += testing::Str(std::span(b, r.value()));
      // Tested after the append, so bytes that arrive together with an error are kept.
      if (r.err()) break;
    }
  }
  d.value()->Close();
  co_return out;
}

// A named listener with an ech-key: our ECH client names the real server
// only inside the encrypted hello and gets through; with a key the port does
// not hold, the port answers as the public name with the keys it has, and a
// dial with those gets through. curl, without ECH, is served too.
TEST_F(TLSPort, EchKeysOnANamedListener) {
  const Certs& c = TheCerts();
  // One certificate for three uses: the secret name when ECH is accepted, the public name when it
  // is refused, and the address for curl, which dials 127.0.0.1.
  CertMaker both(CertMaker::Options().Cn("ech port").Names({"DNS:secret.example", "DNS:public.example", "IP:127.0.0.1"}),
                 &c.ca);
  dir_.Write("ech-port.crt", both.CertPEM());
  dir_.Write("ech-port.key", both.KeyPEM());
  // Both keys have the same id and public name, so the port cannot turn the stale one down by its
  // id; it has to find out that the hello does not decrypt.
  TestEchKey served = NewEchKey(7, "public.example");
  TestEchKey stale = NewEchKey(7, "public.example");  // same id, another key
  dir_.Write("ech.pem", served.pem);
  OriginServer origin;
  int port = FreePort();
  auto [v, yerr] = structure::ParseYAML("{name: hidden, type: http, listen: 127.0.0.1, port: " + std::to_string(port) +
                                         ", users: [], certificate: ech-port.crt, private-key: ech-port.key, "
                                         "ech-key: ech.pem}");
  ASSERT_FALSE(yerr);
  auto [l, err] = ParseListener(v);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(l->Listen(tunnel_));

  tls::CertPool pool;
  ASSERT_EQ(pool.AppendPEM(c.ca.CertPEM()), 1);
  // Makes a new client configuration per dial; the list of ECH configs is the only thing that
  // differs between them.
  auto client = [&](transport::tls13::Bytes list) {
    auto cfg = std::make_shared<transport::tls13::ClientConfig>();
    cfg->serverName = "secret.example";
    // rootsOwner holds its own reference to the store and frees it with the configuration. roots
    // is a bare pointer to the same store, so it has to be set after the owner and is valid as
    // long as the owner is.
    cfg->rootsOwner.reset(static_cast<X509_STORE*>(pool.NewStoreRef()), X509_STORE_free);
    cfg->roots = cfg->rootsOwner.get();
    cfg->echConfigList = std::move(list);
    return cfg;
  };
  const std::string hello = "\r\n\r\nhello";

  EchDial ok = RunTask(DialThroughEchPort(port, client(transport::tls13::MarshalECHConfigList({served.config})), origin.Port()));
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_TRUE(ok.state.echAccepted);
  // The name sent inside the encrypted hello, not the public one.
  EXPECT_EQ(ok.state.serverName, "secret.example");
  EXPECT_NE(ok.reply.find(hello), std::string::npos) << ok.reply;

  EchDial refused = RunTask(DialThroughEchPort(port, client(transport::tls13::MarshalECHConfigList({stale.config})), origin.Port()));
  // The handshake must end in this error, not fall back to a connection under the public name.
  EXPECT_EQ(refused.err.Text(), "tls: server rejected ECH");
  EXPECT_FALSE(refused.state.echAccepted);
  // The port has to offer exactly the list of the key it holds. The next dial uses the list as
  // received, so it also shows that the offer works.
  EXPECT_EQ(refused.state.echRetryConfigs, transport::tls13::MarshalECHConfigList({served.config}));
  EchDial retried = RunTask(DialThroughEchPort(port, client(refused.state.echRetryConfigs), origin.Port()));
  ASSERT_FALSE(retried.err) << retried.err.Text();
  EXPECT_TRUE(retried.state.echAccepted);
  EXPECT_NE(retried.reply.find(hello), std::string::npos) << retried.reply;

  // curl is an extra here, so the test goes on without it.
  if (HaveProgram("curl")) {
    EXPECT_EQ(Curl(port, "", origin.Port()).out, "hello");
  }
  l->Close();
}

// Rewriting the port's files changes the certificate served.
TEST_F(TLSPort, ReloadedPairIsServed) {
  ASSERT_TRUE(HaveProgram("openssl")) << "openssl is needed (Debian package openssl)";
  const Certs& c = TheCerts();
  int port = Start(Proto::HTTP, Cfg());
  // Opens a new connection on each call, because a certificate is chosen per handshake. The echo
  // ends s_client's input so that it quits, and 2>&1 adds what it prints about the certificate on
  // stderr.
  auto subject = [&] {
    return Shell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                 " -servername localhost 2>&1")
        .out;
  };
  EXPECT_NE(subject().find("CN = port"), std::string::npos);
  // Same CA and host name but another subject, which is what the check looks for.
  CertMaker next(CertMaker::Options().Cn("renewed").Names({"DNS:localhost"}), &c.ca);
  dir_.Write("port.crt", next.CertPEM());
  dir_.Write("port.key", next.KeyPEM());
  // The change need not show on the first connection, so the port is asked again every 20 ms for
  // up to five seconds. The listener is not restarted in between.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return subject().find("CN = renewed") != std::string::npos; },
                                     std::chrono::seconds(5), std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace ostrel::listener
