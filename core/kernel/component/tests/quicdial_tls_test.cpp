/*
 * Checks that a QUIC client judges the server's certificate by the kernel's TLS configuration. A
 * config from GetTLSConfig goes through ClientTLS into the QUIC dial, while key pair loaders go
 * through KeyPairOf into the listeners. The fixture runs two listeners with different pairs, so
 * that a case can meet the expected server or another one. Further tests change a listener's pair
 * between handshakes and resume a session under a pin. The certificate pool is shared by the
 * process, so it is reset between cases and at tear-down.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <fstream>
#include <iterator>
#include <thread>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/component/tls/certs.hpp"
#include "core/kernel/component/tests/quicdial_util.hpp"
#include "testsupport/cert.hpp"

namespace ostrel::quicdial {
namespace {

namespace ip = boost::asio::ip;

using testutil::TestCert;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

net::PacketConnPtr Udp() {
  auto [u, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(err) << err.Text();
  return u;
}

// The pair is handed over as a source that the listener calls, not as a fixed certificate, which
// is what lets a test change the pair while the listener runs.
std::shared_ptr<transport::quic::QuicListener> ListenWithKeyPair(transport::quic::KeyPairSource pair) {
  transport::quic::ListenerOptions o;
  o.tls.certificate = std::move(pair);
  o.tls.alpn = {"test"};
  auto [l, err] = transport::quic::QuicListener::Listen(Udp(), o);
  EXPECT_FALSE(err) << err.Text();
  return l;
}

// Builds a client configuration that accepts only the certificate with this fingerprint.
// ServerName is "localhost", which is also the key under which the resumption test looks for its
// ticket.
tls::ConfigPtr Pinned(const std::string& pin) {
  auto base = std::make_shared<tls::Config>();
  base->ServerName = "localhost";
  base->NextProtos = {"test"};
  tls::Option o;
  o.TLSConfig = base;
  o.Fingerprint = pin;
  auto [cfg, err] = tls::GetTLSConfig(o);
  EXPECT_FALSE(err) << err.Text();
  return cfg;
}

// Dials from a new socket and reports only the handshake's error. A connection that came up is
// closed at once, so the cases don't keep connections open on the shared listeners.
Error Handshake(const std::shared_ptr<transport::quic::QuicListener>& l, tls::ConfigPtr cfg) {
  auto [conn, err] = rt::RunAndWait(transport::quic::Dial(Udp(), net::Addr::Udp(ip::make_address("127.0.0.1"), l->LocalAddr().Port()),
                                               ClientTLS(std::move(cfg)), transport::quic::Config{}, false));
  if (!err) (void)conn->CloseWithError(0, "");
  return err;
}

class QuicDialTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestCert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
    pem = ReadFile(TestCert().cert);
    auto [o, err] = tls::NewTLSKeyPairLoader(pem, ReadFile(TestCert().key));
    ASSERT_FALSE(err) << err.Text();
    auto [other, oerr] = tls::NewTLSKeyPairLoader("", "");  // self-signed, no names
    ASSERT_FALSE(oerr) << oerr.Text();
    ours = o;
    theirs = other;
    server = ListenWithKeyPair(KeyPairOf(ours));
    stranger = ListenWithKeyPair(KeyPairOf(theirs));
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped the test or stopped at a failed assertion, and then
    // the listeners may still be null.
    if (server) server->Close();
    if (stranger) stranger->Close();
    tls::ResetCertificate();
  }
  std::string pem;
  tls::KeyPairLoaderPtr ours, theirs;
  std::shared_ptr<transport::quic::QuicListener> server, stranger;
};

// The server's chain is judged by the kernel's verifier, with the texts the
// TCP TLS clients give.
TEST_F(QuicDialTls, VerifiesThroughTheKernelsConfiguration) {
  const std::string kBad = "tls: failed to verify certificate: x509: ";
  const std::string pin = tls::CertificateFingerprint(pem);
  // toStranger picks the listener with the other pair. In "pin decides over skip-verify" the
  // client pins our certificate and meets the stranger's: InsecureSkipVerify alone would let it
  // pass, yet the mismatch is reported.
  struct Case {
    std::string name;
    bool toStranger;
    std::string serverName;
    bool skipVerify;
    std::string fingerprint;
    bool addToPool;
    std::string err;  // empty: accepted
  } cases[] = {
      {"pin of the server", false, "localhost", false, pin, false, ""},
      {"pin of another server", true, "localhost", false, pin, false, "certificate fingerprints do not match"},
      {"pin decides over skip-verify", true, "localhost", true, pin, false, "certificate fingerprints do not match"},
      {"custom certificate in the pool", false, "localhost", false, "", true, ""},
      {"IP name from the pool", false, "127.0.0.1", false, "", true, ""},
      {"not in the pool", false, "localhost", false, "", false, kBad + "certificate signed by unknown authority"},
      {"skip-verify when configured", true, "localhost", true, "", false, ""},
      {"wrong name", false, "other.example", false, "", true,
       kBad + "certificate is valid for localhost, not other.example"},
  };
  for (const auto& c : cases) {
    // Without this reset, "not in the pool" would still find the certificate added by the two
    // cases before it and be accepted.
    tls::ResetCertificate();
    if (c.addToPool) {
      ASSERT_FALSE(tls::AddCertificate(pem)) << c.name;
    }
    auto base = std::make_shared<tls::Config>();
    base->ServerName = c.serverName;
    base->InsecureSkipVerify = c.skipVerify;
    base->NextProtos = {"test"};
    tls::Option o;
    o.TLSConfig = base;
    o.Fingerprint = c.fingerprint;
    auto [cfg, cerr] = tls::GetTLSConfig(o);
    ASSERT_FALSE(cerr) << c.name << ": " << cerr.Text();
    Error err = Handshake(c.toStranger ? stranger : server, cfg);
    if (c.err.empty())
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    else
      // A refused chain closes with the bad_certificate alert as a crypto error.
      EXPECT_EQ(err.Text(), "transport error 0x12a (local): " + c.err) << c.name;
  }
}

// A listener's pair that changes (a reloaded file) serves the next handshake.
TEST_F(QuicDialTls, ServerTakesThePairInServiceAtEachHandshake) {
  // The lambda holds a share of this pointer to a pointer and reads it on every call, so assigning
  // to *current changes the pair without touching the listener.
  auto current = std::make_shared<tls::KeyPairLoaderPtr>(ours);
  auto l = ListenWithKeyPair([current] { return KeyPairOf(*current)(); });
  const std::string ourPin = tls::CertificateFingerprint(pem);
  // The loader made this pair itself and there is no PEM text at hand, so the pin is computed from
  // the DER form of the first certificate in its chain.
  const std::string theirPin = tls::CalculateFingerprint(theirs->Get()->ChainDER()[0]);
  EXPECT_FALSE(Handshake(l, Pinned(ourPin)));
  *current = theirs;
  // The same pin that passed a moment ago must now fail, which shows that the listener did not
  // keep the pair of its first handshake.
  Error e = Handshake(l, Pinned(ourPin));
  EXPECT_NE(e.Text().find("certificate fingerprints do not match"), std::string::npos) << e.Text();
  EXPECT_FALSE(Handshake(l, Pinned(theirPin)));
  l->Close();
}

// A resumed handshake carries no certificate; the pin must not refuse it.
TEST_F(QuicDialTls, ResumptionPassesThePinnedCheck) {
  transport::quic::ListenerOptions o;
  o.tls.certificate = KeyPairOf(ours);
  o.tls.alpn = {"test"};
  o.tls.enableEarlyData = true;
  auto [l, lerr] = transport::quic::QuicListener::Listen(Udp(), o);
  ASSERT_FALSE(lerr) << lerr.Text();
  auto tls = ClientTLS(Pinned(tls::CertificateFingerprint(pem)));
  // Both dials get a copy of this configuration and with it the same cache, so the ticket won by
  // the first is there for the second.
  tls.tickets = transport::quic::NewTicketCache(4);
  auto to = net::Addr::Udp(ip::make_address("127.0.0.1"), l->LocalAddr().Port());
  auto [first, err] = rt::RunAndWait(transport::quic::Dial(Udp(), to, tls, transport::quic::Config{}, false));
  ASSERT_FALSE(err) << err.Text();
  // The server sends its ticket after the handshake, so it may arrive later than Dial returns. The
  // loop waits up to 100 times 10 ms, about one second, and the check below fails if none came.
  for (int i = 0; i < 100 && tls.tickets->Get("localhost").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(tls.tickets->Get("localhost").empty());
  (void)first->CloseWithError(0, "");
  auto [second, err2] = rt::RunAndWait(transport::quic::Dial(Udp(), to, tls, transport::quic::Config{}, true));
  ASSERT_FALSE(err2) << err2.Text();
  // With early data the dial can return before the handshake is over, so the outcome, the pin
  // check included, is known only after this wait.
  Error done = rt::RunAndWait(second->HandshakeComplete());
  EXPECT_FALSE(done) << done.Text();
  // Early data can be accepted only in a resumed session, so this also proves that the second
  // handshake did not fall back to a full one.
  EXPECT_TRUE(second->EarlyDataAccepted());
  (void)second->CloseWithError(0, "");
  l->Close();
}

}  // namespace
}  // namespace ostrel::quicdial
