// The fixture of the protocol listener tests: a home folder holding the
// server certificate as port.crt and port.key, a tunnel with the DIRECT
// behaviour, and the one listener under test, started by Start and closed
// at the end.
#pragma once

#include <gtest/gtest.h>

#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::listener::testutil {

template <class Listener, class Server>
class PortFixture : public ::testing::Test {
 protected:
  explicit PortFixture(const char* name) : dir_(name) {}
  // The server certificate written as port.crt, for tests that trust it.
  static const tlstest::CertMaker& Cert() {
    static const tlstest::CertMaker cert{
        tlstest::CertMaker::Options().Cn("port").Names({"DNS:localhost", "IP:127.0.0.1"})};
    return cert;
  }
  // For client certificates: a CA (written as ca.crt), a client it signed,
  // and one from nobody the listener knows.
  struct ClientCerts {
    tlstest::CertMaker ca{tlstest::CertMaker::Options().Cn("client ca").Ca()};
    tlstest::CertMaker user{tlstest::CertMaker::Options().Cn("user"), &ca};
    tlstest::CertMaker outsider{tlstest::CertMaker::Options().Cn("outsider")};
  };
  static const ClientCerts& Clients() {
    static const ClientCerts certs;
    return certs;
  }
  void SetUp() override {
    oldHome_ = constant::KernelPaths().HomeDir();
    constant::KernelPaths().SetHomeDir(dir_.Path());
    dir_.Write("port.crt", Cert().CertPEM());
    dir_.Write("port.key", Cert().KeyPEM());
    dir_.Write("ca.crt", Clients().ca.CertPEM());
    tunnel_ = std::make_shared<DirectTunnel>();
  }
  void TearDown() override {
    if (l_) l_->Close();
    constant::KernelPaths().SetHomeDir(oldHome_);
  }
  // Settings that serve TLS with port.crt on a free loopback port.
  static Server TlsCfg() {
    Server c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.Certificate = "port.crt";
    c.PrivateKey = "port.key";
    return c;
  }
  // Replaces the running listener; its first port, 0 on failure.
  std::uint16_t Start(Server c) {
    if (l_) l_->Close();
    auto [l, err] = New(std::move(c));
    EXPECT_FALSE(err) << err.Text();
    if (!l) return 0;
    l_ = l;
    return l->AddrList().at(0).Port();
  }

  // Listeners take their settings either first or last.
  errors::Result<std::shared_ptr<Listener>> New(Server c) {
    if constexpr (requires(Server s, constant::TunnelPtr t) { Listener::New(std::move(s), t, inbound::Additions{}); })
      return Listener::New(std::move(c), tunnel_, {});
    else
      return Listener::New(tunnel_, {}, std::move(c));
  }

  // Each client-certificate mode started on base, and who gets through it:
  // no certificate, one the CA signed, one from elsewhere. tryClient(port,
  // cert) fetches through the port with cert (null: none).
  template <class TryClient>
  void CheckClientCertificates(const Server& base, TryClient tryClient) {
    struct Case {
      const char *type, *cert;
      bool none, user, outsider;
    };
    const Case cases[] = {
        {"require-and-verify", "ca.crt", false, true, false},
        {"", "ca.crt", false, true, false},  // a CA alone means require-and-verify
        {"verify-if-given", "ca.crt", true, true, false},
        {"require-any", "", false, true, true},
        {"request", "", true, true, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.type) + "/" + c.cert);
      Server cfg = base;
      cfg.ClientAuthType = c.type;
      cfg.ClientAuthCert = c.cert;
      std::uint16_t port = Start(cfg);
      ASSERT_NE(port, 0);
      const tlstest::CertMaker* who[] = {nullptr, &Clients().user, &Clients().outsider};
      const bool ok[] = {c.none, c.user, c.outsider};
      const char* names[] = {"none", "user", "outsider"};
      for (int i = 0; i < 3; ++i) {
        Error err = tryClient(port, who[i]);
        EXPECT_EQ(!err, ok[i]) << names[i] << ": " << err.Text();
      }
    }
  }

  testsupport::TempDir dir_;
  std::string oldHome_;
  std::shared_ptr<DirectTunnel> tunnel_;
  std::shared_ptr<Listener> l_;
};

}  // namespace ostrel::listener::testutil
