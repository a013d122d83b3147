// A browser-shaped TLS hop end to end: curl through the mixed port, the HTTP
// outbound with client-fingerprint and reality-opts, our own HTTP listener
// with a reality-config, and nginx as both the site and the decoy.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/kernel/hub/tests/host_apply.hpp"
#include "core/kernel/hub/hub.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "core/kernel/transport/tls13/crypto.hpp"
#include "core/kernel/transport/tls13/tests/pki.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::hub::executor {
namespace {

// Turns each 3 bytes into 4 characters and leaves a shorter tail unpadded, so no '=' is written. A
// 32-byte key gives 43 characters: ten full groups make 40, and the last 2 bytes make 3.
std::string RawUrlBase64(const transport::tls13::Bytes& b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, since size() - 2 would wrap around for inputs shorter than 2 bytes.
  for (; i + 2 < b.size(); i += 3) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    // The highest 6 bits go out first: 4D 61 6E gives the indexes 19, 22, 5, 46, which is "TWFu".
    for (int k = 3; k >= 0; --k) out += t[(v >> (6 * k)) & 63];
  }
  // One byte left fills two characters, the second padded with four zero bits: FF becomes "_w".
  if (b.size() - i == 1) {
    unsigned v = b[i] << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
  } else if (b.size() - i == 2) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
  }
  return out;
}

// Returns what the command wrote to standard output. The exit status is dropped, so callers add
// 2>&1 and compare the text: a curl error then appears in the failed expectation. If popen fails
// the result is empty.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(BrowserTLSEndToEnd, CurlThroughRealityHop) {
  testsupport::TempDir tmp("hub-tls-e2e");
  auto pki = transport::tls13::testing::MakePki(tmp, "site", "ec", "decoy.example");
  int sitePort = testsupport::FreePort();
  testsupport::Daemon nginx;
  ASSERT_TRUE(transport::tls13::testing::StartNginx(nginx, tmp, "nginx", pki, sitePort, "site page")) << nginx.Error();
  int mixedPort = testsupport::FreePort();
  int realityPort = testsupport::FreePort();
  transport::tls13::Bytes priv(32);
  // A fresh key pair for each run: the listener's config gets the private half, the outbound's the
  // public half.
  transport::tls13::RandomBytes(priv);
  std::string pub = RawUrlBase64(transport::tls13::X25519PublicFromPrivate(priv));
  // MATCH,R sends what enters the mixed port into the hop, while the listener names DIRECT itself,
  // so traffic leaving the hop isn't matched to R again. Short id and server name must agree on
  // both sides.
  std::string cfgText =
      "mixed-port: " + std::to_string(mixedPort) + "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nrouting-mark: 0\ntcp-concurrent: false\n"
      "listeners:\n"
      "  - {name: rin, type: http, listen: 127.0.0.1, port: " + std::to_string(realityPort) + ", proxy: DIRECT,\n"
      "     reality-config: {dest: '127.0.0.1:" + std::to_string(sitePort) + "', private-key: " + RawUrlBase64(priv) +
      ", short-id: ['0123abcd'], server-names: [decoy.example], proxy: DIRECT}}\n"
      "proxies:\n"
      "  - {name: R, type: http, server: 127.0.0.1, port: " + std::to_string(realityPort) +
      ", tls: true, sni: decoy.example, client-fingerprint: chrome, reality-opts: {public-key: " + pub +
      ", short-id: '0123abcd'}}\n"
      "rules:\n  - MATCH,R\n";
  config::Config cfg;
  ASSERT_FALSE(testing::ApplyAsHost(tmp.Write("config.yaml", cfgText), cfg));
  // The mixed port, as the host opens it after an apply.
  auto t = tunnel::Default();
  const config::General& g = cfg.General;
  (void)hub::Listeners().ReCreateMixed(static_cast<int>(g.MixedPort), t);
  std::string site = "https://decoy.example:" + std::to_string(sitePort) + "/";
  std::string page = Shell("curl -sS --max-time 20 --cacert " + pki.caPath + " -x http://127.0.0.1:" +
                         std::to_string(mixedPort) + " --connect-to decoy.example:" + std::to_string(sitePort) +
                         ":127.0.0.1:" + std::to_string(sitePort) + " " + site + " 2>&1");
  EXPECT_EQ(page, "site page\n");
  // A plain TLS client at the REALITY port sees the decoy.
  std::string decoy = Shell("curl -sS --max-time 20 --cacert " + pki.caPath + " --resolve decoy.example:" +
                          std::to_string(realityPort) + ":127.0.0.1 https://decoy.example:" +
                          std::to_string(realityPort) + "/ 2>&1");
  // The same page, with curl's certificate check passed against the same CA, shows that the
  // handshake reached nginx through the listener.
  EXPECT_EQ(decoy, "site page\n");
  (void)hub::Listeners().ReCreateMixed(0, t);
  (void)hub::Listeners().PatchInboundListeners({}, t, true);
}

}  // namespace
}  // namespace ostrel::hub::executor
