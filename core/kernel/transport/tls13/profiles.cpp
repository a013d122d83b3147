#include "core/kernel/transport/tls13/profiles.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <string>

namespace ostrel::transport::tls13 {

namespace {

using E = Ext;
constexpr std::uint16_t G = kGrease;

const std::vector<std::uint16_t> kChromeSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                                  0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<std::uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

HelloShape Chrome(bool alps, bool shuffle, bool ech, std::uint16_t pqGroup, bool newAlps = false) {
  HelloShape s;
  s.cipherSuites = kChromeSuites;
  s.groups = {G, kGroupX25519, kGroupP256, kGroupP384};
  s.keyShares = {G, kGroupX25519};
  if (pqGroup) {
    s.groups.insert(s.groups.begin() + 1, pqGroup);
    s.keyShares.insert(s.keyShares.begin() + 1, pqGroup);
  }
  s.versions = {G, kVersionTls13, kVersionTls12};
  s.signatureAlgorithms = kChromeSigAlgs;
  s.certCompression = {2};  // brotli
  s.alpn = {"h2", "http/1.1"};
  s.applicationSettings = {"h2"};
  s.extensions = {E::kGrease,       E::kServerName,          E::kExtendedMasterSecret, E::kRenegotiationInfo,
                  E::kSupportedGroups, E::kEcPointFormats,   E::kSessionTicket,        E::kAlpn,
                  E::kStatusRequest, E::kSignatureAlgorithms, E::kSct,                 E::kKeyShare,
                  E::kPskModes,      E::kSupportedVersions,  E::kCompressCertificate};
  if (alps) s.extensions.push_back(newAlps ? E::kApplicationSettingsNew : E::kApplicationSettings);
  if (ech) s.extensions.push_back(E::kEchGrease);
  s.extensions.push_back(E::kGreaseLast);
  s.extensions.push_back(E::kPadding);
  s.extensions.push_back(E::kPreSharedKey);
  s.shuffle = shuffle;
  return s;
}

HelloShape Firefox120() {
  HelloShape s;
  s.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                    0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.groups = {kGroupX25519, kGroupP256, kGroupP384, kGroupP521, kGroupFfdhe2048, kGroupFfdhe3072};
  s.keyShares = {kGroupX25519, kGroupP256};
  s.versions = {kVersionTls13, kVersionTls12};
  s.signatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  s.delegatedCredentials = {0x0403, 0x0503, 0x0603, 0x0203};
  s.alpn = {"h2", "http/1.1"};
  s.recordSizeLimit = 0x4001;
  s.extensions = {E::kServerName,    E::kExtendedMasterSecret, E::kRenegotiationInfo, E::kSupportedGroups,
                  E::kEcPointFormats, E::kSessionTicket,       E::kAlpn,              E::kStatusRequest,
                  E::kDelegatedCredentials, E::kKeyShare,      E::kSupportedVersions, E::kSignatureAlgorithms,
                  E::kPskModes,      E::kRecordSizeLimit,      E::kEchGrease};
  return s;
}

HelloShape Apple(bool ios) {
  HelloShape s;
  if (ios)
    s.cipherSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8,
                      0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c,
                      0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  else
    s.cipherSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                      0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.groups = {G, kGroupX25519, kGroupP256, kGroupP384, kGroupP521};
  s.keyShares = {G, kGroupX25519};
  s.versions = {G, kVersionTls13, kVersionTls12, 0x0302, 0x0301};
  s.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.certCompression = {1};  // zlib
  s.alpn = {"h2", "http/1.1"};
  s.extensions = {E::kGrease,         E::kServerName,    E::kExtendedMasterSecret, E::kRenegotiationInfo,
                  E::kSupportedGroups, E::kEcPointFormats, E::kAlpn,               E::kStatusRequest,
                  E::kSignatureAlgorithms, E::kSct,       E::kKeyShare,            E::kPskModes,
                  E::kSupportedVersions};
  if (!ios) s.extensions.push_back(E::kCompressCertificate);
  s.extensions.push_back(E::kGreaseLast);
  s.extensions.push_back(E::kPadding);
  return s;
}

HelloShape Android11() {
  HelloShape s;
  s.cipherSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
                    0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.groups = {kGroupX25519, kGroupP256, kGroupP384};
  s.keyShares = {kGroupX25519};
  s.versions = {kVersionTls13, kVersionTls12};
  s.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.alpn = {"h2", "http/1.1"};
  s.extensions = {E::kServerName,   E::kExtendedMasterSecret, E::kRenegotiationInfo,   E::kSupportedGroups,
                  E::kEcPointFormats, E::kSessionTicket,      E::kAlpn,                E::kStatusRequest,
                  E::kSignatureAlgorithms, E::kKeyShare,      E::kPskModes,            E::kSupportedVersions,
                  E::kPadding};
  return s;
}

// Chrome of 2020, which Edge 85 and the 360 browser build on.
HelloShape Chrome83(bool oldVersions) {
  HelloShape s = Chrome(false, false, false, 0);
  if (oldVersions) {
    s.versions = {G, kVersionTls13, kVersionTls12, 0x0302, 0x0301};
    s.cipherSuites.push_back(0x000a);
  }
  return s;
}

std::map<std::string, std::shared_ptr<const HelloShape>> MakeTable() {
  auto p = [](HelloShape s) { return std::make_shared<const HelloShape>(std::move(s)); };
  return {
      {"Chrome/133", p(Chrome(true, true, true, kGroupX25519MLKEM768, true))},
      {"Chrome/120", p(Chrome(true, true, true, 0))},
      {"Chrome/100_PSK", p(Chrome(true, false, false, 0))},
      {"Chrome/106", p(Chrome(true, true, false, 0))},
      {"Chrome/114_PSK", p(Chrome(true, true, false, 0))},
      {"Chrome/115_PQ", p(Chrome(true, true, false, kGroupX25519Kyber768Draft))},
      {"Chrome/115_PQ_PSK", p(Chrome(true, true, false, kGroupX25519Kyber768Draft))},
      {"Firefox/120", p(Firefox120())},
      {"Safari/16.0", p(Apple(false))},
      {"iOS/14", p(Apple(true))},
      {"Android/11", p(Android11())},
      {"Edge/85", p(Chrome83(false))},
      {"360Browser/7.5", p(Chrome83(true))},
      {"QQBrowser/11.1", p(Chrome(true, false, false, 0))},
  };
}

}  // namespace

std::shared_ptr<const HelloShape> BrowserHello(std::string_view family, std::string_view version) {
  static const auto table = MakeTable();
  auto it = table.find(std::string(family) + "/" + std::string(version));
  return it == table.end() ? nullptr : it->second;
}

std::shared_ptr<const HelloShape> RandomizedHello(std::uint64_t seed, const RandomWeights& w) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  auto chance = [&](double p) { return u(rng) < p; };
  HelloShape s;
  bool grease = chance(w.grease);
  bool tls13 = chance(w.tls13MaxVersion);
  if (grease) s.cipherSuites.push_back(G);
  std::vector<std::uint16_t> suites13 = {0x1301, 0x1302, 0x1303};
  std::vector<std::uint16_t> suites12 = {0xc02b, 0xc02f};
  if (chance(w.aes256)) suites12.insert(suites12.end(), {0xc02c, 0xc030});
  if (chance(w.chacha)) suites12.insert(suites12.end(), {0xcca9, 0xcca8});
  std::shuffle(suites12.begin(), suites12.end(), rng);
  if (tls13) s.cipherSuites.insert(s.cipherSuites.end(), suites13.begin(), suites13.end());
  s.cipherSuites.insert(s.cipherSuites.end(), suites12.begin(), suites12.end());
  s.groups = {kGroupX25519, kGroupP256, kGroupP384};
  if (grease) s.groups.insert(s.groups.begin(), G);
  bool p256First = chance(w.firstKeyShareP256);
  s.keyShares = p256First ? std::vector<std::uint16_t>{kGroupP256, kGroupX25519} : std::vector<std::uint16_t>{kGroupX25519};
  s.versions = tls13 ? std::vector<std::uint16_t>{kVersionTls13, kVersionTls12} : std::vector<std::uint16_t>{kVersionTls12};
  if (grease) s.versions.insert(s.versions.begin(), G);
  s.signatureAlgorithms = kChromeSigAlgs;
  s.certCompression = {2};
  s.alpn = {"h2", "http/1.1"};
  std::vector<E> exts = {E::kServerName, E::kSupportedGroups, E::kEcPointFormats, E::kSignatureAlgorithms, E::kAlpn};
  if (tls13) exts.insert(exts.end(), {E::kKeyShare, E::kSupportedVersions});
  if (chance(w.extendedMasterSecret)) exts.push_back(E::kExtendedMasterSecret);
  if (chance(w.renegotiationInfo)) exts.push_back(E::kRenegotiationInfo);
  if (chance(w.sessionTicket)) exts.push_back(E::kSessionTicket);
  if (chance(w.statusRequest)) exts.push_back(E::kStatusRequest);
  if (chance(w.sct)) exts.push_back(E::kSct);
  if (tls13 && chance(w.pskModes)) exts.push_back(E::kPskModes);
  if (chance(w.certCompression)) exts.push_back(E::kCompressCertificate);
  std::shuffle(exts.begin(), exts.end(), rng);
  if (grease) {
    exts.insert(exts.begin(), E::kGrease);
    exts.push_back(E::kGreaseLast);
  }
  if (chance(w.padding)) exts.push_back(E::kPadding);
  s.extensions = std::move(exts);
  return std::make_shared<const HelloShape>(std::move(s));
}

}  // namespace ostrel::transport::tls13
