// The engine's QUIC handshake, client against server, through a fake
// transport that carries each level's bytes as CRYPTO frames would.
#include "core/kernel/transport/tls13/quic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

#include "core/kernel/transport/tls13/hpke.hpp"
#include "core/kernel/transport/tls13/tests/pki.hpp"

// Declared by hand with C linkage, outside the namespaces, so that it binds to the fuzz target's
// own entry point. The test binary has to link that target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ostrel::transport::tls13 {
namespace {

// Stands in for one endpoint's QUIC stack: it records what the handshake reports and queues what
// it wants sent. The callbacks capture this, so a Side must stay at its address for as long as the
// handshake built on its events may call them.
struct Side {
  // A level that was never reported reads as empty through operator[], which the tests use to show
  // that no keys came for it.
  std::map<QuicLevel, Bytes> readSecret, writeSecret;
  Bytes peerParams;
  std::vector<Bytes> tickets;
  std::deque<std::pair<QuicLevel, Bytes>> out;  // sent, not yet delivered
  QuicEvents Events(bool refuseParams = false) {
    QuicEvents ev;
    // Either direction may come empty, meaning it is not part of this call. Skipping empty views
    // keeps a secret that an earlier call stored for the same level.
    ev.secret = [this](QuicLevel l, std::uint16_t, ByteView rd, ByteView wr) {
      if (!rd.empty()) readSecret[l].assign(rd.begin(), rd.end());
      if (!wr.empty()) writeSecret[l].assign(wr.begin(), wr.end());
    };
    // The view is copied, because the bytes wait in the queue until Pump delivers them.
    ev.send = [this](QuicLevel l, ByteView d) { out.emplace_back(l, Bytes(d.begin(), d.end())); };
    // The return value is the transport's verdict on the peer's parameters. They are stored even
    // when refused.
    ev.peerParams = [this, refuseParams](ByteView d) {
      peerParams.assign(d.begin(), d.end());
      return !refuseParams;
    };
    ev.ticket = [this](Bytes t) { tickets.push_back(std::move(t)); };
    return ev;
  }
};

struct Exchange {
  Error clientErr, serverErr;
  Bytes firstClientHello;  // as it went on the wire
};

// Delivers each side's bytes to the other, split at an odd size so messages
// arrive in pieces, until nothing moves.
Exchange Pump(QuicHandshake& c, Side& cs, QuicHandshake& s, Side& ss) {
  Exchange r;
  r.clientErr = c.Start();
  // Has to be taken before the loop, which empties the queue as it delivers.
  if (!cs.out.empty()) r.firstClientHello = cs.out.front().second;
  // The cap of 20 rounds ends the test even if the two sides keep answering each other.
  for (int round = 0; round < 20 && (!cs.out.empty() || !ss.out.empty()); ++round) {
    auto deliver = [](Side& from, QuicHandshake& to, Error& err) {
      while (!from.out.empty() && !err) {
        auto [level, data] = std::move(from.out.front());
        from.out.pop_front();
        // A flight of 700 bytes arrives as 333, 333 and 34, so the receiver has to join messages
        // across calls.
        for (std::size_t at = 0; at < data.size() && !err; at += 333) {
          std::size_t n = std::min<std::size_t>(333, data.size() - at);
          err = to.Provide(level, ByteView(data).subspan(at, n));
        }
      }
    };
    if (!r.clientErr) deliver(cs, s, r.serverErr);
    if (!r.serverErr) deliver(ss, c, r.clientErr);
    if (r.clientErr || r.serverErr) break;
  }
  return r;
}

bool Contains(ByteView hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Holds two separate authorities. The first signs the server's certificate, which serves both
// secret.example and public.example, as the ECH test needs. The second signs the client's
// certificate and also plays the authority that the client does not trust.
class QuicHandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir("tls13-quic");
    pki_ = testing::MakePki(*tmp_, "pki", "ec", "secret.example", 30, "public.example");
    clientPki_ = testing::MakePki(*tmp_, "client", "ec", "client.example");
    roots_ = testing::StoreOf(pki_.caPem);
    clientRoots_ = testing::StoreOf(clientPki_.caPem);
  }
  static void TearDownTestSuite() { delete tmp_; }

  // Returned by value, so each test edits its own copy. Early data is allowed here but needs a
  // ticket as well; without one no early keys appear.
  static QuicClientSettings ClientSettings() {
    QuicClientSettings s;
    s.serverName = "secret.example";
    s.alpn = {"h3"};
    s.params = {1, 2, 3};
    s.earlyData = true;
    s.verify = [](const std::vector<Bytes>& chain, const std::string& name) {
      return VerifyChain(chain, name, false, std::nullopt, roots_.get());
    };
    return s;
  }
  static QuicServerSettings ServerSettings() {
    QuicServerSettings s;
    // Loaded once; the callback then hands out the same shared certificate at each call.
    auto cert = std::make_shared<const Certificate>(LoadCertificate(pki_.certPem, pki_.keyPem).value());
    s.certificate = [cert] { return cert; };
    s.alpn = {"h3"};
    s.earlyData = true;
    return s;
  }
  // Makes a fresh random X25519 key and the configuration that publishes its public half. Two
  // calls with the same id give configurations that differ only in the key.
  static EchKey NewKey(std::uint8_t id) {
    EchKey k;
    k.privateKey.resize(32);
    RandomBytes(k.privateKey);
    k.config = MarshalECHConfig(id, X25519PublicFromPrivate(k.privateKey), {{hpke::kKdfSha256, hpke::kAeadAes128Gcm}},
                                0, "public.example");
    return k;
  }

  // Kept on the heap and passed around by unique_ptr, because the handshakes hold callbacks into
  // cs and ss; moving the struct itself would leave those pointing at the old place.
  struct Outcome {
    std::unique_ptr<QuicHandshake> client, server;
    Side cs, ss;
    Exchange run;
  };
  // The server state comes from the caller, so that several handshakes can share one, as
  // connections to one listener do. The server's parameters are fixed at 4, 5, 6 and differ from
  // the client's 1, 2, 3, so a mix-up of directions would show.
  static std::unique_ptr<Outcome> Handshake(QuicClientSettings c, std::shared_ptr<QuicServerState> state,
                                            bool serverRefusesParams = false) {
    auto o = std::make_unique<Outcome>();
    o->client = QuicHandshake::Client(std::move(c), o->cs.Events());
    o->server = QuicHandshake::Server(std::move(state), {4, 5, 6}, o->ss.Events(serverRefusesParams));
    o->run = Pump(*o->client, o->cs, *o->server, o->ss);
    return o;
  }

  static inline testsupport::TempDir* tmp_ = nullptr;
  static inline testing::Pki pki_, clientPki_;
  static inline std::shared_ptr<X509_STORE> roots_, clientRoots_;
};

// Both sides agree on every level's secrets, the parameters cross, ALPN and
// exported keys agree.
TEST_F(QuicHandshakeTest, LevelsSecretsAndParameters) {
  auto state = std::make_shared<QuicServerState>(ServerSettings());
  auto o = Handshake(ClientSettings(), state);
  ASSERT_FALSE(o->run.clientErr) << o->run.clientErr.Text();
  ASSERT_FALSE(o->run.serverErr) << o->run.serverErr.Text();
  EXPECT_TRUE(o->client->Done());
  EXPECT_TRUE(o->server->Done());
  // What one side writes with the other must read with, and the two directions must have different
  // secrets. Comparing only across the sides would miss a single secret used both ways.
  for (QuicLevel l : {QuicLevel::kHandshake, QuicLevel::kApplication}) {
    ASSERT_FALSE(o->cs.writeSecret[l].empty());
    EXPECT_EQ(o->cs.writeSecret[l], o->ss.readSecret[l]);
    EXPECT_EQ(o->ss.writeSecret[l], o->cs.readSecret[l]);
    EXPECT_NE(o->cs.writeSecret[l], o->cs.readSecret[l]);
  }
  EXPECT_TRUE(o->cs.writeSecret[QuicLevel::kEarly].empty());
  EXPECT_EQ(o->ss.peerParams, (Bytes{1, 2, 3}));
  EXPECT_EQ(o->cs.peerParams, (Bytes{4, 5, 6}));
  EXPECT_EQ(o->client->Alpn(), "h3");
  EXPECT_EQ(o->server->ServerName(), "secret.example");
  // No legacy session id in QUIC: the byte after the random is zero.
  EXPECT_EQ(o->run.firstClientHello[4 + 2 + 32], 0);
  // Equal exporter output shows that both sides hold the same master secret and transcript, for
  // the same label, context and length.
  auto a = o->client->Export(View("EXPORTER-x"), View("ctx"), 32);
  auto b = o->server->Export(View("EXPORTER-x"), View("ctx"), 32);
  ASSERT_FALSE(a.err());
  EXPECT_EQ(a.value(), b.value());
}

TEST_F(QuicHandshakeTest, RefusalsCarryTheirAlert) {
  struct Case {
    const char* name;
    std::function<void(QuicClientSettings&, QuicServerSettings&)> edit;
    bool refuseParams;
    std::uint8_t alert;  // sent by the side that refuses
    bool clientRefuses;
  };
  // The alerts are those of the TLS standard: 120 is no_application_protocol, 42 bad_certificate
  // and 47 illegal_parameter. The untrusted case checks a good chain against the wrong authority;
  // the wrong name case keeps the authority and changes only the name.
  const Case cases[] = {
      {"no common ALPN", [](QuicClientSettings& c, QuicServerSettings&) { c.alpn = {"other"}; }, false, 120, false},
      {"untrusted certificate",
       [](QuicClientSettings& c, QuicServerSettings&) {
         c.verify = [](const std::vector<Bytes>& chain, const std::string& name) {
           return VerifyChain(chain, name, false, std::nullopt, clientRoots_.get());
         };
       },
       false, 42, true},
      {"wrong server name", [](QuicClientSettings& c, QuicServerSettings&) { c.serverName = "other.example"; }, false,
       42, true},
      {"transport parameters refused", [](QuicClientSettings&, QuicServerSettings&) {}, true, 47, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cs = ClientSettings();
    auto ss = ServerSettings();
    c.edit(cs, ss);
    auto o = Handshake(std::move(cs), std::make_shared<QuicServerState>(std::move(ss)), c.refuseParams);
    // Pump stops at the first error, so only the refusing side has an error and an alert to look
    // at.
    Error e = c.clientRefuses ? o->run.clientErr : o->run.serverErr;
    ASSERT_TRUE(e);
    EXPECT_EQ((c.clientRefuses ? o->client : o->server)->Alert(), c.alert) << e.Text();
    EXPECT_FALSE(o->client->Done());
  }
}

// A ticket from the first connection resumes the second, whose early data
// the server takes once only.
TEST_F(QuicHandshakeTest, TicketsResumeWithEarlyDataTakenOnce) {
  // Shared by the first three handshakes. It is what lets the server open a ticket from an earlier
  // connection and know that the early data was already taken. The last handshake gets a new state
  // and so can do neither.
  auto state = std::make_shared<QuicServerState>(ServerSettings());
  auto first = Handshake(ClientSettings(), state);
  ASSERT_FALSE(first->run.serverErr);
  // Tickets are sent on request and not by the handshake itself. Pump had drained the queue, so
  // the single entry found next is the ticket.
  ASSERT_FALSE(first->server->SendTicket());
  ASSERT_EQ(first->ss.out.size(), 1u);
  EXPECT_EQ(first->ss.out.front().first, QuicLevel::kApplication);
  ASSERT_FALSE(first->client->Provide(QuicLevel::kApplication, first->ss.out.front().second));
  ASSERT_EQ(first->cs.tickets.size(), 1u);

  // Kept and passed by copy, so that the later handshakes offer exactly the same ticket.
  auto cs = ClientSettings();
  cs.ticket = first->cs.tickets.front();
  auto second = Handshake(cs, state);
  ASSERT_FALSE(second->run.clientErr) << second->run.clientErr.Text();
  ASSERT_FALSE(second->run.serverErr) << second->run.serverErr.Text();
  EXPECT_TRUE(second->client->Resuming());
  EXPECT_TRUE(second->client->EarlyDataAccepted());
  EXPECT_TRUE(second->server->EarlyDataAccepted());
  ASSERT_FALSE(second->cs.writeSecret[QuicLevel::kEarly].empty());
  // Early keys run from client to server only, so the client's write secret is matched with the
  // server's read secret.
  EXPECT_EQ(second->cs.writeSecret[QuicLevel::kEarly], second->ss.readSecret[QuicLevel::kEarly]);
  // Resumed: no certificate was sent.
  EXPECT_TRUE(second->client->PeerCertificates().empty());

  // The same ticket again: resumption still, early data no more.
  auto replay = Handshake(cs, state);
  ASSERT_FALSE(replay->run.clientErr) << replay->run.clientErr.Text();
  EXPECT_FALSE(replay->server->EarlyDataAccepted());
  EXPECT_FALSE(replay->client->EarlyDataAccepted());

  // Another listener's key: a full handshake, no early data.
  auto other = Handshake(cs, std::make_shared<QuicServerState>(ServerSettings()));
  ASSERT_FALSE(other->run.clientErr) << other->run.clientErr.Text();
  EXPECT_FALSE(other->client->EarlyDataAccepted());
  EXPECT_FALSE(other->client->PeerCertificates().empty());
}

TEST_F(QuicHandshakeTest, ClientCertificates) {
  struct Case {
    const char* name;
    bool require, send;
    bool ok;
    std::uint8_t alert;
  };
  // Alert 116 is certificate_required. A 0 stands for no alert at all.
  const Case cases[] = {
      {"required and missing", true, false, false, 116},
      {"required and given", true, true, true, 0},
      {"asked for and missing", false, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ss = ServerSettings();
    ss.requestClientCertificate = true;
    ss.requireClientCertificate = c.require;
    std::size_t seen = 0;
    // An empty chain is an error here, so the case where the certificate is only asked for passes
    // only if a missing one does not fail the handshake through this callback. The chain is
    // checked against the client authority, with no name.
    ss.verifyClient = [&seen](const std::vector<Bytes>& chain) -> Error {
      seen = chain.size();
      if (chain.empty()) return Error::New("tls: client didn't provide a certificate");
      return VerifyChain(chain, {}, false, std::nullopt, clientRoots_.get());
    };
    auto cs = ClientSettings();
    if (c.send) cs.clientCertificate = LoadCertificate(clientPki_.certPem, clientPki_.keyPem).value();
    auto o = Handshake(std::move(cs), std::make_shared<QuicServerState>(std::move(ss)));
    // The server's result decides: in TLS 1.3 the client finishes as soon as it has sent its
    // certificate and Finished, before the server has judged them.
    EXPECT_EQ(!o->run.serverErr && o->server->Done(), c.ok) << o->run.serverErr.Text();
    EXPECT_EQ(o->server->Alert(), c.alert);
    if (c.send) {
      EXPECT_EQ(seen, 1u);
      EXPECT_EQ(o->server->PeerCertificates().size(), 1u);
    }
  }
}

// ECH: the hello on the wire names the public name only; the server reads
// the inner one. A stale configuration brings the server's current list.
TEST_F(QuicHandshakeTest, EncryptedClientHello) {
  EchKey key = NewKey(7);
  auto ss = ServerSettings();
  ss.echKeys = [key] { return std::vector<EchKey>{key}; };
  auto state = std::make_shared<QuicServerState>(std::move(ss));
  auto cs = ClientSettings();
  cs.echConfigList = MarshalECHConfigList({key.config});
  auto o = Handshake(cs, state);
  ASSERT_FALSE(o->run.clientErr) << o->run.clientErr.Text();
  ASSERT_FALSE(o->run.serverErr) << o->run.serverErr.Text();
  EXPECT_TRUE(o->client->EchAccepted());
  EXPECT_TRUE(o->server->EchAccepted());
  EXPECT_EQ(o->server->ServerName(), "secret.example");
  // The public name must be found as well, which shows that the search works on these bytes and
  // gives the next check its meaning.
  EXPECT_TRUE(Contains(o->run.firstClientHello, "public.example"));
  EXPECT_FALSE(Contains(o->run.firstClientHello, "secret.example"));
  EXPECT_EQ(o->ss.peerParams, (Bytes{1, 2, 3}));

  // Same id as the server's key but another key pair, so the server finds a matching id and still
  // cannot decrypt the inner hello.
  EchKey stale = NewKey(7);
  cs.echConfigList = MarshalECHConfigList({stale.config});
  auto refused = Handshake(cs, state);
  // The server goes on with the outer hello, so it reports the public name. The client completes
  // its check of that name and then gives up with alert 121, ech_required, keeping the list the
  // server sent.
  EXPECT_EQ(refused->run.clientErr.Text(), "tls: server rejected ECH");
  EXPECT_EQ(refused->client->Alert(), 121);
  EXPECT_EQ(refused->server->ServerName(), "public.example");
  EXPECT_EQ(refused->client->EchRetryConfigs(), MarshalECHConfigList({key.config}));
  // Retry configurations count only from a server proven to be the public name.
  auto unproven = cs;
  // Fails for the public name alone, which is the name checked once ECH has been refused. The
  // handshake must then end as a certificate failure, 42 and not 121, and the server's list must
  // be dropped.
  unproven.verify = [](const std::vector<Bytes>& chain, const std::string& name) {
    return name == "public.example" ? Error::New("not the public name") : VerifyChain(chain, name, false, std::nullopt, roots_.get());
  };
  auto forged = Handshake(unproven, state);
  EXPECT_EQ(forged->client->Alert(), 42);
  EXPECT_TRUE(forged->client->EchRetryConfigs().empty());
  // The kept list goes back in just as it came, so this also shows that it is usable as a
  // configuration list without any change.
  cs.echConfigList = refused->client->EchRetryConfigs();
  auto again = Handshake(cs, state);
  EXPECT_FALSE(again->run.clientErr) << again->run.clientErr.Text();
  EXPECT_TRUE(again->client->EchAccepted());
}

// Bytes that are no handshake, at each level, end the handshake with an
// alert and never crash.
TEST_F(QuicHandshakeTest, GarbageAtEachLevel) {
  // Each message starts with a type byte and a three-byte length. The third case declares 16777215
  // bytes but delivers only the header, so it has to be refused on the length alone; waiting for
  // the rest would return no error. The last case is well framed and fails for coming too early.
  const std::vector<std::pair<QuicLevel, Bytes>> cases = {
      {QuicLevel::kInitial, {2, 0, 0, 2, 3, 3}},             // a ServerHello too short
      {QuicLevel::kHandshake, {8, 0, 0, 0}},                 // EncryptedExtensions before keys
      {QuicLevel::kInitial, {1, 0xff, 0xff, 0xff}},          // a message too large
      {QuicLevel::kEarly, {1, 0, 0, 0}},                     // handshake bytes in 0-RTT
      {QuicLevel::kApplication, {4, 0, 0, 1, 0}},            // a ticket before the handshake
  };
  for (const auto& [level, bytes] : cases) {
    Side cs;
    auto c = QuicHandshake::Client(ClientSettings(), cs.Events());
    // Started first, so that the bytes meet a client that is waiting for a ServerHello.
    ASSERT_FALSE(c->Start());
    Error e = c->Provide(level, bytes);
    EXPECT_TRUE(e);
    EXPECT_NE(c->Alert(), 0);
    EXPECT_TRUE(c->Provide(QuicLevel::kInitial, {}));  // stays failed
  }
}

// The fuzz entry's QUIC server path meets a real hello, whole and with each
// byte flipped in turn, framed as its input wants.
TEST_F(QuicHandshakeTest, FuzzEntryTakesRealAndDamagedHellos) {
  Side cs;
  auto c = QuicHandshake::Client(ClientSettings(), cs.Events());
  ASSERT_FALSE(c->Start());
  // The hello must be one single entry, since only the front of the queue is used below.
  ASSERT_EQ(cs.out.size(), 1u);
  const Bytes hello = cs.out.front().second;
  // Packs a hello the way the fuzz entry reads it: a leading 4, then pieces that each have a zero
  // byte and a length byte in front. Pieces of 200 keep the length within one byte. A hello of 450
  // bytes becomes pieces of 200, 200 and 50, in all 1 + 3 * 2 + 450 = 457 bytes.
  auto frame = [](const Bytes& h) {
    Bytes in{4};  // the QUIC server path
    for (std::size_t at = 0; at < h.size(); at += 200) {
      std::size_t n = std::min<std::size_t>(200, h.size() - at);
      in.push_back(0);
      in.push_back(static_cast<std::uint8_t>(n));
      in.insert(in.end(), h.begin() + static_cast<std::ptrdiff_t>(at), h.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return in;
  };
  Bytes in = frame(hello);
  EXPECT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
  // Steps by three, so bytes 0, 3, 6 and so on are inverted, one per run and each time on a fresh
  // copy, which keeps damage from adding up. The entry returns 0 for good and bad input alike;
  // what the loop really tests is that no run crashes.
  for (std::size_t i = 0; i < hello.size(); i += 3) {
    Bytes damaged = hello;
    damaged[i] ^= 0xff;
    Bytes d = frame(damaged);
    EXPECT_EQ(LLVMFuzzerTestOneInput(d.data(), d.size()), 0);
  }
}

}  // namespace
}  // namespace ostrel::transport::tls13
