/*
 * Checks how fingerprint names become client ids, what hello shape stands behind an id, and how a
 * Config is turned into the engine's own configuration. A name goes through GetFingerprint to an
 * id and from there through HelloShapeOf to a shape. The two tests that alter a shape build a
 * ClientHello from the result and parse it back, so they judge the encoded message and not the
 * shape's fields. The UConfig test calls the resulting verify callback by hand, without a
 * handshake.
 */
#include "core/kernel/component/tls/certs.hpp"
#include "core/kernel/component/tls/fingerprint.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ostrel::tls {
namespace {

// Rows with found false still compare the id, so a miss must come back with an empty Client and
// Version.
TEST(Fingerprint, Names) {
  struct Case {
    const char* name;
    bool found;
    const char* client;
    const char* version;
  };
  const Case cases[] = {
      {"", false, "", ""},
      {"none", false, "", ""},
      {"Chrome", false, "", ""},  // names are lower case
      {"chrome", true, "Chrome", "133"},
      {"firefox", true, "Firefox", "120"},
      {"safari", true, "Safari", "16.0"},
      {"ios", true, "iOS", "14"},
      {"android", true, "Android", "11"},
      {"edge", true, "Edge", "85"},
      {"360", true, "360Browser", "7.5"},
      {"qq", true, "QQBrowser", "11.1"},
      {"chrome120", true, "Chrome", "120"},
      {"firefox120", true, "Firefox", "120"},
      {"safari16", true, "Safari", "16.0"},
      {"chrome_psk", true, "Chrome", "100_PSK"},
      {"chrome_psk_shuffle", true, "Chrome", "106"},
      {"chrome_padding_psk_shuffle", true, "Chrome", "114_PSK"},
      {"chrome_pq", true, "Chrome", "115_PQ"},
      {"chrome_pq_psk", true, "Chrome", "115_PQ_PSK"},
      {"randomized", true, "Randomized", "0"},
  };
  for (const auto& tc : cases) {
    auto [id, found] = GetFingerprint(tc.name);
    EXPECT_EQ(found, tc.found) << tc.name;
    EXPECT_EQ(id.Client, tc.client) << tc.name;
    EXPECT_EQ(id.Version, tc.version) << tc.name;
    // An id alone is not enough to dial with: a name added to the lookup also needs a shape, or it
    // fails here.
    if (found) { EXPECT_TRUE(HelloShapeOf(id)) << tc.name << " has no hello shape"; }
  }
}

TEST(Fingerprint, RandomIsPickedOnce) {
  auto [a, fa] = GetFingerprint("random");
  ASSERT_TRUE(fa);
  // If the pick were made anew on each call, with four equally likely ids, all twenty lookups
  // would match the first with a chance of one in 4^20.
  for (int i = 0; i < 20; ++i) {
    auto [b, fb] = GetFingerprint("random");
    ASSERT_TRUE(fb);
    EXPECT_EQ(a.Str(), b.Str());
  }
  // Str() joins client and version with a dash. These are the ids that the plain names chrome,
  // safari, ios and firefox give in the table above.
  const char* allowed[] = {"Chrome-133", "Safari-16.0", "iOS-14", "Firefox-120"};
  EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), a.Str()), std::end(allowed)) << a.Str();
}

TEST(Fingerprint, RandomizedAlwaysTls13NeverP256First) {
  auto [id, found] = GetFingerprint("randomized");
  ASSERT_TRUE(found);
  ASSERT_TRUE(id.Seed);
  auto shape = HelloShapeOf(id);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape, HelloShapeOf(id));  // one seed, one shape
  EXPECT_NE(std::find(shape->versions.begin(), shape->versions.end(), transport::tls13::kVersionTls13), shape->versions.end());
  // Asserted, not expected, because front() on an empty list is undefined.
  ASSERT_FALSE(shape->keyShares.empty());
  EXPECT_NE(shape->keyShares.front(), transport::tls13::kGroupP256);
}

// The WebSocket upgrade is an HTTP/1.1 request, so a server that picked h2 from the hello could
// not answer it.
TEST(Fingerprint, WebsocketHelloOffersOnlyHttp11) {
  for (const char* name : {"chrome", "firefox", "safari"}) {
    auto base = HelloShapeOf(GetFingerprint(name).first);
    for (bool dropAlpn : {false, true}) {
      // A copy, so that the erase below leaves base whole for the next pass.
      auto shape = std::make_shared<transport::tls13::HelloShape>(*base);
      // With the extension gone, WebsocketHelloSpec has to add it and not merely change its value.
      if (dropAlpn) std::erase(shape->extensions, transport::tls13::Ext::kAlpn);
      auto ws = WebsocketHelloSpec(*shape);
      transport::tls13::HelloOptions opts;
      opts.serverName = "example.com";
      opts.alpn = {"h2", "http/1.1"};  // what the configuration asks is overruled
      auto [st, err] = transport::tls13::BuildClientHello(*ws, opts);
      ASSERT_FALSE(err);
      // Skips the handshake header, one type byte and three length bytes, since the parser takes
      // the body.
      auto [h, perr] = transport::tls13::ParseClientHello(transport::tls13::ByteView(st.raw).subspan(4));
      ASSERT_FALSE(perr);
      EXPECT_EQ(h.alpn, std::vector<std::string>{"http/1.1"}) << name << " dropAlpn " << dropAlpn;
    }
  }
}

TEST(Fingerprint, RemovedX25519MLKEM768LeavesNoHybrid) {
  auto shape = RemovedX25519MLKEM768(*HelloShapeOf(GetFingerprint("chrome").first));
  transport::tls13::HelloOptions opts;
  auto [st, err] = transport::tls13::BuildClientHello(*shape, opts);
  ASSERT_FALSE(err);
  auto [h, perr] = transport::tls13::ParseClientHello(transport::tls13::ByteView(st.raw).subspan(4));
  ASSERT_FALSE(perr);
  // The group must leave both lists: TLS 1.3 forbids a key share for a group that the hello does
  // not offer.
  EXPECT_EQ(std::count(h.groups.begin(), h.groups.end(), transport::tls13::kGroupX25519MLKEM768), 0);
  for (const auto& ks : h.keyShares) EXPECT_NE(ks.first, transport::tls13::kGroupX25519MLKEM768);
  EXPECT_NE(std::find(h.groups.begin(), h.groups.end(), transport::tls13::kGroupX25519), h.groups.end());
}

TEST(Fingerprint, UConfigCarriesTheStandardSettings) {
  Config cfg;
  cfg.ServerName = "example.com";
  cfg.InsecureSkipVerify = true;
  cfg.NextProtos = {"h2"};
  std::string seenName;
  std::size_t seenCerts = 0;
  cfg.VerifyConnection = [&](const std::vector<std::string>& der, std::string_view name) {
    seenName = std::string(name);
    seenCerts = der.size();
    return Error{};
  };
  auto pair = NewRandomTLSKeyPair("p256");
  ASSERT_FALSE(pair.Err);
  auto [loader, lerr] = NewTLSKeyPairLoader(pair.CertPEM, pair.KeyPEM);
  ASSERT_FALSE(lerr) << lerr.Text();
  cfg.ClientCertificate = loader;
  auto [u, err] = UConfig(cfg);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u->serverName, "example.com");
  EXPECT_TRUE(u->insecureSkipVerify);
  EXPECT_EQ(u->nextProtos, cfg.NextProtos);
  // No RootCAs are set at this point, yet the engine must still be given roots.
  EXPECT_TRUE(u->roots);
  ASSERT_TRUE(u->clientCertificate);
  EXPECT_EQ(u->clientCertificate->chain.size(), 1u);
  // A pin replaces the engine's chain check and sees the chain and the name.
  ASSERT_TRUE(u->verifyConnection);
  // The state holds no server name, so the name the callback sees must come from the Config. The
  // two entries are not real certificates; they show that the bytes are handed on unparsed.
  transport::tls13::ConnectionState st;
  st.peerCertificates = {transport::tls13::Bytes{1, 2}, transport::tls13::Bytes{3}};
  EXPECT_FALSE(u->verifyConnection(st));
  EXPECT_EQ(seenName, "example.com");
  EXPECT_EQ(seenCerts, 2u);
  // Roots of a private pool reach the engine.
  cfg.RootCAs = std::make_shared<CertPool>();
  auto [withPool, perr] = UConfig(cfg);
  ASSERT_FALSE(perr);
  EXPECT_TRUE(withPool->rootsOwner);
}

}  // namespace
}  // namespace ostrel::tls
