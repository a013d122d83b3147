/*
 * Drives the ShadowTLS and Restls clients over loopback and checks the ClientHello they send and
 * the certificates they accept. The hello tests dial a HelloCatcher that hangs up after one
 * record, so the dial is expected to return an error; the record it kept is then parsed and its
 * signature checked. The certificate test instead puts an openssl s_server behind a ShadowTLS
 * listener and judges each dial by the error it returns. The dial helpers reduce a whole handshake
 * to that one error and close the socket either way.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/tlscarrier/restls.hpp"
#include "core/kernel/component/tlscarrier/shadowtls.hpp"
#include "core/kernel/transport/shadowtls/server.hpp"
#include "core/kernel/transport/tls13/hello.hpp"
#include "core/kernel/transport/tls13/profiles.hpp"
#include "testsupport/cert.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::transport::shadowtls {
namespace {

using asio::ip::tcp;
using testing::RunTask;

// Keeps the first record each connection sends, then hangs up.
struct HelloCatcher {
  // Held by shared_ptr because Loop runs as its own coroutine and may still be using it when the
  // catcher has been destroyed.
  struct State {
    std::mutex mu;
    Bytes hello;
  };
  net::ListenerPtr ln;
  std::shared_ptr<State> st = std::make_shared<State>();
  HelloCatcher() {
    // Port 0 lets the system pick a free port; the tests read it back through ln->LocalAddr().
    auto [l, err] = net::ListenTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(err);
    ln = l;
    rt::Spawn(rt::NewStrand(), Loop(ln, st), "test hello catcher");
  }
  // Closing the listener makes the pending Accept return an error, which is the way out of Loop.
  ~HelloCatcher() { ln->Close(); }
  // Takes its own references to the listener and the state instead of a this pointer, so it does
  // not depend on the catcher's lifetime. An accept error ends the loop, while a failed read only
  // skips the store and leaves the previous hello in place.
  static Task<void> Loop(net::ListenerPtr ln, std::shared_ptr<State> st) {
    for (;;) {
      auto a = co_await ln->Accept();
      if (a.err()) co_return;
      RecordReader r(a.value());
      auto rec = co_await r.Next();
      if (!rec.err()) {
        std::lock_guard lk(st->mu);
        st->hello.assign(rec.value().begin(), rec.value().end());
      }
      // The close comes after the store: a client that fails because of this hang-up can only do
      // so once its hello is readable through Hello().
      a.value()->Close();
    }
  }
  // Returns a copy made under the lock, or empty bytes if no record has arrived yet.
  Bytes Hello() {
    std::lock_guard lk(st->mu);
    return st->hello;
  }
};

// Returns the connect error or the handshake error, whichever comes first, and a false Error when
// both steps succeed. The connection it made is not handed back, so a caller can look only at the
// outcome.
Task<Error> DialOnce(int port, ShadowTLSOption o) {
  auto d = co_await net::DialTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  if (d.err()) co_return d.err();
  auto r = co_await NewShadowTLS(Context::Background(), d.value(), std::move(o));
  d.value()->Close();
  co_return r.err();
}

bool Has(const std::vector<std::uint16_t>& v, std::uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// What each version and fingerprint put in the hello.
TEST(ShadowTLSHelloShape, VersionsFingerprintsAndAlpn) {
  const std::vector<std::string> both = {"h2", "http/1.1"};
  struct Case {
    // The hybrid group and its key share are separate columns because a TLS 1.3 client may list a
    // group without sending a key for it. The tagged column says whether VerifyClientHello must
    // accept the record with the password, which holds for the version 3 rows and for none of the
    // others.
    const char* what;
    int version;
    std::string fingerprint;
    std::vector<std::string> alpn;
    bool tls13, mlkemGroup, mlkemShare, tagged;
    std::vector<std::string> wantAlpn;
  } cases[] = {
      {"v1 never offers TLS 1.3", 1, "chrome", both, false, false, false, false, both},
      {"v2 drops the hybrid group and share", 2, "chrome", both, true, false, false, false, both},
      {"v3 keeps the browser's groups", 3, "chrome", both, true, true, true, true, both},
      {"one http/1.1 entry replaces the browser's list",
       3,
       "chrome",
       {"http/1.1"},
       true,
       true,
       true,
       true,
       {"http/1.1"}},
      // The engine's own hello lists the hybrid group without a share.
      {"no fingerprint: the plain hello, signed", 3, "", both, true, true, false, true, both},
      {"an unknown fingerprint falls back to the plain hello", 3, "netscape", both, true, true, false, true, both},
  };
  for (const auto& c : cases) {
    HelloCatcher catcher;
    ShadowTLSOption o;
    o.Password = "pw";
    o.Host = "example.com";
    o.Version = c.version;
    o.ClientFingerprint = c.fingerprint;
    o.ALPN = c.alpn;
    // An error is the expected result here, since the catcher never answers the hello.
    EXPECT_TRUE(RunTask(DialOnce(catcher.ln->LocalAddr().Port(), o))) << c.what;
    Bytes rec = catcher.Hello();
    ASSERT_GT(rec.size(), kHeaderSize + 4) << c.what;
    // The parser wants the bare hello body, so the record header is skipped and then 4 more bytes:
    // the handshake type and its three-byte length. The size check above keeps subspan within the
    // record.
    auto [h, err] = tls13::ParseClientHello(ByteView(rec).subspan(kHeaderSize + 4));
    ASSERT_FALSE(err) << c.what << ": " << err.Text();
    EXPECT_EQ(Has(h.supportedVersions, tls13::kVersionTls13), c.tls13) << c.what;
    EXPECT_EQ(Has(h.groups, tls13::kGroupX25519MLKEM768), c.mlkemGroup) << c.what;
    bool share = std::any_of(h.keyShares.begin(), h.keyShares.end(),
                             [](const auto& s) { return s.first == tls13::kGroupX25519MLKEM768; });
    EXPECT_EQ(share, c.mlkemShare) << c.what;
    EXPECT_EQ(h.alpn, c.wantAlpn) << c.what;
    EXPECT_EQ(h.serverName, "example.com") << c.what;
    // Unlike the parser, this check is given the whole record, header included.
    EXPECT_EQ(VerifyClientHello(rec, "pw"), c.tagged) << c.what;
  }
}

// Returns the first certificate of a PEM file in DER form, or an empty string if the file cannot
// be opened or parsed.
std::string CertDER(const std::string& pemPath) {
  FILE* f = std::fopen(pemPath.c_str(), "r");
  if (!f) return {};
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return {};
  // i2d_X509 is called twice: with null it only reports the length, then it writes the bytes. The
  // second call advances the pointer it is given, hence the separate p.
  int n = i2d_X509(x, nullptr);
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  X509_free(x);
  return der;
}

// The real server's certificate is checked as the TLS settings say: by a
// pin, or not at all with skip-cert-verify; an unknown issuer fails.
TEST(ShadowTLSCertificate, PinSkipAndUnknownIssuer) {
  // Declared before the daemon and so destroyed after it, which keeps the directory of the log in
  // place for as long as the daemon object lives.
  testsupport::TempDir dir;
  const auto& cert = testsupport::LocalhostCert();
  ASSERT_TRUE(cert.ok);
  testsupport::Daemon tlsd;
  int hsPort = testsupport::FreePort();
  ASSERT_TRUE(
      tlsd.Start({testsupport::FindProgram("openssl"), "s_server", "-accept", "127.0.0.1:" + std::to_string(hsPort),
                  "-cert", cert.cert, "-key", cert.key, "-tls1_3", "-www", "-quiet"},
                 hsPort, dir.Join("s_server.log")))
      << tlsd.Error();
  auto at = [](int port) {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  };
  ServerConfig sc;
  sc.Version = 3;
  sc.Password = "pw";
  // Handshake and data traffic both go to the same s_server; the cases below look only at how the
  // handshake ends.
  sc.DialHandshake = DialerTo(at(hsPort));
  sc.DialData = DialerTo(at(hsPort));
  auto [ln, err] = net::ListenTcp(at(0));
  ASSERT_FALSE(err);
  rt::Spawn(rt::NewStrand(), ServeListener(ln, std::make_shared<Server>(sc)), "test shadow-tls");
  std::string pin = tls::CalculateFingerprint(CertDER(cert.cert));
  ASSERT_EQ(pin.size(), 64u);
  std::string wrong = pin;
  // Changes exactly one character: a leading '0' becomes '1' and anything else becomes '0', so the
  // result has the right length but can never equal the pin.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string fingerprint;
    bool skip;
    std::string errPart;  // empty: success
  } cases[] = {
      {"pinned", pin, false, ""},
      {"skipped", "", true, ""},
      {"wrong pin", wrong, false, "certificate fingerprints do not match"},
      {"unknown issuer", "", false, "certificate signed by unknown authority"},
  };
  for (const auto& c : cases) {
    ShadowTLSOption o;
    o.Password = "pw";
    o.Host = "localhost";
    o.Version = 3;
    // An empty fingerprint means no pin. The first and last rows differ only in this field: the
    // same certificate passes with its pin and fails on its issuer without one, so a matching pin
    // stands in for the issuer check.
    o.Fingerprint = c.fingerprint;
    o.SkipCertVerify = c.skip;
    o.ALPN = {"http/1.1"};
    Error e = RunTask(DialOnce(ln->LocalAddr().Port(), o));
    if (c.errPart.empty()) {
      EXPECT_FALSE(e) << c.what << ": " << e.Text();
    } else {
      EXPECT_NE(e.Text().find(c.errPart), std::string::npos) << c.what << ": " << e.Text();
    }
  }
  ln->Close();
}

TEST(ShadowTLSHelloShape, BadPinIsReturned) {
  ShadowTLSOption o;
  o.Host = "example.com";
  o.Version = 3;
  o.Fingerprint = "not-hex";
  Error e = RunTask(DialOnce(1, o));
  EXPECT_TRUE(e);
}

// The Restls counterpart of DialOnce. The setup is built by the caller beforehand, so a bad option
// shows up there and not in this error.
Task<Error> DialRestlsOnce(int port, restls::ClientSetup s) {
  auto d = co_await net::DialTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  if (d.err()) co_return d.err();
  auto r = co_await restls::NewRestls(Context::Background(), d.value(), std::move(s));
  d.value()->Close();
  co_return r.err();
}

// GREASE values are placeholders a browser picks at random, so two hellos of the same browser can
// differ in them. Dropping them keeps the order of the remaining values, which the comparison
// below therefore still checks.
std::vector<std::uint16_t> NoGrease(std::vector<std::uint16_t> v) {
  std::erase_if(v, [](std::uint16_t x) { return tls13::IsGrease(x); });
  return v;
}

// Restls imitates Chrome 106 unless the outbound names a browser; the
// version hint tls12 offers no TLS 1.3; the session id is signed with the
// Restls key.
TEST(RestlsHelloShape, IdentityAndVersionHint) {
  // The family and version name the browser profile whose cipher suites the hello must carry. An
  // unknown name such as "netscape" gives the same profile as an empty one, and the tls12 row
  // expects the unchanged Chrome 106 list, with only the TLS 1.3 offer gone.
  struct Case {
    std::string fingerprint, hint;
    const char* family;
    const char* version;
    bool tls13;
  } cases[] = {
      {"", "tls13", "Chrome", "106", true},
      {"netscape", "tls13", "Chrome", "106", true},
      {"firefox", "tls13", "Firefox", "120", true},
      {"", "tls12", "Chrome", "106", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint + " " + c.hint);
    HelloCatcher catcher;
    auto [setup, err] = restls::NewClientSetup("example.com", "pw", c.hint, "", c.fingerprint);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(RunTask(DialRestlsOnce(catcher.ln->LocalAddr().Port(), setup)));
    Bytes rec = catcher.Hello();
    ASSERT_GT(rec.size(), kHeaderSize + 4);
    auto [h, perr] = tls13::ParseClientHello(ByteView(rec).subspan(kHeaderSize + 4));
    ASSERT_FALSE(perr) << perr.Text();
    EXPECT_EQ(NoGrease(h.cipherSuites), NoGrease(tls13::BrowserHello(c.family, c.version)->cipherSuites));
    EXPECT_EQ(Has(h.supportedVersions, tls13::kVersionTls13), c.tls13);
    // This is the check used for ShadowTLS hellos, but the key carries a "restls:" prefix. The
    // bare password must fail, so the two protocols do not accept each other's signature under a
    // shared password.
    EXPECT_TRUE(VerifyClientHello(rec, "restls:pw"));
    EXPECT_FALSE(VerifyClientHello(rec, "pw"));
  }
}

}  // namespace
}  // namespace ostrel::transport::shadowtls
