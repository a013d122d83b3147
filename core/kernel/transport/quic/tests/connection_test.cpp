#include <gtest/gtest.h>

#include <numeric>

#include "core/kernel/transport/quic/tests/quic_fixture.hpp"

namespace ostrel::transport::quic {
namespace {

using test::Path;

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

// Sends `data` from the client on a new stream; the server echoes every
// byte back on the same stream (and with `release` lets go of it once its FIN
// is written, as a closed stream does). Returns what the client read.
std::vector<std::uint8_t> Echo(Path& path, Connection& client, const std::vector<std::uint8_t>& data,
                               Time limit = 60 * congestion::kSecond, bool release = false) {
  std::vector<std::uint8_t> got;
  std::int64_t sid = -1;
  std::size_t sent = 0;
  std::optional<std::uint64_t> ssid;
  std::vector<std::uint8_t> pending;
  bool serverFin = false, serverFinSent = false, clientFin = false;
  std::vector<std::uint8_t> tmp(65536);
  path.RunUntil(
      [&] {
        if (client.Closed()) return true;
        if (sid < 0 && client.HandshakeDone()) sid = client.OpenStream(true);
        if (sid >= 0 && sent < data.size())
          sent += client.StreamWrite(static_cast<std::uint64_t>(sid), Bytes(data).subspan(sent), true);
        if (path.server) {
          if (!ssid) ssid = path.server->AcceptStream(true);
          if (ssid) {
            for (;;) {
              auto r = path.server->StreamRead(*ssid, tmp);
              pending.insert(pending.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(r.n));
              if (r.fin) serverFin = true;
              if (r.n == 0) break;
            }
            std::size_t w = path.server->StreamWrite(*ssid, pending, serverFin && !serverFinSent);
            if (w == pending.size() && serverFin && !serverFinSent) {
              serverFinSent = true;
              if (release) path.server->StreamRelease(*ssid);
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(w));
          }
        }
        if (sid >= 0) {
          for (;;) {
            auto r = client.StreamRead(static_cast<std::uint64_t>(sid), tmp);
            got.insert(got.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(r.n));
            if (r.fin) clientFin = true;
            if (r.n == 0) break;
          }
        }
        return clientFin;
      },
      limit);
  return got;
}

class QuicConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::TestCert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  }
};

TEST_F(QuicConnection, HandshakeAndEcho) {
  auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err) << err.Text();
  Path path(client.get(), {});
  ASSERT_TRUE(path.RunUntil([&] { return client->HandshakeDone() && path.server && path.server->HandshakeDone(); }))
      << int(client->closeInfo().kind) << " " << client->closeInfo().code << " " << client->closeInfo().reason << " / "
      << (path.server ? path.server->closeInfo().reason : "no server") << " " << path.delivered;
  EXPECT_EQ(client->Alpn(), "test");
  EXPECT_EQ(path.server->Alpn(), "test");
  auto data = Pattern(300000, 1);
  EXPECT_TRUE(Echo(path, *client, data) == data);
  EXPECT_GT(client->rttStats().smoothed, 19 * congestion::kMillisecond);
}

// Lossy paths still move the bytes exactly, in both directions.
TEST_F(QuicConnection, TransfersUnderLoss) {
  for (double loss : {0.02, 0.1, 0.25}) {
    auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {.delay = 5 * congestion::kMillisecond, .loss = loss, .seed = 7});
    auto data = Pattern(200000, 2);
    auto got = Echo(path, *client, data, 120 * congestion::kSecond);
    EXPECT_EQ(got.size(), data.size()) << "loss " << loss << " " << int(client->closeInfo().kind) << " "
                                       << client->closeInfo().reason << " server " << int(path.server->closeInfo().kind)
                                       << " " << path.server->closeInfo().reason;
    EXPECT_TRUE(got == data) << "loss " << loss;
    EXPECT_GT(client->stats().packetsLost + path.server->stats().packetsLost, 0u);
  }
}

// Each single lost datagram after the handshake is repaired.
TEST_F(QuicConnection, RepairsEachSingleLoss) {
  for (int k : {4, 8, 9, 12, 20, 40}) {
    auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {.delay = 5 * congestion::kMillisecond});
    int n = 0;
    path.filter = [&](bool toServer, std::vector<std::uint8_t>&) { return !(toServer && ++n == k); };
    auto data = Pattern(50000, 3);
    EXPECT_TRUE(Echo(path, *client, data) == data) << "datagram " << k;
  }
  // The same towards the client, where the early ones carry HANDSHAKE_DONE,
  // with the client's own last datagrams lost as well.
  for (int k : {1, 2, 3, 4, 5, 6}) {
    auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {.delay = 5 * congestion::kMillisecond});
    int down = 0, up = 0;
    path.filter = [&](bool toServer, std::vector<std::uint8_t>&) {
      if (toServer) return ++up < 6 || up > 9;
      return ++down != k;
    };
    auto data = Pattern(20000, 4);
    EXPECT_TRUE(Echo(path, *client, data, 20 * congestion::kSecond) == data) << "datagram " << k;
  }
}

// A stream the server has let go of keeps repairing its lost data even
// after the peer acknowledged the FIN that came behind it.
TEST_F(QuicConnection, ReleasedStreamRepairsLossBeforeItsFin) {
  auto data = Pattern(60000, 5);
  // One clean run counts the datagrams towards the client up to its echo;
  // the runs after it lose one of the last ones before the FIN.
  int total = 0;
  {
    auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {.delay = 5 * congestion::kMillisecond});
    path.filter = [&](bool toServer, std::vector<std::uint8_t>&) { return toServer || ++total; };
    ASSERT_TRUE(Echo(path, *client, data, 20 * congestion::kSecond, true) == data);
  }
  for (int back : {1, 2, 3}) {
    auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {.delay = 5 * congestion::kMillisecond});
    int down = 0;
    path.filter = [&](bool toServer, std::vector<std::uint8_t>&) { return toServer || ++down != total - back; };
    EXPECT_TRUE(Echo(path, *client, data, 20 * congestion::kSecond, true) == data) << "datagram " << total - back;
  }
}

bool Established(Path& path, Connection& client) {
  return path.RunUntil([&] { return client.HandshakeDone() && path.server && path.server->HandshakeDone(); });
}

// Acknowledgements lost for longer than the probe timeout make the client
// send data again that had arrived; the next acknowledgement then covers
// both copies, which must not stop its send buffer from draining (the
// transfer is more than one buffer full).
TEST_F(QuicConnection, DataAcknowledgedTwiceStillDrainsTheSendBuffer) {
  for (int from : {8, 30, 60}) {
    auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {.delay = 5 * congestion::kMillisecond});
    ASSERT_TRUE(Established(path, *client));
    int down = 0;
    // Everything towards the client from datagram `from` on, for 400 ms.
    Time heldUntil = 0;
    path.filter = [&](bool toServer, std::vector<std::uint8_t>&) {
      if (toServer) return true;
      if (++down == from) heldUntil = path.now + 400 * congestion::kMillisecond;
      return heldUntil == 0 || path.now >= heldUntil;
    };
    auto data = Pattern(client->StreamSendBuffer() * 3 / 2, 6);
    auto got = Echo(path, *client, data, 30 * congestion::kSecond);
    EXPECT_EQ(got.size(), data.size()) << "from datagram " << from;
    EXPECT_TRUE(got == data) << "from datagram " << from;
  }
}

TEST_F(QuicConnection, DatagramsBothWaysAndTheirLimit) {
  Config cfg;
  cfg.maxDatagramFrameSize = 1200;
  auto [client, err] = Connection::Client(cfg, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err);
  Path path(client.get(), {});
  path.serverConfig = cfg;
  ASSERT_TRUE(Established(path, *client));
  std::size_t max = client->MaxDatagramPayload();
  ASSERT_GT(max, 1000u);
  EXPECT_FALSE(client->SendDatagram(std::vector<std::uint8_t>(max + 1, 1)));
  ASSERT_TRUE(client->SendDatagram(std::vector<std::uint8_t>(max, 2)));
  ASSERT_TRUE(path.server->SendDatagram(std::vector<std::uint8_t>{9, 8, 7}));
  std::optional<std::vector<std::uint8_t>> atServer, atClient;
  ASSERT_TRUE(path.RunUntil([&] {
    if (!atServer) atServer = path.server->RecvDatagram();
    if (!atClient) atClient = client->RecvDatagram();
    return atServer && atClient;
  }));
  EXPECT_EQ(atServer->size(), max);
  EXPECT_EQ(*atClient, (std::vector<std::uint8_t>{9, 8, 7}));
  // Without the peer's support nothing can be sent.
  auto [plain, perr] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
  Path p2(plain.get(), {});
  p2.serverConfig = cfg;
  ASSERT_TRUE(Established(p2, *plain));
  EXPECT_EQ(p2.server->MaxDatagramPayload(), 0u);
  EXPECT_FALSE(p2.server->SendDatagram(std::vector<std::uint8_t>{1}));
}

TEST_F(QuicConnection, KeyUpdatesFromEitherSide) {
  auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err);
  Path path(client.get(), {});
  ASSERT_TRUE(Established(path, *client));
  auto data = Pattern(50000, 4);
  EXPECT_TRUE(Echo(path, *client, data) == data);
  ASSERT_TRUE(client->InitiateKeyUpdate());
  EXPECT_FALSE(client->InitiateKeyUpdate());  // one at a time
  EXPECT_TRUE(Echo(path, *client, data) == data);
  EXPECT_EQ(path.server->keyPhaseCount(), 1u);
  ASSERT_TRUE(path.server->InitiateKeyUpdate());
  EXPECT_TRUE(Echo(path, *client, data) == data);
  EXPECT_EQ(client->keyPhaseCount(), 2u);
  EXPECT_FALSE(client->Closed());
}

TEST_F(QuicConnection, StatelessResetClosesTheClient) {
  std::array<std::uint8_t, 16> token;
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err);
  Path path(client.get(), {});
  path.serverResetToken = token;
  ASSERT_TRUE(Established(path, *client));
  // A datagram that decrypts as nothing, ending with the token.
  std::vector<std::uint8_t> reset(40, 0x33);
  reset[0] = 0x4b;
  std::copy(token.begin(), token.end(), reset.end() - 16);
  auto other = reset;
  other.back() ^= 1;
  client->Receive(other, path.now);
  EXPECT_FALSE(client->Closed());
  client->Receive(reset, path.now);
  EXPECT_TRUE(client->Closed());
  EXPECT_TRUE(CloseError(client->closeInfo()).Is(ErrStatelessReset()));
  EXPECT_TRUE(IsRetryableClose(CloseError(client->closeInfo())));
}

TEST_F(QuicConnection, VersionNegotiationWithoutOurVersionEndsTheDial) {
  auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err);
  std::vector<std::uint8_t> first(1500);
  ASSERT_GT(client->Send(first, congestion::kSecond), 1199u);
  auto h = ParseHeader(first, 0);
  ASSERT_TRUE(h);
  // A list that names our version is ignored (it cannot be a real answer).
  const std::uint32_t withOurs[] = {0xff00001d, kVersion1};
  auto vn = BuildVersionNegotiation(h->scid, h->dcid, withOurs);
  client->Receive(vn, congestion::kSecond);
  EXPECT_FALSE(client->Closed());
  const std::uint32_t others[] = {0xff00001d};
  vn = BuildVersionNegotiation(h->scid, h->dcid, others);
  client->Receive(vn, congestion::kSecond);
  EXPECT_TRUE(client->Closed());
  EXPECT_EQ(client->closeInfo().kind, CloseInfo::Kind::VersionMismatch);
}

// The server drops its Initial keys at the client's first Handshake packet,
// with or without a Retry before: once the client has dropped its own, an
// unacknowledged server Initial would be probed for ever while the data waits.
TEST_F(QuicConnection, ServerDropsInitialKeysAfterARetryToo) {
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "after a retry" : "no retry");
    auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path::Options o;
    o.retry = retry;
    Path path(client.get(), o);
    auto data = Pattern(20000, 3);
    ASSERT_TRUE(Echo(path, *client, data) == data);
    ASSERT_TRUE(path.server);
    EXPECT_TRUE(path.server->SpaceDiscarded(quic::PnSpace::Initial));
    EXPECT_TRUE(client->SpaceDiscarded(quic::PnSpace::Initial));
  }
}

// A second connection resumes with the first one's ticket and sends its
// request in 0-RTT packets, before the handshake ends.
TEST_F(QuicConnection, ZeroRttResumption) {
  auto tickets = NewTicketCache(4);
  auto tls = test::ClientTls();
  tls.tickets = tickets;
  auto serverTls = test::ServerTls({"test"}, true);
  {
    auto [first, err] = Connection::Client(Config{}, tls, congestion::kSecond);
    ASSERT_FALSE(err);
    EXPECT_FALSE(first->CanSendEarly());
    Path path(first.get(), {});
    path.serverTls = serverTls;
    auto data = Pattern(1000, 5);
    ASSERT_TRUE(Echo(path, *first, data) == data);
    ASSERT_TRUE(path.RunUntil([&] { return !tickets->Get("localhost").empty(); }, 2 * congestion::kSecond));
  }
  auto [second, err] = Connection::Client(Config{}, tls, congestion::kSecond);
  ASSERT_FALSE(err);
  ASSERT_TRUE(second->CanSendEarly());
  std::int64_t sid = second->OpenStream(true);
  ASSERT_GE(sid, 0);
  auto req = Pattern(3000, 6);
  ASSERT_EQ(second->StreamWrite(static_cast<std::uint64_t>(sid), req, true), req.size());
  Path path(second.get(), {});
  path.serverTls = serverTls;
  std::vector<std::uint8_t> got, tmp(4096);
  bool beforeHandshake = false;
  ASSERT_TRUE(path.RunUntil([&] {
    if (!path.server) return false;
    if (auto id = path.server->AcceptStream(true)) {
      beforeHandshake = !path.server->HandshakeDone();
      sid = static_cast<std::int64_t>(*id);
    }
    for (;;) {
      auto r = path.server->StreamRead(static_cast<std::uint64_t>(sid), tmp);
      got.insert(got.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.n == 0) break;
    }
    return got.size() == req.size() && second->HandshakeDone();
  }));
  EXPECT_TRUE(got == req);
  EXPECT_TRUE(beforeHandshake);
  EXPECT_TRUE(second->EarlyDataAccepted());
  EXPECT_FALSE(second->EarlyDataRejected());
}

// A server that does not take early data makes the client send it again.
TEST_F(QuicConnection, RejectedZeroRttIsSentAgain) {
  auto tickets = NewTicketCache(4);
  auto tls = test::ClientTls();
  tls.tickets = tickets;
  {
    auto [first, err] = Connection::Client(Config{}, tls, congestion::kSecond);
    Path path(first.get(), {});
    path.serverTls = test::ServerTls({"test"}, true);
    auto data = Pattern(100, 7);
    ASSERT_TRUE(Echo(path, *first, data) == data);
    ASSERT_TRUE(path.RunUntil([&] { return !tickets->Get("localhost").empty(); }, 2 * congestion::kSecond));
  }
  auto [second, err] = Connection::Client(Config{}, tls, congestion::kSecond);
  ASSERT_TRUE(second->CanSendEarly());
  std::int64_t sid = second->OpenStream(true);
  auto req = Pattern(3000, 8);
  second->StreamWrite(static_cast<std::uint64_t>(sid), req, true);
  Path path(second.get(), {});
  path.serverTls = test::ServerTls({"test"}, false);  // a new ticket key, no early data
  std::vector<std::uint8_t> got, tmp(4096);
  std::optional<std::uint64_t> ssid;
  ASSERT_TRUE(path.RunUntil([&] {
    if (!path.server) return false;
    if (!ssid) ssid = path.server->AcceptStream(true);
    if (ssid)
      for (;;) {
        auto r = path.server->StreamRead(*ssid, tmp);
        got.insert(got.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.n == 0) break;
      }
    return got.size() == req.size();
  }));
  EXPECT_TRUE(got == req);
  EXPECT_TRUE(second->EarlyDataRejected());
}

// Path MTU probing raises the datagram size where the path carries it, and
// a path that drops large datagrams keeps the initial size and its data.
TEST_F(QuicConnection, PathMtuProbing) {
  for (std::size_t pathMtu : {std::size_t{1500}, std::size_t{1300}}) {
    auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {});
    path.filter = [&](bool, std::vector<std::uint8_t>& d) { return d.size() <= pathMtu; };
    ASSERT_TRUE(Established(path, *client));
    auto data = Pattern(200000, 9);
    EXPECT_TRUE(Echo(path, *client, data) == data) << pathMtu;
    std::size_t want = pathMtu >= 1452 ? 1452 : 1252;
    EXPECT_EQ(client->maxDatagramSize(), want) << pathMtu;
    EXPECT_EQ(path.server->maxDatagramSize(), want) << pathMtu;
  }
}

// ECN on a simulated path: marks that arrive are counted and reported back
// in ACK_ECN frames; a path that clears or rewrites them, or loses marked
// packets, turns our marking off, and the data gets through regardless.
TEST_F(QuicConnection, EcnMarksAreCheckedOnThePath) {
  using E = Connection::EcnState;
  struct Case {
    const char* name;
    std::function<std::uint8_t(std::uint8_t)> towardsServer;  // what the path makes of the client's mark
    bool dropMarked;
    E clientState;
  };
  const Case cases[] = {
      {"carried", [](std::uint8_t e) { return e; }, false, E::Capable},
      {"cleared", [](std::uint8_t) { return std::uint8_t{0}; }, false, E::Failed},
      {"rewritten to ECT(1)", [](std::uint8_t e) { return e ? std::uint8_t{1} : e; }, false, E::Failed},
      // The peer then counts more marks than we sent.
      {"added to unmarked packets", [](std::uint8_t) { return std::uint8_t{2}; }, false, E::Failed},
      // The peer's counts then fall short of the marked packets it acknowledges.
      {"every other one cleared",
       [n = 0](std::uint8_t e) mutable { return e && ++n % 2 == 0 ? std::uint8_t{0} : e; }, false, E::Failed},
      {"marked packets lost", [](std::uint8_t e) { return e; }, true, E::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {.delay = 5 * congestion::kMillisecond});
    path.ecn = [&](bool toServer, std::uint8_t e) { return toServer ? c.towardsServer(e) : e; };
    if (c.dropMarked)
      path.filter = [&](bool toServer, std::vector<std::uint8_t>&) { return !toServer || client->sendEcn() == 0; };
    auto data = Pattern(300000, 10);
    EXPECT_TRUE(Echo(path, *client, data) == data);
    EXPECT_EQ(client->ecnState(), c.clientState);
    // The server's marks went through unchanged every time.
    EXPECT_EQ(path.server->ecnState(), E::Capable);
    auto got = path.server->EcnReceived(quic::PnSpace::Application), told = client->EcnReported(quic::PnSpace::Application);
    if (c.clientState == E::Capable) {
      EXPECT_GT(told.ect0, 0u);
      // The report trails what arrived by the packets not yet acknowledged.
      EXPECT_LE(told.ect0, got.ect0);
      EXPECT_EQ(got.ect1 + got.ce, 0u);
    }
    EXPECT_GT(client->EcnReceived(quic::PnSpace::Application).ect0, 0u);
    EXPECT_EQ(client->stats().packetsLost > 0, c.dropMarked);
  }
}

// A client that only downloads sends mostly acknowledgements, which nobody
// acknowledges (no path MTU probes either here); its marks are still
// checked, by the packets that are.
TEST_F(QuicConnection, EcnOfAReceiverThatMostlyAcknowledges) {
  Config cfg;
  cfg.maxPacketSize = cfg.initialPacketSize;
  auto [client, err] = Connection::Client(cfg, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err);
  Path path(client.get(), {.delay = 5 * congestion::kMillisecond});
  ASSERT_TRUE(Established(path, *client));
  std::int64_t sid = client->OpenStream(true);
  ASSERT_GE(sid, 0);
  std::uint8_t ask[] = {'g', 'o'};
  ASSERT_EQ(client->StreamWrite(static_cast<std::uint64_t>(sid), ask, true), 2u);
  const auto body = Pattern(2 << 20, 13);
  std::optional<std::uint64_t> ssid;
  std::size_t sent = 0, got = 0;
  std::vector<std::uint8_t> tmp(65536);
  bool fin = false;
  ASSERT_TRUE(path.RunUntil([&] {
    if (!ssid) ssid = path.server->AcceptStream(true);
    if (ssid && sent < body.size()) sent += path.server->StreamWrite(*ssid, Bytes(body).subspan(sent), true);
    for (;;) {
      auto r = client->StreamRead(static_cast<std::uint64_t>(sid), tmp);
      got += r.n;
      fin |= r.fin;
      if (r.n == 0) break;
    }
    return fin;
  }));
  EXPECT_EQ(got, body.size());
  EXPECT_EQ(client->ecnState(), Connection::EcnState::Capable);
  EXPECT_GT(client->EcnReported(quic::PnSpace::Application).ect0, 0u);
}

// A path that sets CE makes the client's controller cut its window once per
// round trip, however many packets of that round carry the mark, without a
// packet lost.
TEST_F(QuicConnection, CongestionMarksCutTheWindowOncePerRoundTrip) {
  struct Case {
    const char* name;
    int marked;            // client datagrams marked CE from the 200th on (0: none)
    Time markFor;          // or every one for this long
    int minCuts, maxCuts;
  };
  const Time rtt = 20 * congestion::kMillisecond;
  const Case cases[] = {
      {"no marks", 0, 0, 0, 0},
      {"one datagram", 1, 0, 1, 1},
      {"thirty in a row", 30, 0, 1, 1},
      {"every one for four round trips", 0, 4 * rtt, 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {.delay = rtt / 2});
    ASSERT_TRUE(Established(path, *client));
    int seen = 0, cuts = 0;
    Time markUntil = 0;
    congestion::ByteCount window = client->congestionWindow();
    path.ecn = [&](bool toServer, std::uint8_t e) -> std::uint8_t {
      if (!toServer) return e;
      congestion::ByteCount now = client->congestionWindow();
      cuts += now < window;
      window = now;
      if (!e || ++seen < 200) return e;
      if (c.markFor && markUntil == 0) markUntil = path.now + c.markFor;
      bool ce = c.markFor ? path.now < markUntil : seen < 200 + c.marked;
      return ce ? std::uint8_t{3} : e;
    };
    auto data = Pattern(3 << 20, 11);
    EXPECT_TRUE(Echo(path, *client, data) == data);
    EXPECT_GE(cuts, c.minCuts);
    EXPECT_LE(cuts, c.maxCuts);
    EXPECT_EQ(client->stats().packetsLost, 0u);
    EXPECT_EQ(client->EcnReported(quic::PnSpace::Application).ce > 0, c.marked > 0 || c.markFor > 0);
    EXPECT_EQ(client->ecnState(), Connection::EcnState::Capable);
  }
}

TEST(QuicRangeSet, AddRemoveAndMerge) {
  struct Op {
    bool add;
    std::uint64_t lo, hi;
  };
  struct Case {
    std::vector<Op> ops;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
  } cases[] = {
      {{{true, 0, 10}, {true, 10, 20}}, {{0, 20}}},
      {{{true, 0, 10}, {true, 20, 30}, {true, 5, 25}}, {{0, 30}}},
      {{{true, 0, 10}, {false, 3, 5}}, {{0, 3}, {5, 10}}},
      // Removing a range that only touches the end of one keeps it.
      {{{true, 7183, 8403}, {false, 8403, 9623}}, {{7183, 8403}}},
      {{{true, 0, 10}, {true, 20, 30}, {false, 5, 25}}, {{0, 5}, {25, 30}}},
      {{{true, 0, 10}, {false, 0, 10}}, {}},
  };
  for (const auto& c : cases) {
    RangeSet r;
    for (const auto& op : c.ops) {
      if (op.add)
        r.Add(op.lo, op.hi);
      else
        r.Remove(op.lo, op.hi);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got(r.ranges().begin(), r.ranges().end());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(QuicConnection, WrongAlpnFailsTheHandshake) {
  auto [client, err] = Connection::Client(Config{}, test::ClientTls({"other"}), congestion::kSecond);
  ASSERT_FALSE(err);
  Path path(client.get(), {});
  path.RunUntil([&] { return client->Closed(); });
  EXPECT_TRUE(client->Closed());
  EXPECT_FALSE(client->HandshakeDone());
  EXPECT_EQ(client->closeInfo().kind, CloseInfo::Kind::PeerTransport);
  EXPECT_EQ(client->closeInfo().code & 0xff00, 0x100u);  // a TLS alert
}

TEST_F(QuicConnection, ApplicationCloseReachesThePeer) {
  auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err);
  Path path(client.get(), {});
  ASSERT_TRUE(path.RunUntil([&] { return client->HandshakeDone() && path.server && path.server->HandshakeDone(); }));
  client->Close(true, 0x42, "done", path.now);
  ASSERT_TRUE(path.RunUntil([&] { return path.server->Closed() && client->Closed(); }));
  EXPECT_EQ(path.server->closeInfo().kind, CloseInfo::Kind::PeerApp);
  EXPECT_EQ(path.server->closeInfo().code, 0x42u);
  EXPECT_EQ(path.server->closeInfo().reason, "done");
  Error e = CloseError(path.server->closeInfo());
  EXPECT_FALSE(IsNetworkError(e));
}

TEST_F(QuicConnection, IdleTimeoutEndsBothSides) {
  Config cfg;
  cfg.maxIdleTimeoutMs = 2000;
  auto [client, err] = Connection::Client(cfg, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err);
  Path path(client.get(), {});
  path.serverConfig = cfg;
  ASSERT_TRUE(path.RunUntil([&] { return client->HandshakeDone() && path.server && path.server->HandshakeDone(); }));
  Time start = path.now;
  ASSERT_TRUE(path.RunUntil([&] { return client->Closed() && path.server->Closed(); }));
  EXPECT_EQ(client->closeInfo().kind, CloseInfo::Kind::IdleTimeout);
  EXPECT_GE(path.now - start, 2 * congestion::kSecond);
  EXPECT_LT(path.now - start, 4 * congestion::kSecond);
  Error e = CloseError(client->closeInfo());
  EXPECT_TRUE(e.Is(ErrIdleTimeout()));
  EXPECT_TRUE(IsNetworkError(e));
}

TEST_F(QuicConnection, KeepAliveHoldsAnIdleConnection) {
  Config cfg;
  cfg.maxIdleTimeoutMs = 2000;
  cfg.keepAliveMs = 500;
  auto [client, err] = Connection::Client(cfg, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err);
  Path path(client.get(), {});
  path.serverConfig = cfg;
  path.serverConfig.keepAliveMs = 0;
  ASSERT_TRUE(path.RunUntil([&] { return client->HandshakeDone() && path.server && path.server->HandshakeDone(); }));
  Time end = path.now + 10 * congestion::kSecond;
  path.RunUntil([&] { return path.now >= end || client->Closed(); }, 11 * congestion::kSecond);
  EXPECT_FALSE(client->Closed());
  EXPECT_FALSE(path.server->Closed());
}

}  // namespace
}  // namespace ostrel::transport::quic

namespace ostrel::transport::quic {
namespace {

std::vector<std::uint8_t> NewCidFrame(std::uint64_t seq, std::uint64_t retirePriorTo, std::uint8_t fill) {
  std::vector<std::uint8_t> out(64);
  Writer w(out);
  std::vector<std::uint8_t> cid(8, fill), token(16, fill);
  EXPECT_TRUE(WriteNewConnectionId(w, seq, retirePriorTo, cid, token));
  out.resize(w.size());
  return out;
}

std::vector<std::uint8_t> RetireCidFrame(std::uint64_t seq) {
  std::vector<std::uint8_t> out(16);
  Writer w(out);
  EXPECT_TRUE(WriteOne(w, FrameType::RetireConnectionId, seq));
  out.resize(w.size());
  return out;
}

TEST_F(QuicConnection, BothSidesIssueConnectionIdsUpToThePeersLimit) {
  Config cfg;
  cfg.activeConnectionIdLimit = 3;  // the server may give the client 2 more
  auto [client, err] = Connection::Client(cfg, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err);
  Path path(client.get(), {});
  ASSERT_TRUE(Established(path, *client));
  ASSERT_TRUE(path.RunUntil([&] { return client->SparePeerCids() == 2 && path.server->SparePeerCids() == 3; }));
  EXPECT_EQ(client->localCids().size(), 4u);
  // The server's first ID, the client's chosen one and two issued.
  EXPECT_EQ(path.server->localCids().size(), 4u);
  // Each new ID's reset token is known to the peer once the ID is in use,
  // not before.
  EXPECT_EQ(client->peerResetTokens().size(), 0u);
}

TEST_F(QuicConnection, ConnectionIdFramesFromThePeer) {
  // Frames handled in order once the server has given the client its three
  // spare IDs (sequence 1-3); then the ID the client sends to (its fill byte,
  // 0 for the handshake's), the spare count, or the close code.
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint8_t dcidFill;
    std::size_t spare;
    std::uint64_t closeCode;
  };
  auto retireOwn = [](std::uint64_t seq) { return RetireCidFrame(seq); };
  const std::vector<Case> cases = {
      {"one more kept", {NewCidFrame(7, 0, 0x77)}, 0, 4, 0},
      {"a repeat is ignored", {NewCidFrame(7, 0, 0x77), NewCidFrame(7, 0, 0x77)}, 0, 4, 0},
      {"retire prior to moves on", {NewCidFrame(7, 0, 0x77), NewCidFrame(8, 8, 0x88)}, 0x88, 0, 0},
      {"retire prior to takes the lowest left", {NewCidFrame(9, 0, 0x99), NewCidFrame(8, 8, 0x88)}, 0x88, 1, 0},
      {"an ID below retire prior to stays retired", {NewCidFrame(8, 8, 0x88), NewCidFrame(5, 0, 0x55)}, 0x88, 0, 0},
      {"a sequence number reused for another ID", {NewCidFrame(7, 0, 0x77), NewCidFrame(7, 0, 0x78)}, 0, 0, 0x0a},
      {"beyond our limit",
       {NewCidFrame(7, 0, 0x77), NewCidFrame(8, 0, 0x88), NewCidFrame(9, 0, 0x99), NewCidFrame(10, 0, 0xaa),
        NewCidFrame(11, 0, 0xbb)},
       0,
       0,
       0x09},
      {"our ID retired is replaced", {retireOwn(1)}, 0, 3, 0},
      {"retiring an ID never issued", {retireOwn(99)}, 0, 0, 0x0a},
      {"retiring the ID the packet came to", {retireOwn(0)}, 0, 0, 0x0a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.activeConnectionIdLimit = 8;
    auto [client, err] = Connection::Client(cfg, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {});
    ASSERT_TRUE(Established(path, *client));
    ASSERT_TRUE(path.RunUntil([&] { return client->SparePeerCids() == 3; }));
    ConnectionId first = client->peerCid();
    std::vector<ConnectionId> ours = client->localCids();
    for (const auto& f : c.frames) client->ReceiveFramesForTest(f, client->localCid(), path.now);
    if (c.closeCode) {
      EXPECT_EQ(client->closeInfo().code, c.closeCode);
      continue;
    }
    ASSERT_FALSE(client->Closed()) << client->closeInfo().reason;
    EXPECT_EQ(client->SparePeerCids(), c.spare);
    if (c.dcidFill)
      EXPECT_EQ(client->peerCid(), ConnectionId(std::vector<std::uint8_t>(8, c.dcidFill)));
    else
      EXPECT_EQ(client->peerCid(), first);
    if (std::string(c.name) == "our ID retired is replaced") {
      auto retired = client->TakeRetiredCids();
      ASSERT_EQ(retired.size(), 1u);
      EXPECT_EQ(retired[0], ours[1]);
      EXPECT_EQ(client->localCids().size(), ours.size());
    }
  }
}

}  // namespace
}  // namespace ostrel::transport::quic

namespace ostrel::transport::quic {
namespace {

TEST_F(QuicConnection, KeysUpdateThemselvesAtTheirPacketLimit) {
  // The client updates every 40 packets, the server every 100: both
  // directions move on through many phases and no byte is lost, also
  // with loss reordering what arrives around each change.
  for (double loss : {0.0, 0.05}) {
    SCOPED_TRACE(loss);
    Config cfg;
    cfg.keyUpdatePackets = 40;
    auto [client, err] = Connection::Client(cfg, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {.delay = 10 * congestion::kMillisecond, .loss = loss, .bytesPerSecond = 0, .seed = 3});
    path.serverConfig.keyUpdatePackets = 100;
    ASSERT_TRUE(Established(path, *client));
    auto data = Pattern(400000, 5);
    EXPECT_TRUE(Echo(path, *client, data) == data);
    EXPECT_FALSE(client->Closed()) << client->closeInfo().reason;
    EXPECT_GE(client->keyPhaseCount(), 3u);
    EXPECT_EQ(client->keyPhaseCount(), path.server->keyPhaseCount());
  }
}

}  // namespace
}  // namespace ostrel::transport::quic

namespace ostrel::transport::quic {
namespace {

TEST_F(QuicConnection, ClientMovesToANewPathMidTransfer) {
  // Deliberate migration takes a new connection ID of the server; a NAT
  // rebinding keeps it. Either way the server follows once the new path
  // answered its challenge, and the transfer completes byte for byte.
  for (bool rebinding : {false, true}) {
    SCOPED_TRACE(rebinding ? "rebinding" : "migration");
    auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {});
    ASSERT_TRUE(Established(path, *client));
    ASSERT_TRUE(path.RunUntil([&] { return client->SparePeerCids() > 0; }));
    ConnectionId before = client->peerCid();
    int seen = 0;
    bool moved = false;
    path.filter = [&](bool toServer, std::vector<std::uint8_t>&) {
      if (toServer && ++seen == 60) {
        moved = client->Migrate(1, path.now, rebinding);
        // A rebound NAT no longer forwards the old port.
        if (rebinding) path.clientPaths.erase(0);
      }
      return true;
    };
    auto data = Pattern(600000, 7);
    EXPECT_TRUE(Echo(path, *client, data) == data);
    ASSERT_TRUE(moved);
    EXPECT_EQ(client->path(), 1u);
    EXPECT_EQ(path.server->path(), 1u);
    EXPECT_EQ(!(client->peerCid() == before), !rebinding);
    EXPECT_FALSE(client->PathValidating());
    // Our marks were checked again on the new path, and passed.
    EXPECT_EQ(client->ecnState(), Connection::EcnState::Capable);
  }
}

// Marks that passed on one path are checked again on the next: one that
// clears them turns the marking off there.
TEST_F(QuicConnection, EcnIsCheckedAgainOnANewPath) {
  auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err);
  Path path(client.get(), {});
  path.ecn = [&](bool toServer, std::uint8_t e) { return toServer && client->sendPath() == 1 ? std::uint8_t{0} : e; };
  ASSERT_TRUE(Established(path, *client));
  ASSERT_TRUE(path.RunUntil([&] { return client->SparePeerCids() > 0; }));
  auto data = Pattern(200000, 12);
  EXPECT_TRUE(Echo(path, *client, data) == data);
  EXPECT_EQ(client->ecnState(), Connection::EcnState::Capable);
  ASSERT_TRUE(client->Migrate(1, path.now));
  EXPECT_TRUE(Echo(path, *client, data) == data);
  EXPECT_EQ(path.server->path(), 1u);
  EXPECT_EQ(client->ecnState(), Connection::EcnState::Failed);
}

TEST_F(QuicConnection, ASpoofedPathThatFailsValidationDoesNotMoveTheServer) {
  auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err);
  Path path(client.get(), {});
  ASSERT_TRUE(Established(path, *client));
  // An attacker replays a client datagram from its own address (path 7)
  // ahead of the real one, mid-transfer.
  int seen = 0;
  std::uint64_t spoofed = 0;
  path.filter = [&](bool toServer, std::vector<std::uint8_t>& d) {
    if (toServer && ++seen == 40) {
      auto copy = d;
      spoofed += copy.size();
      path.server->Receive(copy, path.now, 7);
      EXPECT_TRUE(path.server->PathValidating());
    }
    return true;
  };
  auto data = Pattern(300000, 8);
  EXPECT_TRUE(Echo(path, *client, data) == data);
  ASSERT_GT(spoofed, 0u);
  EXPECT_TRUE(path.RunUntil([&] { return !path.server->PathValidating(); }));
  EXPECT_EQ(path.server->path(), 0u);
  // What went to the attacker stayed within three times what it sent.
  EXPECT_GT(path.offPathBytes, 0u);
  EXPECT_LE(path.offPathBytes, 3 * spoofed);
  EXPECT_FALSE(client->Closed());
}

TEST_F(QuicConnection, MigrationRefusedWhenThePeerDisablesIt) {
  auto [client, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
  ASSERT_FALSE(err);
  Path path(client.get(), {});
  path.serverConfig.disableActiveMigration = true;
  ASSERT_TRUE(Established(path, *client));
  ASSERT_TRUE(path.RunUntil([&] { return client->SparePeerCids() > 0; }));
  EXPECT_FALSE(client->Migrate(1, path.now));
  EXPECT_EQ(client->path(), 0u);
}

}  // namespace
}  // namespace ostrel::transport::quic

namespace ostrel::transport::quic {
namespace {

TEST_F(QuicConnection, ServerAsksForClientCertificates) {
  struct Case {
    const char* name;
    bool require;
    bool clientSendsOne;
    int verifier;  // 0: the CA file decides; 1: a verifier that accepts; 2: one that refuses
    bool established;
  };
  const Case cases[] = {
      {"required and given", true, true, 0, true},
      {"required and missing", true, false, 0, false},
      {"asked for and missing", false, false, 0, true},
      {"asked for and given", false, true, 0, true},
      {"the verifier accepts", true, true, 1, true},
      {"the verifier refuses", true, true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerConfig sc;
    sc.certFile = test::TestCert().cert;
    sc.keyFile = test::TestCert().key;
    sc.alpn = {"test"};
    sc.requestClientCertificate = true;
    sc.requireClientCertificate = c.require;
    std::size_t chainSeen = 0;
    if (c.verifier) {
      sc.verifyClient = [&, refuse = c.verifier == 2](const std::vector<std::string>& chain, std::string_view) {
        chainSeen = chain.size();
        return refuse ? Error::New("not one of ours") : Error{};
      };
    } else {
      sc.clientCaFile = test::TestCert().cert;
    }
    auto ctx = NewTlsServerContext(sc);
    ASSERT_FALSE(ctx.err()) << ctx.err().Text();
    auto tls = test::ClientTls();
    if (c.clientSendsOne) {
      tls.certFile = test::TestCert().cert;
      tls.keyFile = test::TestCert().key;
    }
    auto [client, err] = Connection::Client(Config{}, tls, congestion::kSecond);
    ASSERT_FALSE(err);
    Path path(client.get(), {});
    path.serverTls = ctx.value();
    bool up = path.RunUntil(
        [&] { return client->Closed() || (client->HandshakeDone() && path.server && path.server->HandshakeDone()); },
        10 * congestion::kSecond);
    EXPECT_EQ(up && !client->Closed() && path.server && path.server->HandshakeDone(), c.established)
        << client->closeInfo().reason;
    if (c.verifier == 1) {
      EXPECT_EQ(chainSeen, 1u);
    }
  }
}

TEST(QuicTls, ClientCertificatesNeedSomethingToCheckThem) {
  TlsServerConfig sc;
  sc.certFile = test::TestCert().cert;
  sc.keyFile = test::TestCert().key;
  sc.requireClientCertificate = true;
  EXPECT_TRUE(NewTlsServerContext(sc).err());
}

}  // namespace
}  // namespace ostrel::transport::quic
