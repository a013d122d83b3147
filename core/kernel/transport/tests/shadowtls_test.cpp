/*
 * Checks the signing, tagging and parsing helpers on byte arrays, then runs real clients over
 * loopback through the server half. There, ShadowTLSLoopback starts the openssl servers once for
 * the suite, and a test adds its own Echo as data server and a ShadowServer between them.
 * ExchangeWith carries the traffic: it dials, wraps the socket in a FlipConn, lets a client do its
 * handshake, writes the parts and reads the echo back into an Outcome. Counters and echoed bytes
 * on the server side change on other tasks, so tests poll them with Eventually where the client's
 * result does not prove they are settled.
 */
#include "core/kernel/transport/shadowtls/shadowtls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/restls/restls.hpp"
#include "core/kernel/transport/shadowtls/server.hpp"
#include "core/kernel/transport/tls13/conn.hpp"
#include "core/kernel/transport/tls13/profiles.hpp"
#include "testsupport/cert.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::transport::shadowtls {
namespace {

using asio::ip::tcp;
using testing::RunTask;

// Port 0 asks the system for a free port, which Echo and ShadowServer then read back through
// LocalAddr().
tcp::endpoint Loopback(int port) { return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

// HMAC-SHA1 vectors of RFC 2202 (cases 1 and 2), fed whole and in pieces.
TEST(ShadowTLSHmac, Rfc2202) {
  struct Case {
    std::string key, data, hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
  };
  auto hex = [](const std::array<std::uint8_t, 20>& d) {
    std::string s;
    // Two hex digits and the terminating zero that snprintf writes.
    char b[3];
    for (auto v : d) {
      std::snprintf(b, sizeof b, "%02x", v);
      s += b;
    }
    return s;
  };
  for (const auto& c : cases) {
    Hmac whole(c.key);
    whole.Update(c.data);
    EXPECT_EQ(hex(whole.Sum()), c.hex);
    Hmac parts(c.key);
    // Cuts inside the message: "Hi There" is fed as "Hi " and "There". The digest must not depend
    // on where the cuts fall.
    parts.Update(c.data.substr(0, 3));
    Hmac copy = parts;  // a copy goes on from the same state
    (void)parts.Sum();  // taking a digest leaves the state as it was
    parts.Update(c.data.substr(3));
    copy.Update(c.data.substr(3));
    EXPECT_EQ(hex(parts.Sum()), c.hex);
    EXPECT_EQ(hex(copy.Sum()), c.hex);
  }
}

// A ClientHello record of the engine's own shape.
Bytes HelloRecord() {
  // The hello builder gives a bare handshake message in raw, so the record header is put in front
  // by hand. The result is what a client would send as its first record.
  tls13::HelloOptions opts;
  opts.serverName = "example.com";
  auto st = tls13::BuildClientHello(tls13::DefaultHelloShape(), opts);
  EXPECT_FALSE(st.err());
  Bytes rec;
  auto h = RecordHeader(kHandshake, st.value().raw.size());
  rec.insert(rec.end(), h.begin(), h.end());
  rec.insert(rec.end(), st.value().raw.begin(), st.value().raw.end());
  return rec;
}

TEST(ShadowTLSHello, SessionIdTagTable) {
  Bytes rec = HelloRecord();
  // Signing edits the message in place and takes it without the record header, while
  // VerifyClientHello takes the whole record. That is why only this call skips kHeaderSize bytes.
  // A returned error converts to true, so ASSERT_FALSE means success.
  ASSERT_FALSE(SignClientHello(std::span(rec).subspan(kHeaderSize), "pass"));
  EXPECT_TRUE(VerifyClientHello(rec, "pass"));
  // Each row must fail to verify, by a changed password or by one changed byte. For the client
  // random, offset 10 of the message lies past the 4-byte message header and the 2-byte version,
  // so it hits the fifth byte of the random. The last row shows that the tag covers the hello to
  // its very end.
  struct Case {
    const char* what;
    std::size_t at;  // byte flipped, in the record; 0: none
    std::string password;
  } cases[] = {
      {"wrong password", 0, "Pass"},
      {"empty password", 0, ""},
      {"random part of the session id", kHeaderSize + kSessionIdOffset, "pass"},
      {"tag", kHeaderSize + kSessionIdOffset + 31, "pass"},
      {"client random", kHeaderSize + 10, "pass"},
      {"last extension byte", rec.size() - 1, "pass"},
  };
  for (const auto& c : cases) {
    Bytes r = rec;
    // XOR with 1 changes the byte whatever its value was, so a row can't pass by writing the same
    // value back. The mark 0 for "no change" is free because the record type at offset 0 is tested
    // on its own below.
    if (c.at) r[c.at] ^= 0x01;
    EXPECT_FALSE(VerifyClientHello(r, c.password)) << c.what;
  }
  // Two signatures of one hello differ in the random part, both verify.
  Bytes again = rec;
  // The copy already carries a signature, so this also shows that signing over an old one gives a
  // hello that verifies.
  ASSERT_FALSE(SignClientHello(std::span(again).subspan(kHeaderSize), "pass"));
  EXPECT_TRUE(VerifyClientHello(again, "pass"));
  EXPECT_NE(again, rec);
  // Cut records and other records are not hellos.
  EXPECT_FALSE(VerifyClientHello(ByteView(rec).first(60), "pass"));
  Bytes notHandshake = rec;
  notHandshake[0] = kApplicationData;
  EXPECT_FALSE(VerifyClientHello(notHandshake, "pass"));
  // A hello that ends right after an empty session id: 4 bytes of message header, 34 of version
  // and random, and one length byte left at zero. There is no session id to hold a tag, so signing
  // must return an error.
  Bytes noSid(kHeaderSize + 4 + 34 + 1, 0);
  noSid[0] = kHandshake;
  noSid[kHeaderSize] = 1;
  EXPECT_TRUE(SignClientHello(std::span(noSid).subspan(kHeaderSize), "pass"));
}

// A ServerHello record with the given extensions.
Bytes ServerHelloRecord(std::array<std::uint8_t, 32> random, Bytes exts, bool withExtBlock = true) {
  // The version field says TLS 1.2 in every hello built here; a TLS 1.3 one is told apart by its
  // extension alone.
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), random.begin(), random.end());
  body.push_back(0);  // session id
  // The cipher suite in two bytes, then the compression method. The suite stays the same in the
  // TLS 1.2 rows.
  body.insert(body.end(), {0x13, 0x01, 0x00});
  // Leaves out the length of the block too, not just its contents: a TLS 1.2 ServerHello may end
  // after the compression method.
  if (withExtBlock) {
    body.push_back(static_cast<std::uint8_t>(exts.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(exts.size()));
    body.insert(body.end(), exts.begin(), exts.end());
  }
  // Message type 2 and a three-byte length whose top byte is fixed at 0, so the body has to stay
  // under 65536 bytes.
  Bytes msg = {2, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  Bytes rec;
  auto h = RecordHeader(kHandshake, msg.size());
  rec.insert(rec.end(), h.begin(), h.end());
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

TEST(ShadowTLSServerHello, ParseTable) {
  std::array<std::uint8_t, 32> random{};
  // Fills the random with 0 to 31, so that a parser reading it from a wrong offset would return
  // different bytes.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i);
  // One extension each: type, length, value. Type 0x002b with the value 0x0304 selects TLS 1.3;
  // the other has nothing to do with versions, so its hello must be taken as TLS 1.2.
  const Bytes v13 = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  const Bytes v12ext = {0xff, 0x01, 0x00, 0x01, 0x00};
  // TLS 1.3 marks a retry request by this fixed random in an ordinary ServerHello. The retry row
  // differs from the first row in nothing else.
  std::array<std::uint8_t, 32> hrr = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                      0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                      0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  // The flags tls13 and retry count only where ok is set. In the last row the extension claims 9
  // bytes of value while 2 are left in its block, so parsing must fail.
  struct Case {
    const char* what;
    Bytes rec;
    bool ok, tls13, retry;
  } cases[] = {
      {"TLS 1.3", ServerHelloRecord(random, v13), true, true, false},
      {"TLS 1.2 with an extension", ServerHelloRecord(random, v12ext), true, false, false},
      {"TLS 1.2 without extensions", ServerHelloRecord(random, {}, false), true, false, false},
      {"retry request", ServerHelloRecord(hrr, v13), true, true, true},
      {"extension longer than its block", ServerHelloRecord(random, {0x00, 0x2b, 0x00, 0x09, 0x03, 0x04}), false, false,
       false},
  };
  for (const auto& c : cases) {
    auto [info, err] = ParseServerHello(c.rec);
    EXPECT_EQ(!err, c.ok) << c.what << ": " << err.Text();
    if (!c.ok) continue;
    EXPECT_EQ(info.tls13, c.tls13) << c.what;
    EXPECT_EQ(info.retryRequest, c.retry) << c.what;
    // The retry row was built with hrr, so comparing its random with this one would fail.
    if (!c.retry) {
      EXPECT_EQ(info.random, random) << c.what;
    }
  }
  Bytes cut = ServerHelloRecord(random, v13);
  // Tries every proper prefix, from the empty record up to one byte short of the whole.
  for (std::size_t n = 0; n < cut.size(); ++n) {
    Bytes part(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(n));
    // A cut hello never parses as one with the version extension.
    auto [info, err] = ParseServerHello(part);
    // Either outcome is accepted, an error or a parse without TLS 1.3. What must not happen is
    // that a cut record is reported as choosing TLS 1.3.
    EXPECT_TRUE(err || !info.tls13) << n;
  }
}

// The data chains: each tag covers everything before it, so a changed,
// repeated or reordered record fails, and a failure does not move the chain.
TEST(ShadowTLSChain, TagsCoverTheWholeStream) {
  std::array<std::uint8_t, 32> random{};
  random[0] = 7;
  // Both chains start from the same password, random and direction letter, so the reader can
  // follow the writer step by step.
  Hmac writer = DataChain("pw", random, 'C'), reader = DataChain("pw", random, 'C');
  const std::string msgs[] = {"one", "two", "three"};
  std::array<std::uint8_t, kTagV3> tags[3];
  for (int i = 0; i < 3; ++i)
    NextTag(writer, ByteView(reinterpret_cast<const std::uint8_t*>(msgs[i].data()), msgs[i].size()), tags[i]);
  auto view = [](const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  // tags[1] was made over "one" and then "two", but the reader has seen nothing yet, so the right
  // bytes with their own tag still fail here.
  EXPECT_FALSE(CheckTag(reader, tags[1], view(msgs[1]))) << "reordered";
  EXPECT_FALSE(CheckTag(reader, tags[0], view("onf"))) << "changed";
  // Passes only if the two failures above left the reader at its start. Moving this check before
  // them would lose that part of the test.
  EXPECT_TRUE(CheckTag(reader, tags[0], view(msgs[0])));
  // The reader now stands after "one", so the same tag over the same bytes is no longer the next
  // one.
  EXPECT_FALSE(CheckTag(reader, tags[0], view(msgs[0]))) << "repeated";
  EXPECT_TRUE(CheckTag(reader, tags[1], view(msgs[1])));
  EXPECT_TRUE(CheckTag(reader, tags[2], view(msgs[2])));
  // The other direction and the handshake chain are different chains.
  Hmac server = DataChain("pw", random, 'S'), hs = HandshakeChain("pw", random);
  EXPECT_FALSE(CheckTag(server, tags[0], view(msgs[0])));
  EXPECT_FALSE(CheckTag(hs, tags[0], view(msgs[0])));
  // Masking twice gives the bytes back; the key depends on the random.
  Bytes b = {1, 2, 3, 4, 5};
  auto key = MaskKey("pw", random);
  Mask(b, key);
  EXPECT_NE(b, (Bytes{1, 2, 3, 4, 5}));
  Mask(b, key);
  EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5}));
  // Changes the last byte, so a key that used only the front of the random would be caught.
  random[31] = 1;
  EXPECT_NE(MaskKey("pw", random), key);
}

TEST(ShadowTLSClient, UnknownVersion) {
  // Nothing is dialled in this test, so the function needs the right type and no real handshake.
  TLSHandshakeFunc f = [](ContextPtr, net::ConnPtr, SessionIDGenerator) -> Task<HandshakeResult> {
    return [](net::ConnPtr c) -> Task<HandshakeResult> { co_return HandshakeResult{c, {}}; }(nullptr);
  };
  // The values just outside the range 1 to 3, which the loopback tests use with success.
  for (int v : {0, 4}) {
    EXPECT_EQ(NewClient(ClientConfig{v, "pw", f, true}).err().Text(),
              "shadow-tls: unknown version " + std::to_string(v));
  }
  EXPECT_FALSE(NewClient(ClientConfig{3, "pw", f, true}).err());
}

// ---- Over loopback: our server half in front of openssl s_server.

// An echo server that keeps what it received.
struct Echo {
  // Kept behind a shared pointer because Loop and Serve can still be running when the Echo object
  // is gone: its destructor closes the listener but does not wait for them.
  struct State {
    std::mutex mu;
    std::string got;
    int accepted = 0;
  };
  net::ListenerPtr ln;
  std::shared_ptr<State> st = std::make_shared<State>();
  Echo() {
    // Failures are reported with EXPECT, since a fatal ASSERT returns from the function and can't
    // be used in a constructor.
    auto [l, err] = net::ListenTcp(Loopback(0));
    EXPECT_FALSE(err);
    ln = l;
    rt::Spawn(rt::NewStrand(), Loop(ln, st), "test echo");
  }
  ~Echo() { ln->Close(); }
  int Port() const { return ln->LocalAddr().Port(); }
  std::string Got() {
    std::lock_guard lk(st->mu);
    return st->got;
  }
  int Accepted() {
    std::lock_guard lk(st->mu);
    return st->accepted;
  }
  // Static, with its own copies of the listener and the state, so the coroutine never touches the
  // Echo object. It ends when Accept fails, which is what closing the listener in the destructor
  // is for.
  static Task<void> Loop(net::ListenerPtr ln, std::shared_ptr<State> st) {
    for (;;) {
      auto a = co_await ln->Accept();
      if (a.err()) co_return;
      {
        // The lock lives in its own block, so it is free again before the connection is spawned.
        std::lock_guard lk(st->mu);
        ++st->accepted;
      }
      rt::Spawn(a.value()->GetExecutor(), Serve(a.value(), st), "test echo conn");
    }
  }
  static Task<void> Serve(net::ConnPtr c, std::shared_ptr<State> st) {
    std::vector<std::byte> b(32768);
    for (;;) {
      IoResult r = co_await c->Read(b);
      // Bytes are handled before the error is looked at, because one read may give both; checking
      // the error first would lose the last bytes.
      if (r.value() > 0) {
        {
          // The bytes are recorded before they are echoed, so a client that has its answer can
          // count on Got() holding them. The block ends the lock before the co_await, which may
          // suspend and resume on another thread.
          std::lock_guard lk(st->mu);
          st->got.append(reinterpret_cast<const char*>(b.data()), r.value());
        }
        IoResult w = co_await c->Write(std::span(b).first(r.value()));
        if (w.err()) break;
      }
      if (r.err()) break;
    }
    c->Close();
  }
};

// Our ShadowTLS server on a loopback port.
struct ShadowServer {
  net::ListenerPtr ln;
  std::shared_ptr<Server> srv;
  // Builds the Server directly and not through NewServer, which refuses version 3 without users.
  // ServerFor gives such a configuration, with just a password, and the version 3 tests depend on
  // it being taken.
  ShadowServer(ServerConfig cfg) : srv(std::make_shared<Server>(std::move(cfg))) {
    auto [l, err] = net::ListenTcp(Loopback(0));
    EXPECT_FALSE(err);
    ln = l;
    rt::Spawn(rt::NewStrand(), ServeListener(ln, srv), "test shadow-tls server");
  }
  // Closes only the listener. The task spawned above was given its own pointer to the server, so
  // it does not depend on this object.
  ~ShadowServer() { ln->Close(); }
  int Port() const { return ln->LocalAddr().Port(); }
};

// Flips the last byte of a chosen write once armed.
class FlipConn final : public net::ConnWrapper<FlipConn> {
 public:
  using ConnWrapper::ConnWrapper;
  int flipAt = -1;  // writes after arming; -1: never
  bool record = false;
  std::vector<std::size_t> sizes;  // of the writes once recording
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (record) sizes.push_back(p.size());
    // Counts down to the chosen write. With flipAt 1 the first write sees 1, passes unchanged and
    // leaves 0; the second sees 0, leaves -1 and falls through to the flip; from then on the first
    // test is true and everything passes. The order of the two tests matters: a negative value
    // must not be decremented.
    if (flipAt < 0 || flipAt-- != 0) co_return co_await conn_->Write(p);
    // The caller's bytes are const and stay as they are; the changed copy lives in the coroutine's
    // frame until the write is done. Taking back() needs a write that is not empty.
    std::vector<std::byte> b(p.begin(), p.end());
    b.back() ^= std::byte{1};
    co_return co_await conn_->Write(b);
  }
};

Task<HandshakeResult> EngineHandshake(ContextPtr ctx, net::ConnPtr c, SessionIDGenerator gen,
                                      std::shared_ptr<const tls13::HelloShape> shape) {
  auto cfg = std::make_shared<tls13::ClientConfig>();
  cfg->serverName = "localhost";
  cfg->insecureSkipVerify = true;
  cfg->shape = std::move(shape);
  // Gives the ShadowTLS code its chance to sign the hello after the engine has built it and before
  // it is sent.
  cfg->editHello = [gen](tls13::ClientHelloState& st) -> Error {
    // Without a generator the hello goes out as it was built.
    if (!gen) return {};
    Error e = gen(st.raw);
    // The generator changed the session id in the raw bytes only, so the engine's own copy is
    // brought in line. A TLS 1.3 client must compare the id echoed by the server with the one it
    // sent, and a stale copy would fail that check.
    st.sessionId.assign(st.raw.begin() + kSessionIdOffset, st.raw.begin() + kSessionIdOffset + kSessionIdSize);
    return e;
  };
  auto r = co_await tls13::Client(ctx, c, cfg);
  // An error travels inside the result, next to the connection, for the ShadowTLS or Restls client
  // to look at.
  co_return HandshakeResult{r.conn, r.err};
}

TLSHandshakeFunc HandshakeWith(std::shared_ptr<const tls13::HelloShape> shape) {
  // A plain lambda that calls a coroutine, not a coroutine itself: the captured shape is copied
  // into the frame of EngineHandshake, so the task does not depend on the lambda's lifetime. The
  // shape is not moved out, so one function can serve many handshakes.
  return [shape](ContextPtr ctx, net::ConnPtr c, SessionIDGenerator gen) {
    return EngineHandshake(std::move(ctx), std::move(c), std::move(gen), shape);
  };
}

// The servers' counters and the echo move on after the client has its
// answer: wait for what must come, and a moment for what must not.
bool Eventually(const std::function<bool()>& f) {
  // Waits up to 600 times 5 ms, about 3 seconds, then 20 ms more, and asks f once again. A counter
  // that reaches 1 and goes on to 2 within that pause therefore gives false.
  for (int i = 0; i < 600 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return f();
}

// If dialErr is set, be it from the TCP dial or from the handshake, the other fields keep their
// defaults. A test should check it before reading anything from them.
struct Outcome {
  Error dialErr;
  std::string echoed;
  Error readErr;
  std::vector<std::size_t> writes;  // sizes of the raw writes after the handshake
  bool overRaw = false;             // the stream's Upstream() is the dialed connection
};

using DialFunc = std::function<Task<errors::Result<net::ConnPtr>>(net::ConnPtr)>;

// Dials through the server, sends each part (flipping a byte of the write
// numbered flip) and reads back what the echo returns.
Task<Outcome> ExchangeWith(int port, DialFunc dial, std::vector<std::string> parts, int flip) {
  Outcome out;
  auto d = co_await net::DialTcp(Loopback(port));
  if (d.err()) {
    out.dialErr = d.err();
    co_return out;
  }
  auto raw = std::make_shared<FlipConn>(d.value());
  // The handshake runs over the wrapper with flipping and recording still off, so handshake writes
  // are neither changed nor counted.
  auto r = co_await dial(raw);
  if (r.err()) {
    out.dialErr = r.err();
    raw->Close();
    co_return out;
  }
  // Write number 0 is the first one after the handshake. Arming this before the dial would count
  // handshake records as well.
  raw->flipAt = flip;
  raw->record = true;
  out.overRaw = r.value()->Upstream() == raw.get();
  net::ConnPtr c = r.value();
  std::size_t want = 0;
  for (const auto& p : parts) {
    // Counted before the write, so that after a failed write the read below still asks for the
    // missing bytes and can't look like a full success.
    want += p.size();
    IoResult w = co_await c->Write(std::as_bytes(std::span(p)));
    if (w.err()) break;
  }
  auto got = co_await testing::ReadN(c, want);
  out.echoed = got.data;
  out.readErr = got.err;
  // Taken before Close(), so that anything written while closing is not counted among the data
  // records.
  out.writes = raw->sizes;
  c->Close();
  co_return out;
}

// Takes the client by value, which keeps it alive in this coroutine's frame until the dial is
// over.
Task<errors::Result<net::ConnPtr>> DialShadowTLS(std::shared_ptr<Client> client, net::ConnPtr raw) {
  co_return co_await client->DialContextConn(Context::Background(), raw);
}

Task<Outcome> Exchange(int port, ClientConfig cfg, std::vector<std::string> parts, int flip = -1) {
  // The result is unwrapped unchecked, so the configuration must be one that NewClient accepts;
  // refused ones are tested separately.
  auto client = NewClient(std::move(cfg)).value();
  return ExchangeWith(
      port, [client](net::ConnPtr raw) { return DialShadowTLS(client, raw); }, std::move(parts), flip);
}

class ShadowTLSLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir();
    const auto& cert = testsupport::LocalhostCert();
    ASSERT_TRUE(cert.ok);
    // Each kind points at the static port it fills in. The port is stored only after its server
    // has started, so a failed start leaves it 0.
    struct Kind {
      std::vector<std::string> args;
      int* port;
    } kinds[] = {
        {{"-tls1_3"}, &port13_},
        {{"-tls1_2"}, &port12_},
        // Only P-256: a hello with an X25519 share gets a retry request.
        {{"-tls1_3", "-groups", "P-256"}, &portRetry_},
    };
    for (auto& k : kinds) {
      auto d = std::make_unique<testsupport::Daemon>();
      int port = testsupport::FreePort();
      std::vector<std::string> argv = {testsupport::FindProgram("openssl"),
                                       "s_server",
                                       "-accept",
                                       "127.0.0.1:" + std::to_string(port),
                                       "-cert",
                                       cert.cert,
                                       "-key",
                                       cert.key,
                                       "-www",
                                       "-quiet"};
      // The options of the kind go after the common ones, so the three servers differ in TLS
      // version and groups alone.
      argv.insert(argv.end(), k.args.begin(), k.args.end());
      ASSERT_TRUE(d->Start(argv, port, tmp_->Join("s_server" + std::to_string(port) + ".log"))) << d->Error();
      *k.port = port;
      servers_.push_back(std::move(d));
    }
  }
  static void TearDownTestSuite() {
    // The servers go first, since their log files lie in the directory that is deleted next.
    servers_.clear();
    delete tmp_;
  }
  // Both dialers have fixed targets: the TLS server that answers the handshake and the server that
  // gets the data once a client is accepted. A test that needs more, such as users or Restls,
  // changes the returned value.
  static ServerConfig ServerFor(int version, std::string password, int hsPort, int dataPort, bool strict = true) {
    ServerConfig c;
    c.Version = version;
    c.Password = std::move(password);
    c.Strict = strict;
    c.DialHandshake = DialerTo(Loopback(hsPort));
    c.DialData = DialerTo(Loopback(dataPort));
    return c;
  }
  static inline testsupport::TempDir* tmp_ = nullptr;
  static inline std::vector<std::unique_ptr<testsupport::Daemon>> servers_;
  static inline int port13_ = 0, port12_ = 0, portRetry_ = 0;
};

std::shared_ptr<const tls13::HelloShape> Tls12Of(const char* family, const char* version) {
  // Copies the browser's shape before narrowing its versions, so the profile itself is left alone
  // for the tests that use it unchanged.
  auto s = std::make_shared<tls13::HelloShape>(*tls13::BrowserHello(family, version));
  s->versions = {tls13::kVersionTls12};
  return s;
}
std::shared_ptr<const tls13::HelloShape> Tls12Only() { return Tls12Of("Chrome", "120"); }

// Every version through our server to the echo: small and large writes
// (records split at the payload limit), with TLS 1.3 session tickets of the
// real server arriving around the switch.
TEST_F(ShadowTLSLoopback, EachVersionCarriesData) {
  std::string big(200000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats. A lost or
  // swapped piece shows up unless it shifts the data by a multiple of 256.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  struct Case {
    int version;
    int hsPort;
    std::shared_ptr<const tls13::HelloShape> shape;
  } cases[] = {
      {1, port12_, Tls12Only()},
      {2, port13_, nullptr},
      {2, port12_, tls13::BrowserHello("Chrome", "120")},
      {3, port13_, nullptr},
      {3, port13_, tls13::BrowserHello("Chrome", "120")},
      {3, portRetry_, nullptr},
      {2, portRetry_, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " port " + std::to_string(c.hsPort));
    Echo echo;
    ShadowServer srv(ServerFor(c.version, "secret", c.hsPort, echo.Port()));
    // Three connections in turn through one server object, which is why the counter is expected to
    // stand at 3 after the loop.
    for (int round = 0; round < 3; ++round) {
      Outcome o = RunTask(Exchange(srv.Port(), ClientConfig{c.version, "secret", HandshakeWith(c.shape), true},
                                   {"hello ", big, "bye"}));
      ASSERT_FALSE(o.dialErr) << o.dialErr.Text();
      EXPECT_FALSE(o.readErr) << o.readErr.Text();
      // Compares inside EXPECT_TRUE and prints only the size; EXPECT_EQ would dump both 200 kB
      // strings on a failure.
      EXPECT_TRUE(o.echoed == "hello " + big + "bye") << o.echoed.size();
    }
    EXPECT_EQ(srv.srv->switched.load(), 3);
    EXPECT_EQ(srv.srv->relayed.load(), 0);
  }
}

// A wrong password is relayed to the TLS server only: nothing reaches the
// data server, and a v3 client finds that the server proved nothing.
TEST_F(ShadowTLSLoopback, WrongPasswordStaysWithTheTLSServer) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    Echo echo;
    ShadowServer srv(ServerFor(version, "secret", port13_, echo.Port()));
    Outcome o = RunTask(
        Exchange(srv.Port(), ClientConfig{version, "wrong", HandshakeWith(nullptr), true}, {"GET / HTTP/1.0\r\n\r\n"}));
    // The two versions notice the wrong password at different points. A version 3 client fails in
    // the handshake; a version 2 client finishes it and learns only from the failed read that no
    // data server answers.
    if (version == 3) {
      EXPECT_EQ(o.dialErr.Text(), "shadow-tls: a handshake record did not come from the ShadowTLS server");
    } else {
      EXPECT_FALSE(o.dialErr) << o.dialErr.Text();
      EXPECT_TRUE(o.readErr);
      EXPECT_EQ(o.echoed, "");
    }
    // The wait comes before the checks for zero: once the connection is counted as relayed, a
    // wrong switch or a connection to the echo would have had time to show.
    EXPECT_TRUE(Eventually([&] { return srv.srv->relayed.load() == 1; }));
    EXPECT_EQ(echo.Accepted(), 0);
    EXPECT_EQ(srv.srv->switched.load(), 0);
  }
}

// v3 strict: a TLS server that does not choose TLS 1.3 stops the client,
// and our server only relays; without strict mode the stream still works.
TEST_F(ShadowTLSLoopback, V3StrictNeedsTls13) {
  {
    Echo echo;
    ShadowServer srv(ServerFor(3, "secret", port12_, echo.Port()));
    Outcome o = RunTask(Exchange(
        srv.Port(), ClientConfig{3, "secret", HandshakeWith(tls13::BrowserHello("Chrome", "120")), true}, {"x"}));
    EXPECT_EQ(o.dialErr.Text(), "shadow-tls: the handshake server did not choose TLS 1.3");
    EXPECT_EQ(echo.Accepted(), 0);
  }
  {
    Echo echo;
    // Strict mode is turned off on both sides, here by the last argument and below by the last
    // field of the client's configuration.
    ShadowServer srv(ServerFor(3, "secret", port12_, echo.Port(), false));
    Outcome o = RunTask(Exchange(srv.Port(),
                                 ClientConfig{3, "secret", HandshakeWith(tls13::BrowserHello("Chrome", "120")), false},
                                 {"over TLS 1.2"}));
    ASSERT_FALSE(o.dialErr) << o.dialErr.Text();
    EXPECT_EQ(o.echoed, "over TLS 1.2");
  }
}

// v3 with users: a hello signed by any one of them passes, and the data
// chains run on that user's password; the handshake dialer sees the hello
// and whether it proved a user. v2 hellos never count as proved.
TEST_F(ShadowTLSLoopback, UsersAndTheHandshakeChoice) {
  // The version 2 row uses the password that ServerFor is given, so its data gets through although
  // authed is expected to be false.
  struct Case {
    int version;
    std::string password;
    bool authed;
  } cases[] = {{3, "pass-b", true}, {3, "pass-a", true}, {3, "pass-c", false}, {2, "secret", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.password);
    Echo echo;
    ServerConfig sc = ServerFor(c.version, "secret", port13_, echo.Port());
    if (c.version == 3) sc.Users = {{"a", "pass-a"}, {"b", "pass-b"}};
    // Written by the server's task and read by the test, hence the lock; shared, because the
    // dialer stored in the server's configuration uses it too.
    struct Seen {
      std::mutex mu;
      std::vector<std::pair<std::uint8_t, bool>> calls;  // record type, authed
    };
    auto seen = std::make_shared<Seen>();
    DialerTo real(Loopback(port13_));
    sc.DialHandshake = [seen, real](ByteView hello, bool authed) {
      std::lock_guard lk(seen->mu);
      // An empty hello is noted as type 0, which avoids reading its first byte and would fail the
      // check for kHandshake below.
      seen->calls.emplace_back(hello.empty() ? 0 : hello[0], authed);
      return real(hello, authed);
    };
    ShadowServer srv(std::move(sc));
    Outcome o = RunTask(Exchange(srv.Port(), ClientConfig{c.version, c.password, HandshakeWith(nullptr), true},
                                 {"GET / HTTP/1.0\r\n\r\n"}));
    // Whether data gets through and whether the hello proved a user are two questions; for version
    // 2 the answers differ.
    const bool through = c.authed || c.version == 2;
    if (through) {
      ASSERT_FALSE(o.dialErr) << o.dialErr.Text();
      EXPECT_EQ(o.echoed, "GET / HTTP/1.0\r\n\r\n");
    } else {
      EXPECT_TRUE(o.dialErr);
      EXPECT_EQ(echo.Accepted(), 0);
    }
    std::lock_guard lk(seen->mu);
    // One connection must ask for one handshake dial, with the hello at hand and the verdict
    // already known. The size is asserted first because calls[0] is read next.
    ASSERT_EQ(seen->calls.size(), 1u);
    EXPECT_EQ(seen->calls[0].first, kHandshake);
    EXPECT_EQ(seen->calls[0].second, c.authed);
  }
}

// A client that sends no hello is closed once the hello time-out passes,
// for every version, and no handshake server is dialled for it.
TEST(ShadowTLSServer, SilentClientIsDroppedAfterTheHelloTimeout) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    auto dialed = std::make_shared<std::atomic<int>>(0);
    ServerConfig sc;
    sc.Version = version;
    sc.Password = "pw";
    sc.HelloTimeout = std::chrono::milliseconds(200);
    // Counts the calls; the test wants none. The dialer returned below is there because the
    // function must still give a value of the right type.
    sc.DialHandshake = [dialed](ByteView, bool) {
      dialed->fetch_add(1);
      return DialerTo(Loopback(1))(ByteView{}, false);
    };
    ShadowServer srv(std::move(sc));
    // A plain socket and no client of ours, so that nothing at all is sent.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(srv.Port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // A guard against hanging. If the server never closes, recv gives -1 after 5 seconds, which
    // the check for 0 catches.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto start = std::chrono::steady_clock::now();
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);  // closed by the server, not by our time-out
    // Far above the 200 ms hello time-out, to allow for a slow machine, yet below the 5 second
    // guard.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    ::close(fd);
    EXPECT_EQ(dialed->load(), 0);
  }
}

// A connection holds its server: the listener that handed it over may end,
// and the server be let go, while the connection is still being served.
TEST(ShadowTLSServer, AConnectionKeepsItsServerWhenItsOwnerLetsGo) {
  ServerConfig sc;
  sc.Version = 2;
  sc.Password = "pw";
  sc.HelloTimeout = std::chrono::milliseconds(300);
  sc.DialHandshake = DialerTo(Loopback(1));
  auto srv = std::make_shared<Server>(std::move(sc));
  // Watches the server without holding it, so expired() tells whether anyone else still does.
  std::weak_ptr<Server> weak = srv;
  // The test accepts by itself and does not use ShadowServer, which would hold further pointers to
  // the server and hide what is being checked.
  auto [ln, lerr] = net::ListenTcp(Loopback(0));
  ASSERT_FALSE(lerr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(ln->LocalAddr().Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns although nobody has called Accept yet: the system completes the connection in the
  // listener's queue.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto accepted = testing::RunTask(ln->Accept());
  ASSERT_FALSE(accepted.err());
  net::ConnPtr conn = accepted.value();
  rt::Spawn(conn->GetExecutor(), srv->Serve(conn), "test shadow-tls conn");
  // From here the test holds neither the connection nor the server, so only the spawned task can
  // keep them.
  conn.reset();
  srv.reset();
  ln->Close();
  // Has to run before the 300 ms hello time-out, after which the server may rightly be gone. Slow
  // steps added above would make this check unreliable.
  EXPECT_FALSE(weak.expired()) << "the server went while its connection was being served";
  // The silent client is served to its end: the hello timeout closes it.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char b;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return weak.expired(); })) << "the connection kept its server after its end";
}

TEST(ShadowTLSServer, NewServerRefusals) {
  // An empty err means that the server is made. Version 3 without users is refused even though a
  // password is set, and with Restls neither the version nor the users are needed: the last row
  // passes with version 0.
  struct Case {
    int version;
    bool users, restls;
    std::string err;
  } cases[] = {
      {1, false, false, ""},
      {2, false, false, ""},
      {3, true, false, ""},
      {3, false, false, "missing users"},
      {0, false, false, "unknown protocol version: 0"},
      {4, true, false, "unknown protocol version: 4"},
      {0, false, true, ""},
  };
  for (const auto& c : cases) {
    ServerConfig sc;
    sc.Version = c.version;
    sc.Password = "pw";
    sc.Restls = c.restls;
    if (c.users) sc.Users = {{"u", "pw"}};
    auto [srv, err] = NewServer(sc);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.version;
    // The pointer and the error must agree: a server comes back exactly when there is no error.
    EXPECT_EQ(srv != nullptr, c.err.empty());
  }
}

// A changed data record ends the connection at the server: the records
// before it arrive, nothing of it or after it does. For v3 the first data
// record changed is not taken as data at all and goes to the TLS server.
TEST_F(ShadowTLSLoopback, V3ChangedRecordEndsTheStream) {
  // Each short part goes out as one write. With flip 1, "first" arrives intact and "second" is
  // changed; with flip 0 the very first record is changed, so the data server is never dialled and
  // wantAccepted is 0.
  struct Case {
    int flip;
    std::string wantData;
    int wantAccepted;
  } cases[] = {{1, "first", 1}, {0, "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flip);
    Echo echo;
    ShadowServer srv(ServerFor(3, "secret", port13_, echo.Port()));
    Outcome o = RunTask(
        Exchange(srv.Port(), ClientConfig{3, "secret", HandshakeWith(nullptr), true}, {"first", "second"}, c.flip));
    ASSERT_FALSE(o.dialErr) << o.dialErr.Text();
    EXPECT_TRUE(o.readErr);
    // For the row that wants nothing the condition holds at once, so it is the pause and second
    // look in Eventually that show that no bytes come late.
    EXPECT_TRUE(Eventually([&] { return echo.Got() == c.wantData; })) << echo.Got();
    EXPECT_EQ(echo.Accepted(), c.wantAccepted);
  }
}

// ---- Restls on the same steps.

TEST(RestlsScript, ParseTable) {
  using restls::ScriptLine;
  // A line reads as length, an optional random part after ? or ~, and an optional count of answers
  // after <. Spaces around a line are ignored. In "20000~5000" the length is cut to 16384 and no
  // room is left for the random part, so it becomes 0. An empty text gives no lines, but an empty
  // line between commas is an error.
  struct Case {
    std::string text;
    std::vector<ScriptLine> want;
    std::string err;
  } cases[] = {
      {"", {}, ""},
      {"250?100<1, 350~100 ,600", {{250, 100, 1}, {350, 100, 0}, {600, 0, 0}}, ""},
      {"20000~5000", {{16384, 0, 0}}, ""},
      {"300~", {}, "restls: bad script line: 300~"},
      {"300,,400", {}, "restls: bad script line: "},
      {"-5", {}, "restls: bad script line: -5"},
      {"100<99", {}, "restls: bad script line: 100<99"},
      {"abc", {}, "restls: bad script line: abc"},
  };
  for (const auto& c : cases) {
    auto [lines, err] = restls::ParseScript(c.text);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.text;
    if (err) continue;
    // Fatal on purpose: the loop below indexes both lists by the length of the first.
    ASSERT_EQ(lines.size(), c.want.size()) << c.text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].length, c.want[i].length) << c.text << " " << i;
      EXPECT_EQ(lines[i].random, c.want[i].random) << c.text << " " << i;
      EXPECT_EQ(lines[i].answers, c.want[i].answers) << c.text << " " << i;
    }
  }
  struct ConfigCase {
    std::string password, hint, script, err;
  } configs[] = {
      {"pw", "tls13", "", ""},
      {"pw", "tls12", "100", ""},
      {"pw", "tls14", "", "restls: unknown version hint: tls14"},
      {"", "tls13", "", "restls: empty password"},
      {"pw", "tls13", "x", "restls: bad script line: x"},
  };
  for (const auto& c : configs) {
    // An error in the script comes through with the same text that ParseScript gives.
    auto [cfg, err] = restls::NewRestlsConfig("example.com", c.password, c.hint, c.script);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.hint << " " << c.script;
  }
  // An empty script takes the default one.
  EXPECT_EQ(restls::NewRestlsConfig("h", "pw", "tls13", " ").value().Script.size(), 5u);
}

TEST(RestlsBody, RoundTripAndBounds) {
  Bytes data = {'a', 'b', 'c'};
  // Three bytes of data, ten of padding and a request for two answers. Parsing must return the
  // data without the padding.
  Bytes b = restls::EncodeBody(data, 10, 2);
  ASSERT_EQ(b.size(), restls::kBodyHeader + 3 + 10);
  auto [body, err] = restls::ParseBody(b);
  ASSERT_FALSE(err);
  EXPECT_EQ(Bytes(body.data.begin(), body.data.end()), data);
  EXPECT_EQ(body.answers, 2);
  // The first two are too short for the header. The last one has a whole header that states 4
  // bytes of data while only 3 follow.
  for (const Bytes& bad : {Bytes{}, Bytes{0, 1}, Bytes{0, 4, 0, 'a', 'b', 'c'}}) {
    EXPECT_EQ(restls::ParseBody(bad).err().Text(), "restls: bad record body");
  }
}

Task<errors::Result<net::ConnPtr>> DialRestls(restls::Config cfg, TLSHandshakeFunc hs, net::ConnPtr raw) {
  co_return co_await restls::Client(Context::Background(), raw, std::move(cfg), std::move(hs));
}

Task<Outcome> ExchangeRestls(int port, restls::Config cfg, std::shared_ptr<const tls13::HelloShape> shape,
                             std::vector<std::string> parts, int flip = -1) {
  TLSHandshakeFunc hs = HandshakeWith(std::move(shape));
  // The configuration and the handshake function are captured by copy and handed on by copy, so
  // each dial gets its own and the task does not refer back to the lambda.
  return ExchangeWith(
      port, [cfg, hs](net::ConnPtr raw) { return DialRestls(cfg, hs, raw); }, std::move(parts), flip);
}

// Restls over TLS 1.3 and 1.2 through our server half: the data arrives,
// the first records have the script's sizes, and the padding records the
// script asks for are skipped by the client.
TEST_F(ShadowTLSLoopback, RestlsCarriesDataInTheScriptsShape) {
  std::string big(70000, 'q');
  struct Case {
    bool tls12;
    int hsPort;
    std::shared_ptr<const tls13::HelloShape> shape;
  } cases[] = {
      {false, port13_, tls13::BrowserHello("Chrome", "106")},
      {true, port12_, Tls12Only()},
      {true, port12_, Tls12Of("Chrome", "106")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls12 ? "tls12" : "tls13");
    Echo echo;
    // Strict mode asks for TLS 1.3, so it is switched off for the rows that run over TLS 1.2.
    ServerConfig sc = ServerFor(3, "secret", c.hsPort, echo.Port(), !c.tls12);
    sc.Restls = true;
    ShadowServer srv(std::move(sc));
    // None of the three lines has a random part ("~0" adds nothing), so the sizes of the first
    // records can be checked exactly.
    auto cfg = restls::NewRestlsConfig("localhost", "secret", c.tls12 ? "tls12" : "tls13", "100<2,200~0,300<1").value();
    // The parts fit the script: 2 bytes are padded to 100, 150 bytes to 200, and the large part
    // fills the record of 300 before it goes on in full records.
    Outcome o = RunTask(ExchangeRestls(srv.Port(), cfg, c.shape, {"hi", std::string(150, 'm'), big}));
    ASSERT_FALSE(o.dialErr) << o.dialErr.Text();
    EXPECT_FALSE(o.readErr) << o.readErr.Text();
    EXPECT_TRUE(o.echoed == "hi" + std::string(150, 'm') + big) << o.echoed.size();
    EXPECT_TRUE(o.overRaw);
    // Guards the four indexed reads that follow.
    ASSERT_GE(o.writes.size(), 4u);
    // Record header and payload: the script's lengths, then full records.
    EXPECT_EQ(o.writes[0], kHeaderSize + 100);
    EXPECT_EQ(o.writes[1], kHeaderSize + 200);
    EXPECT_EQ(o.writes[2], kHeaderSize + 300);
    EXPECT_EQ(o.writes[3], kHeaderSize + kMaxPayload);
    EXPECT_EQ(srv.srv->switched.load(), 1);
  }
}

TEST_F(ShadowTLSLoopback, RestlsWrongPasswordOrChangedRecord) {
  auto cfg = restls::NewRestlsConfig("localhost", "secret", "tls13", "").value();
  {
    Echo echo;
    // The server's password differs from the client's "secret", so the server can't prove itself
    // during the handshake.
    ServerConfig sc = ServerFor(3, "other", port13_, echo.Port());
    sc.Restls = true;
    ShadowServer srv(std::move(sc));
    Outcome o = RunTask(ExchangeRestls(srv.Port(), cfg, nullptr, {"x"}));
    EXPECT_EQ(o.dialErr.Text(), "restls: a handshake record did not come from the Restls server");
    EXPECT_TRUE(Eventually([&] { return srv.srv->relayed.load() == 1; }));
    EXPECT_EQ(echo.Accepted(), 0);
  }
  {
    Echo echo;
    ServerConfig sc = ServerFor(3, "secret", port13_, echo.Port());
    sc.Restls = true;
    ShadowServer srv(std::move(sc));
    // The write numbered 1 carries "second". The client waits for 11 bytes but at most the 5 of
    // "first" can come back, so the read has to end in an error.
    Outcome o = RunTask(ExchangeRestls(srv.Port(), cfg, nullptr, {"first", "second"}, 1));
    ASSERT_FALSE(o.dialErr) << o.dialErr.Text();
    EXPECT_TRUE(o.readErr);
    EXPECT_TRUE(Eventually([&] { return echo.Got() == "first"; })) << echo.Got();
  }
}

}  // namespace
}  // namespace ostrel::transport::shadowtls
