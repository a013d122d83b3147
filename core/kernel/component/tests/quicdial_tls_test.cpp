#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <fstream>
#include <iterator>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/component/tls/certs.hpp"
#include "testsupport/cert.hpp"

namespace ostrel::quicdial {
namespace {

namespace ip = boost::asio::ip;

const testsupport::CertFiles& TestCert() { return testsupport::LocalhostCert(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

net::PacketConnPtr Udp() {
  auto [u, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(err) << err.Text();
  return u;
}

// A listener whose certificate comes from a key pair loader.
std::shared_ptr<quic::QuicListener> Listen(tls::KeyPairLoaderPtr pair) {
  quic::ListenerOptions o;
  o.tls.certificate = KeyPairOf(std::move(pair));
  o.tls.alpn = {"test"};
  auto [l, err] = quic::QuicListener::Listen(Udp(), o);
  EXPECT_FALSE(err) << err.Text();
  return l;
}

Error Handshake(const std::shared_ptr<quic::QuicListener>& l, tls::ConfigPtr cfg) {
  auto [conn, err] = rt::RunAndWait(quic::Dial(Udp(), net::Addr::Udp(ip::make_address("127.0.0.1"), l->LocalAddr().Port()),
                                               ClientTLS(std::move(cfg)), quic::Config{}, false));
  if (!err) conn->CloseWithError(0, "");
  return err;
}

class QuicDialTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestCert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
    pem = ReadFile(TestCert().cert);
    auto [ours, err] = tls::NewTLSKeyPairLoader(pem, ReadFile(TestCert().key));
    ASSERT_FALSE(err) << err.Text();
    auto [other, oerr] = tls::NewTLSKeyPairLoader("", "");  // self-signed, no names
    ASSERT_FALSE(oerr) << oerr.Text();
    server = Listen(ours);
    stranger = Listen(other);
  }
  void TearDown() override {
    if (server) server->Close();
    if (stranger) stranger->Close();
    tls::ResetCertificate();
  }
  std::string pem;
  std::shared_ptr<quic::QuicListener> server, stranger;
};

// The server's chain is judged by the kernel's verifier, with the texts the
// TCP TLS clients give.
TEST_F(QuicDialTls, VerifiesThroughTheKernelsConfiguration) {
  const std::string kBad = "tls: failed to verify certificate: x509: ";
  const std::string pin = tls::CertificateFingerprint(pem);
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

}  // namespace
}  // namespace ostrel::quicdial
