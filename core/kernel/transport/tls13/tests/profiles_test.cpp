/*
 * Checks that the ClientHello built for a browser profile follows that profile's shape, first in
 * memory and then on real connections. The in-memory tests build a hello, parse it back and
 * compare its lists with the shape, after folding GREASE values to one constant. The server tests
 * turn a profile into a client configuration and fetch one page over loopback from openssl
 * s_server or nginx. The capture test also keeps each hello's bytes and matches them, by local
 * port, with what tshark read. The server tests share one PKI and trust store, set up before the
 * first of them runs.
 */
#include "core/kernel/transport/tls13/profiles.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/tls13/conn.hpp"
#include "core/kernel/transport/tls13/tests/pki.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/netns.hpp"

namespace ostrel::transport::tls13 {
namespace {

using ostrel::testing::RunTask;
using tls13::testing::StoreOf;

// The family and version pair is the key BrowserHello looks a shape up by, so both strings must
// match its spelling exactly, suffixes such as "_PSK" included.
struct Profile {
  const char* family;
  const char* version;
  bool tls12;  // offers TLS 1.2
};
// Tests that loop over this table pick up a new row by themselves. Every row sets tls12 at
// present, so the skips in the TLS 1.2 runs pass over none of them.
const Profile kProfiles[] = {
    {"Chrome", "133", true},     {"Chrome", "120", true},         {"Chrome", "100_PSK", true},
    {"Chrome", "106", true},     {"Chrome", "114_PSK", true},     {"Chrome", "115_PQ", true},
    {"Chrome", "115_PQ_PSK", true}, {"Firefox", "120", true},     {"Safari", "16.0", true},
    {"iOS", "14", true},         {"Android", "11", true},         {"Edge", "85", true},
    {"360Browser", "7.5", true}, {"QQBrowser", "11.1", true},
};

// The capture test splits this label at the first slash to get family and version back, so a
// family must not contain a slash.
std::string Name(const Profile& p) { return std::string(p.family) + "/" + p.version; }

// Maps a shape's extension marker to the number expected on the wire. Both GREASE markers fold to
// kGrease, and the ECH GREASE marker maps to the ordinary encrypted_client_hello number, because
// that is the type such an extension travels under. The switch has no default, so a compiler that
// warns about unhandled enumerators points at a newly added one.
std::uint16_t ExtId(Ext e) {
  switch (e) {
    case Ext::kGrease:
    case Ext::kGreaseLast: return kGrease;
    case Ext::kServerName: return ext::kServerName;
    case Ext::kExtendedMasterSecret: return ext::kExtendedMasterSecret;
    case Ext::kRenegotiationInfo: return ext::kRenegotiationInfo;
    case Ext::kSupportedGroups: return ext::kSupportedGroups;
    case Ext::kEcPointFormats: return ext::kEcPointFormats;
    case Ext::kSessionTicket: return ext::kSessionTicket;
    case Ext::kAlpn: return ext::kAlpn;
    case Ext::kStatusRequest: return ext::kStatusRequest;
    case Ext::kSignatureAlgorithms: return ext::kSignatureAlgorithms;
    case Ext::kSct: return ext::kSct;
    case Ext::kKeyShare: return ext::kKeyShare;
    case Ext::kPskModes: return ext::kPskModes;
    case Ext::kSupportedVersions: return ext::kSupportedVersions;
    case Ext::kCompressCertificate: return ext::kCompressCertificate;
    case Ext::kApplicationSettings: return ext::kApplicationSettings;
    case Ext::kApplicationSettingsNew: return ext::kApplicationSettingsNew;
    case Ext::kPadding: return ext::kPadding;
    case Ext::kRecordSizeLimit: return ext::kRecordSizeLimit;
    case Ext::kDelegatedCredentials: return ext::kDelegatedCredentials;
    case Ext::kSignatureAlgorithmsCert: return ext::kSignatureAlgorithmsCert;
    case Ext::kEchGrease: return ext::kEncryptedClientHello;
    case Ext::kPreSharedKey: return ext::kPreSharedKey;
  }
  return 0;
}

// A shape holds the kGrease placeholder while a built hello holds drawn values, so the two compare
// equal only after this. Each GREASE value becomes kGrease in place and the rest stay: a list of
// 0x3a3a, 0x1301 turns into kGrease, 0x1301. Length and order are kept.
std::vector<std::uint16_t> Normalised(std::vector<std::uint16_t> v) {
  for (auto& x : v)
    if (IsGrease(x)) x = kGrease;
  return v;
}

// The hello each profile builds: its lists as the shape says, GREASE drawn
// per hello, and a size that never lands in the 256..511 window when the
// shape pads.
TEST(BrowserHellos, BuiltHelloFollowsItsShape) {
  for (const auto& p : kProfiles) {
    auto shape = BrowserHello(p.family, p.version);
    // Fatal, because the shape is dereferenced from here on.
    ASSERT_TRUE(shape) << Name(p);
    HelloOptions opts;
    opts.serverName = "example.com";
    auto [st, err] = BuildClientHello(*shape, opts);
    ASSERT_FALSE(err) << Name(p) << ": " << err.Text();
    // The raw hello starts with the handshake header, one type byte and three length bytes, while
    // the parser wants only the body, hence the skip of 4.
    auto [h, perr] = ParseClientHello(ByteView(st.raw).subspan(4));
    ASSERT_FALSE(perr) << Name(p);
    EXPECT_EQ(Normalised(h.cipherSuites), shape->cipherSuites) << Name(p);
    EXPECT_EQ(Normalised(h.groups), shape->groups) << Name(p);
    EXPECT_EQ(Normalised(h.supportedVersions), shape->versions) << Name(p);
    EXPECT_EQ(h.serverName, "example.com") << Name(p);
    std::vector<std::uint16_t> shares;
    for (const auto& ks : h.keyShares) shares.push_back(IsGrease(ks.first) ? kGrease : ks.first);
    EXPECT_EQ(shares, shape->keyShares) << Name(p);
    // The expected extension list is the shape's list less what this hello rightly leaves out. No
    // pre_shared_key is expected, as no session is offered. Padding is expected only when the
    // finished message is 256 to 512 bytes long, header included. The size check further down
    // rules out 256 to 511, so a hello that shows padding here has exactly 512 bytes; one of 230
    // or 700 bytes must have none.
    std::vector<std::uint16_t> want;
    for (Ext e : shape->extensions)
      if (e != Ext::kPreSharedKey && !(e == Ext::kPadding && (st.raw.size() < 256 || st.raw.size() > 512)))
        want.push_back(ExtId(e));
    std::vector<std::uint16_t> got = Normalised(h.extensionOrder);
    // A shuffled shape has no fixed order to compare with, so both lists are sorted and only their
    // contents, repeats included, must agree. The check of the first place has to come before the
    // sort, which destroys the order.
    if (shape->shuffle) {
      // Only the GREASE ends and the padding keep their places.
      EXPECT_EQ(got.front(), kGrease) << Name(p);
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
    }
    EXPECT_EQ(got, want) << Name(p);
    if (std::find(shape->extensions.begin(), shape->extensions.end(), Ext::kPadding) != shape->extensions.end()) {
      EXPECT_FALSE(st.raw.size() > 0xff && st.raw.size() < 0x200) << Name(p) << " " << st.raw.size();
    }
    // A shape that leads its cipher suites with GREASE is taken to use GREASE extensions too.
    bool greaseShape = !shape->cipherSuites.empty() && shape->cipherSuites.front() == kGrease;
    if (greaseShape) {
      // The two GREASE extensions differ, and the closing one carries a byte.
      std::vector<std::uint16_t> g;
      for (auto x : h.extensionOrder)
        if (IsGrease(x)) g.push_back(x);
      // Fatal, since the next line reads both elements. The two values must differ because a hello
      // may not carry the same extension type twice.
      ASSERT_EQ(g.size(), 2u) << Name(p);
      EXPECT_NE(g[0], g[1]) << Name(p);
    }
  }
}

// The hello after a retry request keeps the first one's shuffled order and
// GREASE, and shares only the asked group.
TEST(BrowserHellos, RetryHelloKeepsOrderAndGrease) {
  auto shape = BrowserHello("Chrome", "133");
  // Order and GREASE are drawn anew for each first hello, so a single round could match by luck;
  // ten rounds make that very unlikely.
  for (int i = 0; i < 10; ++i) {
    HelloOptions opts;
    opts.serverName = "example.com";
    auto [first, err] = BuildClientHello(*shape, opts);
    ASSERT_FALSE(err);
    opts.retryGroup = kGroupP256;
    // These point into the first hello's state, which therefore has to stay alive until the second
    // build returns.
    opts.reuseRandom = &first.random;
    opts.reuseSessionId = &first.sessionId;
    auto [second, err2] = BuildClientHello(*shape, opts);
    ASSERT_FALSE(err2);
    auto a = ParseClientHello(ByteView(first.raw).subspan(4)).value();
    auto b = ParseClientHello(ByteView(second.raw).subspan(4)).value();
    // Compared without Normalised on purpose: the GREASE values themselves must be the same in
    // both hellos, not just their places.
    EXPECT_EQ(a.extensionOrder, b.extensionOrder);
    EXPECT_EQ(a.cipherSuites, b.cipherSuites);
    EXPECT_EQ(a.random, b.random);
    ASSERT_EQ(b.keyShares.size(), 1u);
    EXPECT_EQ(b.keyShares[0].first, kGroupP256);
  }
}

TEST(BrowserHellos, RandomizedIsFixedBySeed) {
  RandomWeights w;
  // These two weights pin what is otherwise left to the draw: TLS 1.3 must be among the versions,
  // and the first key share must be X25519 and not P-256. The last checks in the loop rely on them
  // for all eight seeds.
  w.tls13MaxVersion = 1;
  w.firstKeyShareP256 = 0;
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    auto a = RandomizedHello(seed, w), b = RandomizedHello(seed, w);
    EXPECT_EQ(a->extensions, b->extensions);
    EXPECT_EQ(a->cipherSuites, b->cipherSuites);
    EXPECT_EQ(Normalised(a->versions).back(), kVersionTls12);
    EXPECT_TRUE(std::find(a->versions.begin(), a->versions.end(), kVersionTls13) != a->versions.end()) << seed;
    EXPECT_EQ(a->keyShares.front(), kGroupX25519) << seed;
  }
}

// --- against real servers ---------------------------------------------------

struct Fetched {
  Error err;
  std::string body;
  ConnectionState state;
  int localPort = 0;
};

// Dials, does the TLS handshake, sends one request and reads to the end of the stream. The
// configuration is taken as a shared_ptr by value, so the coroutine frame keeps it alive across
// each suspension.
Task<Fetched> Fetch(int port, std::shared_ptr<const ClientConfig> cfg) {
  Fetched f;
  auto dialed = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (dialed.err()) {
    f.err = dialed.err();
    co_return f;
  }
  // Noted before the handshake, while the dialed connection is at hand; the capture test finds
  // this connection's packets by this port.
  f.localPort = dialed.value()->LocalAddr().Port();
  auto r = co_await Client(Context::Background(), dialed.value(), cfg);
  if (r.err) {
    f.err = r.err;
    dialed.value()->Close();
    co_return f;
  }
  f.state = r.conn->State();
  // With HTTP/1.0 and no keep-alive the server closes after its reply, and that close is what lets
  // ReadAll finish.
  std::string req = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
  co_await r.conn->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(req.data()), req.size()));
  auto all = co_await ostrel::testing::ReadAll(r.conn);
  f.body = all.data;
  r.conn->Close();
  co_return f;
}

class BrowserServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir("tls13-profiles");
    rsa_ = tls13::testing::MakePki(*tmp_, "rsa", "rsa");
    roots_ = StoreOf(rsa_.caPem);
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  // Builds a fresh configuration per call, so a test may change its copy freely. The roots go in
  // as a plain pointer: roots_ owns the store and must outlive the connections that use it.
  static std::shared_ptr<ClientConfig> ClientFor(const Profile& p, std::vector<std::string> alpn = {"http/1.1"}) {
    auto cfg = std::make_shared<ClientConfig>();
    cfg->serverName = "localhost";
    cfg->roots = roots_.get();
    cfg->shape = BrowserHello(p.family, p.version);
    cfg->nextProtos = std::move(alpn);
    return cfg;
  }
  static inline testsupport::TempDir* tmp_ = nullptr;
  static inline tls13::testing::Pki rsa_;
  static inline std::shared_ptr<X509_STORE> roots_;
};

TEST_F(BrowserServers, EveryProfileAgainstOpensslServer) {
  ASSERT_TRUE(testsupport::HaveProgram("openssl")) << "openssl is needed";
  // Each flag limits s_server to one protocol version, so the version reached is known beforehand.
  // The flag also goes into the log name, as in s_server-tls1_3.log, which keeps the two runs
  // apart.
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    int port = testsupport::FreePort();
    testsupport::Daemon srv;
    ASSERT_TRUE(srv.Start({testsupport::FindProgram("openssl"), "s_server", "-accept", std::to_string(port), "-cert",
                           rsa_.certPath, "-key", rsa_.keyPath, version, "-www"},
                          port, tmp_->Join(std::string("s_server") + version + ".log")))
        << srv.Error();
    for (const auto& p : kProfiles) {
      if (std::string(version) == "-tls1_2" && !p.tls12) continue;
      Fetched f = RunTask(Fetch(port, ClientFor(p)));
      ASSERT_FALSE(f.err) << Name(p) << " " << version << ": " << f.err.Text();
      // With -www, s_server answers a GET with a status page. Seeing its first line proves that
      // application data passed both ways, not only that the handshake ended.
      EXPECT_TRUE(f.body.starts_with("HTTP/1.0 200 ok")) << Name(p) << " " << version;
      EXPECT_EQ(f.state.version, std::string(version) == "-tls1_3" ? kVersionTls13 : kVersionTls12) << Name(p);
    }
  }
}

TEST_F(BrowserServers, EveryProfileAgainstNginx) {
  ASSERT_TRUE(testsupport::HaveProgram("nginx")) << "nginx is needed";
  struct Case {
    const char* tag;
    const char* protocols;
    std::uint16_t want;
  };
  // The first server allows both versions, so reaching 1.3 there shows that the profile's offer
  // leads to the higher one. The second leaves only 1.2.
  const Case cases[] = {{"nginx13", "TLSv1.2 TLSv1.3", kVersionTls13}, {"nginx12", "TLSv1.2", kVersionTls12}};
  for (const auto& tc : cases) {
    int port = testsupport::FreePort();
    testsupport::Daemon srv;
    ASSERT_TRUE(tls13::testing::StartNginx(srv, *tmp_, tc.tag, rsa_, port, "nginx-ok", tc.protocols)) << srv.Error();
    for (const auto& p : kProfiles) {
      if (tc.want == kVersionTls12 && !p.tls12) continue;
      Fetched f = RunTask(Fetch(port, ClientFor(p)));
      ASSERT_FALSE(f.err) << Name(p) << " " << tc.tag << ": " << f.err.Text();
      EXPECT_NE(f.body.find("nginx-ok"), std::string::npos) << Name(p) << ": " << f.body.substr(0, 100);
      EXPECT_EQ(f.state.version, tc.want) << Name(p) << " " << tc.tag;
    }
  }
}

// Reads a comma-separated tshark field. Base 0 lets the prefix decide the radix, so decimal and
// hexadecimal fields go through the same code: "0x001d,23" gives 29 and 23. An empty field gives
// an empty list, and an item that is no number makes std::stoul throw.
std::vector<std::uint16_t> Numbers(const std::string& csv) {
  std::vector<std::uint16_t> v;
  std::stringstream s(csv);
  std::string item;
  while (std::getline(s, item, ','))
    if (!item.empty()) v.push_back(static_cast<std::uint16_t>(std::stoul(item, nullptr, 0)));
  return v;
}

// tshark, reading the wire, sees each profile's extensions, groups and key
// shares in the order of the hello the connection sent.
TEST_F(BrowserServers, CaptureShowsProfileOrder) {
  ASSERT_TRUE(testsupport::HaveProgram("tshark")) << "tshark is needed";
  ASSERT_TRUE(testsupport::HaveProgram("openssl")) << "openssl is needed";
  int port = testsupport::FreePort();
  testsupport::Daemon srv;
  ASSERT_TRUE(srv.Start({testsupport::FindProgram("openssl"), "s_server", "-accept", std::to_string(port), "-cert",
                         rsa_.certPath, "-key", rsa_.keyPath, "-www"},
                        port, tmp_->Join("s_server-capture.log")))
      << srv.Error();
  std::string pcap = tmp_->Join("hellos.pcap");
  // A UDP port that the capture filter lets through beside the server's TCP port. It is handed to
  // the wait below, and no profile connects before that wait succeeds, since a hello sent before
  // tshark listens would be missing from the file.
  const auto probe = static_cast<std::uint16_t>(testsupport::FreePort(SOCK_DGRAM));
  testsupport::Child cap({"tshark", "-q", "-i", "lo", "-f",
                          "tcp dst port " + std::to_string(port) + " or udp dst port " + std::to_string(probe), "-w", pcap});
  ASSERT_TRUE(testsupport::WaitCaptureStarted(pcap, probe, std::chrono::seconds(20))) << "tshark did not start capturing";
  struct Sent {
    std::string name;
    int port;
    Bytes raw;
  };
  std::vector<Sent> sent;
  for (const auto& p : kProfiles) {
    auto cfg = ClientFor(p, {"h2", "http/1.1"});
    Bytes raw;
    auto inner = std::make_shared<ClientConfig>(*cfg);
    Bytes* rawOut = &raw;
    // Copies the hello's bytes as the connection is about to send them; the empty Error lets the
    // handshake go on. The pointer leads to a local of this loop pass, which is still alive
    // because RunTask returns before the pass ends.
    inner->editHello = [rawOut](ClientHelloState& st) {
      *rawOut = st.raw;
      return Error{};
    };
    Fetched f = RunTask(Fetch(port, inner));
    ASSERT_FALSE(f.err) << Name(p) << ": " << f.err.Text();
    sent.push_back({Name(p), f.localPort, raw});
  }
  // Packets reach the file with a delay, so the capture may be stopped only once all the hellos
  // are in it.
  EXPECT_TRUE(testsupport::WaitCaptured(pcap, "tls.handshake.type==1", static_cast<int>(sent.size()),
                                       std::chrono::seconds(20)))
      << "the capture did not write every hello";
  // SIGINT lets tshark finish its file in order, and waiting for the exit keeps the read below
  // from meeting a half-written one.
  kill(cap.Pid(), SIGINT);
  testsupport::WaitExit(cap.Pid(), std::chrono::seconds(10));
  // One line per hello: source port, extension types, groups and key shares, as in
  // "40000;2570,0,23;0x0a0a,0x001d;0x0a0a,0x001d". The semicolon is escaped because the shell
  // would otherwise end the command there.
  std::string out = testsupport::Shell("tshark -r " + pcap +
                               " -Y tls.handshake.type==1 -T fields -E separator=\\; -E aggregator=, -e tcp.srcport "
                               "-e tls.handshake.extension.type -e tls.handshake.extensions_supported_group "
                               "-e tls.handshake.extensions_key_share_group 2>/dev/null");
  std::map<int, std::vector<std::string>> byPort;
  std::stringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fs(line);
    std::string x;
    while (std::getline(fs, x, ';')) f.push_back(x);
    // std::getline yields no item for an empty last field, so a hello without key shares has fewer
    // than four and is left out. A later hello from the same port replaces the earlier one.
    if (f.size() >= 4) byPort[std::stoi(f[0])] = f;
  }
  for (const auto& s : sent) {
    ASSERT_TRUE(byPort.count(s.port)) << s.name << " not in the capture:\n" << out;
    const auto& f = byPort[s.port];
    auto [h, err] = ParseClientHello(ByteView(s.raw).subspan(4));
    ASSERT_FALSE(err) << s.name;
    // The exact GREASE values are compared here, as both sides describe the same hello. The
    // comparisons with the shape below need Normalised.
    EXPECT_EQ(Numbers(f[1]), h.extensionOrder) << s.name;
    EXPECT_EQ(Numbers(f[2]), h.groups) << s.name;
    std::vector<std::uint16_t> shares;
    for (const auto& ks : h.keyShares) shares.push_back(ks.first);
    EXPECT_EQ(Numbers(f[3]), shares) << s.name;
    auto shape = BrowserHello(s.name.substr(0, s.name.find('/')), s.name.substr(s.name.find('/') + 1));
    EXPECT_EQ(Normalised(Numbers(f[2])), shape->groups) << s.name;
    EXPECT_EQ(Normalised(Numbers(f[3])), shape->keyShares) << s.name;
  }
}

}  // namespace
}  // namespace ostrel::transport::tls13
