#include "core/kernel/component/tls/fingerprint.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/tls13/verify.hpp"

namespace ostrel::tls {

namespace {

struct Table {
  std::map<std::string, ClientHelloID, std::less<>> byName;
};

const Table& Fingerprints() {
  static const Table t = [] {
    Table t;
    auto add = [&](const char* name, const char* client, const char* version) {
      t.byName[name] = ClientHelloID{client, version, std::nullopt, std::nullopt};
    };
    add("chrome", "Chrome", "133");
    add("firefox", "Firefox", "120");
    add("safari", "Safari", "16.0");
    add("ios", "iOS", "14");
    add("android", "Android", "11");
    add("edge", "Edge", "85");
    add("360", "360Browser", "7.5");
    add("qq", "QQBrowser", "11.1");
    add("chrome120", "Chrome", "120");
    add("firefox120", "Firefox", "120");
    add("safari16", "Safari", "16.0");
    add("chrome_psk", "Chrome", "100_PSK");
    add("chrome_psk_shuffle", "Chrome", "106");
    add("chrome_padding_psk_shuffle", "Chrome", "114_PSK");
    add("chrome_pq", "Chrome", "115_PQ");
    add("chrome_pq_psk", "Chrome", "115_PQ_PSK");
    // The randomised profile: a seed drawn once, TLS 1.3 always the highest
    // version and P-256 never the first key share.
    std::random_device rd;
    std::int64_t seed = static_cast<std::int64_t>((static_cast<std::uint64_t>(rd()) << 32) | rd());
    transport::tls13::RandomWeights w;
    w.tls13MaxVersion = 1;
    w.firstKeyShareP256 = 0;
    t.byName["randomized"] = ClientHelloID{"Randomized", "0", seed, w};
    return t;
  }();
  return t;
}

const char* RandomPick() {
  static const char* picked = [] {
    // chrome, safari, ios and firefox with the weights 6, 3, 2 and 1.
    static const char* names[] = {"chrome", "safari", "ios", "firefox"};
    std::random_device rd;
    std::discrete_distribution<int> d({6, 3, 2, 1});
    std::mt19937 rng(rd());
    return names[d(rng)];
  }();
  return picked;
}

}  // namespace

std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return {{}, false};
  const auto& t = Fingerprints().byName;
  if (name == "random") {
    static std::once_flag once;
    std::call_once(once, [] { log::Debugln("initial random HelloID:%s", RandomPick()); });
    auto it = t.find(std::string_view(RandomPick()));
    if (it == t.end()) {
      log::Warnln("error in initial random HelloID:%s", RandomPick());
      return {{}, true};
    }
    log::Debugln("use initial random HelloID:%s", it->second.Client);
    return {it->second, true};
  }
  auto it = t.find(name);
  if (it != t.end()) {
    log::Debugln("use specified fingerprint:%s", it->second.Client);
    return {it->second, true};
  }
  log::Warnln("wrong clientFingerprint:%s", name);
  return {{}, false};
}

std::shared_ptr<const transport::tls13::HelloShape> HelloShapeOf(const ClientHelloID& id) {
  if (id.Client == "Randomized") {
    static std::mutex mu;
    static std::map<std::int64_t, std::shared_ptr<const transport::tls13::HelloShape>> cache;
    std::lock_guard lock(mu);
    auto& s = cache[id.Seed.value_or(0)];
    if (!s) s = transport::tls13::RandomizedHello(static_cast<std::uint64_t>(id.Seed.value_or(0)), id.Weights.value_or(transport::tls13::RandomWeights{}));
    return s;
  }
  return transport::tls13::BrowserHello(id.Client, id.Version);
}

errors::Result<std::shared_ptr<transport::tls13::ClientConfig>> UConfig(const Config& cfg) {
  auto u = std::make_shared<transport::tls13::ClientConfig>();
  u->serverName = cfg.ServerName;
  u->insecureSkipVerify = cfg.InsecureSkipVerify;
  u->nextProtos = cfg.NextProtos;
  // The same pool, pins and clock as the OpenSSL client.
  if (const CertPoolPtr roots = RootsOf(cfg)) {
    auto* store = static_cast<X509_STORE*>(roots->NewStoreRef());
    u->rootsOwner = std::shared_ptr<X509_STORE>(store, X509_STORE_free);
    u->roots = store;
  } else {
    u->roots = transport::tls13::SystemRoots();
  }
  if (cfg.Time) {
    u->now = [clock = cfg.Time] { return std::chrono::system_clock::to_time_t(clock()); };
  }
  if (cfg.VerifyConnection) {
    u->verifyConnection = [verify = cfg.VerifyConnection, name = cfg.ServerName](const transport::tls13::ConnectionState& st) {
      std::vector<std::string> der;
      der.reserve(st.peerCertificates.size());
      for (const auto& c : st.peerCertificates) der.emplace_back(c.begin(), c.end());
      return verify(der, name);
    };
  }
  if (cfg.ClientCertificate) {
    auto pair = cfg.ClientCertificate->Get();
    transport::tls13::Certificate cert;
    for (const auto& c : pair->ChainDER()) cert.chain.emplace_back(c.begin(), c.end());
    auto* key = static_cast<EVP_PKEY*>(pair->NativeKey());
    if (cert.chain.empty() || !key) return {nullptr, Error::New("tls: client certificate without chain or key")};
    EVP_PKEY_up_ref(key);
    cert.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
    u->clientCertificate = std::move(cert);
  }
  return {u, {}};
}

std::shared_ptr<transport::tls13::Conn> UClient(net::ConnPtr conn, std::shared_ptr<transport::tls13::ClientConfig> cfg,
                                     const ClientHelloID& id) {
  if (auto shape = HelloShapeOf(id)) cfg->shape = shape;
  return transport::tls13::Conn::Client(std::move(conn), std::move(cfg));
}

transport::tls13::ConnectionState GetTLSConnectionState(net::Conn* conn) {
  if (auto* t = dynamic_cast<transport::tls13::Conn*>(conn)) return t->State();
  transport::tls13::ConnectionState st;
  if (auto* s = dynamic_cast<Conn*>(conn)) {
    st.handshakeComplete = true;
    st.negotiatedProtocol = s->NegotiatedProtocol();
  }
  return st;
}

std::shared_ptr<const transport::tls13::HelloShape> WebsocketHelloSpec(const transport::tls13::HelloShape& shape) {
  auto s = std::make_shared<transport::tls13::HelloShape>(shape);
  s->alpn = {"http/1.1"};
  s->forceAlpn = true;
  if (std::find(s->extensions.begin(), s->extensions.end(), transport::tls13::Ext::kAlpn) == s->extensions.end())
    s->extensions.push_back(transport::tls13::Ext::kAlpn);
  return s;
}

std::shared_ptr<const transport::tls13::HelloShape> RemovedX25519MLKEM768(const transport::tls13::HelloShape& shape) {
  auto s = std::make_shared<transport::tls13::HelloShape>(shape);
  std::erase(s->groups, transport::tls13::kGroupX25519MLKEM768);
  std::erase(s->keyShares, transport::tls13::kGroupX25519MLKEM768);
  return s;
}

}  // namespace ostrel::tls
