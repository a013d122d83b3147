// The TLS configuration: pins, the chain check both engines share, the root
// pool, key pairs and CA pools, and the OpenSSL client and server against
// openssl s_server / s_client and against each other.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/kernel/common/clock/clock.hpp"
#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/net/record_access.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/transport/tls13/verify.hpp"
#include "core/kernel/log/log.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::tls {
namespace {

using testing::RunTask;
using tlstest::CertMaker;

std::string Hint() {
  return "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
         "`client-fingerprint`";
}

std::string Colons(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

TEST(TLSPin, Texts) {
  const std::string pin = CalculateFingerprint("some certificate");
  std::string upper = pin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text, err;  // err empty: accepted
  } cases[] = {
      {pin, ""},
      {"  " + Colons(upper) + "\t\n", ""},
      {pin.substr(0, 10) + " " + pin.substr(10), "fingerprint string decode error: encoding/hex: invalid byte: U+0020 ' '"},
      {pin.substr(0, 63), "fingerprint string decode error: encoding/hex: odd length hex string"},
      {pin.substr(0, 40), "fingerprint string length error,need sha256 fingerprint"},
      {pin + "00", "fingerprint string length error,need sha256 fingerprint"},
      {"zz" + pin.substr(2), "fingerprint string decode error: encoding/hex: invalid byte: U+007A 'z'"},
      {"chrome", Hint()},
      {"random", Hint()},
      {"randomized", Hint()},
      {"360", Hint()},
      {"Chrome", "fingerprint string decode error: encoding/hex: invalid byte: U+0068 'h'"},
  };
  for (const auto& c : cases) {
    auto [v, err] = NewFingerprintVerifier(c.text, nullptr);
    EXPECT_EQ(err.Text(), c.err) << c.text;
    EXPECT_EQ(static_cast<bool>(v), c.err.empty()) << c.text;
    // GetTLSConfig refuses the same texts with the same errors.
    Option o;
    o.Fingerprint = c.text;
    EXPECT_EQ(GetTLSConfig(o).err().Text(), c.err) << c.text;
  }
}

TEST(TLSPin, Fingerprint) {
  EXPECT_EQ(CalculateFingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  CertMaker c(CertMaker::Options().Names({"DNS:a.test"}));
  EXPECT_EQ(CertificateFingerprint(c.CertPEM()), CalculateFingerprint(c.DER()));
  EXPECT_EQ(CertificateFingerprint("no certificate"), "");
}

// A private CA with an intermediate, and leaves for a.test in various
// states.
struct Chain {
  CertMaker root{CertMaker::Options().Cn("root").Days(-10, 3650).Ca()};
  CertMaker inter{CertMaker::Options().Cn("inter").Days(-10, 3650).Ca(), &root};
  CertMaker good{CertMaker::Options().Cn("a").Names({"DNS:a.test", "DNS:*.b.test"}), &inter};
  CertMaker expired{CertMaker::Options().Cn("old").Names({"DNS:a.test"}).Days(-30, -1), &inter};
  CertMaker ipLeaf{CertMaker::Options().Cn("ip").Names({"IP:127.0.0.1"}), &inter};
  CertMaker stranger{CertMaker::Options().Cn("other").Names({"DNS:a.test"})};  // self-signed
};

const Chain& TheChain() {
  static const Chain c;
  return c;
}

CertPoolPtr PoolOf(const CertMaker& m) {
  auto p = std::make_shared<CertPool>();
  EXPECT_EQ(p->AppendPEM(m.CertPEM()), 1);
  return p;
}

const std::string kBad = "tls: failed to verify certificate: x509: ";

TEST(TLSVerify, ChainRules) {
  const Chain& c = TheChain();
  auto rootPool = PoolOf(c.root);
  auto later = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 20); };
  struct Case {
    const char* what;
    std::vector<std::string> chain;
    std::string name;
    CertPoolPtr roots;
    bool skip = false;
    Clock time;
    std::string errPrefix;  // empty: accepted
  } cases[] = {
      {"valid chain to a custom root", {c.good.DER(), c.inter.DER()}, "a.test", rootPool, false, nullptr, ""},
      {"wildcard", {c.good.DER(), c.inter.DER()}, "x.b.test", rootPool, false, nullptr, ""},
      {"wildcard is one label", {c.good.DER(), c.inter.DER()}, "y.x.b.test", rootPool, false, nullptr,
       kBad + "certificate is valid for a.test, *.b.test, not y.x.b.test"},
      {"IP name", {c.ipLeaf.DER(), c.inter.DER()}, "127.0.0.1", rootPool, false, nullptr, ""},
      {"IP name mismatch", {c.ipLeaf.DER(), c.inter.DER()}, "127.0.0.2", rootPool, false, nullptr,
       kBad + "certificate is valid for 127.0.0.1, not 127.0.0.2"},
      {"IP against DNS names", {c.good.DER(), c.inter.DER()}, "127.0.0.1", rootPool, false, nullptr,
       kBad + "cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {"missing intermediate", {c.good.DER()}, "a.test", rootPool, false, nullptr,
       kBad + "certificate signed by unknown authority"},
      {"root not trusted", {c.good.DER(), c.inter.DER()}, "a.test", std::make_shared<CertPool>(), false, nullptr,
       kBad + "certificate signed by unknown authority"},
      {"self-signed stranger", {c.stranger.DER()}, "a.test", rootPool, false, nullptr,
       kBad + "certificate signed by unknown authority"},
      {"wrong name", {c.good.DER(), c.inter.DER()}, "c.test", rootPool, false, nullptr,
       kBad + "certificate is valid for a.test, *.b.test, not c.test"},
      {"expired", {c.expired.DER(), c.inter.DER()}, "a.test", rootPool, false, nullptr,
       kBad + "certificate has expired or is not yet valid: current time "},
      {"the clock decides validity", {c.good.DER(), c.inter.DER()}, "a.test", rootPool, false, later,
       kBad + "certificate has expired or is not yet valid: current time "},
      {"skip-verify takes a stranger", {c.stranger.DER()}, "c.test", rootPool, true, nullptr, ""},
      {"nothing sent", {}, "a.test", rootPool, true, nullptr, ""},
      {"nothing sent, checked", {}, "a.test", rootPool, false, nullptr, "tls: no certificate from the server"},
      {"garbage", {"not a certificate"}, "a.test", rootPool, false, nullptr,
       "tls: failed to parse certificate from server"},
      {"no name to check", {c.good.DER(), c.inter.DER()}, "", rootPool, false, nullptr,
       "tls: either ServerName or InsecureSkipVerify must be specified"},
  };
  for (const auto& k : cases) {
    Config cfg;
    cfg.ServerName = k.name;
    cfg.RootCAs = k.roots;
    cfg.InsecureSkipVerify = k.skip;
    cfg.Time = k.time;
    Error e = VerifyPeerChain(k.chain, cfg);
    if (k.errPrefix.empty()) {
      EXPECT_FALSE(e) << k.what << ": " << e.Text();
    } else {
      EXPECT_EQ(e.Text().substr(0, k.errPrefix.size()), k.errPrefix) << k.what << ": " << e.Text();
    }
  }
}

// Both engines judge a chain alike: the OpenSSL path's check and the own
// engine's give the same verdict and the same text for every case.
TEST(TLSVerify, EnginesAgree) {
  const Chain& c = TheChain();
  auto rootPool = PoolOf(c.root);
  auto toBytes = [](const std::vector<std::string>& der) {
    std::vector<transport::tls13::Bytes> out;
    for (const auto& d : der) out.emplace_back(d.begin(), d.end());
    return out;
  };
  const std::string strangerPin = CalculateFingerprint(c.stranger.DER());
  struct Case {
    const char* what;
    std::vector<std::string> chain;
    std::string name;
    std::string pin;
  } cases[] = {
      {"good", {c.good.DER(), c.inter.DER()}, "a.test", ""},
      {"expired", {c.expired.DER(), c.inter.DER()}, "a.test", ""},
      {"wrong name", {c.good.DER(), c.inter.DER()}, "c.test", ""},
      {"wrong IP", {c.ipLeaf.DER(), c.inter.DER()}, "127.0.0.2", ""},
      {"unknown authority", {c.stranger.DER()}, "a.test", ""},
      {"missing intermediate", {c.good.DER()}, "a.test", ""},
      {"pinned leaf", {c.stranger.DER()}, "c.test", strangerPin},
      {"pin matches nothing", {c.good.DER(), c.inter.DER()}, "a.test", strangerPin},
  };
  for (const auto& k : cases) {
    Config cfg;
    cfg.ServerName = k.name;
    cfg.RootCAs = rootPool;
    ASSERT_FALSE(GetTLSConfig(cfg, k.pin, "", ""));
    cfg.RootCAs = rootPool;  // the case's pool, not the kernel's
    Error std = VerifyPeerChain(k.chain, cfg);

    std::optional<std::array<std::uint8_t, 32>> pin;
    if (!k.pin.empty()) {
      std::array<std::uint8_t, 32> p{};
      for (std::size_t i = 0; i < 32; ++i) p[i] = static_cast<std::uint8_t>(std::stoi(k.pin.substr(2 * i, 2), nullptr, 16));
      pin = p;
    }
    auto* store = static_cast<X509_STORE*>(rootPool->NewStoreRef());
    Error own = transport::tls13::VerifyChain(toBytes(k.chain), k.name, false, pin, store);
    X509_STORE_free(store);
    EXPECT_EQ(!std, !own) << k.what << ": " << std.Text() << " | " << own.Text();
    // Texts agree up to the time stamp of an expiry message.
    std::string a = std.Text(), b = own.Text();
    std::size_t at = a.find("current time ");
    if (at != std::string::npos) a.resize(at), b.resize(std::min(b.size(), at));
    EXPECT_EQ(a, b) << k.what;
  }
}

TEST(TLSVerify, PinRules) {
  const Chain& c = TheChain();
  auto later = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 20); };
  const std::string mismatch = "certificate fingerprints do not match";
  struct Case {
    const char* what;
    const CertMaker* pinned;
    std::vector<std::string> chain;
    std::string name;
    Clock time;
    std::string errPrefix;
  } cases[] = {
      {"leaf pin, expired leaf", &c.expired, {c.expired.DER()}, "a.test", nullptr, ""},
      {"leaf pin, other name", &c.good, {c.good.DER()}, "elsewhere.test", nullptr, ""},
      {"leaf pin, self-signed", &c.stranger, {c.stranger.DER()}, "a.test", nullptr, ""},
      {"CA pin, valid leaf", &c.inter, {c.good.DER(), c.inter.DER()}, "a.test", nullptr, ""},
      {"root pin through the intermediate", &c.root, {c.good.DER(), c.inter.DER(), c.root.DER()}, "a.test", nullptr,
       ""},
      {"CA pin, other name", &c.inter, {c.good.DER(), c.inter.DER()}, "c.test", nullptr,
       kBad + "certificate is valid for"},
      {"CA pin, expired leaf", &c.inter, {c.expired.DER(), c.inter.DER()}, "a.test", nullptr,
       kBad + "certificate has expired"},
      {"CA pin at the verifier's clock", &c.inter, {c.good.DER(), c.inter.DER()}, "a.test", later,
       kBad + "certificate has expired"},
      {"pin of a certificate not sent", &c.root, {c.good.DER(), c.inter.DER()}, "a.test", nullptr, mismatch},
      {"another server", &c.good, {c.stranger.DER()}, "a.test", nullptr, mismatch},
      {"empty chain", &c.good, {}, "a.test", nullptr, mismatch},
  };
  for (const auto& k : cases) {
    auto [v, err] = NewFingerprintVerifier(CalculateFingerprint(k.pinned->DER()), k.time);
    ASSERT_FALSE(err) << err.Text();
    Error e = v(k.chain, k.name);
    if (k.errPrefix.empty()) { EXPECT_FALSE(e) << k.what << ": " << e.Text(); }
    else EXPECT_EQ(e.Text().substr(0, k.errPrefix.size()), k.errPrefix) << k.what << ": " << e.Text();
  }
  // Through a configuration the pin replaces ordinary checks, skip-verify
  // included: a wrong pin refuses although skip-verify is on.
  auto base = std::make_shared<Config>();
  base->ServerName = "a.test";
  base->InsecureSkipVerify = true;
  Option o;
  o.TLSConfig = base;
  o.Fingerprint = CalculateFingerprint(c.good.DER());
  auto [cfg, err] = GetTLSConfig(o);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(VerifyPeerChain({c.stranger.DER()}, *cfg).Text(), mismatch);
  EXPECT_FALSE(VerifyPeerChain({c.good.DER()}, *cfg));
}

// GetTLSConfig: the kernel clock, the shared pool, skip-verify with its
// warning only when asked for.
TEST(TLSConfig, Completion) {
  auto sub = log::Subscribe();
  auto base = std::make_shared<Config>();
  base->ServerName = "a.test";
  base->Time = [] { return WallTime{}; };  // replaced by the kernel clock
  Option o;
  o.TLSConfig = base;
  auto [cfg, err] = GetTLSConfig(o);
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg.get(), base.get());
  EXPECT_EQ(cfg->RootCAs, GetCertPool());
  EXPECT_FALSE(cfg->VerifyConnection);
  EXPECT_FALSE(cfg->ClientCertificate);
  clock::SetOffset(std::chrono::hours(48));
  auto skew = cfg->Time() - std::chrono::system_clock::now();
  clock::SetOffset({});
  EXPECT_GT(skew, std::chrono::hours(47));

  auto skip = std::make_shared<Config>();
  skip->ServerName = "insecure.test";
  skip->InsecureSkipVerify = true;
  Option so;
  so.TLSConfig = skip;
  auto [scfg, serr] = GetTLSConfig(so);
  ASSERT_FALSE(serr);
  EXPECT_TRUE(scfg->InsecureSkipVerify);
  int warnings = 0, others = 0;
  for (int i = 0; i < 50 && warnings == 0; ++i) {
    while (auto e = sub.TryReceive()) {
      if (e->Payload.find("is not checked") == std::string::npos) continue;
      if (e->Payload.find("insecure.test") != std::string::npos && e->LogLevel == log::LogLevel::WARNING) ++warnings;
      else ++others;
    }
    if (warnings == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log::UnSubscribe(sub);
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(others, 0) << "only the configuration that skips is warned about";

  // Bundle roots only: a pool of its own, never the configured extras.
  const Chain& c = TheChain();
  ResetCertificate();
  ASSERT_FALSE(AddCertificate(c.root.CertPEM()));
  Option zt;
  zt.TLSConfig = std::make_shared<Config>();
  zt.TLSConfig->ServerName = "a.test";
  zt.ZeroTrust = true;
  auto [zcfg, zerr] = GetTLSConfig(zt);
  ASSERT_FALSE(zerr);
  ASSERT_TRUE(zcfg->RootCAs);
  EXPECT_NE(zcfg->RootCAs, GetCertPool());
  EXPECT_EQ(VerifyPeerChain({c.good.DER(), c.inter.DER()}, *zcfg).Text(),
            kBad + "certificate signed by unknown authority");
  Option normal;
  normal.TLSConfig = std::make_shared<Config>();
  normal.TLSConfig->ServerName = "a.test";
  EXPECT_FALSE(VerifyPeerChain({c.good.DER(), c.inter.DER()}, *GetTLSConfig(normal).value()));
  ResetCertificate();
}

TEST(TLSPool, AddAndReset) {
  const Chain& c = TheChain();
  EXPECT_EQ(AddCertificate("").Text(), "certificate is empty");
  EXPECT_EQ(AddCertificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").Text(),
            "add certificate failed");
  EXPECT_EQ(AddCertificate(c.good.DER().substr(0, 100)).Text(), "add certificate failed");

  ResetCertificate();
  Config cfg;
  cfg.ServerName = "a.test";
  cfg.RootCAs = GetCertPool();
  const std::vector<std::string> chain{c.good.DER(), c.inter.DER()};
  EXPECT_TRUE(VerifyPeerChain(chain, cfg)) << "a private CA is not trusted before it is added";
  std::size_t before = cfg.RootCAs->Size();
  // Added to the pool a configuration already holds: it reaches it.
  ASSERT_FALSE(AddCertificate(c.root.DER()));
  EXPECT_EQ(cfg.RootCAs->Size(), before + 1);
  EXPECT_FALSE(VerifyPeerChain(chain, cfg));
  ASSERT_FALSE(AddCertificate(c.root.CertPEM())) << "the same root again, as PEM";
  EXPECT_EQ(cfg.RootCAs->Size(), before + 1);

  // A reset makes a new pool; the old configuration keeps its own.
  ResetCertificate();
  Config fresh;
  fresh.ServerName = "a.test";
  fresh.RootCAs = GetCertPool();
  EXPECT_NE(fresh.RootCAs, cfg.RootCAs);
  EXPECT_FALSE(VerifyPeerChain(chain, cfg));
  EXPECT_TRUE(VerifyPeerChain(chain, fresh));
  ResetCertificate();
}

// Settings made by GetTLSConfig before the shared pool is replaced (an
// outbound built while its configuration is parsed) check chains against the
// pool in force; a pool of the caller's own, or bundle roots only, stay.
TEST(TLSPool, SettingsMadeBeforeAReplaceFollowTheSharedPool) {
  const Chain& c = TheChain();
  const std::vector<std::string> chain{c.good.DER(), c.inter.DER()};
  ResetCertificate();
  auto made = [](bool zeroTrust) {
    Option o;
    o.TLSConfig = std::make_shared<Config>();
    o.TLSConfig->ServerName = "a.test";
    o.ZeroTrust = zeroTrust;
    return GetTLSConfig(o).value();
  };
  auto follows = made(false);
  auto bundleOnly = made(true);
  auto own = made(false);
  own->RootCAs = std::make_shared<CertPool>();  // replaced by its caller
  Config snapshot;
  snapshot.ServerName = "a.test";
  snapshot.RootCAs = GetCertPool();
  EXPECT_TRUE(VerifyPeerChain(chain, *follows)) << "trusted before the root was added";

  const auto refused = ReplaceCertificates({"", c.root.CertPEM(), "not a certificate"});
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].first, 0u);
  EXPECT_EQ(refused[0].second.Text(), "certificate is empty");
  EXPECT_EQ(refused[1].first, 2u);
  EXPECT_EQ(refused[1].second.Text(), "add certificate failed");
  EXPECT_FALSE(VerifyPeerChain(chain, *follows)) << "made before the replace, it does not trust the new pool";
  EXPECT_EQ(RootsOf(*follows), GetCertPool());
  EXPECT_TRUE(VerifyPeerChain(chain, *bundleOnly));
  EXPECT_TRUE(VerifyPeerChain(chain, *own));
  EXPECT_TRUE(VerifyPeerChain(chain, snapshot)) << "a pool set by hand is kept as it was";
  EXPECT_FALSE(VerifyPeerChain(chain, *made(false)));
  ResetCertificate();
}

// The environment switches are read once per process: each case runs in a
// fresh process that sets them before the first use.
TEST(TLSPool, EnvironmentSwitches) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir("tls-env");
  const Chain& c = TheChain();
  std::string caFile = dir.Write("ca.pem", c.root.CertPEM());
  std::size_t bundle = 0;
  {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    std::string line;
    while (std::getline(in, line)) bundle += line == "-----BEGIN CERTIFICATE-----";
  }
  struct Case {
    const char* system;  // DISABLE_SYSTEM_CA, null: unset
    const char* bundle;  // DISABLE_EMBED_CA
    std::size_t want;
  } cases[] = {
      {nullptr, "1", 1},   // only the system file (SSL_CERT_FILE)
      {"yes", "true", 1},  // "yes" is no switch
      {"0", "True", 1},
      {"t", "T", 0},
      {"TRUE", nullptr, bundle},
  };
  for (const auto& k : cases) {
    EXPECT_EXIT(
        {
          ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
          if (k.system) ::setenv("DISABLE_SYSTEM_CA", k.system, 1);
          if (k.bundle) ::setenv("DISABLE_EMBED_CA", k.bundle, 1);
          std::size_t n = GetCertPool()->Size();
          Config cfg;
          cfg.ServerName = "a.test";
          cfg.RootCAs = GetCertPool();
          bool trusted = !VerifyPeerChain({c.good.DER(), c.inter.DER()}, cfg);
          // The child made a folder of its own, which no destructor removes.
          std::filesystem::remove_all(dir.Path());
          // Exit 0 when the pool holds what it should.
          std::_Exit(n == k.want && trusted == (k.want == 1) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (k.system ? k.system : "-") << " " << (k.bundle ? k.bundle : "-");
  }
}

// Parsing the system's roots is the slowest step of a start, so neither a
// reset nor added certificates read them: the first check or listing does,
// and the roots come before what was added meanwhile. Each reset's pool
// reads them again: a CA removed from the system is gone from it.
TEST(TLSPool, DefaultRootsAreReadAtTheFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir("tls-lazy");
  const Chain& c = TheChain();
  const std::string caFile = dir.Write("ca.pem", c.stranger.CertPEM());
  EXPECT_EXIT(
      {
        ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
        ::setenv("DISABLE_EMBED_CA", "1", 1);
        ResetCertificate();
        CertPoolPtr pool = GetCertPool();
        bool added = !AddCertificate(c.inter.CertPEM());
        // The file as the first use finds it is the one that counts.
        std::ofstream(caFile, std::ios::trunc) << c.root.CertPEM();
        auto der = pool->DER();
        bool order = der.size() == 2 && der[0] == c.root.DER() && der[1] == c.inter.DER();
        // Unchanged, a reset's pool has the same roots; without the file none.
        ResetCertificate();
        bool same = GetCertPool()->Size() == 1 && GetCertPool()->DER()[0] == c.root.DER();
        std::filesystem::remove(caFile);
        ResetCertificate();
        bool gone = GetCertPool()->Size() == 0;
        std::filesystem::remove_all(dir.Path());
        std::_Exit(added && order && same && gone ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class TLSFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    oldHome_ = constant::KernelPaths().HomeDir();
    constant::KernelPaths().SetHomeDir(dir_.Path());
  }
  void TearDown() override { constant::KernelPaths().SetHomeDir(oldHome_); }
  testsupport::TempDir dir_{"tls-files"};
  std::string oldHome_;
};

TEST_F(TLSFiles, KeyPairTextsAndPaths) {
  CertMaker a(CertMaker::Options().Names({"DNS:a.test"}));
  CertMaker b(CertMaker::Options().Names({"DNS:b.test"}));
  const std::string prefix = "parse certificate failed, maybe format error:";
  struct Case {
    const char* what;
    std::string cert, key;
    std::string errPrefix;  // empty: loads
    bool files = false;
  } cases[] = {
      {"PEM texts", a.CertPEM(), a.KeyPEM(), ""},
      {"chain with a second certificate", a.CertPEM() + b.CertPEM(), a.KeyPEM(), ""},
      {"key of another certificate", a.CertPEM(), b.KeyPEM(),
       prefix + "tls: private key does not match public key, or path error: "},
      {"malformed PEM", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", a.KeyPEM(),
       prefix + "tls: failed to find any PEM data in certificate input, or path error: "},
      {"encrypted key", a.CertPEM(), a.EncryptedKeyPEM(),
       prefix + "tls: failed to parse private key, or path error: "},
      {"relative paths under the home directory", "a.crt", "a.key", "", true},
      {"missing file", "a.crt", "missing.key",
       prefix + "tls: failed to find any PEM data in certificate input, or path error: open "},
      {"outside the safe paths", "/etc/hostname", "a.key",
       prefix + "tls: failed to find any PEM data in certificate input, or path error: path is not subpath of home "
                "directory or SAFE_PATHS: /etc/hostname"},
  };
  dir_.Write("a.crt", a.CertPEM());
  dir_.Write("a.key", a.KeyPEM());
  for (const auto& k : cases) {
    auto [loader, err] = NewTLSKeyPairLoader(k.cert, k.key);
    if (k.errPrefix.empty()) {
      ASSERT_FALSE(err) << k.what << ": " << err.Text();
      EXPECT_EQ(loader->Get()->ChainDER().front(), a.DER()) << k.what;
      EXPECT_EQ(loader->FromFiles(), k.files) << k.what;
    } else {
      EXPECT_EQ(err.Text().substr(0, k.errPrefix.size()), k.errPrefix) << k.what << ": " << err.Text();
      EXPECT_EQ(loader, nullptr);
    }
  }
  // The safe-path message lists the home directory first.
  auto [none, err] = NewTLSKeyPairLoader("/etc/hostname", "a.key");
  EXPECT_NE(err.Text().find(dir_.Path()), std::string::npos) << err.Text();
}

TEST_F(TLSFiles, ThrowAwayPairs) {
  struct Case {
    std::string type, keyType;
    int bits;
  } cases[] = {{"rsa", "RSA", 2048}, {"ed25519", "ED25519", 256}, {"p256", "EC", 256}, {"p384", "EC", 384},
               {"something", "RSA", 2048}};
  for (const auto& [type, keyType, bits] : cases) {
    RandomKeyPair r = NewRandomTLSKeyPair(type);
    ASSERT_FALSE(r.Err) << type << ": " << r.Err.Text();
    EXPECT_NE(r.KeyPEM.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << type;
    EXPECT_EQ(r.Fingerprint, CertificateFingerprint(r.CertPEM)) << type;
    auto [pair, err] = Certificate::FromPEM(r.CertPEM, r.KeyPEM);
    ASSERT_FALSE(err) << type << ": " << err.Text();
    auto x = tlstest::Facts(pair->ChainDER().front());
    EXPECT_EQ(x.keyType, keyType) << type;
    EXPECT_EQ(x.bits, bits) << type;
    EXPECT_EQ(x.subject, "") << type;
    EXPECT_EQ(x.extensions, 0) << type;
    EXPECT_NEAR(x.daysBefore, 365, 1) << type;
    EXPECT_NEAR(x.daysAfter, 365, 1) << type;
  }
  // Both texts empty: a fresh RSA pair, a different one each time.
  auto [l1, e1] = NewTLSKeyPairLoader("", "");
  auto [l2, e2] = NewTLSKeyPairLoader("", "");
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_NE(l1->Get()->ChainDER(), l2->Get()->ChainDER());
  EXPECT_EQ(tlstest::Facts(l1->Get()->ChainDER().front()).keyType, "RSA");
}

TEST_F(TLSFiles, ClientCAPools) {
  const Chain& c = TheChain();
  dir_.Write("cas.pem", c.root.CertPEM() + c.inter.CertPEM());
  dir_.Write("empty.pem", "nothing here\n");
  struct Case {
    std::string text;
    std::size_t size;
    std::string errPrefix;
  } cases[] = {
      {c.root.CertPEM(), 1, ""},
      {"cas.pem", 2, ""},
      {dir_.Join("cas.pem"), 2, ""},
      {"empty.pem", 0, ""},  // read, no certificate: accepts no client at all
      {"missing.pem", 0,
       "parse certificate failed, maybe format error:invalid certificate: missing.pem, or path error: open "},
      {"/etc/hostname", 0,
       "parse certificate failed, maybe format error:invalid certificate: /etc/hostname, or path error: path is not "
       "subpath of home directory or SAFE_PATHS: /etc/hostname"},
  };
  for (const auto& k : cases) {
    auto [pool, err] = LoadCertificates(k.text);
    if (k.errPrefix.empty()) {
      ASSERT_FALSE(err) << k.text << ": " << err.Text();
      EXPECT_EQ(pool->Size(), k.size) << k.text;
    } else {
      EXPECT_EQ(err.Text().substr(0, k.errPrefix.size()), k.errPrefix) << err.Text();
    }
  }
}

// Rewriting the files changes the pair about 100 ms after the last write; an
// invalid pair keeps the old one; a destroyed loader stops watching.
TEST_F(TLSFiles, KeyPairReload) {
  CertMaker a(CertMaker::Options().Names({"DNS:a.test"}));
  CertMaker b(CertMaker::Options().Names({"DNS:b.test"}));
  dir_.Write("r.crt", a.CertPEM());
  dir_.Write("r.key", a.KeyPEM());
  auto [loader, err] = NewTLSKeyPairLoader("r.crt", "r.key");
  ASSERT_FALSE(err) << err.Text();
  auto leaf = [&] { return loader->Get()->ChainDER().front(); };
  auto waitFor = [&](const std::string& der, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (leaf() == der) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return leaf() == der;
  };
  EXPECT_EQ(leaf(), a.DER());
  // Key first, then the certificate: in between the pair does not match and
  // must not be taken.
  dir_.Write("r.key", b.KeyPEM());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // proves that nothing is taken
  EXPECT_EQ(leaf(), a.DER()) << "a mismatched pair keeps the old one";
  dir_.Write("r.crt", b.CertPEM());
  EXPECT_TRUE(waitFor(b.DER(), std::chrono::seconds(20)));

  dir_.Write("r.crt", "garbage");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // proves that nothing is taken
  EXPECT_EQ(leaf(), b.DER()) << "an invalid file keeps the old pair";

  // Settling: a change is not taken before 100 ms have passed since the
  // first of its writes (timed from before it: a loaded machine may take a
  // while between the two writes).
  auto written = std::chrono::steady_clock::now();
  dir_.Write("r.crt", a.CertPEM());
  dir_.Write("r.key", a.KeyPEM());
  ASSERT_TRUE(waitFor(a.DER(), std::chrono::seconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(90));
}

// ---- over the network

Task<ClientResult> DialTLS(int port, ConfigPtr cfg) {
  auto d = co_await dialer::DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  if (d.err()) co_return ClientResult{nullptr, d.err()};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  ClientResult r = co_await Client(ctx, d.value(), cfg);
  cancel();
  if (r.err()) d.value()->Close();
  co_return r;
}

// Sends a GET over the TLS stream and returns what comes back (s_server -www
// answers with a status page).
Task<std::string> Get(std::shared_ptr<Conn> c) {
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  auto w = co_await c->Write(std::as_bytes(std::span(req)));
  if (w.err()) co_return "write: " + w.err().Text();
  std::string out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto r = co_await c->Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.value());
    if (r.err()) break;
  }
  c->Close();
  co_return out;
}

errors::Result<ConfigPtr> ClientConfig(const std::string& name, bool skip, const std::string& pin,
                                         const std::string& cert = {}, const std::string& key = {}) {
  return NewClientConfig(name, skip, pin, cert, key);
}

TEST(TLSClient, AgainstOpensslServer) {
  const Chain& c = TheChain();
  testsupport::TempDir dir("tls-sserver");
  tlstest::SServer good;
  ASSERT_TRUE(good.Start(dir, c.good.CertPEM() + c.inter.CertPEM(), c.good.KeyPEM())) << good.d.Error();
  tlstest::SServer stranger;
  ASSERT_TRUE(stranger.Start(dir, c.stranger.CertPEM(), c.stranger.KeyPEM())) << stranger.d.Error();
  tlstest::SServer expired;
  ASSERT_TRUE(expired.Start(dir, c.expired.CertPEM() + c.inter.CertPEM(), c.expired.KeyPEM())) << expired.d.Error();

  ResetCertificate();
  struct Case {
    const char* what;
    int port;
    std::string name, pin;
    bool skip = false, addRoot = false;
    std::string errPrefix;
  } cases[] = {
      {"private CA not trusted", good.port, "a.test", "", false, false, kBad + "certificate signed by unknown authority"},
      {"custom root trusted", good.port, "a.test", "", false, true, ""},
      {"custom root, wrong name", good.port, "c.test", "", false, true, kBad + "certificate is valid for"},
      {"custom root, expired", expired.port, "a.test", "", false, true, kBad + "certificate has expired"},
      {"pinned right server", stranger.port, "a.test", CalculateFingerprint(c.stranger.DER()), false, false, ""},
      {"pinned CA", good.port, "a.test", Colons(CalculateFingerprint(c.inter.DER())), false, false, ""},
      {"pin refuses another", good.port, "a.test", CalculateFingerprint(c.stranger.DER()), false, false,
       "certificate fingerprints do not match"},
      {"pin refuses another with skip", good.port, "a.test", CalculateFingerprint(c.stranger.DER()), true, false,
       "certificate fingerprints do not match"},
      {"skip-verify", stranger.port, "a.test", "", true, false, ""},
      {"no skip-verify", stranger.port, "a.test", "", false, false, kBad + "certificate signed by unknown authority"},
  };
  for (const auto& k : cases) {
    ResetCertificate();
    if (k.addRoot) {
      ASSERT_FALSE(AddCertificate(c.root.CertPEM()));
    }
    auto [cfg, err] = ClientConfig(k.name, k.skip, k.pin);
    ASSERT_FALSE(err) << k.what << ": " << err.Text();
    ClientResult r = RunTask(DialTLS(k.port, cfg));
    if (k.errPrefix.empty()) {
      ASSERT_FALSE(r.err()) << k.what << ": " << r.err().Text();
      EXPECT_NE(RunTask(Get(r.value())).find("HTTP/1.0 200 ok"), std::string::npos) << k.what;
    } else {
      ASSERT_TRUE(r.err()) << k.what;
      EXPECT_EQ(r.err().Text().substr(0, k.errPrefix.size()), k.errPrefix) << k.what << ": " << r.err().Text();
    }
  }
  ResetCertificate();
}

TEST(TLSClient, ClientCertificateToOpensslServer) {
  const Chain& c = TheChain();
  testsupport::TempDir dir("tls-clientcert");
  CertMaker user(CertMaker::Options().Cn("user"), &c.inter);
  CertMaker outsider(CertMaker::Options().Cn("outsider"));
  std::string caFile = dir.Write("clients.pem", c.root.CertPEM());
  std::string pin = CalculateFingerprint(c.stranger.DER());
  struct Case {
    const char* what;
    std::string cert, key;
    bool ok;
  } cases[] = {
      {"chain given as text", user.CertPEM() + c.inter.CertPEM(), user.KeyPEM(), true},
      {"chain given as files", dir.Write("u.crt", user.CertPEM() + c.inter.CertPEM()), dir.Write("u.key", user.KeyPEM()),
       true},
      {"none", "", "", false},
      {"not signed by the server's CA", outsider.CertPEM(), outsider.KeyPEM(), false},
  };
  std::string oldHome = constant::KernelPaths().HomeDir();
  constant::KernelPaths().SetHomeDir(dir.Path());
  // TLS 1.3 refuses a client certificate after the client's handshake, TLS
  // 1.2 within it: both end without the page.
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    tlstest::SServer srv;
    ASSERT_TRUE(srv.Start(dir, c.stranger.CertPEM(), c.stranger.KeyPEM(),
                          {"-Verify", "3", "-verify_return_error", "-CAfile", caFile, version}))
        << srv.d.Error();
    for (const auto& k : cases) {
      ConfigPtr cfg;
      if (k.cert.empty()) {
        cfg = ClientConfig("a.test", false, pin).value();
      } else {
        auto [made, err] = ClientConfig("a.test", false, pin, k.cert, k.key);
        ASSERT_FALSE(err) << k.what << ": " << err.Text();
        cfg = made;
      }
      ClientResult r = RunTask(DialTLS(srv.port, cfg));
      std::string page = r.err() ? "" : RunTask(Get(r.value()));
      EXPECT_EQ(page.find("HTTP/1.0 200 ok") != std::string::npos, k.ok)
          << version << " " << k.what << ": " << r.err().Text() << page;
    }
  }
  constant::KernelPaths().SetHomeDir(oldHome);
}

// Our server against openssl s_client and against our client: the
// certificate from the loader, client certificates per mode.
struct OurServer {
  net::ListenerPtr ln;
  int port = 0;
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);
  explicit OurServer(ServerConfigPtr cfg) {
    auto [sctx, err] = NewServerContext(cfg);
    EXPECT_FALSE(err) << err.Text();
    auto [l, lerr] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(lerr) << lerr.Text();
    ln = l;
    port = ln->LocalAddr().Port();
    rt::Spawn(rt::NewStrand(), Loop(ln, sctx, served), "test tls server");
  }
  ~OurServer() { ln->Close(); }
  static Task<void> Loop(net::ListenerPtr ln, ServerContextPtr sctx, std::shared_ptr<std::atomic<int>> served) {
    for (;;) {
      auto a = co_await ln->Accept();
      if (a.err()) co_return;
      rt::Spawn(a.value()->GetExecutor(), Echo(served, NewServerConn(a.value(), sctx)), "test tls conn");
    }
  }
  static Task<void> Echo(std::shared_ptr<std::atomic<int>> served, std::shared_ptr<Conn> c) {
    std::array<std::byte, 1024> buf;
    auto r = co_await c->Read(buf);
    if (!r.err()) {
      ++*served;
      std::string reply = "echo:" + std::string(reinterpret_cast<const char*>(buf.data()), r.value());
      co_await c->Write(std::as_bytes(std::span(reply)));
    }
    c->Close();
  }
};

Task<std::string> DialAndExchange(int port, ConfigPtr cfg) {
  ClientResult r = co_await DialTLS(port, cfg);
  if (r.err()) co_return "error: " + r.err().Text();
  std::string hello = "hi";
  co_await r.value()->Write(std::as_bytes(std::span(hello)));
  std::array<std::byte, 1024> buf;
  auto got = co_await r.value()->Read(buf);
  r.value()->Close();
  if (got.err()) co_return "error: " + got.err().Text();
  co_return std::string(reinterpret_cast<const char*>(buf.data()), got.value());
}

TEST(TLSServer, ClientAuthModes) {
  const Chain& c = TheChain();
  CertMaker user(CertMaker::Options().Cn("user"), &c.inter);
  CertMaker outsider(CertMaker::Options().Cn("outsider"));
  auto [serverPair, perr] = NewTLSKeyPairLoader(c.good.CertPEM() + c.inter.CertPEM(), c.good.KeyPEM());
  ASSERT_FALSE(perr);
  auto cas = PoolOf(c.root);
  struct Case {
    ClientAuthType mode;
    CertPoolPtr pool;
    // What happens with no certificate, a CA-signed one, an outsider's.
    bool none, signedOk, outsiderOk;
  } cases[] = {
      {ClientAuthType::NoClientCert, nullptr, true, true, true},
      {ClientAuthType::RequestClientCert, nullptr, true, true, true},
      {ClientAuthType::RequireAnyClientCert, nullptr, false, true, true},
      {ClientAuthType::VerifyClientCertIfGiven, cas, true, true, false},
      {ClientAuthType::RequireAndVerifyClientCert, cas, false, true, false},
      {ClientAuthType::RequireAndVerifyClientCert, std::make_shared<CertPool>(), false, false, false},
  };
  ResetCertificate();
  ASSERT_FALSE(AddCertificate(c.root.CertPEM()));
  for (const auto& k : cases) {
    auto scfg = std::make_shared<ServerConfig>();
    scfg->Certificate = serverPair;
    scfg->ClientAuth = k.mode;
    scfg->ClientCAs = k.pool;
    OurServer srv(scfg);
    struct Try {
      std::string cert, key;
      bool want;
    } tries[] = {{"", "", k.none},
                 {user.CertPEM() + c.inter.CertPEM(), user.KeyPEM(), k.signedOk},
                 {outsider.CertPEM(), outsider.KeyPEM(), k.outsiderOk}};
    for (const auto& t : tries) {
      auto [cfg, err] = ClientConfig("a.test", false, "", t.cert, t.key);
      ASSERT_FALSE(err) << err.Text();
      std::string got = RunTask(DialAndExchange(srv.port, cfg));
      EXPECT_EQ(got == "echo:hi", t.want) << static_cast<int>(k.mode) << " " << t.cert.size() << ": " << got;
    }
  }
  ResetCertificate();
}

// ALPN: the server's preference among what the client offers; nothing
// when they share no protocol.
TEST(TLSServer, ApplicationProtocols) {
  const Chain& c = TheChain();
  auto [pair, perr] = NewTLSKeyPairLoader(c.stranger.CertPEM(), c.stranger.KeyPEM());
  ASSERT_FALSE(perr);
  struct Case {
    std::vector<std::string> server, client;
    std::string chosen;
  } cases[] = {
      {{"http/1.1", "h2"}, {"h2", "http/1.1"}, "http/1.1"},
      {{"h2"}, {"h2", "http/1.1"}, "h2"},
      {{"h2"}, {"http/1.1"}, ""},
      {{}, {"h2"}, ""},
      {{"h2"}, {}, ""},
  };
  for (const auto& k : cases) {
    auto scfg = std::make_shared<ServerConfig>();
    scfg->Certificate = pair;
    scfg->NextProtos = k.server;
    OurServer srv(scfg);
    Config base;
    base.ServerName = "a.test";
    base.NextProtos = k.client;
    ASSERT_FALSE(GetTLSConfig(base, CalculateFingerprint(c.stranger.DER()), "", ""));
    ClientResult r = RunTask(DialTLS(srv.port, std::make_shared<Config>(base)));
    ASSERT_FALSE(r.err()) << r.err().Text();
    EXPECT_EQ(r.value()->NegotiatedProtocol(), k.chosen) << k.chosen;
    EXPECT_EQ(r.value()->PeerCertificates(), std::vector<std::string>{c.stranger.DER()});
    r.value()->Close();
  }
}

// Reads until want bytes came or the stream fails; the count and the error.
Task<std::pair<std::size_t, Error>> ReadCount(std::shared_ptr<Conn> c, std::size_t want) {
  std::array<std::byte, 4096> buf;
  std::size_t got = 0;
  while (got < want) {
    auto r = co_await c->Read(buf);
    got += r.value();
    if (r.err()) co_return std::pair{got, r.err()};
  }
  co_return std::pair{got, Error()};
}

Task<Error> WriteMany(std::shared_ptr<Conn> c, int n, std::size_t size) {
  std::string msg(size, 'w');
  for (int i = 0; i < n; ++i) {
    auto w = co_await c->Write(std::as_bytes(std::span(msg)));
    if (w.err()) co_return w.err();
  }
  co_return Error();
}

Task<std::shared_ptr<Conn>> AcceptTLS(net::ListenerPtr ln, ServerContextPtr sctx) {
  auto a = co_await ln->Accept();
  if (a.err()) co_return nullptr;
  ServerResult r = co_await Server(Context::Background(), a.value(), sctx);
  co_return r.err ? nullptr : r.conn;
}

// Our server on a loopback listener and a client setting that pins its
// certificate; Connect gives one connected client and server.
struct LoopbackTLS {
  ServerContextPtr sctx;
  net::ListenerPtr ln;
  Config base;
  LoopbackTLS() {
    const Chain& c = TheChain();
    auto [pair, perr] = NewTLSKeyPairLoader(c.stranger.CertPEM(), c.stranger.KeyPEM());
    EXPECT_FALSE(perr);
    auto scfg = std::make_shared<ServerConfig>();
    scfg->Certificate = pair;
    auto [ctx, serr] = NewServerContext(scfg);
    EXPECT_FALSE(serr) << serr.Text();
    sctx = ctx;
    auto [l, lerr] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(lerr) << lerr.Text();
    ln = l;
    base.ServerName = "a.test";
    EXPECT_FALSE(GetTLSConfig(base, CalculateFingerprint(c.stranger.DER()), "", ""));
  }
  ~LoopbackTLS() {
    if (ln) ln->Close();
  }
  // Client, then server; both null on a failure.
  std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Connect() {
    auto accepted = asio::co_spawn(rt::NewStrand(), AcceptTLS(ln, sctx), asio::use_future);
    ClientResult cr = RunTask(DialTLS(ln->LocalAddr().Port(), std::make_shared<Config>(base)));
    std::shared_ptr<Conn> server = accepted.get();
    EXPECT_FALSE(cr.err()) << cr.err().Text();
    EXPECT_TRUE(server);
    if (cr.err() || !server) return {};
    return {cr.value(), server};
  }
};

// One reader and one writer at each end, each on a strand of its own so
// they run on different threads at once: full duplex through one engine.
TEST(TLSServer, ReaderAndWriterOnTwoThreadsAtOnce) {
  LoopbackTLS tls;
  ASSERT_TRUE(tls.ln && tls.sctx);
  constexpr int kWrites = 4000;
  constexpr std::size_t kSize = 150;
  for (int round = 0; round < 3; ++round) {
    auto [client, server] = tls.Connect();
    ASSERT_TRUE(client);
    auto serverReads = asio::co_spawn(rt::NewStrand(), ReadCount(server, kWrites * kSize), asio::use_future);
    auto clientReads = asio::co_spawn(rt::NewStrand(), ReadCount(client, kWrites * kSize), asio::use_future);
    auto serverWrites = asio::co_spawn(rt::NewStrand(), WriteMany(server, kWrites, kSize), asio::use_future);
    auto clientWrites = asio::co_spawn(rt::NewStrand(), WriteMany(client, kWrites, kSize), asio::use_future);
    Error sw = serverWrites.get(), cw = clientWrites.get();
    EXPECT_FALSE(sw) << sw.Text();
    EXPECT_FALSE(cw) << cw.Text();
    auto [sn, se] = serverReads.get();
    auto [cn, ce] = clientReads.get();
    EXPECT_EQ(sn, kWrites * kSize) << se.Text();
    EXPECT_EQ(cn, kWrites * kSize) << ce.Text();
    client->Close();
    server->Close();
  }
}

Task<IoResult> ReadOnce(std::shared_ptr<Conn> c, std::span<std::byte> b) { co_return co_await c->Read(b); }

// A read takes every record that has arrived, up to its size; once a flow
// has asked for the connection beneath (to step below at a record boundary)
// a read delivers from one record only.
TEST(TLSServer, ReadTakesTheRecordsThatArrived) {
  LoopbackTLS tls;
  ASSERT_TRUE(tls.ln && tls.sctx);
  constexpr std::size_t kRecord = 16384;
  for (bool stepsBelow : {false, true}) {
    SCOPED_TRACE(stepsBelow ? "one record per read" : "records as they came");
    auto [client, server] = tls.Connect();
    ASSERT_TRUE(client);
    auto* records = dynamic_cast<net::RecordAccess*>(server.get());
    ASSERT_NE(records, nullptr);
    if (stepsBelow) {
      ASSERT_TRUE(records->RawConn());
    }
    // Two records (one full) in one write; the bytes have arrived before
    // the server reads.
    std::string msg(kRecord + 1000, 'r');
    ASSERT_FALSE(RunTask(client->Write(std::as_bytes(std::span(msg)))).err());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::byte> b(65536);
    IoResult r = RunTask(ReadOnce(server, b));
    ASSERT_FALSE(r.err()) << r.err().Text();
    EXPECT_EQ(r.value(), stepsBelow ? kRecord : msg.size());
    auto [rest, rerr] = RunTask(ReadCount(server, msg.size() - r.value()));
    EXPECT_EQ(rest, msg.size() - r.value()) << rerr.Text();
    client->Close();
    server->Close();
  }
}

Task<net::BufferReadResult> WaitOnce(net::ReadWaiter* w) { co_return co_await w->WaitReadBuffer(); }

// A copier's buffers: every record that has arrived in one pooled buffer, but
// no record cut at a buffer's end; the headroom it asked for kept, the bytes in
// order to the end of the stream, and one record per buffer once a flow has
// asked for the connection beneath.
TEST(TLSServer, CopierBuffersTakeTheRecordsThatArrived) {
  LoopbackTLS tls;
  ASSERT_TRUE(tls.ln && tls.sctx);
  constexpr std::size_t kRecord = 16384;
  struct Case {
    bool stepsBelow;
    std::size_t front, rear;
  };
  for (const Case& k : {Case{false, 0, 0}, Case{false, 24, 16}, Case{true, 24, 16}}) {
    const bool stepsBelow = k.stepsBelow;
    SCOPED_TRACE(std::string(stepsBelow ? "one record per buffer" : "records as they came") + ", headroom " +
                 std::to_string(k.front));
    auto [client, server] = tls.Connect();
    ASSERT_TRUE(client);
    auto* waiter = dynamic_cast<net::ReadWaiter*>(server.get());
    ASSERT_NE(waiter, nullptr);
    net::ReadWaitOptions opts;
    opts.frontHeadroom = k.front;
    opts.rearHeadroom = k.rear;
    EXPECT_FALSE(waiter->InitializeReadWaiter(opts));
    if (stepsBelow) {
      ASSERT_TRUE(dynamic_cast<net::RecordAccess*>(server.get())->RawConn());
    }
    // Three writes of uneven sizes, the first of two records (one full), the
    // second of six full ones and a short one; the stream counts up so a
    // byte lost or moved shows.
    constexpr std::size_t kSecond = 6 * kRecord + 1696;
    std::vector<std::byte> sent(kRecord + 1000 + kSecond + 5);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::byte>(i * 7 + i / 251);
    std::span<const std::byte> all(sent);
    ASSERT_FALSE(RunTask(client->Write(all.first(kRecord + 1000))).err());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    net::BufferReadResult first = RunTask(WaitOnce(waiter));
    ASSERT_FALSE(first.err()) << first.err().Text();
    EXPECT_EQ(first.value().Len(), stepsBelow ? kRecord : kRecord + 1000);
    EXPECT_EQ(first.value().FrontHeadroom(), k.front);
    std::vector<std::byte> got(first.value().Bytes().begin(), first.value().Bytes().end());
    ASSERT_FALSE(RunTask(client->Write(all.subspan(kRecord + 1000, kSecond))).err());
    ASSERT_FALSE(RunTask(client->Write(all.last(5))).err());
    client->Close();
    // All has arrived: the reads find more full records than a buffer holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Where the records of the three writes end.
    std::vector<std::size_t> ends = {kRecord, kRecord + 1000};
    for (std::size_t i = 1; i <= 6; ++i) ends.push_back(kRecord + 1000 + i * kRecord);
    ends.push_back(kRecord + 1000 + kSecond);
    ends.push_back(sent.size());
    Error end;
    std::size_t largest = 0;
    while (!end) {
      net::BufferReadResult r = RunTask(WaitOnce(waiter));
      EXPECT_LE(r.value().Len(), stepsBelow ? kRecord : 65536u);
      if (!r.value().IsEmpty()) {
        EXPECT_EQ(r.value().FrontHeadroom(), k.front);
        EXPECT_TRUE(r.value().IsManaged()) << "a buffer from fresh storage";
        got.insert(got.end(), r.value().Bytes().begin(), r.value().Bytes().end());
        largest = std::max(largest, r.value().Len());
        EXPECT_NE(std::find(ends.begin(), ends.end(), got.size()), ends.end()) << "a buffer ends at " << got.size();
      }
      end = r.err();
    }
    EXPECT_TRUE(end.Is(errors::EOF_())) << end.Text();
    // Without headroom a buffer holds four full records.
    if (!stepsBelow && k.front == 0) {
      EXPECT_EQ(largest, 4 * kRecord);
    }
    EXPECT_TRUE(got == sent) << got.size() << " bytes of " << sent.size();
    server->Close();
  }
}

// A destination that keeps what a copier writes, the size of each write,
// and fails every write once `room` bytes were taken.
class RecordingConn final : public testing::ScriptConn {
 public:
  explicit RecordingConn(std::size_t room = SIZE_MAX) : room_(room) {}
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (written.size() + p.size() > room_) co_return IoResult{0, Error::New("peer gone")};
    sizes.push_back(p.size());
    co_return co_await ScriptConn::Write(p);
  }
  std::vector<std::size_t> sizes;

 private:
  std::size_t room_;
};

// A copier moving the stream out of the engine: every record that arrived
// in one write, larger than one pool block when that much waited, the bytes
// in order to the client's close; once a flow may step below, one record at
// a time through the copier's own reads. A destination that fails ends the
// copy with its error.
TEST(TLSServer, CopierWritesEveryRecordThatArrived) {
  LoopbackTLS tls;
  ASSERT_TRUE(tls.ln && tls.sctx);
  constexpr std::size_t kRecord = 16384;
  struct Case {
    const char* what;
    bool stepsBelow;
    std::size_t room;      // what the destination takes before it fails
    std::size_t largest;   // at least one write this large
  };
  const Case cases[] = {
      {"records as they came", false, SIZE_MAX, 5 * kRecord},
      {"one flow may step below", true, SIZE_MAX, kRecord},
      {"the destination fails", false, 100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [client, server] = tls.Connect();
    ASSERT_TRUE(client);
    if (c.stepsBelow) {
      ASSERT_TRUE(dynamic_cast<net::RecordAccess*>(server.get())->RawConn());
    }
    std::vector<std::byte> sent(20 * kRecord + 777);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::byte>(i * 11 + i / 241);
    std::span<const std::byte> all(sent);
    // Most of it waits before the copy starts; the rest comes during it.
    ASSERT_FALSE(RunTask(client->Write(all.first(12 * kRecord + 5))).err());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto dst = std::make_shared<RecordingConn>(c.room);
    auto copied = asio::co_spawn(server->GetExecutor(), net::Copy(dst, server), asio::use_future);
    ASSERT_FALSE(RunTask(client->Write(all.subspan(12 * kRecord + 5))).err());
    client->Close();
    IoResult r = copied.get();
    std::vector<std::byte> got(reinterpret_cast<const std::byte*>(dst->written.data()),
                               reinterpret_cast<const std::byte*>(dst->written.data()) + dst->written.size());
    EXPECT_EQ(r.value(), got.size());
    if (c.room != SIZE_MAX) {
      EXPECT_TRUE(r.err()) << "no error from a failed destination";
      EXPECT_LE(got.size(), c.room);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << "a prefix of the stream";
    } else {
      EXPECT_FALSE(r.err()) << r.err().Text();
      EXPECT_TRUE(got == sent) << got.size() << " bytes of " << sent.size();
      EXPECT_GE(*std::max_element(dst->sizes.begin(), dst->sizes.end()), c.largest) << ::testing::PrintToString(dst->sizes);
      if (c.stepsBelow) {
        EXPECT_LE(*std::max_element(dst->sizes.begin(), dst->sizes.end()), kRecord);
      }
    }
    server->Close();
  }
}

// A client that stalls in the handshake is closed after the server's bound;
// one that finished its handshake may stay silent longer than that.
TEST(TLSServer, HandshakeIsBounded) {
  const Chain& c = TheChain();
  auto [pair, perr] = NewTLSKeyPairLoader(c.stranger.CertPEM(), c.stranger.KeyPEM());
  ASSERT_FALSE(perr);
  auto scfg = std::make_shared<ServerConfig>();
  scfg->Certificate = pair;
  scfg->HandshakeTimeout = std::chrono::milliseconds(200);
  OurServer srv(scfg);

  for (std::string sent : {std::string(), std::string("\x16\x03\x01\x00", 4)}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(srv.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!sent.empty()) {
      ASSERT_EQ(::send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    }
    auto start = std::chrono::steady_clock::now();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the server never closed a stalled handshake";
    char b[64];
    EXPECT_LE(::recv(fd, b, sizeof b, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ::close(fd);
  }

  auto quiet = [](int port, ConfigPtr cfg) -> Task<std::string> {
    ClientResult r = co_await DialTLS(port, cfg);
    if (r.err()) co_return "error: " + r.err().Text();
    // Past the handshake's limit by the clock; the pause proves that nothing
    // closes the connection once the handshake is done.
    rt::testing::AdvanceClock(std::chrono::seconds(1));
    co_await rt::Sleep(std::chrono::milliseconds(50));
    std::string hello = "hi";
    co_await r.value()->Write(std::as_bytes(std::span(hello)));
    std::array<std::byte, 64> buf;
    auto got = co_await r.value()->Read(buf);
    r.value()->Close();
    if (got.err()) co_return "error: " + got.err().Text();
    co_return std::string(reinterpret_cast<const char*>(buf.data()), got.value());
  };
  auto [cfg, err] = ClientConfig("a.test", false, CalculateFingerprint(c.stranger.DER()));
  ASSERT_FALSE(err);
  EXPECT_EQ(RunTask(quiet(srv.port, cfg)), "echo:hi");
}

TEST(TLSServer, OpensslClientSeesTheReloadedPair) {
  testsupport::TempDir dir("tls-reload");
  CertMaker a(CertMaker::Options().Cn("first").Names({"DNS:a.test"}));
  CertMaker b(CertMaker::Options().Cn("second").Names({"DNS:a.test"}));
  std::string oldHome = constant::KernelPaths().HomeDir();
  constant::KernelPaths().SetHomeDir(dir.Path());
  dir.Write("s.crt", a.CertPEM());
  dir.Write("s.key", a.KeyPEM());
  auto [loader, err] = NewTLSKeyPairLoader("s.crt", "s.key");
  ASSERT_FALSE(err) << err.Text();
  auto scfg = std::make_shared<ServerConfig>();
  scfg->Certificate = loader;
  OurServer srv(scfg);
  std::string openssl = testsupport::FindProgram("openssl");
  ASSERT_FALSE(openssl.empty()) << "openssl is needed (Debian package openssl)";
  auto subject = [&] {
    std::string out = dir.Join("s_client.out");
    std::string cmd = "echo hi | timeout 20 " + openssl + " s_client -connect 127.0.0.1:" + std::to_string(srv.port) +
                      " -servername a.test >" + out + " 2>&1";
    std::system(cmd.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  };
  EXPECT_NE(subject().find("CN = first"), std::string::npos);
  dir.Write("s.crt", b.CertPEM());
  dir.Write("s.key", b.KeyPEM());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return subject().find("CN = second") != std::string::npos; },
                                     std::chrono::seconds(5), std::chrono::milliseconds(20)));
  EXPECT_GE(srv.served->load(), 2);
  constant::KernelPaths().SetHomeDir(oldHome);
}

}  // namespace
}  // namespace ostrel::tls
