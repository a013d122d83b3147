/*
 * Runs the TLS engine's client and server against each other over a loopback pair, then each of
 * them against the openssl command line program in the opposite role. The fixture makes the
 * certificates once and builds a config for each side; coroutine helpers turn those configs into a
 * handshake, an exchange of bytes and a close. The helpers hand back errors, connection state and
 * received bytes, and the tests compare these once the coroutine has finished. Case tables mostly
 * narrow one side to a single choice, so the negotiated value is forced and can be checked
 * exactly.
 */
#include "core/kernel/transport/tls13/conn.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <future>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/tls13/tests/pki.hpp"
#include "core/kernel/transport/tls13/profiles.hpp"
#include "core/kernel/transport/tls13/verify.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/netns.hpp"

namespace ostrel::transport::tls13 {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using ostrel::testing::MakePair;
using ostrel::testing::RunTask;
using tls13::testing::MakePki;
using tls13::testing::Pki;
using tls13::testing::StoreOf;

// The certificates and the directory they live in are shared by the whole suite, so tests treat
// them as read-only. Look up pki_ only with the three names filled in below: operator[] on a map
// inserts an empty Pki for an unknown name instead of failing.
class Tls13Conn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir("tls13-conn");
    for (const char* alg : {"rsa", "ec", "ed25519"}) pki_[alg] = MakePki(*tmp_, alg, alg);
    // Kept out of pki_ because it is a negative sample: CertificateChecks expects a client that
    // trusts its root to refuse it as expired.
    expired_ = MakePki(*tmp_, "expired", "ec", "localhost", -1);
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  static std::shared_ptr<ServerConfig> ServerFor(const Pki& p) {
    auto cfg = std::make_shared<ServerConfig>();
    auto [cert, err] = LoadCertificate(p.certPem, p.keyPem);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and does
    // not compile in a function that returns one.
    EXPECT_FALSE(err) << err.Text();
    cfg->certificate = cert;
    return cfg;
  }
  static std::shared_ptr<ClientConfig> ClientFor(const Pki& p, std::string name = "localhost") {
    auto cfg = std::make_shared<ClientConfig>();
    cfg->serverName = std::move(name);
    // The config takes only the plain pointer from get(), so the store has to be kept alive
    // elsewhere. Growing the vector moves the shared pointers but not the stores they point to, so
    // configs handed out earlier stay valid.
    roots_.push_back(StoreOf(p.caPem));
    cfg->roots = roots_.back().get();
    return cfg;
  }

  // Set only between SetUpTestSuite and TearDownTestSuite; the openssl tests dereference it for
  // their log and configuration files.
  static inline testsupport::TempDir* tmp_ = nullptr;
  static inline std::map<std::string, Pki> pki_;
  static inline Pki expired_;
  static inline std::vector<std::shared_ptr<X509_STORE>> roots_;
};

// After a failed handshake echoed stays empty, and both states are whatever State() reported at
// that point, so check the two errors before relying on the rest.
struct PairOutcome {
  Error clientErr, serverErr;
  ConnectionState client, server;
  std::string echoed;
};

// Handshakes both sides over a loopback pair, sends `payload` from the client
// and has the server send it back.
Task<PairOutcome> RunPair(std::shared_ptr<const ClientConfig> ccfg, std::shared_ptr<const ServerConfig> scfg,
                          std::string payload, bool keyUpdate) {
  auto pair = co_await MakePair();
  auto c = Conn::Client(pair.client, ccfg);
  auto s = Conn::Server(pair.server, scfg);
  PairOutcome out;
  // Each handshake waits for messages from the other, so awaiting them one after the other would
  // hang. The && operator runs both and yields a tuple. An Error is a returned value, not an
  // exception, so a failure on one side does not cancel the other, and both errors can be
  // compared.
  auto both = co_await (c->Handshake() && s->Handshake());
  out.clientErr = std::get<0>(both);
  out.serverErr = std::get<1>(both);
  out.client = c->State();
  out.server = s->State();
  // Nothing can be exchanged after a failed handshake. Both raw connections are closed here
  // because the closes at the end of the function are not reached.
  if (out.clientErr || out.serverErr) {
    pair.client->Close();
    pair.server->Close();
    co_return out;
  }
  // Goes out ahead of the payload, so the payload is already protected by the client's next key
  // and the server has to switch its reading key to open it.
  if (keyUpdate) {
    Error e = co_await c->SendKeyUpdate(true);
    EXPECT_FALSE(e) << e.Text();
  }
  std::span<const std::byte> data(reinterpret_cast<const std::byte*>(payload.data()), payload.size());
  // The write completes before the server starts to read, so the payload must fit into what the
  // loopback pair buffers. For larger data run the write and the read together, as
  // IdleConnectionHoldsNoWriteBuffer does.
  IoResult w = co_await c->Write(data);
  EXPECT_FALSE(w.err()) << w.err().Text();
  auto got = co_await ostrel::testing::ReadN(s, payload.size());
  EXPECT_FALSE(got.err) << got.err.Text();
  // The server answers under its new key when the client asked for one.
  IoResult w2 = co_await s->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(got.data.data()),
                                                             got.data.size()));
  EXPECT_FALSE(w2.err()) << w2.err().Text();
  auto back = co_await ostrel::testing::ReadN(c, payload.size());
  out.echoed = back.data;
  // Ends the stream at the TLS level while the raw connection is still open. The client's next
  // read must then report EOF, which also shows that no bytes follow the echo.
  co_await s->CloseWrite();
  std::byte b[16];
  IoResult end = co_await c->Read(b);
  EXPECT_TRUE(end.err().Is(errors::EOF_())) << end.err().Text();
  pair.client->Close();
  pair.server->Close();
  co_return out;
}

// Four rows, not the full product: between them they touch three suites, three groups and three
// key types, with and without a key update. Each row leaves the client a single suite and a single
// key share, so the asserted values cannot come from a fallback.
TEST_F(Tls13Conn, EngineToEngineEverySuiteGroupAndKey) {
  struct Case {
    std::uint16_t suite;
    std::uint16_t group;
    const char* key;
    bool keyUpdate;
  };
  const Case cases[] = {
      {kAes128GcmSha256, kGroupX25519, "ec", false},
      {kAes256GcmSha384, kGroupP256, "rsa", true},
      {kChaCha20Poly1305Sha256, kGroupX25519MLKEM768, "ed25519", true},
      {kAes128GcmSha256, kGroupX25519MLKEM768, "rsa", false},
  };
  // 100000 bytes exceed the 16384 that one TLS record may carry, so at least seven records are
  // needed. The alphabet repeats every 26 bytes and 16384 leaves a remainder of 4, so a lost or
  // swapped full record shifts the pattern and breaks the comparison.
  std::string payload(100000, 'x');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  for (const auto& tc : cases) {
    auto shape = std::make_shared<HelloShape>(DefaultHelloShape());
    shape->cipherSuites = {tc.suite};
    shape->keyShares = {tc.group};
    auto ccfg = ClientFor(pki_[tc.key]);
    ccfg->shape = shape;
    // The client prefers h2 but the server only knows http/1.1. The expected result is therefore
    // the common protocol, not the first one offered.
    ccfg->nextProtos = {"h2", "http/1.1"};
    auto scfg = ServerFor(pki_[tc.key]);
    scfg->nextProtos = {"http/1.1"};
    PairOutcome o = RunTask(RunPair(ccfg, scfg, payload, tc.keyUpdate));
    SCOPED_TRACE(std::string(tc.key) + " suite " + std::to_string(tc.suite) + " group " + std::to_string(tc.group));
    ASSERT_FALSE(o.clientErr) << o.clientErr.Text();
    ASSERT_FALSE(o.serverErr) << o.serverErr.Text();
    EXPECT_EQ(o.client.cipherSuite, tc.suite);
    EXPECT_EQ(o.client.group, tc.group);
    EXPECT_EQ(o.server.group, tc.group);
    EXPECT_EQ(o.client.negotiatedProtocol, "http/1.1");
    EXPECT_EQ(o.server.serverName, "localhost");
    EXPECT_EQ(o.echoed, payload);
  }
}

// Records that have all arrived fill one read as far as they fit, a key
// update between them included; reads smaller than a record still get
// every byte in order, and the close after them ends the stream.
TEST_F(Tls13Conn, ReadTakesTheRecordsThatHaveArrived) {
  // 40000 and 30000 bytes need at least three and two records. The letters of the second text
  // differ from the running alphabet of the first, so the place where they join is checked as
  // well.
  std::string first(40000, 'a'), second(30000, 'b');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::size_t readSize;
    std::size_t firstReadAtLeast;
  };
  // Lower bounds, because how much has arrived by the first read is not fixed. A 200000-byte
  // buffer could hold all 70000 bytes and must get at least two full records; 20000 has room for
  // one full record; 1000 must be filled completely, with the rest of the record kept for later
  // reads.
  for (Case tc : {Case{200000, 2 * 16384}, Case{20000, 16384}, Case{1000, 1000}}) {
    SCOPED_TRACE("read size " + std::to_string(tc.readSize));
    // The coroutine captures nothing and takes its inputs by value. Parameters are copied into the
    // coroutine frame and live as long as it does, whereas captures would live in the lambda
    // object.
    auto run = [](std::shared_ptr<const ClientConfig> ccfg, std::shared_ptr<const ServerConfig> scfg, std::string a,
                  std::string b, std::size_t readSize) -> Task<std::pair<std::size_t, std::string>> {
      auto pair = co_await MakePair();
      auto c = Conn::Client(pair.client, ccfg);
      auto s = Conn::Server(pair.server, scfg);
      auto both = co_await (c->Handshake() && s->Handshake());
      EXPECT_FALSE(std::get<0>(both)) << std::get<0>(both).Text();
      EXPECT_FALSE(std::get<1>(both)) << std::get<1>(both).Text();
      auto bytes = [](const std::string& t) {
        return std::span<const std::byte>(reinterpret_cast<const std::byte*>(t.data()), t.size());
      };
      // Everything is written, including the close, before the server reads at all. That is what
      // lets several records be waiting when the first read starts.
      EXPECT_FALSE((co_await c->Write(bytes(a))).err());
      // Passes false, so no key update is asked for in return; the client never reads in this
      // test.
      EXPECT_FALSE(co_await c->SendKeyUpdate(false));
      EXPECT_FALSE((co_await c->Write(bytes(b))).err());
      EXPECT_FALSE(co_await c->CloseWrite());
      std::vector<std::byte> buf(readSize);
      std::string got;
      std::size_t firstRead = 0;
      for (;;) {
        IoResult r = co_await s->Read(buf);
        // Tested before the append, so firstRead is the size of the first read that delivered
        // data.
        if (got.empty()) firstRead = r.value();
        // Appended before the error is looked at, so bytes that come together with the end of the
        // stream still count.
        got.append(reinterpret_cast<const char*>(buf.data()), r.value());
        if (r.err()) {
          EXPECT_TRUE(r.err().Is(errors::EOF_())) << r.err().Text();
          break;
        }
      }
      pair.client->Close();
      pair.server->Close();
      co_return std::pair{firstRead, got};
    };
    auto [firstRead, got] = RunTask(run(ClientFor(pki_["ec"]), ServerFor(pki_["ec"]), first, second, tc.readSize));
    EXPECT_GE(firstRead, tc.firstReadAtLeast);
    EXPECT_EQ(got, first + second);
  }
}

// An idle connection holds no write buffer: not after its handshake, and
// not once a write has gone out, however large (one record, a batch of
// records, many batches, a key update in front), whether the engine ran the
// handshake or took over an established connection.
TEST_F(Tls13Conn, IdleConnectionHoldsNoWriteBuffer) {
  struct Case {
    const char* what;
    bool established;
    std::size_t size;
    bool keyUpdate;
  };
  // In full records of 16384 bytes, 64 KiB is 4 records, 1 MiB is 64 and 8 MiB is 512, so the rows
  // range from a single partial record to a long run of them.
  const Case cases[] = {
      {"our handshake, one small record", false, 100, false},
      {"our handshake, 1 MiB after a key update", false, 1 << 20, true},
      {"established, 64 KiB", true, 64 << 10, false},
      {"established, 1 MiB", true, 1 << 20, false},
      {"established, 8 MiB after a key update", true, 8 << 20, true},
  };
  auto run = [](std::shared_ptr<const ClientConfig> ccfg, std::shared_ptr<const ServerConfig> scfg,
                Case tc) -> Task<void> {
    auto pair = co_await MakePair();
    std::shared_ptr<Conn> c, s;
    if (tc.established) {
      // Both ends get the same two values in opposite places, so what one side writes with is what
      // the other reads with. Given in the same order, neither side could open the other's
      // records.
      const Bytes up(32, 0x11), down(32, 0x22);
      c = Conn::Established(pair.client, {true, kAes128GcmSha256, down, up, {}});
      s = Conn::Established(pair.server, {false, kAes128GcmSha256, up, down, {}});
    } else {
      c = Conn::Client(pair.client, ccfg);
      s = Conn::Server(pair.server, scfg);
      auto both = co_await (c->Handshake() && s->Handshake());
      EXPECT_FALSE(std::get<0>(both)) << std::get<0>(both).Text();
      EXPECT_FALSE(std::get<1>(both)) << std::get<1>(both).Text();
    }
    EXPECT_EQ(c->WriteBufferBytes(), 0u) << "client after the handshake";
    EXPECT_EQ(s->WriteBufferBytes(), 0u) << "server after the handshake";
    // Sent after the zero checks above and before the data, so the write that follows starts under
    // a new key.
    if (tc.keyUpdate) {
      EXPECT_FALSE(co_await c->SendKeyUpdate(true));
    }
    std::string data(tc.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    auto bytes = std::as_bytes(std::span(data));
    // Writing and reading run together: up to 8 MiB do not fit into socket buffers, so a write
    // awaited alone would wait for a reader that has not started.
    auto [w, got] = co_await (c->Write(bytes) && ostrel::testing::ReadN(s, data.size()));
    EXPECT_FALSE(w.err()) << w.err().Text();
    // Compared as a bool, so a mismatch prints the received size instead of megabytes of text.
    EXPECT_TRUE(got.data == data) << got.data.size() << " bytes";
    EXPECT_EQ(c->WriteBufferBytes(), 0u) << "client after its write";
    // The server answers the key update before its own data.
    auto [back, echoed] = co_await (s->Write(bytes) && ostrel::testing::ReadN(c, data.size()));
    EXPECT_FALSE(back.err()) << back.err().Text();
    EXPECT_TRUE(echoed.data == data) << echoed.data.size() << " bytes";
    EXPECT_EQ(s->WriteBufferBytes(), 0u) << "server after its write";
    // The close is a record of its own and passes through the write path once more, hence another
    // check after it.
    EXPECT_FALSE(co_await s->CloseWrite());
    EXPECT_EQ(s->WriteBufferBytes(), 0u) << "server after its close_notify";
    pair.client->Close();
    pair.server->Close();
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    RunTask(run(ClientFor(pki_["ec"]), ServerFor(pki_["ec"]), tc));
  }
}

// A client whose only share is for a group the server does not take is
// asked again for one it does.
TEST_F(Tls13Conn, HelloRetryRequestForAnotherGroup) {
  auto shape = std::make_shared<HelloShape>(DefaultHelloShape());
  // Only the key shares are narrowed; the list of supported groups keeps its default. The retry
  // works only if that list contains P-256, because a server may ask only for a group the client
  // has offered.
  shape->keyShares = {kGroupX25519};
  auto ccfg = ClientFor(pki_["ec"]);
  ccfg->shape = shape;
  auto scfg = ServerFor(pki_["ec"]);
  scfg->groups = {kGroupP256};
  PairOutcome o = RunTask(RunPair(ccfg, scfg, "ping", false));
  ASSERT_FALSE(o.clientErr) << o.clientErr.Text();
  ASSERT_FALSE(o.serverErr) << o.serverErr.Text();
  EXPECT_EQ(o.client.group, kGroupP256);
  EXPECT_EQ(o.echoed, "ping");
}

TEST_F(Tls13Conn, CertificateChecks) {
  auto pinOf = [](const Pki& p) {
    Certificate c = LoadCertificate(p.certPem, p.keyPem).value();
    // The pin is the SHA-256 of the first certificate in the chain, the server's own, so it
    // matches that one certificate and not others from the same CA.
    Bytes d = Digest(HashKind::kSha256, c.chain.front());
    std::array<std::uint8_t, 32> pin{};
    std::copy(d.begin(), d.end(), pin.begin());
    return pin;
  };
  struct Case {
    const char* name;
    const Pki* server;
    std::string serverName;
    bool trustRoot;
    bool skip;
    std::optional<std::array<std::uint8_t, 32>> pin;
    std::string wantError;  // empty: accepted
  };
  const Pki& ec = pki_["ec"];
  // The two pin rows show that a pin replaces the usual checks: the right one is accepted with a
  // wrong name and an untrusted root, and the wrong one is refused although root and name are
  // good.
  const Case cases[] = {
      {"trusted root and name", &ec, "localhost", true, false, {}, ""},
      {"IP address in the certificate", &ec, "127.0.0.1", true, false, {}, ""},
      {"wrong name", &ec, "example.com", true, false, {}, "tls: failed to verify certificate: x509: certificate is valid for localhost, not example.com"},
      {"unknown root", &ec, "localhost", false, false, {}, "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"expired", &expired_, "localhost", true, false, {}, "tls: failed to verify certificate: x509: certificate has expired or is not yet valid: current time "},
      {"skip-verify", &ec, "example.com", false, true, {}, ""},
      {"right pin without roots", &ec, "example.com", false, false, pinOf(ec), ""},
      {"wrong pin", &ec, "localhost", true, false, pinOf(pki_["rsa"]),
       "certificate fingerprints do not match"},
  };
  for (const auto& tc : cases) {
    // Built by hand instead of through ClientFor, because here the content of the root store
    // depends on the row.
    auto ccfg = std::make_shared<ClientConfig>();
    ccfg->serverName = tc.serverName;
    roots_.push_back(StoreOf(tc.trustRoot ? tc.server->caPem : std::string()));
    ccfg->roots = roots_.back().get();
    ccfg->insecureSkipVerify = tc.skip;
    ccfg->pin = tc.pin;
    PairOutcome o = RunTask(RunPair(ccfg, ServerFor(*tc.server), "ok", false));
    if (tc.wantError.empty()) {
      EXPECT_FALSE(o.clientErr) << tc.name << ": " << o.clientErr.Text();
      EXPECT_EQ(o.echoed, "ok") << tc.name;
    } else {
      // An expiry text goes on with the times.
      EXPECT_EQ(o.clientErr.Text().substr(0, tc.wantError.size()), tc.wantError) << tc.name << ": " << o.clientErr.Text();
      // Whatever the client's own reason, a pin mismatch included, the server sees the same alert,
      // so the detailed cause exists only on the client side.
      EXPECT_EQ(o.serverErr.Text(), "remote error: tls: bad certificate") << tc.name;
    }
  }
}

// What a server refuses in a hello, before it serves anything.
TEST_F(Tls13Conn, ServerRefusesUnusableHellos) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> suites, versions, groups, shares;
    std::vector<std::string> alpn;
    std::string wantServer;
  };
  // Each row spoils one property and keeps the others acceptable to the server, so the expected
  // message identifies the check that refused. The row without a common group also sends no key
  // share.
  const Case cases[] = {
      {"TLS 1.2 only", {kAes128GcmSha256}, {kVersionTls12}, {kGroupX25519}, {kGroupX25519}, {},
       "tls: client offered only unsupported versions"},
      {"no common suite", {0x00ff}, {kVersionTls13}, {kGroupX25519}, {kGroupX25519}, {},
       "tls: no cipher suite supported by both client and server"},
      {"no common group", {kAes128GcmSha256}, {kVersionTls13}, {kGroupP384}, {}, {},
       "tls: no ECDHE curve supported by both client and server"},
      {"no common protocol", {kAes128GcmSha256}, {kVersionTls13}, {kGroupX25519}, {kGroupX25519}, {"spdy/3"},
       "tls: client requested unsupported application protocols"},
  };
  for (const auto& tc : cases) {
    auto shape = std::make_shared<HelloShape>(DefaultHelloShape());
    shape->cipherSuites = tc.suites;
    shape->versions = tc.versions;
    shape->groups = tc.groups;
    shape->keyShares = tc.shares;
    auto ccfg = ClientFor(pki_["ec"]);
    ccfg->shape = shape;
    ccfg->nextProtos = tc.alpn;
    auto scfg = ServerFor(pki_["ec"]);
    scfg->nextProtos = {"h2"};
    PairOutcome o = RunTask(RunPair(ccfg, scfg, "x", false));
    EXPECT_EQ(o.serverErr.Text(), tc.wantServer) << tc.name;
    EXPECT_TRUE(o.clientErr) << tc.name;
    // Only the prefix is compared: it shows that the client learned of the refusal through an
    // alert and not from a dropped connection, while the particular alert is left open.
    EXPECT_TRUE(o.clientErr.Text().starts_with("remote error: tls: ")) << tc.name << ": " << o.clientErr.Text();
  }
}

// --- against OpenSSL's own programs ---------------------------------------

Task<errors::Result<std::string>> FetchOver(int port, std::shared_ptr<const ClientConfig> cfg, std::string request,
                                              ConnectionState* state) {
  // state is written only after a successful handshake, so on an error the caller still has its
  // own initial value.
  auto dialed = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (dialed.err()) co_return errors::Result<std::string>{"", dialed.err()};
  auto r = co_await Client(Context::Background(), dialed.value(), cfg);
  if (r.err) {
    // A failed handshake leaves the dialed connection to this function, which closes it before
    // passing the error on.
    dialed.value()->Close();
    co_return errors::Result<std::string>{"", r.err};
  }
  *state = r.conn->State();
  co_await r.conn->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(request.data()), request.size()));
  // Reads until the stream ends and returns only the data. A server that refuses after the
  // handshake therefore shows up as a body without the expected status line, not as an error.
  auto all = co_await ostrel::testing::ReadAll(r.conn);
  r.conn->Close();
  co_return errors::Result<std::string>{all.data, {}};
}

TEST_F(Tls13Conn, ClientAgainstOpensslServer) {
  ASSERT_TRUE(testsupport::HaveProgram("openssl")) << "openssl is needed";
  struct Case {
    const char* key;
    const char* ciphersuites;
    const char* groups;
    std::uint16_t wantSuite, wantGroup;
  };
  const Case cases[] = {
      {"ec", "TLS_AES_128_GCM_SHA256", "X25519", kAes128GcmSha256, kGroupX25519},
      {"rsa", "TLS_AES_256_GCM_SHA384", "P-256", kAes256GcmSha384, kGroupP256},  // retry for P-256
      {"ed25519", "TLS_CHACHA20_POLY1305_SHA256", "X25519:P-256", kChaCha20Poly1305Sha256, kGroupX25519},
  };
  for (const auto& tc : cases) {
    const Pki& p = pki_[tc.key];
    int port = testsupport::FreePort();
    testsupport::Daemon srv;
    // The server is held to one suite and to the row's groups, which decides the outcome. With
    // -www it answers a GET with a status page about the connection, which is where the body
    // checks below find the suite's name.
    ASSERT_TRUE(srv.Start({testsupport::FindProgram("openssl"), "s_server", "-accept", std::to_string(port), "-cert",
                           p.certPath, "-key", p.keyPath, "-tls1_3", "-ciphersuites", tc.ciphersuites, "-groups",
                           tc.groups, "-www", "-alpn", "http/1.1"},
                          port, tmp_->Join(std::string("s_server-") + tc.key + ".log")))
        << srv.Error();
    auto cfg = ClientFor(p);
    cfg->nextProtos = {"h2", "http/1.1"};
    ConnectionState st;
    auto [body, err] = RunTask(FetchOver(port, cfg, "GET / HTTP/1.0\r\n\r\n", &st));
    ASSERT_FALSE(err) << tc.key << ": " << err.Text();
    EXPECT_TRUE(body.starts_with("HTTP/1.0 200 ok")) << body.substr(0, 200);
    EXPECT_NE(body.find(tc.ciphersuites), std::string::npos) << tc.key;
    EXPECT_EQ(st.cipherSuite, tc.wantSuite);
    EXPECT_EQ(st.group, tc.wantGroup);
    EXPECT_EQ(st.negotiatedProtocol, "http/1.1");
  }
}

// A server that asks for a client certificate gets ours, signed over the
// handshake; without one it refuses.
TEST_F(Tls13Conn, ClientCertificateToOpensslServer) {
  ASSERT_TRUE(testsupport::HaveProgram("openssl")) << "openssl is needed";
  const Pki& server = pki_["rsa"];
  for (const char* clientKey : {"ec", "rsa", "ed25519", ""}) {
    int port = testsupport::FreePort();
    testsupport::Daemon srv;
    // The CA file is the one that issued the client's certificate, not the server's. With no
    // client key, any valid CA file will do, so the ec one is used.
    std::string ca = std::string(clientKey).empty() ? pki_["ec"].caPath : pki_[clientKey].caPath;
    // A capital -Verify makes the client certificate mandatory, and -verify_return_error turns a
    // failed check into a failed connection instead of a log line.
    ASSERT_TRUE(srv.Start({testsupport::FindProgram("openssl"), "s_server", "-accept", std::to_string(port), "-cert",
                           server.certPath, "-key", server.keyPath, "-tls1_3", "-Verify", "1", "-CAfile", ca,
                           "-verify_return_error", "-www"},
                          port, tmp_->Join(std::string("s_server-mtls-") + clientKey + ".log")))
        << srv.Error();
    auto cfg = ClientFor(server);
    if (*clientKey) cfg->clientCertificate = LoadCertificate(pki_[clientKey].certPem, pki_[clientKey].keyPem).value();
    ConnectionState st;
    auto [body, err] = RunTask(FetchOver(port, cfg, "GET / HTTP/1.0\r\n\r\n", &st));
    if (*clientKey) {
      ASSERT_FALSE(err) << clientKey << ": " << err.Text();
      EXPECT_TRUE(body.starts_with("HTTP/1.0 200 ok")) << clientKey << ": " << body.substr(0, 200);
    } else {
      // The refusal comes after our Finished, so it meets the first read.
      EXPECT_TRUE(err || !body.starts_with("HTTP/1.0 200 ok")) << body.substr(0, 200);
    }
  }
}

// TLS 1.2 for a hello that offers it: every ECDHE-AEAD suite against
// OpenSSL's server, with and without the extended master secret.
TEST_F(Tls13Conn, Tls12AgainstOpensslServer) {
  ASSERT_TRUE(testsupport::HaveProgram("openssl")) << "openssl is needed";
  struct Case {
    const char* key;
    const char* cipher;
    std::uint16_t want;
    bool noEms;
  };
  // The last number is the suite's code on the wire, which must match the single cipher the server
  // is given. The server runs without the extended master secret once for RSA and once for ECDSA,
  // so both ways of deriving the master secret are used with each key type.
  const Case cases[] = {
      {"rsa", "ECDHE-RSA-AES128-GCM-SHA256", 0xc02f, false},
      {"rsa", "ECDHE-RSA-AES256-GCM-SHA384", 0xc030, false},
      {"rsa", "ECDHE-RSA-CHACHA20-POLY1305", 0xcca8, true},
      {"ec", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, false},
      {"ec", "ECDHE-ECDSA-AES256-GCM-SHA384", 0xc02c, true},
      {"ec", "ECDHE-ECDSA-CHACHA20-POLY1305", 0xcca9, false},
  };
  for (const auto& tc : cases) {
    const Pki& p = pki_[tc.key];
    int port = testsupport::FreePort();
    testsupport::Daemon srv;
    std::vector<std::string> argv = {testsupport::FindProgram("openssl"), "s_server", "-accept", std::to_string(port),
                                     "-cert", p.certPath, "-key", p.keyPath, "-tls1_2", "-cipher", tc.cipher, "-www"};
    if (tc.noEms) {
      // The server leaves out the extended master secret by configuration.
      std::string conf = tmp_->Write("no-ems.cnf",
                                     "openssl_conf = oc\n[oc]\nssl_conf = sc\n[sc]\nsystem_default = sd\n[sd]\n"
                                     "Options = -ExtendedMasterSecret\n");
      // Put in front, so that env starts openssl with the variable set for that process alone. The
      // command becomes env, the assignment, then openssl and its arguments.
      argv.insert(argv.begin(), {"/usr/bin/env", "OPENSSL_CONF=" + conf});
    }
    ASSERT_TRUE(srv.Start(argv, port, tmp_->Join(std::string("s_server12-") + tc.cipher + ".log"))) << srv.Error();
    auto cfg = ClientFor(p);
    // This hello also offers TLS 1.2, which the handshake needs because -tls1_2 keeps the server
    // from speaking anything newer.
    cfg->shape = BrowserHello("Chrome", "120");
    ConnectionState st;
    auto [body, err] = RunTask(FetchOver(port, cfg, "GET / HTTP/1.0\r\n\r\n", &st));
    ASSERT_FALSE(err) << tc.cipher << ": " << err.Text();
    EXPECT_TRUE(body.starts_with("HTTP/1.0 200 ok")) << tc.cipher;
    EXPECT_EQ(st.version, kVersionTls12) << tc.cipher;
    EXPECT_EQ(st.cipherSuite, tc.want) << tc.cipher;
  }
}

// Serves one connection: reads a line, answers with it reversed, closes.
Task<Error> ServeOnce(net::ListenerPtr ln, std::shared_ptr<const ServerConfig> cfg, ConnectionState* state) {
  auto a = co_await ln->Accept();
  if (a.err()) co_return a.err();
  auto r = co_await Server(Context::Background(), a.value(), cfg);
  if (r.err) {
    a.value()->Close();
    co_return r.err;
  }
  *state = r.conn->State();
  std::string line;
  std::byte b[256];
  // One read may return only part of the line, so pieces are collected until a newline shows up.
  while (line.find('\n') == std::string::npos) {
    IoResult n = co_await r.conn->Read(b);
    if (n.err()) break;
    line += ostrel::testing::Str(std::span(b, n.value()));
  }
  // Reversing puts the newline first and substr(1) drops it: "olleh\n" becomes "\nhello", and the
  // answer is "got:hello\n".
  std::string answer(line.rbegin(), line.rend());
  answer = "got:" + answer.substr(1) + "\n";
  co_await r.conn->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(answer.data()), answer.size()));
  co_await r.conn->CloseWrite();
  r.conn->Close();
  co_return Error{};
}

TEST_F(Tls13Conn, OpensslClientAgainstServer) {
  ASSERT_TRUE(testsupport::HaveProgram("openssl")) << "openssl is needed";
  struct Case {
    const char* key;
    const char* ciphersuites;
    const char* groups;
    std::uint16_t wantGroup;
  };
  const Case cases[] = {
      {"ec", "TLS_AES_128_GCM_SHA256", "X25519", kGroupX25519},
      {"rsa", "TLS_AES_256_GCM_SHA384", "P-256", kGroupP256},
      {"ed25519", "TLS_CHACHA20_POLY1305_SHA256", "P-384:X25519", kGroupX25519},  // retried for X25519
  };
  for (const auto& tc : cases) {
    const Pki& p = pki_[tc.key];
    // Port 0 lets the system pick a free port; the command below takes the real one from
    // LocalAddr().
    auto [ln, err] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_FALSE(err) << err.Text();
    auto cfg = ServerFor(p);
    cfg->nextProtos = {"h2", "http/1.1"};
    ConnectionState st;
    // Has to be started before the shell command, which blocks this thread until the client exits.
    // The coroutine writes to st, so st may be read only after fut.get() and must not go out of
    // scope earlier.
    auto fut = asio::co_spawn(rt::NewStrand(), ServeOnce(ln, cfg, &st), asio::use_future);
    // "K" makes s_client send a KeyUpdate that asks for ours in return.
    std::string cmd = "printf 'K\\nolleh\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" +
                      std::to_string(ln->LocalAddr().Port()) + " -servername localhost -tls1_3 -ciphersuites " +
                      tc.ciphersuites + " -groups " + tc.groups + " -alpn http/1.1 -CAfile " + p.caPath +
                      " -verify_return_error -ign_eof 2>&1";
    // The client's output is the evidence for its side: its own verdict on the certificate chain,
    // the suite, the protocol and the echoed text. The timeout of 20 seconds keeps a stuck
    // handshake from hanging the test.
    std::string out = testsupport::Shell(cmd);
    Error serr = fut.get();
    ln->Close();
    EXPECT_FALSE(serr) << tc.key << ": " << serr.Text() << "\n" << out;
    EXPECT_NE(out.find("got:hello"), std::string::npos) << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Cipher is ") + tc.ciphersuites), std::string::npos) << out;
    EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
    EXPECT_EQ(st.group, tc.wantGroup) << tc.key;
  }
}

}  // namespace
}  // namespace ostrel::transport::tls13
