/*
 * Feeds small YAML mappings to ParseProxy and checks the proxy and error it returns, mostly by
 * exact error text. The first tests cover the type keyword and the table of known types, the
 * middle ones cover nested options and which of several checks answers first, and the last ones
 * look at the state of a finished proxy and of a connection dialled through it. Each test builds
 * its own proxies and shares no state with the others. A proxy is used only once its error is
 * known to be empty, because a failed parse can leave the pointer null.
 */
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/reject.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"

namespace ostrel::adapter {
namespace {

using testing::Yaml;

// A type that is not a string, such as the number 5, is reported exactly like an absent one.
// Keywords are matched by case: "ss" is known, but "SS" is refused and echoed back as written.
TEST(ParseProxy, TypeErrors) {
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"name: a\nserver: 1.2.3.4\n", "missing type"},
      {"name: a\ntype: 5\n", "missing type"},
      {"name: a\ntype: SS\n", "unsupport proxy type: SS"},
      {"name: a\ntype: Http\n", "unsupport proxy type: Http"},
  };
  // The mapping is printed on a text mismatch, since the rows share a single check.
  for (const auto& c : cases) {
    auto [p, err] = ParseProxy(Yaml(c.yaml));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(err.Text(), c.want) << c.yaml;
  }
}

// Walks the list the parser publishes, so a keyword added to ProxyTypes but not handled by
// ParseProxy fails here without this test being edited.
TEST(ParseProxy, EveryTypeIsKnown) {
  // Types the kernel cannot build yet say so; none is "unsupported".
  for (const auto& t : ProxyTypes()) {
    // Only ss gets keys of its own. Other types may fail on their unset fields, which the check
    // below accepts: it rules out just the one error that would mean the keyword is unknown.
    std::string keys = t == "ss" ? "cipher: aes-128-gcm\npassword: x\n" : "";
    auto [p, err] = ParseProxy(Yaml("name: a\nserver: 127.0.0.1\nport: 1\ntype: " + t + "\n" + keys));
    if (err) {
      EXPECT_EQ(err.Text().find("unsupport proxy type"), std::string::npos) << t;
    }
  }
  // One error lists both missing keys together, so a user does not have to find them one parse at
  // a time.
  auto [p, err] = ParseProxy(Yaml("name: a\nserver: 127.0.0.1\nport: 1\ntype: masque\n"));
  EXPECT_EQ(err.Text(), "'' has unset fields: private-key, public-key");
}

TEST(ParseProxy, TypeTable) {
  // The keywords and their order are what configurations and the provider
  // checks rely on; only those below build today.
  const std::vector<std::string> want = {
      "ss",     "ssr",     "snell",     "socks5",      "http",    "gost-relay", "anytls", "vless",
      "vmess",  "trojan",  "sudoku",    "hysteria",    "hysteria2", "tuic",     "masque", "trusttunnel",
      "openvpn", "wireguard", "tailscale", "ssh",        "mieru",   "direct",     "dns",    "reject"};
  // Vector equality covers order and length too, so adding, dropping or moving a keyword needs a
  // matching edit to want.
  EXPECT_EQ(ProxyTypes(), want);
  // Of the 24 keywords in want, masque is the one without an entry here; the loop below handles it
  // by its error text instead.
  const std::map<std::string, constant::AdapterType> built = {{"ss", constant::AdapterType::Shadowsocks},
                                                              {"socks5", constant::AdapterType::Socks5},
                                                              {"http", constant::AdapterType::Http},
                                                              {"direct", constant::AdapterType::Direct},
                                                              {"dns", constant::AdapterType::Dns},
                                                              {"reject", constant::AdapterType::Reject},
                                                              {"trojan", constant::AdapterType::Trojan},
                                                              {"tuic", constant::AdapterType::Tuic},
                                                              {"vless", constant::AdapterType::Vless},
                                                              {"vmess", constant::AdapterType::Vmess},
                                                              {"hysteria", constant::AdapterType::Hysteria},
                                                              {"hysteria2", constant::AdapterType::Hysteria2},
                                                              {"anytls", constant::AdapterType::AnyTLS},
                                                              {"sudoku", constant::AdapterType::Sudoku},
                                                              {"ssr", constant::AdapterType::ShadowsocksR},
                                                              {"ssh", constant::AdapterType::Ssh},
                                                              {"tailscale", constant::AdapterType::Tailscale},
                                                              {"openvpn", constant::AdapterType::OpenVPN},
                                                              {"snell", constant::AdapterType::Snell},
                                                              {"gost-relay", constant::AdapterType::GostRelay},
                                                              {"wireguard", constant::AdapterType::WireGuard},
                                                              {"trusttunnel", constant::AdapterType::TrustTunnel},
                                                              {"mieru", constant::AdapterType::Mieru}};
  // Keys a built type requires beyond the common ones.
  const std::map<std::string, std::string> required = {{"trojan", "password: p\n"},
                                                        {"anytls", "password: p\n"},
                                                        {"snell", "psk: k\n"},
                                                        {"vless", "uuid: u\n"},
                                                        {"vmess", "uuid: u\nalterId: 0\ncipher: auto\n"},
                                                        {"ss", "cipher: aes-128-gcm\npassword: x\n"},
                                                        {"hysteria", "up: 10\ndown: 20\n"},
                                                        {"sudoku", "key: k\n"},
                                                        {"ssr", "cipher: none\npassword: x\nobfs: plain\nprotocol: origin\n"},
                                                        {"ssh", "username: u\n"},
                                                        {"wireguard", "private-key: " + std::string(43, 'A') + "=\n"
                                                                      "public-key: " + std::string(43, 'A') + "=\n"
                                                                      "ip: 10.0.0.2\n"},
                                                        {"openvpn", "username: u\nca: |\n  -----BEGIN CERTIFICATE-----\n"
                                                                    "  AAAA\n  -----END CERTIFICATE-----\n"},
                                                        {"mieru", "transport: TCP\nusername: u\npassword: p\n"}};
  for (const auto& t : want) {
    // A type missing from required must build from the common keys alone. The wireguard keys are
    // 43 letters plus one "=", which makes 44 base64 characters, the length of an encoded 32-byte
    // key.
    auto extra = required.find(t);
    // The extra text is appended as is, so it has to start at column zero and end with a newline.
    // For trojan the mapping ends in "type: trojan", then "password: p".
    auto [p, err] = ParseProxy(Yaml("name: a\nserver: 127.0.0.1\nport: 1\ntype: " + t + "\n" +
                                    (extra == required.end() ? std::string() : extra->second)));
    auto b = built.find(t);
    // Built, but its keys are checked before anything else.
    if (t == "masque") {
      EXPECT_EQ(err.Text(), "'' has unset fields: private-key, public-key");
      continue;
    }
    if (b == built.end()) {
      EXPECT_EQ(err.Text(), "proxy type " + t + " is not available yet");
      continue;
    }
    // ASSERT leaves the whole test, so the next line never dereferences a null proxy; the types
    // after the failing one then go unchecked.
    ASSERT_FALSE(err) << t << ": " << err.Text();
    EXPECT_EQ(p->Type(), b->second) << t;
  }
}

// The first mapping sets many nested keys at once and must build. The cases after it each break
// one rule, and the exact text shows that the value got as far as the check that refuses it.
TEST(ParseProxy, VlessXhttpOptions) {
  auto [p, err] = ParseProxy(Yaml(
      "name: x\ntype: vless\nserver: 127.0.0.1\nport: 1\nuuid: u\nnetwork: xhttp\n"
      "xhttp-opts: {path: /p, mode: stream-up, x-padding-bytes: 10-20, headers: {User-Agent: firefox},\n"
      "  reuse-settings: {max-connections: '2', h-keep-alive-period: 5},\n"
      "  download-settings: {host: '', server: 127.0.0.2, port: 2, tls: false}}\n"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p->Type(), constant::AdapterType::Vless);
  // The keys reach the client: its own checks answer for them.
  struct Case {
    std::string opts, err;
  } cases[] = {
      {"{mode: stream-one, download-settings: {host: ''}}",
       "xhttp mode \"stream-one\" cannot be used with download-settings"},
      {"{reuse-settings: {max-connections: 5-1}}", "invalid max-connections: invalid range: 5-1"},
      {"{sc-max-each-post-bytes: '0'}", "invalid sc-max-each-post-bytes: must be greater than zero"},
      {"{session-table: number, session-length: '9'}", "session-table or session-length is too small"},
  };
  // Only the xhttp options differ between rows. In the range row, 5-1 is refused because its lower
  // end is above its upper end. In the stream-one row, download-settings is refused even though
  // its host is empty.
  for (const auto& c : cases) {
    auto [q, qerr] = ParseProxy(Yaml("name: x\ntype: vless\nserver: s\nport: 1\nuuid: u\nnetwork: xhttp\n"
                                     "xhttp-opts: " + c.opts + "\n"));
    EXPECT_EQ(qerr.Text(), c.err) << c.opts;
  }
  // The mode is matched by case: stream-one is recognised in the cases above, while Stream-One
  // counts as a mode that is not implemented.
  auto [bad, berr] = ParseProxy(Yaml("name: x\ntype: vless\nserver: s\nport: 1\nuuid: u\nnetwork: xhttp\n"
                                     "xhttp-opts: {mode: Stream-One}\n"));
  EXPECT_EQ(berr.Text(), "xhttp mode Stream-One is not implemented yet");
}

// The mapping has two faults: http lacks its server and port, and smux names an unknown protocol.
// Only the first may be reported; if smux were checked earlier, the text would be "unknown
// protocol: nope".
TEST(ParseProxy, DecodeErrorComesBeforeSmux) {
  auto [p, err] = ParseProxy(Yaml("name: a\ntype: http\nsmux: {enabled: true, protocol: nope}\n"));
  ASSERT_TRUE(err);
  // Matches a part of the text, so the test depends on the kind of error and not on the list of
  // fields.
  EXPECT_NE(err.Text().find("has unset fields"), std::string::npos) << err.Text();
}

// The socket keys and the provider option are accepted without an error but leave no trace in
// ProxyInfo. A direct proxy, by contrast, keeps both, as UnderscoreKeysAndProviderName shows.
TEST(ParseProxy, RejectIgnoresSocketSettingsAndProvider) {
  auto [p, err] = ParseProxy(Yaml("name: r\ntype: reject\ntfo: true\ninterface-name: eth9\n"),
                             {WithProviderName("prov")});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p->Type(), constant::AdapterType::Reject);
  EXPECT_TRUE(p->SupportUDP());
  auto info = p->ProxyInfo();
  EXPECT_FALSE(info.TFO);
  EXPECT_EQ(info.Interface, "");
  EXPECT_EQ(info.ProviderName, "");
}

// Uses direct throughout because it needs no server or port, so any error comes from the smux part
// of the mapping.
TEST(ParseProxy, Smux) {
  // Disabled: any protocol text decodes and nothing wraps.
  auto [p1, e1] = ParseProxy(Yaml("name: r\ntype: direct\nsmux: {enabled: false, protocol: nonsense}\n"));
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_FALSE(p1->ProxyInfo().SMUX);
  // Enabled: the multiplexer refuses the protocol.
  auto [p2, e2] = ParseProxy(Yaml("name: r\ntype: direct\nsmux: {enabled: true, protocol: nonsense}\n"));
  EXPECT_EQ(e2.Text(), "unknown protocol: nonsense");
  // A plain boolean is no mapping and is ignored.
  auto [p3, e3] = ParseProxy(Yaml("name: r\ntype: direct\nsmux: true\n"));
  EXPECT_FALSE(e3) << e3.Text();
  // Brutal rates reach the multiplexer through the rate texts: a
  // lower-case unit letter reads as nothing and is refused.
  struct Rates {
    std::string up, down, err;
  } rates[] = {
      {"100", "100 Mbps", ""},
      {"1 MBps", "100Mbps", ""},
      {"100 mbps", "100", "brutal: invalid upload speed"},
      {"100", "", "brutal: invalid download speed"},
  };
  // The rates are quoted in the YAML so that a bare 100 arrives as text and an empty one as an
  // empty string. The space before the unit is optional, as "100 Mbps" and "100Mbps" both pass,
  // and with brutal enabled a missing download rate is an error.
  for (const auto& r : rates) {
    auto [p, e] = ParseProxy(Yaml("name: r\ntype: direct\nsmux: {enabled: true, padding: true, brutal-opts: "
                                  "{enabled: true, up: '" + r.up + "', down: '" + r.down + "'}}\n"));
    // Success gives an empty error text, so one comparison serves both the good and the bad rows.
    EXPECT_EQ(e.Text(), r.err) << r.up << " / " << r.down;
    if (!e) {
      EXPECT_TRUE(p->ProxyInfo().SMUX);
    }
  }
}

// Keys spelled with underscores must fill the same fields as the hyphenated ones: interface_name
// ends up in Interface just as interface-name would.
TEST(ParseProxy, UnderscoreKeysAndProviderName) {
  auto [p, err] = ParseProxy(Yaml("name: d\ntype: direct\ninterface_name: lo\nrouting_mark: 7\n"),
                             {WithProviderName("sub")});
  ASSERT_FALSE(err) << err.Text();
  auto info = p->ProxyInfo();
  EXPECT_EQ(info.Interface, "lo");
  EXPECT_EQ(info.RoutingMark, 7);
  EXPECT_EQ(info.ProviderName, "sub");
  // The provider name has to appear in the JSON form as well as in ProxyInfo.
  auto [js, jsErr] = p->AsJSON();
  ASSERT_FALSE(jsErr);
  auto j = nlohmann::json::parse(js);
  EXPECT_EQ(j["provider-name"], "sub");

  // Without the option the provider name is empty, so nothing carries over from the earlier call.
  auto [q, err2] = ParseProxy(Yaml("name: d\ntype: direct\n"));
  ASSERT_FALSE(err2);
  EXPECT_EQ(q->ProxyInfo().ProviderName, "");
}

// A connection must record both the proxy that made it and the provider that proxy came from, with
// one entry in each chain here.
TEST(ParseProxy, ConnectionsCarryTheProviderChain) {
  auto [p, err] = ParseProxy(Yaml("name: blackhole\ntype: dns\n"), {WithProviderName("sub")});
  ASSERT_FALSE(err) << err.Text();
  auto r = testing::RunTask(p->DialContext(Context::Background(), testing::Dest("example.com:53")));
  ASSERT_FALSE(r.err()) << r.err().Text();
  // The pointer is borrowed from the connection that r holds, so it is valid only while r keeps
  // that connection.
  auto* c = net::FindCapability<constant::Connection>(r.value().get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Chains().Names, std::vector<std::string>{"blackhole"});
  EXPECT_EQ(c->ProviderChains().Names, std::vector<std::string>{"sub"});
  r.value()->Close();
}

TEST(ParseProxy, StartsAliveWithEmptyHistory) {
  auto [p, err] = ParseProxy(Yaml("name: h\ntype: http\nserver: 127.0.0.1\nport: 3128\n"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(p->Alive());
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_TRUE(p->ExtraDelayHistories().empty());
  EXPECT_EQ(p->Name(), "h");
  EXPECT_EQ(p->Addr(), "127.0.0.1:3128");
  // The factory's wrapper shares the outbound with its connections.
  EXPECT_NE(std::dynamic_pointer_cast<outbound::AutoCloseProxyAdapter>(p->Adapter()), nullptr);
}

}  // namespace
}  // namespace ostrel::adapter
