/*
 * Runs the TUIC client and server against each other over UDP sockets on 127.0.0.1. A Fixture
 * starts a server whose callbacks echo what they get and record it in State, and its Dial gives
 * the client side a way to connect. Most tests go through PoolClient or Client; those about
 * authentication order dial a bare QUIC connection and send encoded commands by hand, so that they
 * choose what arrives first. Each test runs a coroutine to its end with rt::RunAndWait, then
 * checks the returned error and the counters in State.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/transport/tuic/client.hpp"
#include "core/kernel/transport/tuic/server.hpp"
#include "testsupport/cert.hpp"

namespace ostrel::transport::tuic {
namespace {

namespace ip = boost::asio::ip;
using V = std::vector<std::uint8_t>;

// The literal has to parse, as the result is dereferenced unchecked. Its text is also what the
// callbacks must report as the version 5 user.
const std::array<std::uint8_t, 16> kUser = utils::ParseUUID("6f0c0d34-6c44-4a7e-9a89-1a2b3c4d5e6f")->bytes;

// Port 0 lets the system pick a free port, so tests do not collide; callers learn it from
// LocalAddr.
net::PacketConnPtr Udp() {
  auto [u, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(err) << err.Text();
  return u;
}

// Both ends use this unless a test changes the server's copy. The 10 s idle timeout is longer than
// the 8 s that ClosedClientLetsItsLastStreamFinish allows, so going idle cannot pass for the close
// it waits for.
quic::Config QuicCfg() {
  quic::Config c;
  c.maxDatagramFrameSize = 1400;
  c.maxIdleTimeoutMs = 10'000;
  return c;
}

// Byte i is i * 7 + seed, modulo 256: Pattern(3, 1) is 1, 8, 15. Two seeds that differ give
// different bytes at every position, so a fragment taken from another datagram shows up in a
// comparison.
V Pattern(std::size_t n, std::uint8_t seed = 0) {
  V v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i * 7 + seed);
  return v;
}

// A TUIC server on 127.0.0.1 whose TCP callback echoes each stream and whose
// UDP callback echoes each datagram back to its target's address. What the
// callbacks see lives in a shared state, as server tasks may outlive a test.
struct State {
  std::atomic<int> tcp{0}, udp{0}, dials{0};
  std::mutex mu;
  std::vector<std::string> users, targets;
  // Called with each new stream before its echo starts; may be empty.
  std::function<void(net::ConnPtr)> onStream;
  // Shared by all dials of one fixture, so a later connection can resume with the ticket an
  // earlier one left.
  std::shared_ptr<quic::TicketCache> tickets = quic::NewTicketCache(8);
};

// The references are short names into *st. They are initialised in declaration order, so st has to
// stay the first member.
struct Fixture {
  std::shared_ptr<State> st = std::make_shared<State>();
  ServerPtr server;
  std::atomic<int>& tcp = st->tcp;
  std::atomic<int>& dials = st->dials;
  std::mutex& mu = st->mu;
  std::vector<std::string>& users = st->users;
  std::vector<std::string>& targets = st->targets;
  std::function<void(net::ConnPtr)>& onStream = st->onStream;

  // The tweak runs after the defaults are set and before the server is made, so a test can replace
  // any option.
  explicit Fixture(std::function<void(ServerOption&)> tweak = {}) {
    ServerOption o;
    o.Tls.certFile = testsupport::LocalhostCert().cert;
    o.Tls.keyFile = testsupport::LocalhostCert().key;
    o.Tls.alpn = {"h3"};
    o.Tls.enableEarlyData = true;
    o.Quic = QuicCfg();
    o.Tokens = {GenTKN("secret-token")};
    o.Users[kUser] = "pass";
    o.AuthenticationTimeout = std::chrono::seconds(3);
    // The callbacks capture this pointer and not the fixture, so they hold the state for as long
    // as they need it.
    std::shared_ptr<State> state = st;
    o.HandleTcpFn = [state](net::ConnPtr c, V target, std::string user) -> Error {
      ++state->tcp;
      std::function<void(net::ConnPtr)> hook;
      {
        std::lock_guard lk(state->mu);
        state->users.push_back(user);
        state->targets.emplace_back(target.begin(), target.end());
        // Copied under the lock and called after it, so that the hook may take mu itself.
        hook = state->onStream;
      }
      if (hook) hook(c);
      // The echo runs as its own task, and the callback returns success at once, which leaves the
      // stream open.
      rt::Spawn(c->GetExecutor(), Echo(c), "echo");
      return {};
    };
    o.HandleUdpFn = [state](net::PacketConnPtr pc, net::Addr, std::string user) {
      ++state->udp;
      {
        std::lock_guard lk(state->mu);
        state->users.push_back(user);
      }
      rt::Spawn(rt::NewStrand(), EchoPackets(pc), "echo packets");
    };
    if (tweak) tweak(o);
    auto [s, err] = Server::New(std::move(o), Udp());
    EXPECT_FALSE(err) << err.Text();
    server = s;
    rt::Spawn(rt::NewStrand(), [](ServerPtr srv) -> Task<void> { co_await srv->Serve(); }(server), "serve");
  }
  ~Fixture() { server->Close(); }

  static Task<void> Echo(net::ConnPtr c) {
    std::vector<std::byte> b(16384);
    for (;;) {
      auto [n, err] = co_await c->Read(b);
      // Written before the error is looked at, since a read may bring its last bytes together with
      // the end of the stream.
      if (n) co_await c->Write(std::span(b).first(n));
      if (err) break;
    }
    c->Close();
  }
  static Task<void> EchoPackets(net::PacketConnPtr pc) {
    std::vector<std::byte> b(65536);
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (r.err) break;
      // r.addr is the target that the client named, so the reply carries it back and
      // PacketRoundTrip can compare it.
      co_await pc->WriteTo(std::span(b).first(r.n), r.addr);
    }
    pc->Close();
  }

  // With via set the connection goes there instead of to the server, which is how a Recorder gets
  // in between. The returned function is not a coroutine: it counts the dial and builds the TLS
  // options when called, then hands DialQuic copies, so nothing refers to its captures later.
  DialFunc Dial(bool early = false, std::optional<net::Addr> via = std::nullopt) {
    net::Addr to = via ? *via : server->LocalAddr();
    std::shared_ptr<State> state = st;
    return [state, to, early](ContextPtr) -> Task<errors::Result<quic::QuicConnPtr>> {
      ++state->dials;
      quic::TlsClientConfig t;
      t.serverName = "localhost";
      t.alpn = {"h3"};
      t.caFile = testsupport::LocalhostCert().cert;
      t.tickets = state->tickets;
      return DialQuic(net::Addr::Udp(to.IpAddr(), to.Port()), std::move(t), early);
    };
  }
  static Task<errors::Result<quic::QuicConnPtr>> DialQuic(net::Addr to, quic::TlsClientConfig t, bool early) {
    // Each connection gets a UDP socket of its own, and therefore its own source address.
    co_return co_await quic::Dial(Udp(), to, t, QuicCfg(), early);
  }
};

// Fills in the credentials of both versions; version selects which of them count. They match the
// fixture's defaults, so a test for a refusal only has to spoil one field.
std::shared_ptr<ClientOption> Options(std::uint8_t ver, UdpRelayMode mode = UdpRelayMode::Native) {
  auto o = std::make_shared<ClientOption>();
  o->version = ver;
  o->uuid = kUser;
  o->password = "pass";
  o->token = GenTKN("secret-token");
  o->relayMode = mode;
  o->maxUdpRelayPacketSize = ver == kVer5 ? kMaxFragmentPayloadV5 : 1373;
  o->requestTimeout = std::chrono::seconds(5);
  return o;
}

constant::Metadata Target(std::string host = "example.com", std::uint16_t port = 443) {
  constant::Metadata m;
  m.Host = std::move(host);
  m.DstPort = port;
  return m;
}

// A stream read may return any part of the data, so it reads on until as many bytes as were sent
// are back, and only then compares.
Task<Error> RoundTrip(net::ConnPtr c, V data) {
  auto [n, werr] = co_await c->Write(std::as_bytes(std::span(data)));
  if (werr) co_return werr;
  V got(data.size());
  std::size_t have = 0;
  while (have < got.size()) {
    auto [m, err] = co_await c->Read(std::as_writable_bytes(std::span(got).subspan(have)));
    have += m;
    if (err) co_return err;
  }
  co_return got == data ? Error{} : Error::New("echo differs");
}

// Datagrams may be lost, so a few tries are allowed.
Task<Error> PacketRoundTrip(net::PacketConnPtr pc, V data, net::Addr to) {
  V got(65536);
  net::PacketReadResult r;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto [n, werr] = co_await pc->WriteTo(std::as_bytes(std::span(data)), to);
    if (werr) co_return werr;
    (void)pc->SetReadDeadline(Clock::now() + std::chrono::seconds(1));
    r = co_await pc->ReadFrom(std::as_writable_bytes(std::span(got)));
    // Only a timeout leads to another try; a datagram or any other error ends the loop. After five
    // timeouts the deadline error is what the caller gets. An echo that comes late is still
    // accepted, since each try sends the same bytes.
    if (!r.err.Is(errors::DeadlineExceeded())) break;
  }
  if (r.err) co_return r.err;
  got.resize(r.n);
  if (got != data) co_return Error::New(Sprintf("echo differs: %d bytes back", r.n));
  // The reply must also name the target it was sent to, not just carry the right bytes.
  if (r.addr.String() != to.String()) co_return Error::New("reply from " + r.addr.String());
  co_return Error{};
}

TEST(TuicRelay, TcpThroughBothVersions) {
  Fixture f;
  // The order matters below: users[0] and targets[0] belong to version 5, users[1] to version 4.
  for (std::uint8_t ver : {kVer5, kVer4}) {
    auto pool = std::make_shared<PoolClient>(Options(ver), f.Dial());
    Error e = rt::RunAndWait([](PoolClientPtr p) -> Task<Error> {
      auto [c, err] = co_await p->DialContext(Context::Background(), Target());
      if (err) co_return err;
      // 200,000 bytes is far more than the echo's 16,384-byte buffer, so the data takes many reads
      // and writes.
      Error r = co_await RoundTrip(c, Pattern(200'000));
      c->Close();
      co_return r;
    }(pool));
    EXPECT_FALSE(e) << int(ver) << ": " << e.Text();
  }
  std::lock_guard lk(f.mu);
  ASSERT_EQ(f.users.size(), 2u);
  EXPECT_EQ(f.users[0], "6f0c0d34-6c44-4a7e-9a89-1a2b3c4d5e6f");
  EXPECT_EQ(f.users[1], "");  // version 4 has no user
  std::string host = "example.com";
  // SOCKS form of a domain name: type 3, length 0x0b for the 11 characters, the name, then port
  // 443 as 0x01bb (1 * 256 + 187).
  EXPECT_EQ(f.targets[0], std::string("\x03\x0b", 2) + host + "\x01\xbb");
}

TEST(TuicRelay, UdpInEveryModeAndSize) {
  Fixture f;
  // One datagram size in one mode; err is compared as a whole, so an empty string demands success.
  struct Case {
    std::uint8_t ver;
    UdpRelayMode mode;
    std::size_t size;
    std::string err;  // empty: carried
  };
  const Case cases[] = {
      {kVer5, UdpRelayMode::Native, 100, ""},
      {kVer5, UdpRelayMode::Native, 3000, ""},  // fragmented
      {kVer5, UdpRelayMode::Quic, 3000, ""},
      {kVer4, UdpRelayMode::Native, 100, ""},
      {kVer4, UdpRelayMode::Quic, 3000, ""},
      // Version 4 does not fragment: the relay packet size is the limit.
      {kVer4, UdpRelayMode::Native, 3000, "DATAGRAM frame too large (maximum: 1373 bytes)"},
  };
  for (const auto& c : cases) {
    auto pool = std::make_shared<PoolClient>(Options(c.ver, c.mode), f.Dial());
    net::Addr to = net::Addr::Udp(ip::make_address("10.1.2.3"), 53);
    Error e = rt::RunAndWait([](PoolClientPtr p, std::size_t n, net::Addr dst) -> Task<Error> {
      auto [pc, err] = co_await p->ListenPacket(Context::Background(), Target());
      if (err) co_return err;
      Error r;
      // Three datagrams with different seeds, so an echo of the one before does not pass for the
      // current one. The first error ends the loop.
      for (int i = 0; i < 3 && !r; ++i) r = co_await PacketRoundTrip(pc, Pattern(n, std::uint8_t(i)), dst);
      pc->Close();
      co_return r;
    }(pool, c.size, to));
    EXPECT_EQ(e.Text(), c.err) << int(c.ver) << " mode " << int(c.mode) << " size " << c.size;
  }
}

TEST(TuicRelay, SmallerPeerDatagramsAreFragmentedOnceMoreOrRefused) {
  // The server takes datagram frames of `frame` bytes only: the client
  // fragments again to what fits, and refuses what no fragment size can
  // carry, at once and without looping.
  struct Case {
    std::uint64_t frame;
    std::size_t size;
    const char* err;  // empty: the echo comes back
  };
  const Case cases[] = {
      {60, 100, ""},
      {60, 3000, ""},  // 108 fragments
      {60, 8000, "more than 255 fragments"},
      {30, 100, "cannot hold a packet header"},
      {1400, 70'000, "too large"},
  };
  for (const auto& c : cases) {
    // Only the server's limit changes. The client keeps 1400, so echoes on the way back are not
    // held to the small frame.
    Fixture f([&c](ServerOption& o) { o.Quic.maxDatagramFrameSize = c.frame; });
    auto pool = std::make_shared<PoolClient>(Options(kVer5), f.Dial());
    Error e = rt::RunAndWait([](PoolClientPtr p, std::size_t n) -> Task<Error> {
      auto [pc, err] = co_await p->ListenPacket(Context::Background(), Target());
      if (err) co_return err;
      // In a 60-byte frame 3000 bytes take 108 fragments, about 28 bytes each. At that rate 8000
      // bytes would need some 286, more than 255, and the send is refused. 70,000 bytes are beyond
      // what a 16-bit length can state.
      Error r = co_await PacketRoundTrip(pc, Pattern(n), net::Addr::Udp(ip::make_address("10.0.0.1"), 9));
      pc->Close();
      co_return r;
    }(pool, c.size));
    // A wanted error is matched as a part of the text, since the full message may hold more.
    if (*c.err == 0) { EXPECT_FALSE(e) << c.frame << "/" << c.size << ": " << e.Text(); }
    else EXPECT_NE(e.Text().find(c.err), std::string::npos) << c.frame << "/" << c.size << ": " << e.Text();
  }
}

TEST(TuicRelay, AssociationsKeepTheirFragmentsApart) {
  Fixture f;
  auto pool = std::make_shared<PoolClient>(Options(kVer5), f.Dial());
  // Two associations on one connection send large datagrams at once; each
  // gets exactly its own back.
  Error e = rt::RunAndWait([](PoolClientPtr p) -> Task<Error> {
    auto [a, aerr] = co_await p->ListenPacket(Context::Background(), Target());
    auto [b, berr] = co_await p->ListenPacket(Context::Background(), Target());
    if (aerr || berr) co_return aerr ? aerr : berr;
    net::Addr to = net::Addr::Udp(ip::make_address("10.0.0.1"), 9);
    V one = Pattern(3000, 1), two = Pattern(3000, 2);
    // Sends alternate, so fragments of both associations are on the way together. One whole
    // datagram each is enough, so up to four of the five may be lost.
    for (int i = 0; i < 5; ++i) {
      co_await a->WriteTo(std::as_bytes(std::span(one)), to);
      co_await b->WriteTo(std::as_bytes(std::span(two)), to);
    }
    V got(65536);
    for (auto [pc, seed] : {std::pair{a, 1}, std::pair{b, 2}}) {
      (void)pc->SetReadDeadline(Clock::now() + std::chrono::seconds(2));
      auto r = co_await pc->ReadFrom(std::as_writable_bytes(std::span(got)));
      if (r.err) co_return r.err;
      // Whichever of the five arrives, it must be the association's own pattern; a single fragment
      // from the other one would differ.
      if (V(got.begin(), got.begin() + r.n) != Pattern(3000, std::uint8_t(seed))) co_return Error::New("mixed datagram");
    }
    a->Close();
    b->Close();
    co_return Error{};
  }(pool));
  EXPECT_FALSE(e) << e.Text();
}

// Done ends when the connection does and returns the cause, which holds the peer's code and reason
// if the peer closed it.
Task<Error> WaitClosed(quic::QuicConnPtr c) { co_return co_await c->Done(); }

// Dials with d and keeps the connection in slot.
Task<errors::Result<quic::QuicConnPtr>> Keep(DialFunc d, ContextPtr ctx, std::shared_ptr<quic::QuicConnPtr> slot) {
  auto r = co_await d(ctx);
  *slot = r.value();
  co_return r;
}

TEST(TuicAuth, FailureAndTimeoutCloseWithTheirCodes) {
  // The short deadline serves the last part, where nothing is sent; the cases before it fail on
  // their Authenticate.
  Fixture f([](ServerOption& o) { o.AuthenticationTimeout = std::chrono::milliseconds(300); });
  struct Case {
    std::function<void(ClientOption&)> tweak;
    const char* want;
  };
  // A wrong password, an unknown user and a wrong version 4 token must all end with the same code
  // and reason.
  const Case cases[] = {
      {[](ClientOption& o) { o.password = "wrong"; }, "0xfffffff1 (remote): AuthenticationFailed"},
      {[](ClientOption& o) { o.uuid[0] ^= 1; }, "0xfffffff1 (remote): AuthenticationFailed"},
      {[](ClientOption& o) { o.token[0] ^= 1; o.version = kVer4; }, "0xfffffff1 (remote): AuthenticationFailed"},
  };
  for (const auto& c : cases) {
    auto o = Options(kVer5);
    c.tweak(*o);
    // Holds on to the connection, so the cause of its end can still be read when the client has
    // let go of it.
    auto slot = std::make_shared<quic::QuicConnPtr>();
    DialFunc inner = f.Dial();
    auto client = std::make_shared<Client>(o, false, [inner, slot](ContextPtr ctx) { return Keep(inner, ctx, slot); });
    Error e = rt::RunAndWait([](ClientPtr cl, std::shared_ptr<quic::QuicConnPtr> qc) -> Task<Error> {
      auto [s, err] = co_await cl->DialContext(Context::Background(), Target());
      // With a connection at hand the outcome of DialContext does not matter, as the refusal may
      // come before or after it returns. Without one, its error is all there is to report.
      if (!*qc) co_return err;
      co_return co_await WaitClosed(*qc);
    }(client, slot));
    EXPECT_NE(e.Text().find(c.want), std::string::npos) << c.want << ": " << e.Text();
  }
  // No Connect sent along with bad credentials may reach the callback.
  EXPECT_EQ(f.tcp, 0);

  // A connection that never authenticates is closed at the deadline.
  Error e = rt::RunAndWait([](DialFunc d) -> Task<Error> {
    // Dialled without a Client, so no Authenticate is ever sent.
    auto [qc, err] = co_await d(Context::Background());
    if (err) co_return err;
    co_return co_await WaitClosed(qc);
  }(f.Dial()));
  EXPECT_NE(e.Text().find("0xfffffff2 (remote): AuthenticationTimeout"), std::string::npos) << e.Text();
}

TEST(TuicAuth, PreAuthenticationWorkIsBounded) {
  Fixture f([](ServerOption& o) {
    o.MaxPreAuth = 4;
    // Has to be longer than the 800 ms read window below; otherwise the waiting streams would be
    // closed too and counted as refused.
    o.AuthenticationTimeout = std::chrono::seconds(3);
  });
  // Streams with a Connect but no Authenticate: four may wait, the rest
  // are closed at once.
  int ended = rt::RunAndWait([](DialFunc d) -> Task<int> {
    auto [qc, err] = co_await d(Context::Background());
    if (err) co_return -1;
    std::vector<std::shared_ptr<quic::QuicStream>> streams;
    Command c;
    c.type = kConnect;
    c.addr = AddressFromIp(ip::make_address("10.0.0.1"), 80);
    V b = Encode(c);
    for (int i = 0; i < 10; ++i) {
      auto [s, serr] = co_await qc->OpenStream();
      if (serr) co_return -1;
      co_await s->Write(std::as_bytes(std::span(b)));
      streams.push_back(s);
    }
    int n = 0;
    std::vector<std::byte> buf(16);
    // One point in time for all streams, so the whole loop takes at most about 800 ms and not 800
    // ms for each.
    const TimePoint until = Clock::now() + std::chrono::milliseconds(800);
    for (auto& s : streams) {
      (void)s->SetReadDeadline(until);
      auto [m, rerr] = co_await s->Read(buf);
      // A read that runs into the deadline belongs to a stream still waiting; any other outcome
      // means the server ended it.
      n += !rerr.Is(errors::DeadlineExceeded());
    }
    (void)qc->CloseWithError(0, "");
    co_return n;
  }(f.Dial()));
  // Ten streams less the four that may wait.
  EXPECT_EQ(ended, 6);
  EXPECT_EQ(f.tcp, 0);
}

// Counts the datagrams that arrive until none has come for 700 ms.
Task<int> CountDatagrams(quic::QuicConnPtr qc) {
  int n = 0;
  for (;;) {
    // A new timer for each datagram, so the 700 ms count from the last arrival and not from the
    // start.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(700));
    // Closing the connection makes the pending ReceiveDatagram fail, which ends the count. The
    // connection is therefore of no use once this returns.
    auto id = ctx->AfterFunc([qc] { (void)qc->CloseWithError(0, ""); });
    auto r = co_await qc->ReceiveDatagram();
    // Stops the timer of a datagram that came in time, before it can close the connection.
    ctx->Stop(id);
    if (r.err()) co_return n;
    ++n;
  }
}

// The bytes a QUIC connection has sent and those not acknowledged yet, read
// on its strand.
struct SentBytes {
  std::uint64_t sent = 0;
  std::int64_t inFlight = 0;
};
// The inner coroutine runs on the connection's strand, where its counters change, and
// use_awaitable brings the result back to the caller's executor.
Task<SentBytes> SentBy(quic::QuicConnPtr qc) {
  co_return co_await asio::co_spawn(
      qc->strand(),
      [](quic::QuicConnPtr q) -> Task<SentBytes> {
        co_return SentBytes{q->core().stats().bytesSent, q->core().bytesInFlight()};
      }(qc),
      asio::use_awaitable);
}

Task<int> PacketsBeforeAuthenticate(DialFunc d) {
  auto r = co_await d(Context::Background());
  if (r.err()) co_return -1;
  quic::QuicConnPtr qc = r.value();
  const SentBytes before = co_await SentBy(qc);
  // Sum of the encoded commands. QUIC adds its own bytes to it, so this is the least that must go
  // out.
  std::size_t payload = 0;
  Command hb;
  // A Heartbeat must not take a waiting place: if it did, only three of the packets below would be
  // served.
  hb.type = kHeartbeat;
  payload += Encode(hb).size();
  co_await qc->SendDatagram(Encode(hb));
  for (int i = 0; i < 10; ++i) {
    Command p;
    p.type = kPacket;
    p.assocId = 1;
    // Each packet has its own id, so the server takes them as ten datagrams and not as parts of
    // one.
    p.pktId = std::uint16_t(i);
    p.addr = AddressFromIp(ip::make_address("10.0.0.1"), 9);
    p.data.assign(1, std::uint8_t(i));
    payload += Encode(p).size();
    co_await qc->SendDatagram(Encode(p));
  }
  // The server has taken the datagrams in once the packets that carried
  // them are sent and acknowledged; only then comes the Authenticate.
  for (int i = 0; i < 5000; ++i) {
    const SentBytes now = co_await SentBy(qc);
    // Both parts are needed: nothing is in flight before the first packet leaves either, and the
    // sent count alone does not show arrival.
    if (now.sent >= before.sent + payload && now.inFlight == 0) break;
    co_await rt::Sleep(std::chrono::milliseconds(1));
  }
  Command a;
  a.type = kAuthenticate;
  a.uuid = kUser;
  // The same derivation as the server's: the uuid as label, the password as context, 32 bytes.
  V label(kUser.begin(), kUser.end());
  V pw = {'p', 'a', 's', 's'};
  auto t = co_await qc->ExportKeyingMaterial(label, pw, 32);
  if (t.err()) co_return -1;
  std::copy(t.value().begin(), t.value().end(), a.token.begin());
  Error se = co_await SendUni(qc, a);
  if (se) co_return -1;
  co_return co_await CountDatagrams(qc);
}

TEST(TuicAuth, DatagramsBeforeAuthenticationAreBounded) {
  Fixture f([](ServerOption& o) { o.MaxPreAuth = 4; });
  // Ten datagrams (and a Heartbeat) before the Authenticate: four wait and
  // are served once it has come, the rest were dropped.
  EXPECT_EQ(rt::RunAndWait(PacketsBeforeAuthenticate(f.Dial())), 4);
  // All packets use association 1, so the four that are served open a single association.
  EXPECT_EQ(f.st->udp, 1);
}

Task<Error> OtherVersionRefused(DialFunc d) {
  auto r = co_await d(Context::Background());
  if (r.err()) co_return r.err();
  quic::QuicConnPtr qc = r.value();
  Command a;
  a.ver = kVer4;
  a.type = kAuthenticate;
  a.token = GenTKN("secret-token");
  if (Error e = co_await SendUni(qc, a)) co_return e;
  // A version 5 Connect on the connection authenticated for version 4 only.
  Command c;
  c.type = kConnect;
  c.addr = AddressFromIp(ip::make_address("10.0.0.1"), 80);
  V b = Encode(c);
  auto s = co_await qc->OpenStream();
  // Accepted while version 5 is still undecided, so this stream waits until the deadline settles
  // it.
  if (s.err()) co_return s.err();
  co_await s.value()->Write(std::as_bytes(std::span(b)));
  (void)s.value()->SetReadDeadline(Clock::now() + std::chrono::seconds(3));
  std::vector<std::byte> buf(16);
  auto rd = co_await s.value()->Read(buf);
  // An end of stream shows that just this stream was closed. A timeout would mean it still waits,
  // another error that the whole connection may have gone.
  if (!rd.err().Is(errors::EOF_())) co_return Error::New("the version 5 stream was not refused: " + rd.err().Text());
  // Version 4 still works on the same connection.
  c.ver = kVer4;
  b = Encode(c);
  auto s4 = co_await qc->OpenStream();
  if (s4.err()) co_return s4.err();
  co_await s4.value()->Write(std::as_bytes(std::span(b)));
  V resp(3);
  (void)s4.value()->SetReadDeadline(Clock::now() + std::chrono::seconds(3));
  auto r4 = co_await s4.value()->Read(std::as_writable_bytes(std::span(resp)));
  if (r4.err()) co_return r4.err();
  // The first two bytes are the version and the command type, which is all that is checked.
  co_return resp[0] == kVer4 && resp[1] == kResponse ? Error{} : Error::New("no response");
}

TEST(TuicServer, AtTheDeadlineTheVersionThatDidNotAuthenticateIsRefused) {
  Fixture f([](ServerOption& o) { o.AuthenticationTimeout = std::chrono::milliseconds(300); });
  Error e = rt::RunAndWait(OtherVersionRefused(f.Dial()));
  EXPECT_FALSE(e) << e.Text();
  // Only the version 4 Connect got as far as the callback.
  EXPECT_EQ(f.tcp, 1);
}

TEST(TuicClient, RedialsAfterTheServerClosesWithAnApplicationError) {
  Fixture f;
  auto first = std::make_shared<std::atomic<bool>>(true);
  f.onStream = [first](net::ConnPtr c) {
    // The exchange lets the first stream alone close the connection; the second must live to prove
    // that the redial works.
    if (!first->exchange(false)) return;
    // The callback gets a wrapped connection, so the QUIC stream under it has to be looked up to
    // reach its connection.
    if (auto* s = net::FindCapability<quic::QuicStream>(c.get())) (void)s->Connection().CloseWithError(0x42, "bye");
  };
  auto slot = std::make_shared<quic::QuicConnPtr>();
  DialFunc inner = f.Dial();
  auto client = std::make_shared<Client>(Options(kVer5), false, [inner, slot](ContextPtr ctx) { return Keep(inner, ctx, slot); });
  Error e = rt::RunAndWait([](ClientPtr cl, std::shared_ptr<quic::QuicConnPtr> first) -> Task<Error> {
    auto [c, err] = co_await cl->DialContext(Context::Background(), Target());
    if (err) co_return err;
    quic::QuicConnPtr qc = *first;
    std::vector<std::byte> b(8);
    co_await c->Write(std::as_bytes(std::span("x", 1)));
    co_await c->Read(b);  // ends with the close
    co_await qc->Done();
    // The client may notice the end a little after Done returns, so it gets up to 50 * 20 ms, one
    // second, to drop the connection.
    for (int i = 0; i < 50 && cl->Current(); ++i) co_await rt::Sleep(std::chrono::milliseconds(20));
    if (cl->Current()) co_return Error::New("the closed connection is still in use");
    auto [c2, err2] = co_await cl->DialContext(Context::Background(), Target());
    if (err2) co_return err2;
    co_return co_await RoundTrip(c2, Pattern(1000));
  }(client, slot));
  EXPECT_FALSE(e) << e.Text();
  // One dial for each connection: the client neither kept the dead one nor dialled more than once
  // to replace it.
  EXPECT_EQ(f.dials, 2);
}

// Done returns whichever side closes the connection, so the flag records whether this timer did
// it; then the answer is false.
Task<bool> ClosedWithin(quic::QuicConnPtr qc, Duration d) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto id = ctx->AfterFunc([flag, qc] {
    flag->store(true);
    (void)qc->CloseWithError(0, "");
  });
  co_await qc->Done();
  ctx->Stop(id);
  co_return !flag->load();
}

TEST(TuicClient, ClosedClientLetsItsLastStreamFinish) {
  Fixture f;
  auto slot = std::make_shared<quic::QuicConnPtr>();
  DialFunc inner = f.Dial();
  auto client = std::make_shared<Client>(Options(kVer5), false, [inner, slot](ContextPtr ctx) { return Keep(inner, ctx, slot); });
  auto r = rt::RunAndWait(client->DialContext(Context::Background(), Target()));
  ASSERT_FALSE(r.err()) << r.err().Text();
  // Called while the stream is open, which is the case under test.
  client->Close();
  // The stream still works after the client was closed...
  EXPECT_FALSE(rt::RunAndWait(RoundTrip(r.value(), Pattern(1000))));
  // Taken before the close, so the measured time cannot come out shorter than the real wait.
  auto t0 = Clock::now();
  r.value()->Close();
  // ...and the connection goes some seconds after its last stream, not at once.
  EXPECT_TRUE(rt::RunAndWait(ClosedWithin(*slot, std::chrono::seconds(8))));
  // Together with the limit of eight seconds above, the connection must go between four and eight
  // seconds after its last stream.
  EXPECT_GE(Clock::now() - t0, std::chrono::seconds(4));
}

TEST(TuicPool, TooManyOpenStreamsAddsAConnection) {
  Fixture f;
  auto o = Options(kVer5);
  o->maxOpenStreams = 2;  // one stream per connection
  auto pool = std::make_shared<PoolClient>(o, f.Dial());
  Error e = rt::RunAndWait([](PoolClientPtr p) -> Task<Error> {
    auto [a, err] = co_await p->DialContext(Context::Background(), Target());
    if (err) co_return err;
    // The first stream is still open here, so its connection has no room and the pool must dial
    // another.
    auto [b, err2] = co_await p->DialContext(Context::Background(), Target());
    if (err2) co_return err2;
    if (Error x = co_await RoundTrip(a, Pattern(100))) co_return x;
    co_return co_await RoundTrip(b, Pattern(100));
  }(pool));
  EXPECT_FALSE(e) << e.Text();
  // Two clients and two dials: the pool kept the full one, and both streams were served side by
  // side.
  EXPECT_EQ(pool->Clients(false), 2u);
  EXPECT_EQ(f.dials, 2);

  // With a budget of one, not even the new client can serve.
  o = Options(kVer5);
  o->maxOpenStreams = 1;
  pool = std::make_shared<PoolClient>(o, f.Dial());
  auto r = rt::RunAndWait(pool->DialContext(Context::Background(), Target()));
  // The error has to come back to the caller, not lead to one new connection after another.
  EXPECT_TRUE(r.err().Is(ErrTooManyOpenStreams()));
}

// Forwards datagrams between one client and the server, recording what the
// client sends.
struct Recorder {
  // The client talks to front, the server sees back, so each side has one steady peer address.
  net::PacketConnPtr front = Udp(), back = Udp();
  net::Addr server, client;
  // Guards client and sent: Up writes them on its strand, while Down and the test read them from
  // others.
  std::mutex mu;
  std::vector<V> sent;
  explicit Recorder(net::Addr to) : server(to) {
    rt::Spawn(rt::NewStrand(), Up(this), "recorder up");
    rt::Spawn(rt::NewStrand(), Down(this), "recorder down");
  }
  ~Recorder() {
    // Closing the sockets makes the pending reads fail, which ends both loops.
    front->Close();
    back->Close();
  }
  static Task<void> Up(Recorder* r) {
    std::vector<std::byte> b(65536);
    for (;;) {
      auto got = co_await r->front->ReadFrom(b);
      if (got.err) co_return;
      {
        std::lock_guard lk(r->mu);
        // Learned from the traffic, since Down has no other way to know where replies go.
        r->client = got.addr;
        auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
        // Copied and stored before it is forwarded, so whatever the server has seen is already in
        // sent.
        r->sent.emplace_back(p, p + got.n);
      }
      co_await r->back->WriteTo(std::span(b).first(got.n), r->server);
    }
  }
  static Task<void> Down(Recorder* r) {
    std::vector<std::byte> b(65536);
    for (;;) {
      auto got = co_await r->back->ReadFrom(b);
      if (got.err) co_return;
      net::Addr to;
      {
        std::lock_guard lk(r->mu);
        to = r->client;
      }
      co_await r->front->WriteTo(std::span(b).first(got.n), to);
    }
  }
};

TEST(TuicZeroRtt, ReplayedVersion4FlightOpensNothing) {
  Fixture f;
  // Version 4 is the case to try because its token is the same on each connection, while the
  // version 5 token comes from the TLS session.
  auto o = Options(kVer4);
  o->fastOpen = true;  // the Connect and its data go out without waiting
  auto run = [](ClientPtr cl) -> Task<Error> {
    auto [c, err] = co_await cl->DialContext(Context::Background(), Target());
    if (err) co_return err;
    Error e = co_await RoundTrip(c, Pattern(100));
    c->Close();
    co_return e;
  };
  // The first connection leaves a ticket behind.
  auto first = std::make_shared<Client>(o, false, f.Dial(true));
  Error e0 = rt::RunAndWait(run(first));
  ASSERT_FALSE(e0) << e0.Text();
  first.reset();

  Recorder rec(f.server->LocalAddr());
  // Resumes with the ticket of the first connection and goes through the recorder, which captures
  // the early data.
  auto second = std::make_shared<Client>(o, false, f.Dial(true, rec.front->LocalAddr()));
  Error e = rt::RunAndWait(run(second));
  ASSERT_FALSE(e) << e.Text();
  // Without accepted early data the recorded flight would hold no Connect sent ahead of the
  // handshake, and the replay would prove nothing.
  ASSERT_TRUE(second->Current()->EarlyDataAccepted());
  second.reset();
  EXPECT_EQ(f.tcp, 2);
  // Waits up to two seconds for the old connections to go, so that the replay is not simply taken
  // as more packets of a live one.
  for (int i = 0; i < 100 && f.server->Connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Everything the client sent, again, from another address.
  std::vector<V> flight;
  {
    std::lock_guard lk(rec.mu);
    flight = rec.sent;
  }
  rt::RunAndWait([](std::vector<V> dgrams, net::Addr to) -> Task<void> {
    // A new socket gives the replay a source address the server has not seen.
    auto s = Udp();
    for (auto& d : dgrams) co_await s->WriteTo(std::as_bytes(std::span(d)), to);
    co_await rt::Sleep(std::chrono::milliseconds(500));  // proves that the replay opens nothing
    s->Close();
  }(flight, f.server->LocalAddr()));
  // Still the two streams of the genuine connections; the replay did not reach the callback.
  EXPECT_EQ(f.tcp, 2);
}

}  // namespace
}  // namespace ostrel::transport::tuic
