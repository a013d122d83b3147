/*
 * Runs the REALITY client and server against each other over loopback TCP, with a local site
 * standing behind the server as the decoy. The server coroutines accept a connection and pass it
 * to RealityServe with a callback that dials the decoy; an authenticated client yields a
 * connection to talk on, and others are relayed. They are spawned on a strand of their own and
 * report through a future, so a test runs its client first, then waits for the future, and only
 * then looks at the outcome. The RealityHello tests at the end need no sockets: they seal and open
 * hellos in memory.
 */
#include "core/kernel/component/tls/reality.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include <openssl/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/tls13/reality.hpp"
#include "core/kernel/transport/tls13/tests/pki.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/netns.hpp"

namespace ostrel::tls {
namespace {

using ostrel::testing::RunTask;
namespace ip = boost::asio::ip;


// A REALITY server in front of a local nginx decoy: authenticated clients
// get "kernel:" and what they sent; everyone else sees nginx.
class Reality : public ::testing::Test {
 protected:
  // The decoy, its certificates and the server's key pair are made once and shared by the tests of
  // this fixture. A decoy that fails to start is only noted in decoyOk_; SetUp then fails each
  // test with the daemon's error text.
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir("tls-reality");
    pki_ = transport::tls13::testing::MakePki(*tmp_, "decoy", "ec");
    decoyPort_ = testsupport::FreePort();
    decoy_ = new testsupport::Daemon;
    decoyOk_ = transport::tls13::testing::StartNginx(*decoy_, *tmp_, "nginx", pki_, decoyPort_, "decoy-site");
    transport::tls13::RandomBytes(priv_);
    auto pub = transport::tls13::X25519PublicFromPrivate(priv_);
    std::copy(pub.begin(), pub.end(), pub_.begin());
  }
  static void TearDownTestSuite() {
    // The daemon goes before the directory, since nginx was started with files from it.
    delete decoy_;
    delete tmp_;
  }
  void SetUp() override { ASSERT_TRUE(decoyOk_) << decoy_->Error(); }

  static std::shared_ptr<transport::tls13::RealityServerConfig> ServerConfig() {
    auto c = std::make_shared<transport::tls13::RealityServerConfig>();
    c->privateKey = priv_;
    // Two ids are accepted: kShortId and an empty entry, which is eight zero bytes and so matches
    // a client that sends an all-zero id.
    c->shortIds = {kShortId, {}};
    c->serverNames = {"localhost"};
    return c;
  }

  // Serves n connections on ln; the outcome of each goes to results.
  static Task<void> Serve(net::ListenerPtr ln, std::shared_ptr<const transport::tls13::RealityServerConfig> cfg, int n,
                          std::vector<transport::tls13::RealityServeResult>* results) {
    // Connections are served strictly one after another: the next Accept waits until the current
    // one has been answered or its relay has ended.
    for (int i = 0; i < n; ++i) {
      auto a = co_await ln->Accept();
      if (a.err()) co_return;
      int port = decoyPort_;
      auto r = co_await transport::tls13::RealityServe(a.value(), cfg, [port]() -> Task<errors::Result<net::ConnPtr>> {
        auto d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
        co_return errors::Result<net::ConnPtr>{d.value(), d.err()};
      });
      // The connection is set only for an authenticated client. One read is enough here because
      // Dial sends just the four bytes "ping".
      if (r.conn) {
        std::byte b[256];
        IoResult got = co_await r.conn->Read(b);
        std::string answer = "kernel:" + ostrel::testing::Str(std::span(b, got.value()));
        co_await r.conn->Write(
            std::span<const std::byte>(reinterpret_cast<const std::byte*>(answer.data()), answer.size()));
        // Ends the server's side in an orderly way, which is what lets the client's ReadAll
        // finish.
        co_await r.conn->CloseWrite();
        r.conn->Close();
      }
      // The vector belongs to the test, and this is a bare pointer to it, so the test must wait
      // for the future before the vector goes out of scope or is read.
      results->push_back(std::move(r));
    }
  }

  // Gives the whole answer as text, or the dial or handshake error with empty text.
  static Task<errors::Result<std::string>> Dial(int port, RealityConfig rc, std::string fp) {
    auto d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
    if (d.err()) co_return errors::Result<std::string>{"", d.err()};
    auto r = co_await GetRealityConn(Context::Background(), d.value(), "localhost", rc, GetFingerprint(fp).first);
    if (r.err) {
      // GetRealityConn leaves the TCP connection to the caller on failure. If it stayed open, the
      // server's relay could go on waiting for the client, and the test would hang on the future.
      d.value()->Close();
      co_return errors::Result<std::string>{"", r.err};
    }
    std::string ping = "ping";
    co_await r.conn->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(ping.data()), ping.size()));
    auto all = co_await ostrel::testing::ReadAll(r.conn);
    r.conn->Close();
    co_return errors::Result<std::string>{all.data, {}};
  }

  // An id has a fixed length of eight bytes; here four are set and the rest are zero.
  static constexpr std::array<std::uint8_t, 8> kShortId{0xab, 0xcd, 0xef, 0x01, 0, 0, 0, 0};
  static inline testsupport::TempDir* tmp_ = nullptr;
  static inline transport::tls13::testing::Pki pki_;
  static inline int decoyPort_ = 0;
  static inline testsupport::Daemon* decoy_ = nullptr;
  static inline bool decoyOk_ = false;
  static inline std::array<std::uint8_t, 32> priv_{}, pub_{};
};

TEST_F(Reality, OurClientAuthenticatesAndOthersAreRelayed) {
  struct Case {
    const char* name;
    const char* fingerprint;
    bool rightKey;
    std::array<std::uint8_t, 8> shortId;
    bool pq;
    bool accepted;
  };
  const Case cases[] = {
      {"chrome with the hybrid share", "chrome", true, kShortId, true, true},
      {"chrome without it", "chrome", true, kShortId, false, true},
      {"firefox", "firefox", true, kShortId, false, true},
      {"the all-zero id of an empty entry", "safari", true, {}, false, true},
      {"wrong short id", "chrome", true, {1, 2, 3, 4, 5, 6, 7, 8}, false, false},
      {"wrong server key", "chrome", false, kShortId, true, false},
  };
  for (const auto& tc : cases) {
    auto [ln, err] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    ASSERT_FALSE(err);
    std::vector<transport::tls13::RealityServeResult> results;
    // Told to serve one connection, so the future completes as soon as this row's client has been
    // dealt with.
    auto fut = asio::co_spawn(rt::NewStrand(), Serve(ln, ServerConfig(), 1, &results), asio::use_future);
    RealityConfig rc;
    rc.PublicKey = pub_;
    // Flips one bit, so that the client computes another shared secret than the server and the
    // server cannot open the session id. X25519 ignores only the top bit of the last byte, so a
    // change in the first byte does count.
    if (!tc.rightKey) rc.PublicKey[0] ^= 0x40;
    rc.ShortID = tc.shortId;
    rc.SupportX25519MLKEM768 = tc.pq;
    auto [body, cerr] = RunTask(Dial(ln->LocalAddr().Port(), rc, tc.fingerprint));
    // Must come before the reads of results, which the server task fills.
    fut.get();
    ln->Close();
    // Asserted because results[0] is read below.
    ASSERT_EQ(results.size(), 1u) << tc.name;
    if (tc.accepted) {
      EXPECT_FALSE(cerr) << tc.name << ": " << cerr.Text();
      EXPECT_EQ(body, "kernel:ping") << tc.name;
      EXPECT_TRUE(results[0].conn) << tc.name << ": " << results[0].err.Text();
    } else {
      // The decoy's certificate is not one the system trusts, so the client
      // stops at the chain check: it met nginx, not the kernel.
      EXPECT_TRUE(cerr.Text().starts_with("tls: failed to verify certificate")) << tc.name << ": " << cerr.Text();
      EXPECT_FALSE(results[0].conn) << tc.name;
      EXPECT_TRUE(results[0].relayed) << tc.name;
    }
  }
}

// Plain TLS clients see the decoy's own certificate and content.
TEST_F(Reality, PlainClientsSeeTheDecoy) {
  ASSERT_TRUE(testsupport::HaveProgram("curl")) << "curl is needed";
  ASSERT_TRUE(testsupport::HaveProgram("openssl")) << "openssl is needed";
  auto [ln, err] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(err);
  std::vector<transport::tls13::RealityServeResult> results;
  // Two connections, one for curl and one for s_client, which run one after the other.
  auto fut = asio::co_spawn(rt::NewStrand(), Serve(ln, ServerConfig(), 2, &results), asio::use_future);
  std::string port = std::to_string(ln->LocalAddr().Port());
  // The --resolve option sends the name localhost to the test port, so that the name curl asks for
  // and checks is the one in the decoy's certificate. The call blocks this thread while the server
  // task goes on elsewhere.
  std::string page = testsupport::Shell("curl -sS --max-time 20 --cacert " + pki_.caPath + " --resolve localhost:" + port +
                                ":127.0.0.1 https://localhost:" + port + "/ 2>&1");
  // The echo gives s_client an end of input; without it the program would wait for typing until
  // the timeout.
  std::string shown = testsupport::Shell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + port +
                                 " -servername localhost -CAfile " + pki_.caPath + " 2>&1");
  fut.get();
  ln->Close();
  EXPECT_EQ(page, "decoy-site\n");
  EXPECT_NE(shown.find("issuer=CN = TestRoot"), std::string::npos) << shown;
  // Code 0 means that the chain leads to the test root, so the decoy's handshake came through the
  // relay unchanged.
  EXPECT_NE(shown.find("Verify return code: 0 (ok)"), std::string::npos) << shown;
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_TRUE(r.relayed);
    EXPECT_FALSE(r.conn);
  }
}

// A real site (no REALITY) with a certificate that verifies: the dial fails
// with "REALITY authentication failed" and the site sees one HTTP/2 GET as a
// browser would send it.
TEST_F(Reality, RealSiteGetsTheDecoyVisit) {
  ASSERT_TRUE(testsupport::HaveProgram("nghttpd")) << "nghttpd is needed";
  int port = testsupport::FreePort();
  testsupport::Daemon h2;
  std::string log = tmp_->Join("nghttpd.log");
  // The -v option makes nghttpd print the requests it receives, which the test later searches for
  // in the log. The key path comes before the certificate path on its command line.
  ASSERT_TRUE(h2.Start({testsupport::FindProgram("nghttpd"), "-v", "-a", "127.0.0.1", std::to_string(port),
                        pki_.keyPath, pki_.certPath},
                       port, log))
      << h2.Error();
  // With the test root trusted, the chain check passes and the dial gets as far as the REALITY
  // check. In the rejected rows of the first test it stops before that. The store stays owned by
  // this test, which frees it on its last line.
  X509_STORE* roots = X509_STORE_new();
  X509_STORE_load_file(roots, pki_.caPath.c_str());
  auto dial = [](int port, RealityConfig rc, X509_STORE* roots) -> Task<Error> {
    auto d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
    if (d.err()) co_return d.err();
    // Unlike Dial, this does not close the connection on an error, because a close here could cut
    // off the visit that is still under way.
    auto r = co_await GetRealityConn(Context::Background(), d.value(), "localhost", rc, GetFingerprint("chrome").first,
                                     {}, roots);
    co_return r.err;
  };
  RealityConfig rc;
  rc.PublicKey = pub_;
  Error err = RunTask(dial(port, rc, roots));
  EXPECT_EQ(err.Text(), "REALITY authentication failed");
  // The visit is made on its own task; nghttpd logs the request it got.
  std::string seen;
  // Polls every 50 milliseconds for at most 100 rounds, about five seconds, and stops once the
  // cookie line has been logged.
  for (int i = 0; i < 100 && seen.find("cookie: padding=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = transport::tls13::testing::ReadFile(log);
  }
  EXPECT_NE(seen.find(":method: GET"), std::string::npos) << seen;
  EXPECT_NE(seen.find(":authority: localhost"), std::string::npos) << seen;
  EXPECT_NE(seen.find("user-agent: Chrome"), std::string::npos) << seen;
  auto at = seen.find("cookie: padding=");
  ASSERT_NE(at, std::string::npos) << seen;
  std::size_t zeros = 0;
  // The 16 is the length of "cookie: padding=". Counting stops at the first character that is not
  // a zero.
  for (std::size_t i = at + 16; i < seen.size() && seen[i] == '0'; ++i) ++zeros;
  EXPECT_GE(zeros, 30u);
  EXPECT_LE(zeros, 61u);
  X509_STORE_free(roots);
}

// Bytes whose order shows: a lost, doubled or moved byte breaks the match.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // With seed 1 the bytes begin 1, 132, 12. The pattern repeats only every 251 bytes, and 16384 is
  // not a multiple of 251, so a lost or swapped full record shows as well. Different seeds differ
  // at every position, which tells the two directions apart.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// Reads until the end in reads of `chunk` bytes.
Task<ostrel::testing::ReadOut> ReadAllIn(std::shared_ptr<transport::tls13::Conn> c, std::size_t chunk) {
  // The end of the stream comes back in out.err like any other error, so the caller has to check
  // that it is EOF. The chunk must be at least 1.
  ostrel::testing::ReadOut out;
  std::vector<std::byte> b(chunk);
  for (;;) {
    IoResult r = co_await c->Read(b);
    // Added before the error is looked at, so bytes that arrive together with an error are kept.
    out.data += ostrel::testing::Str(std::span(b.data(), r.value()));
    if (r.err()) {
      out.err = r.err();
      co_return out;
    }
  }
}

// Writes all of data in one call, then half-closes (close_notify).
Task<Error> WriteAndCloseWrite(std::shared_ptr<transport::tls13::Conn> c, std::string data) {
  // Empty data goes straight to the half-close, so the rows with 0 bytes test an end with nothing
  // before it. The string is taken by value because the span must stay valid while the write is
  // suspended.
  if (!data.empty()) {
    IoResult w =
        co_await c->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data.data()), data.size()));
    if (w.err()) co_return w.err();
  }
  co_return co_await c->CloseWrite();
}

// When setup is set, the exchange did not take place and the other fields say nothing about it.
struct Exchanged {
  Error setup;
  Error deadlineRead;  // what the read under a passed deadline returned
  Error writeErr;
  ostrel::testing::ReadOut got;
};

// Both directions at once: write `out` and half-close while reading to the
// end.
Task<Exchanged> Exchange(std::shared_ptr<transport::tls13::Conn> c, std::string out, std::size_t chunk) {
  using namespace boost::asio::experimental::awaitable_operators;
  Exchanged x;
  // Both halves must run together. If each side first wrote its 300000 bytes and only then read,
  // full socket buffers could leave both waiting for ever. The operator waits for both and cancels
  // the other only on an exception; errors are plain values here, so neither half cuts the other
  // short.
  auto [w, r] = co_await (WriteAndCloseWrite(c, std::move(out)) && ReadAllIn(c, chunk));
  x.writeErr = w;
  x.got = std::move(r);
  co_return x;
}

// The server side: the REALITY handshake, optionally a read whose deadline
// has passed (as the tunnel's early-data peek makes one), then "!" to let the
// client start, then the exchange.
Task<Exchanged> ServeExchange(net::ListenerPtr ln, std::shared_ptr<const transport::tls13::RealityServerConfig> cfg, int decoyPort,
                              std::string out, std::size_t chunk, bool deadlineFirst) {
  Exchanged x;
  auto a = co_await ln->Accept();
  if (a.err()) {
    x.setup = a.err();
    co_return x;
  }
  auto s = co_await transport::tls13::RealityServe(a.value(), cfg, [decoyPort]() -> Task<errors::Result<net::ConnPtr>> {
    auto d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), decoyPort));
    co_return errors::Result<net::ConnPtr>{d.value(), d.err()};
  });
  if (!s.conn) {
    // A relayed client may come without an error, so a text is made up to keep setup from looking
    // like success.
    x.setup = s.err ? s.err : Error::New("not authenticated");
    co_return x;
  }
  if (deadlineFirst) {
    std::byte b[16];
    (void)s.conn->SetReadDeadline(ostrel::Clock::now());
    // The client sends no data before it has seen "!", so this read has nothing to take and can
    // only run into the deadline. The empty time set afterwards lifts the deadline; otherwise the
    // reads of the exchange would time out too.
    IoResult r = co_await s.conn->Read(b);
    x.deadlineRead = r.err();
    (void)s.conn->SetReadDeadline(TimePoint{});
  }
  std::string go = "!";
  co_await s.conn->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(go.data()), go.size()));
  Exchanged e = co_await Exchange(s.conn, std::move(out), chunk);
  s.conn->Close();
  // Exchange returns a fresh result, so the outcome of the early read has to be carried over.
  e.deadlineRead = x.deadlineRead;
  co_return e;
}

Task<Exchanged> DialExchange(int port, RealityConfig rc, std::string out, std::size_t chunk) {
  Exchanged x;
  auto d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
  if (d.err()) {
    x.setup = d.err();
    co_return x;
  }
  auto r = co_await GetRealityConn(Context::Background(), d.value(), "localhost", rc, GetFingerprint("chrome").first);
  if (r.err) {
    d.value()->Close();
    x.setup = r.err;
    co_return x;
  }
  // Asks for exactly one byte: the server's data may follow the "!" at once and must be left for
  // the exchange.
  auto go = co_await ostrel::testing::ReadN(r.conn, 1);
  if (go.data != "!") {
    x.setup = go.err ? go.err : Error::New("no start signal");
    co_return x;
  }
  x = co_await Exchange(r.conn, std::move(out), chunk);
  r.conn->Close();
  co_return x;
}

// An authenticated connection carries every byte, in order, both ways at
// once, around the record size (16384), the writer's batch (65536) and the
// reader's buffer sizes; each side's half-close arrives as the other's end
// after all data; a read under a passed deadline does not end it.
TEST_F(Reality, AuthenticatedTransfersWholeBothWays) {
  struct Case {
    std::size_t up, down;  // client to server, server to client
    std::size_t chunk;     // each side's read size
    bool deadlineFirst;
  };
  // Sizes sit one below, on and one above the limits. Read sizes of 1, 3 and 100 split records
  // over many reads: 70000 bytes in reads of 3 take at least 23334. The last rows put the passed
  // deadline before small, large and empty transfers.
  const Case cases[] = {
      {0, 0, 16384, false},          {1, 1, 1, false},
      {16383, 16385, 16384, false},  {16384, 16384, 16384, false},
      {16384, 16384, 16385, false},  {16385, 16383, 100, false},
      {65535, 65537, 65536, false},  {65536, 65536, 16401, false},
      {300001, 299999, 4096, false}, {1, 70000, 16384, true},
      {70000, 1, 3, true},           {0, 0, 16384, true},
  };
  for (const auto& tc : cases) {
    std::string name = std::to_string(tc.up) + " up, " + std::to_string(tc.down) + " down, reads of " +
                       std::to_string(tc.chunk) + (tc.deadlineFirst ? ", deadline first" : "");
    auto [ln, err] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    ASSERT_FALSE(err);
    std::string up = Pattern(tc.up, 1), down = Pattern(tc.down, 2);
    auto served = asio::co_spawn(rt::NewStrand(),
                                 ServeExchange(ln, ServerConfig(), decoyPort_, down, tc.chunk, tc.deadlineFirst),
                                 asio::use_future);
    RealityConfig rc;
    rc.PublicKey = pub_;
    rc.ShortID = kShortId;
    Exchanged client = RunTask(DialExchange(ln->LocalAddr().Port(), rc, up, tc.chunk));
    // The client has already finished, so this waits only for the server's half to end.
    Exchanged server = served.get();
    ln->Close();
    ASSERT_FALSE(client.setup) << name << ": " << client.setup.Text();
    ASSERT_FALSE(server.setup) << name << ": " << server.setup.Text();
    if (tc.deadlineFirst) {
      EXPECT_TRUE(errors::IsTimeout(server.deadlineRead)) << name << ": " << server.deadlineRead.Text();
    }
    EXPECT_FALSE(client.writeErr) << name << ": " << client.writeErr.Text();
    EXPECT_FALSE(server.writeErr) << name << ": " << server.writeErr.Text();
    // EOF, not just some error: the other side's half-close must arrive as an orderly end and not
    // as a reset.
    EXPECT_TRUE(client.got.err.Is(errors::EOF_())) << name << ": " << client.got.err.Text();
    EXPECT_TRUE(server.got.err.Is(errors::EOF_())) << name << ": " << server.got.err.Text();
    EXPECT_EQ(server.got.data.size(), up.size()) << name;
    EXPECT_EQ(client.got.data.size(), down.size()) << name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print several hundred thousand
    // bytes; the size checks above tell whether data was lost.
    EXPECT_TRUE(server.got.data == up) << name;
    EXPECT_TRUE(client.got.data == down) << name;
  }
}

// A decoy that takes the request, answers with n bytes and ends its side
// (read first: closing over unread bytes would reset the connection).
Task<void> Blaster(net::ListenerPtr ln, std::size_t n) {
  auto a = co_await ln->Accept();
  if (a.err()) co_return;
  // Large enough for the 18 bytes that Drain sends.
  std::byte req[64];
  co_await a.value()->Read(req);
  std::vector<std::byte> buf(n, std::byte{'d'});
  co_await a.value()->Write(buf);
  net::HalfClose(*a.value());
  // Waits for the other side to end before closing, so that the close does not cut off data still
  // on its way.
  co_await ostrel::testing::ReadAll(a.value());
  a.value()->Close();
}

// Returns the number of bytes received, and 0 if the connection fails, which the caller's size
// check then reports.
Task<std::size_t> Drain(int port) {
  auto d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
  if (d.err()) co_return 0;
  std::string probe = "GET / HTTP/1.1\r\n\r\n";  // not TLS: relayed as it is
  co_await d.value()->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(probe.data()), probe.size()));
  // Ends only if the relay passes the decoy's half-close on to the client.
  auto all = co_await ostrel::testing::ReadAll(d.value());
  d.value()->Close();
  co_return all.data.size();
}

// The relay to the decoy keeps to the download limit once its free bytes
// are used up.
TEST(RealityFallback, DownloadLimit) {
  struct Case {
    const char* name;
    transport::tls13::RealityLimit down;
    double minSeconds;
  };
  const std::size_t total = 300000;
  // The first number is the count of free bytes, the second the rate in bytes per second. 300000
  // bytes at 100000 per second take about 3 seconds; the row asks for only half of that, which
  // leaves room for a burst. The rows with 0 check that the whole answer arrives.
  const Case cases[] = {
      {"unlimited", {}, 0},
      {"100 kB/s from the start", {0, 100000, 0}, 1.5},
      {"limit after everything", {total, 100000, 0}, 0},
  };
  for (const auto& tc : cases) {
    auto [decoy, derr] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    auto [front, ferr] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    ASSERT_FALSE(derr);
    ASSERT_FALSE(ferr);
    // No key or short id is needed, because the probe is not TLS and goes to the decoy in any
    // case.
    auto cfg = std::make_shared<transport::tls13::RealityServerConfig>();
    cfg->serverNames = {"localhost"};
    cfg->fallbackDownload = tc.down;
    int decoyPort = decoy->LocalAddr().Port();
    auto blaster = asio::co_spawn(rt::NewStrand(), Blaster(decoy, total), asio::use_future);
    // Takes what it needs as parameters, which the coroutine keeps in its own frame while it is
    // suspended.
    auto serve = [](net::ListenerPtr ln, std::shared_ptr<transport::tls13::RealityServerConfig> cfg, int port) -> Task<bool> {
      auto a = co_await ln->Accept();
      if (a.err()) co_return false;
      auto r = co_await transport::tls13::RealityServe(a.value(), cfg, [port]() -> Task<errors::Result<net::ConnPtr>> {
        auto d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
        co_return errors::Result<net::ConnPtr>{d.value(), d.err()};
      });
      co_return r.relayed;
    };
    auto served = asio::co_spawn(rt::NewStrand(), serve(front, cfg, decoyPort), asio::use_future);
    // Started before the client dials, so the measured time covers the whole transfer. Only a
    // lower bound is checked, so a slow machine cannot fail the test.
    auto start = std::chrono::steady_clock::now();
    std::size_t got = RunTask(Drain(front->LocalAddr().Port()));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(served.get()) << tc.name;
    blaster.get();
    decoy->Close();
    front->Close();
    EXPECT_EQ(got, total) << tc.name;
    EXPECT_GE(secs, tc.minSeconds) << tc.name;
  }
}

TEST(RealityHello, SessionIdPlainAndSeal) {
  std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  auto p = RealitySessionPlain(0x0102030405, id);
  // The time fills bytes 3 to 7 with the highest byte first, so 0x0102030405 appears as 1, 2, 3,
  // 4, 5 after the leading 1, 8, 2. The short id takes the last eight bytes.
  EXPECT_EQ((std::vector<std::uint8_t>(p.begin(), p.begin() + 8)), (std::vector<std::uint8_t>{1, 8, 2, 1, 2, 3, 4, 5}));
  EXPECT_EQ((std::vector<std::uint8_t>(p.begin() + 8, p.end())), (std::vector<std::uint8_t>(id.begin(), id.end())));

  transport::tls13::HelloOptions opts;
  opts.serverName = "localhost";
  auto [st, err] = transport::tls13::BuildClientHello(transport::tls13::DefaultHelloShape(), opts);
  ASSERT_FALSE(err);
  // Round brackets matter: this is 32 bytes of value 9, while braces would make a key of two
  // bytes.
  transport::tls13::Bytes key(32, 9);
  // The sealed id is written into st.raw itself, which is where the opening below finds it.
  ASSERT_TRUE(transport::tls13::SealRealitySessionId(key, st.random, st.raw, p));
  auto opened = transport::tls13::OpenRealitySessionId(key, st.random, st.raw);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, p);
  // Any change to the hello outside the session id breaks the seal.
  transport::tls13::Bytes changed = st.raw;
  // Works on a copy and changes the last byte, which in a ClientHello belongs to the extensions
  // and not to the session id.
  changed.back() ^= 1;
  EXPECT_FALSE(transport::tls13::OpenRealitySessionId(key, st.random, changed));
}

// The server's checks of a sealed hello, one fault at a time.
TEST(RealityHello, ServerChecks) {
  std::array<std::uint8_t, 32> priv{};
  transport::tls13::RandomBytes(priv);
  auto pubv = transport::tls13::X25519PublicFromPrivate(priv);
  std::array<std::uint8_t, 8> id{0xaa};
  struct Case {
    const char* name;
    std::string serverName;
    std::array<std::uint8_t, 8> shortId;
    std::time_t clientTime;
    bool ok;
    const char* why;
  };
  // A fixed time given to both sides, so the clock rows do not depend on when the test runs.
  const std::time_t now = 1'700'000'000;
  // One second off equals the allowed difference and passes, so the limit is inclusive; 60 seconds
  // off fails. Each rejected row changes a single value from the good one.
  const Case cases[] = {
      {"good", "localhost", id, now, true, ""},
      {"clock one second off", "localhost", id, now - 1, true, ""},
      {"clock a minute off", "localhost", id, now - 60, false, "time difference too large"},
      {"other name", "example.com", id, now, false, "server name not served: example.com"},
      {"other id", "localhost", {0xbb}, now, false, "unknown short id"},
  };
  for (const auto& tc : cases) {
    transport::tls13::HelloOptions opts;
    opts.serverName = tc.serverName;
    auto [st, err] = transport::tls13::BuildClientHello(transport::tls13::DefaultHelloShape(), opts);
    ASSERT_FALSE(err);
    // The client's half of the key agreement. The server reaches the same secret from its private
    // key and the key share in the hello, so the hello must be built first.
    auto [shared, xerr] = transport::tls13::X25519(st.keys.front()->X25519Private(), pubv);
    ASSERT_FALSE(xerr);
    auto key = transport::tls13::RealityAuthKey(shared, st.random);
    // Comes after all other work on the hello, because the seal covers its bytes and a later
    // change would break it.
    ASSERT_TRUE(transport::tls13::SealRealitySessionId(key, st.random, st.raw, RealitySessionPlain(tc.clientTime, tc.shortId)));
    transport::tls13::RealityServerConfig cfg;
    cfg.privateKey = priv;
    cfg.shortIds = {id};
    cfg.serverNames = {"localhost"};
    cfg.maxTimeDifference = std::chrono::seconds(1);
    cfg.now = [now] { return now; };
    auto check = transport::tls13::CheckRealityHello(cfg, st.raw);
    EXPECT_EQ(check.ok, tc.ok) << tc.name;
    // The seal opens in every row, so the text must name the very check that failed; it is empty
    // when the hello is accepted.
    EXPECT_EQ(check.why, tc.why) << tc.name;
  }
}

}  // namespace
}  // namespace ostrel::tls
