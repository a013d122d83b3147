/*
 * Checks REALITY from the building of its settings to live traffic, with an nginx site as the
 * decoy behind the listener. Settings are first built from text keys and short ids, good and bad,
 * and the error texts compared. The live tests then send two sorts of client to one port: those
 * that authenticate reach Accept or the HTTP proxy, the others are relayed to the decoy. Accepting
 * runs as a coroutine on its own strand or inside the HTTP listener, while the test thread blocks
 * on the client. So a listener has to be closed before a result still waiting on Accept is
 * collected.
 */
#include "core/kernel/listener/reality/reality.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/adapter/outbound/http.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/component/tls/reality.hpp"
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"
#include "core/kernel/listener/http/proxy.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/transport/tls13/tests/pki.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/netns.hpp"

namespace ostrel::listener::reality {
namespace {

using ostrel::testing::RunTask;
namespace ip = boost::asio::ip;

// Collects bits in acc and emits a character for every six. Old bits pushed out at the top of acc
// do no harm, since fewer than six are still unused when the next byte comes in.
std::string RawUrlBase64(transport::tls13::ByteView b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto x : b) {
    acc = acc << 8 | x;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      s.push_back(a[(acc >> bits) & 63]);
    }
  }
  // Left-over bits are moved to the top of a last character and no padding follows. A 32-byte key
  // has 256 bits: 42 full characters take 252, and the remaining 4 make the 43rd.
  if (bits) s.push_back(a[(acc << (6 - bits)) & 63]);
  return s;
}

TEST(RealityBuild, Settings) {
  transport::tls13::Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::string good = RawUrlBase64(key);
  ASSERT_EQ(good.size(), 43u);
  // Each row changes one thing about a good setting. Cutting the key to 40 characters still
  // decodes, but to 30 bytes, so it fails on length and not as Base64. Sixteen digits are the 8
  // bytes a short id can hold; 18 digits are valid hex but one byte too many. The index in the
  // message is the id's place in the list.
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> ids;
    std::string want;  // error text; empty: built
  };
  const Case cases[] = {
      {"43 characters", good, {"abcd"}, ""},
      {"padded", good + "=", {}, "decode private key: illegal base64 data at input byte 43"},
      {"not Base64", "!" + good.substr(1), {}, "decode private key: illegal base64 data at input byte 0"},
      {"short key", good.substr(0, 40), {}, "invalid private key"},
      {"16 digits", good, {"0123456789abcdef"}, ""},
      {"17 digits", good, {"", "0123456789abcdef0"},
       "decode short_id[1] '0123456789abcdef0': encoding/hex: odd length hex string"},
      {"18 digits", good, {"0123456789abcdef01"}, "invalid short_id[0]: 0123456789abcdef01"},
      {"not hex", good, {"zz"}, "decode short_id[0] 'zz': encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.Dest = "127.0.0.1:443";
    c.PrivateKey = tc.key;
    c.ShortID = tc.ids;
    c.ServerNames = {"a.example", "b.example"};
    // This comes back below as one second, so the setting counts microseconds.
    c.MaxTimeDifference = 1000000;
    auto [b, err] = Build(c);
    EXPECT_EQ(err.Text(), tc.want) << tc.name;
    // A refused row has been checked in full by its error text; the settings are read only for
    // rows that build.
    if (!tc.want.empty()) continue;
    ASSERT_TRUE(b) << tc.name;
    EXPECT_EQ(transport::tls13::Bytes(b->Settings().privateKey.begin(), b->Settings().privateKey.end()), key) << tc.name;
    EXPECT_EQ(b->Settings().serverNames.size(), 2u);
    EXPECT_EQ(b->Settings().maxTimeDifference, std::chrono::seconds(1));
  }
  // Neither Dest nor server names are set here, and Build is still expected to succeed.
  Config c;
  c.PrivateKey = good;
  c.ShortID = {"abcd", "", "abcd"};
  auto [b, err] = Build(c);
  ASSERT_FALSE(err);
  std::set<std::array<std::uint8_t, 8>> want = {{0xab, 0xcd}, {}};
  EXPECT_EQ(b->Settings().shortIds, want);  // "abcd" fills the front; duplicates collapse
}


// Takes one connection, echoes one read and ends. A failed accept is returned as text starting
// with "accept: ", which lets a test tell a closed listener from an echoed message.
Task<std::string> Authenticated(net::ListenerPtr ln) {
  auto a = co_await ln->Accept();
  if (a.err()) co_return "accept: " + a.err().Text();
  std::byte b[64];
  IoResult r = co_await a.value()->Read(b);
  std::string got = ostrel::testing::Str(std::span(b, r.value()));
  co_await a.value()->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(got.data()), got.size()));
  a.value()->Close();
  co_return got;
}

// Dials the listener and runs the client handshake over that connection. If the handshake fails,
// the dialled connection is closed here; afterwards the wrapped one is used and closed instead.
Task<errors::Result<std::string>> RealityClient(int port, tls::RealityConfig rc) {
  auto d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
  if (d.err()) co_return errors::Result<std::string>{"", d.err()};
  auto r = co_await tls::GetRealityConn(Context::Background(), d.value(), "decoy.example", rc,
                                        tls::GetFingerprint("chrome").first);
  if (r.err) {
    d.value()->Close();
    co_return errors::Result<std::string>{"", r.err};
  }
  std::string hello = "hello kernel";
  co_await r.conn->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(hello.data()), hello.size()));
  auto back = co_await ostrel::testing::ReadN(r.conn, hello.size());
  r.conn->Close();
  co_return errors::Result<std::string>{back.data, {}};
}

// A decoy site behind nginx and a reality listener in front of it, whose
// accept loop drives the handshakes.
class RealityFront : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, but TearDown still runs, which is
  // why that checks ln_ for null.
  void SetUp() override {
    pki_ = transport::tls13::testing::MakePki(tmp_, "decoy", "ec", "decoy.example");
    decoyPort_ = testsupport::FreePort();
    ASSERT_TRUE(transport::tls13::testing::StartNginx(nginx_, tmp_, "nginx", pki_, decoyPort_, "decoy page"))
        << nginx_.Error();
    transport::tls13::RandomBytes(priv_);
  }
  void TearDown() override {
    if (ln_) ln_->Close();
  }

  // The listener's port, with dest given as the port it dials.
  int Serve(long destPort) {
    // The port is a long put into the text unchanged, so a number past 65535 reaches Build as
    // given.
    Config c;
    c.Dest = "127.0.0.1:" + std::to_string(destPort);
    c.PrivateKey = RawUrlBase64(priv_);
    c.ShortID = {"0123abcd"};
    c.ServerNames = {"decoy.example"};
    auto [b, err] = Build(c);
    EXPECT_FALSE(err) << err.Text();
    auto [raw, lerr] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(lerr);
    // ASSERT can't be used in a function that returns a value, so 0 marks the failure and callers
    // must check for it before they connect.
    if (err || lerr) return 0;
    const int port = raw->LocalAddr().Port();
    ln_ = b->NewListener(raw);
    // Accepting has to be under way before a client connects. This takes a single connection, so a
    // test gets one authenticated client from each call of Serve.
    accepted_ = asio::co_spawn(rt::NewStrand(), Authenticated(ln_), asio::use_future);
    return port;
  }

  // What a plain TLS client gets from the listener's port.
  std::string Visit(int port, int seconds) {
    // The --resolve option sends the name to the loopback port, while curl still asks for and
    // verifies decoy.example against the test CA. Error output is merged in, so a failed visit
    // shows its reason in the comparison.
    return testsupport::Shell("curl -sS --max-time " + std::to_string(seconds) + " --cacert " + pki_.caPath +
                              " --resolve decoy.example:" + std::to_string(port) +
                              ":127.0.0.1 https://decoy.example:" + std::to_string(port) + "/ 2>&1");
  }

  // Members are destroyed in reverse order, so nginx_ goes before tmp_, the directory it was
  // started with.
  testsupport::TempDir tmp_{"reality-listener"};
  transport::tls13::testing::Pki pki_;
  int decoyPort_ = 0;
  testsupport::Daemon nginx_;
  transport::tls13::Bytes priv_ = transport::tls13::Bytes(32);
  net::ListenerPtr ln_;
  std::future<std::string> accepted_;
};

// Through the wrapped listener: our client reaches Accept, a plain TLS
// client gets the decoy's page and never reaches Accept.
TEST_F(RealityFront, AuthenticatedReachAcceptOthersSeeDest) {
  const int port = Serve(decoyPort_);
  ASSERT_NE(port, 0);
  EXPECT_EQ(Visit(port, 20), "decoy page\n");

  tls::RealityConfig rc;
  auto pub = transport::tls13::X25519PublicFromPrivate(priv_);
  std::copy(pub.begin(), pub.end(), rc.PublicKey.begin());
  // The same four bytes that Serve configures as the hex text 0123abcd.
  rc.ShortID = {0x01, 0x23, 0xab, 0xcd};
  auto [echo, cerr] = RunTask(RealityClient(port, rc));
  EXPECT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(echo, "hello kernel");
  // The curl visit came first, yet the only accepted connection carried the client's message. Had
  // the visit reached Accept, its request would be here instead.
  EXPECT_EQ(accepted_.get(), "hello kernel");
}

// A dest port past 65535 once wrapped round to the port 65536 below it: here
// the decoy's, which a visitor then saw. Now the dial fails.
TEST_F(RealityFront, DestPortPastTheRangeIsRefusedNotWrapped) {
  // With a decoy on port 40000, for example, the dest says 105536, which cut to 16 bits is 40000
  // again.
  const int port = Serve(decoyPort_ + 65536L);
  ASSERT_NE(port, 0);
  const std::string page = Visit(port, 5);
  EXPECT_EQ(page.find("decoy page"), std::string::npos) << page;
  // No client authenticates here, so Accept is still pending; without this Close the get below
  // would block for good.
  ln_->Close();
  EXPECT_EQ(accepted_.get().rfind("accept: ", 0), 0u);
}

// The HTTP listener with a reality-config: a plain TLS client sees the decoy
// site, whose connection is made through the tunnel; the HTTP outbound with
// reality-opts and a browser hello authenticates and gets its CONNECT; a
// wrong short id is relayed to the decoy and fails.
TEST(RealityListener, HttpListenerAndOutbound) {
  testsupport::TempDir tmp("reality-http");
  auto pki = transport::tls13::testing::MakePki(tmp, "decoy", "ec", "decoy.example");
  int decoyPort = testsupport::FreePort();
  testsupport::Daemon nginx;
  ASSERT_TRUE(transport::tls13::testing::StartNginx(nginx, tmp, "nginx", pki, decoyPort, "decoy page")) << nginx.Error();
  ostrel::listener::testutil::OpenAccess();
  auto tunnel = std::make_shared<ostrel::listener::testutil::DirectTunnel>();

  transport::tls13::Bytes priv(32);
  transport::tls13::RandomBytes(priv);
  settings::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = auth::NoAuthStore();
  cfg.RealityConfig.Dest = "127.0.0.1:" + std::to_string(decoyPort);
  cfg.RealityConfig.PrivateKey = RawUrlBase64(priv);
  cfg.RealityConfig.ShortID = {"0123abcd"};
  cfg.RealityConfig.ServerNames = {"decoy.example"};
  auto [l, err] = http::NewWithConfig(cfg, tunnel);
  ASSERT_FALSE(err) << err.Text();
  int port = l->LocalAddr().Port();

  std::string page = testsupport::Shell("curl -sS --max-time 20 --cacert " + pki.caPath + " --resolve decoy.example:" +
                                std::to_string(port) + ":127.0.0.1 https://decoy.example:" + std::to_string(port) +
                                "/ 2>&1");
  EXPECT_EQ(page, "decoy page\n");
  bool inner = false;
  // Looks for an INNER connection to the decoy's port among those the tunnel saw, which shows that
  // the listener didn't dial the decoy directly.
  for (const auto& m : tunnel->Seen())
    inner = inner || (m.Type == constant::Type::INNER && m.DstPort == decoyPort && m.Process == "ostrel");
  EXPECT_TRUE(inner) << "the decoy visit goes through the tunnel";

  // The engine is registered outside the test's own objects, so it is set before the outbound
  // dials and replaced by an empty one at the end.
  transport::vmess::RegisterTLSEngine(transport::vmess::KernelTLSEngine());
  auto pub = transport::tls13::X25519PublicFromPrivate(priv);
  std::string pubText = RawUrlBase64(transport::tls13::Bytes(pub.begin(), pub.end()));
  // The second id differs from the configured one in its last digit only.
  struct Case {
    std::string shortId;
    bool ok;
  } cases[] = {{"0123abcd", true}, {"0123abce", false}};
  for (const auto& c : cases) {
    outbound::HttpOption o;
    o.Name = "r";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.TLS = true;
    o.SNI = "decoy.example";
    o.ClientFingerprint = "chrome";
    o.RealityOpts.PublicKey = pubText;
    o.RealityOpts.ShortID = c.shortId;
    auto [h, herr] = outbound::NewHttp(o);
    ASSERT_FALSE(herr) << herr.Text();
    auto m = std::make_shared<constant::Metadata>();
    // The CONNECT target is the decoy's own port, where something is known to listen, so in the
    // good case a failed dial points at the REALITY leg.
    ASSERT_FALSE(m->SetRemoteAddress("127.0.0.1:" + std::to_string(decoyPort)));
    constant::DialResult d = RunTask(h->DialContext(Context::Background(), m));
    EXPECT_EQ(!d.err(), c.ok) << c.shortId << ": " << d.err().Text();
    if (d.value()) d.value()->Close();
  }
  transport::vmess::RegisterTLSEngine({});
  l->Close();
}

// A decoy that reads the client's first bytes, or `up` bytes when given,
// then sends `down` bytes and ends.
Task<void> Decoy(net::ListenerPtr ln, std::size_t up, std::size_t down) {
  auto a = co_await ln->Accept();
  if (a.err()) co_return;
  std::vector<std::byte> in(65536);
  // With `up` at 0 this still waits for one byte, so the answer never goes out before a request
  // has come in.
  for (std::size_t got = 0; got < std::max<std::size_t>(up, 1);) {
    IoResult r = co_await a.value()->Read(in);
    if (r.err()) break;
    got += r.value();
  }
  std::vector<std::byte> out(down, std::byte{'d'});
  co_await a.value()->Write(out);
  a.value()->Close();
}

// Sends a request that is no TLS hello (so it goes to the decoy) of `up`
// bytes and reads the answer to its end.
Task<std::size_t> NotAHello(int port, std::size_t up) {
  auto d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
  if (d.err()) co_return 0;
  std::string probe = "GET / HTTP/1.1\r\n\r\n";
  // The request alone is 18 bytes and is only ever lengthened, so an `up` of 0 sends it as it is.
  probe.resize(std::max(up, probe.size()), 'u');
  co_await d.value()->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(probe.data()), probe.size()));
  auto all = co_await ostrel::testing::ReadAll(d.value());
  d.value()->Close();
  co_return all.data.size();
}

// The fallback limits of a listener's reality-config hold the relay to the
// decoy back in their direction once their free bytes are used.
TEST(RealityListener, FallbackLimitsFromTheSettings) {
  ostrel::listener::testutil::OpenAccess();
  auto tunnel = std::make_shared<ostrel::listener::testutil::DirectTunnel>();
  struct Case {
    const char* name;
    std::string limits;
    std::size_t up, down;
    // At 100000 bytes a second 300000 bytes take about 3 seconds; a bound of 1.5 leaves room for
    // what passes before the limit holds.
    double minSeconds;
  } cases[] = {
      {"unlimited", "", 200000, 200000, 0},
      {"download", "limit-fallback-download: {bytes-per-sec: 100000}\n", 0, 300000, 1.5},
      {"upload", "limit-fallback-upload: {after-bytes: 1000, bytes-per-sec: 100000, burst-bytes-per-sec: 50000}\n",
       300000, 10, 1.5},
  };
  transport::tls13::Bytes priv(32);
  transport::tls13::RandomBytes(priv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [decoy, derr] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    ASSERT_FALSE(derr);
    // The settings are decoded from YAML so that the option names of the limits are tested as
    // well.
    auto v = ostrel::testing::Yaml("dest: 127.0.0.1:" + std::to_string(decoy->LocalAddr().Port()) +
                                   "\nprivate-key: " + RawUrlBase64(priv) + "\nshort-id: ['']\nserver-names: [a.example]\n" +
                                   c.limits);
    settings::AuthServer cfg;
    ASSERT_FALSE(structure::Decoder(structure::DecoderOptions{"inbound", true, nullptr}).Decode(v, cfg.RealityConfig));
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = auth::NoAuthStore();
    auto [l, err] = http::NewWithConfig(cfg, tunnel);
    ASSERT_FALSE(err) << err.Text();
    auto served = asio::co_spawn(rt::NewStrand(), Decoy(decoy, c.up, c.down), asio::use_future);
    auto start = std::chrono::steady_clock::now();
    // The decoy answers only after it has read `up` bytes, so a slowed upload also delays the end
    // of the answer and shows in the time measured.
    std::size_t got = RunTask(NotAHello(l->LocalAddr().Port(), c.up));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    served.get();
    EXPECT_EQ(got, c.down);
    EXPECT_GE(secs, c.minSeconds);
    decoy->Close();
    l->Close();
  }
}

}  // namespace
}  // namespace ostrel::listener::reality
