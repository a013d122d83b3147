/*
 * Builds the kernel's TLS client settings and checks server chains against them. GetTLSConfig
 * fills a Config with the clock, a root pool and, where given, a pin verifier and a client key
 * pair; at the handshake, VerifyPeerChain parses the DER chain and VerifyPeer picks the pin, the
 * skip or the ordinary check through OpenSSL. Roots sit in a CertPool that parses its default
 * files only when first listed, counted or turned into a store. The shared pool is replaced as a
 * whole under poolMu, and RootsOf decides which pool a check uses. Locks nest in one order:
 * poolMu, then a pool's own mutex, then the one inside DefaultRoots.
 */
#include "core/kernel/component/tls/config.hpp"

#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include "core/kernel/common/clock/clock.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/x509/verify_error.hpp"
#include "core/kernel/component/tls/internal.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::tls {

namespace detail {

// Reports the newest entry of the thread's OpenSSL error queue and empties the queue, so a second
// call in a row gives "unknown error".
std::string LastSslError() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Reads until OpenSSL returns null, which happens at the end of the text and also at a certificate
// block it can't parse: certificates before such a block are kept, those after it are not reached.
// PEM blocks of other types are skipped.
std::vector<X509Ptr> ReadPEMCerts(std::string_view text) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(text);
  // No passphrase callback: OpenSSL's default would ask the terminal.
  auto none = [](char*, int, int, void*) { return 0; };
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, none, nullptr)) out.emplace_back(x);
  // The loop ends on an error even for good input, because running out of blocks counts as one;
  // left in the queue, it would show up in a later LastSslError.
  ERR_clear_error();
  return out;
}

X509Ptr ParseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past what it parsed, which is what lets the next check compare p with the end
  // of the input.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes after the certificate make it no certificate.
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  ERR_clear_error();
  return X509Ptr(x);
}

std::string ToDER(X509* x) {
  // The first call only measures. The second writes and advances the pointer it is given, hence
  // the separate p; a certificate that can't be encoded gives an empty string.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::string(std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("read %s: input/output error", path);
  return {ss.str(), Error()};
}

}  // namespace detail

using namespace detail;

namespace {

// Only these exact spellings turn a switch on; unset, empty or something like "yes" leaves it off.
bool EnvSwitch(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Read once, at the first use in the process.
struct Switches {
  bool noSystemRoots = EnvSwitch("DISABLE_SYSTEM_CA");
  bool noBundle = EnvSwitch("DISABLE_EMBED_CA");
};
const Switches& GetSwitches() {
  // Later changes to the environment have no effect, so CurrentStamps and DefaultRoots agree on
  // which files count for the life of the process.
  static const Switches s;
  return s;
}

// The built-in bundle: the system's bundle file stands for it.
constexpr const char* kBundlePath = "/etc/ssl/certs/ca-certificates.crt";

std::string BundleText() {
  auto [text, err] = ReadFile(kBundlePath);
  // An unreadable bundle counts as an empty one, so callers add no certificates from it and see no
  // error.
  if (err) return {};
  return text;
}

// The operating system's roots: OpenSSL's default file (SSL_CERT_FILE
// when set).
std::string SystemRootsFile() {
  const char* envFile = std::getenv(X509_get_default_cert_file_env());
  return envFile ? envFile : X509_get_default_cert_file();
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

std::array<unsigned char, 32> Sha256(std::string_view bytes) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

// A certificate with the digest of its DER encoding.
struct Root {
  X509Ptr cert;
  std::array<unsigned char, 32> digest;
};

// What a stat says about a file: when none of it changed, neither did the
// file for our purposes.
struct FileStamp {
  std::string path;
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  // Catches a rewrite that set the modification time back, since the change time still moves.
  std::int64_t ctimeNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp StampOf(const std::string& path) {
  FileStamp s;
  s.path = path;
  struct stat st {};
  // A file that can't be examined keeps present false and zeros elsewhere. Two such stamps of one
  // path are equal, so a file that stays absent causes no new parse, while one that appears does.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

using Roots = std::vector<Root>;

// The switches are fixed, so the list has the same length and order on each call and two lists can
// be compared directly.
std::vector<FileStamp> CurrentStamps() {
  std::vector<FileStamp> now;
  if (!GetSwitches().noSystemRoots) now.push_back(StampOf(SystemRootsFile()));
  if (!GetSwitches().noBundle) now.push_back(StampOf(kBundlePath));
  return now;
}

// The default roots as the store holds them now. A pool reads them once, at
// its first certificate check (parsing the system's roots takes tens of
// milliseconds, which no start should wait for); a stat of the files spares
// the parse when nothing changed since the last pool, so a CA removed from
// the system stops being trusted at the next apply.
std::shared_ptr<const Roots> DefaultRoots() {
  static std::mutex mu;
  static std::vector<FileStamp> stamps;
  static std::shared_ptr<const Roots> roots;
  // Stamps are taken before the files are read. If a file changes in between, the stored stamp is
  // the older one, the next call sees a difference and parses again; stamping afterwards could
  // hide that change.
  std::vector<FileStamp> now = CurrentStamps();
  std::lock_guard g(mu);
  if (roots && now == stamps) return roots;
  auto out = std::make_shared<Roots>();
  std::set<std::array<unsigned char, 32>> seen;
  auto add = [&](const std::string& text) {
    for (auto& c : ReadPEMCerts(text)) {
      auto d = Sha256(ToDER(c.get()));
      // Roots are told apart by the digest of their encoding, so a certificate found in both
      // files, or twice in one, is listed once, at its first place.
      if (seen.insert(d).second) out->push_back(Root{std::move(c), d});
    }
  };
  std::string system;
  if (!GetSwitches().noSystemRoots) {
    auto [text, err] = ReadFile(SystemRootsFile());
    if (!err) system = std::move(text);
  }
  add(system);
  // The system file usually is the bundle itself.
  if (!GetSwitches().noBundle) {
    std::string bundle = BundleText();
    // Equal texts would add nothing, as seen drops the duplicates; the comparison spares parsing
    // the same file twice.
    if (bundle != system) add(bundle);
  }
  stamps = std::move(now);
  // A new list replaces the old one and neither is altered afterwards, so a pool still walking an
  // earlier result, outside this lock, is not disturbed.
  roots = std::move(out);
  return roots;
}

// The module's shared pool and its lock.
std::shared_mutex poolMu;
// Read and replaced only with poolMu held. Configurations hold their own references, so a replaced
// pool lives on for as long as one of them uses it.
CertPoolPtr sharedPool;

// Reads no file: the pool is only marked, and its default roots come in at the first Settle.
CertPoolPtr newSharedPool() {
  auto pool = std::make_shared<CertPool>();
  CertPoolAccess::DeferDefaultRoots(*pool);
  return pool;
}

// The caller must hold poolMu exclusively.
void initializeCertPool() { sharedPool = newSharedPool(); }

// Tries text as PEM first and as a single DER certificate only when no PEM certificate was found.
// AppendPEM counts duplicates too, so adding a certificate the pool already holds succeeds.
Error addTo(CertPool& pool, std::string_view text) {
  if (text.empty()) return Error::New("certificate is empty");
  if (pool.AppendPEM(text) > 0) return {};
  if (!pool.AddDER(text)) return Error::New("add certificate failed");
  return {};
}

// Made once; an empty pool when the bundle holds nothing, so that a
// configuration asking for bundle roots only trusts nothing else.
CertPoolPtr BundlePool() {
  // The bundle file is read once per process, so later changes to it don't reach this pool, unlike
  // the shared pool's default roots. All ZeroTrust configurations share this one object.
  static const CertPoolPtr pool = [] {
    auto p = std::make_shared<CertPool>();
    p->AppendPEM(BundleText());
    return p;
  }();
  return pool;
}

// The store for checks without a pool. It is made once and kept until the process ends, so callers
// borrow it and must not free it.
X509_STORE* SystemStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return s;
  }();
  return store;
}

// Checks chain[0] as the leaf against the anchors in store, with the remaining certificates only
// as untrusted links. An empty name skips the name check, so callers that need one must make sure
// a name is there. The caller keeps ownership of both the certificates and the store.
Error VerifyWithStore(const std::vector<X509*>& chain, X509_STORE* store, WallTime t, std::string_view name,
                      bool clientPurpose) {
  if (chain.empty() || !chain[0]) return Error::New("tls: no certificate from the server");
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack takes no references, which is why sk_X509_free, and not a call that also frees the
  // elements, releases it below.
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
  X509_STORE_CTX* v = X509_STORE_CTX_new();
  Error err;
  if (!v || X509_STORE_CTX_init(v, store, chain[0], untrusted) != 1) {
    err = Error::New("tls: " + LastSslError());
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(v);
    X509_STORE_CTX_set_purpose(v, clientPurpose ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(t));
    // Every pool certificate is an anchor, a CA's intermediate too.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    if (!name.empty()) {
      std::string n(name);
      boost::asio::ip::address ip;
      // An IP literal is matched against the certificate's IP entries, anything else as a host
      // name.
      if (net::ParseIp(n, ip)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str());
      } else {
        // Refuses wildcards that cover only part of a label, such as "www*.example.com";
        // "*.example.com" still matches.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, n.c_str(), n.size());
      }
    }
    // The error is built here because it is read from v, which is freed below.
    if (X509_verify_cert(v) != 1) err = x509::VerifyError(v, chain[0], std::chrono::system_clock::to_time_t(t), name);
  }
  ERR_clear_error();
  X509_STORE_CTX_free(v);
  sk_X509_free(untrusted);
  return err;
}

}  // namespace

namespace detail {

// Null roots mean the system store, but an empty pool does not: it gives a store without anchors,
// so nothing chains up to it.
Error VerifyX509(const std::vector<X509*>& chain, const CertPool* roots, WallTime t, std::string_view name,
                 bool clientPurpose) {
  if (!roots) return VerifyWithStore(chain, SystemStore(), t, name, clientPurpose);
  // This holds its own reference, so the pool may drop or rebuild its store while the check runs.
  StorePtr store(static_cast<X509_STORE*>(roots->NewStoreRef()));
  return VerifyWithStore(chain, store.get(), t, name, clientPurpose);
}

Error VerifyPeer(const std::vector<X509*>& chain, const Config& cfg) {
  if (cfg.VerifyConnection) {
    std::vector<std::string> der;
    der.reserve(chain.size());
    for (X509* x : chain) der.push_back(ToDER(x));
    // The pin's answer is final: neither InsecureSkipVerify nor the root pool is consulted after
    // it, whichever way it went.
    return cfg.VerifyConnection(der, cfg.ServerName);
  }
  if (cfg.InsecureSkipVerify) return {};
  // VerifyWithStore would take an empty name as "don't check the name", so a missing ServerName
  // has to be refused here.
  if (cfg.ServerName.empty()) return Error::New("tls: either ServerName or InsecureSkipVerify must be specified");
  WallTime t = cfg.Time ? cfg.Time() : std::chrono::system_clock::now();
  // Holds the pool for the whole check, even if the shared pool is replaced meanwhile.
  const CertPoolPtr roots = RootsOf(cfg);
  return VerifyX509(chain, roots.get(), t, cfg.ServerName);
}

}  // namespace detail

// ---- CertPool

struct CertPool::State {
  // Guards all the fields below. They are mutable because const readers such as Size and DER may
  // have to bring in the default roots first.
  mutable std::mutex mu;
  mutable std::vector<X509Ptr> certs;
  // Digests of the certificates held, so none is stored twice whichever way it arrives.
  mutable std::set<std::array<unsigned char, 32>> seen;
  mutable StorePtr store;  // rebuilt after a change
  mutable bool rootsPending = false;
  // Never cleared, not even once another pool has taken its place: that is how RootsOf recognises
  // a configuration still holding an earlier shared pool.
  bool shared = false;  // made as the shared pool
  std::uint64_t additions = 0;

  // Puts the deferred default roots before what was added meanwhile.
  void Settle() const {
    // Must be called with mu held; it does its work once per pool. With default roots A, X, B and
    // X already added, seen rejects X, merged starts as A, B and the result is A, B, X. The
    // additions count stays untouched.
    if (!rootsPending) return;
    rootsPending = false;
    std::vector<X509Ptr> merged;
    const std::shared_ptr<const Roots> roots = DefaultRoots();
    for (const Root& r : *roots) {
      if (!seen.insert(r.digest).second) continue;
      // The X509 objects belong to the cached root list too, so the pool takes a reference of its
      // own to each.
      X509_up_ref(r.cert.get());
      merged.emplace_back(r.cert.get());
    }
    if (merged.empty()) return;
    for (auto& c : certs) merged.push_back(std::move(c));
    certs = std::move(merged);
    store.reset();
  }
};

void CertPoolAccess::DeferDefaultRoots(CertPool& pool) {
  std::lock_guard g(pool.s_->mu);
  pool.s_->rootsPending = true;
  pool.s_->shared = true;
}

bool CertPoolAccess::IsShared(const CertPool& pool) {
  std::lock_guard g(pool.s_->mu);
  return pool.s_->shared;
}

CertPool::CertPool() : s_(std::make_unique<State>()) {}
CertPool::~CertPool() = default;

int CertPool::AppendPEM(std::string_view text) {
  // Parsed before the lock is taken, so readers don't wait for it.
  auto certs = ReadPEMCerts(text);
  std::lock_guard g(s_->mu);
  int n = 0;
  for (auto& c : certs) {
    std::string der = ToDER(c.get());
    if (s_->seen.insert(Sha256(der)).second) {
      s_->certs.push_back(std::move(c));
      ++s_->additions;
    }
    // Counts duplicates as well: a text with the same new certificate twice returns 2 but raises
    // additions by 1.
    ++n;
  }
  if (n > 0) s_->store.reset();
  return n;
}

bool CertPool::AddDER(std::string_view der) {
  X509Ptr x = ParseDER(der);
  if (!x) return false;
  std::lock_guard g(s_->mu);
  // A certificate already present still returns true, but leaves the store and the count as they
  // are.
  if (s_->seen.insert(Sha256(der)).second) {
    s_->certs.push_back(std::move(x));
    ++s_->additions;
    s_->store.reset();
  }
  return true;
}

void CertPool::AddAll(const CertPool& other) {
  // DER() returns copies and has released other's lock by the time AddDER takes this pool's, so
  // the two locks are never held together and a pool may even be passed to itself.
  for (const auto& der : other.DER()) AddDER(der);
}

std::size_t CertPool::Size() const {
  std::lock_guard g(s_->mu);
  s_->Settle();
  return s_->certs.size();
}

std::uint64_t CertPool::Additions() const {
  std::lock_guard g(s_->mu);
  // Does not settle, so asking for the count never triggers a parse of the default roots.
  return s_->additions;
}

std::vector<std::string> CertPool::DER() const {
  std::lock_guard g(s_->mu);
  s_->Settle();
  std::vector<std::string> out;
  out.reserve(s_->certs.size());
  for (const auto& c : s_->certs) out.push_back(ToDER(c.get()));
  return out;
}

void* CertPool::NewStoreRef() const {
  std::lock_guard g(s_->mu);
  s_->Settle();
  // A change to the pool drops the cached store and the next call builds a fresh one. Stores
  // already handed out are not altered, so a check in progress keeps the set of roots it started
  // with.
  if (!s_->store) {
    StorePtr st(X509_STORE_new());
    for (const auto& c : s_->certs) X509_STORE_add_cert(st.get(), c.get());
    ERR_clear_error();
    s_->store = std::move(st);
  }
  // One reference stays with the pool and this one goes to the caller, who has to free it.
  X509_STORE_up_ref(s_->store.get());
  return s_->store.get();
}

// ---- the shared pool

CertPoolPtr GetCertPool() {
  // Exclusive even for a plain read, because the first call creates the pool.
  std::unique_lock g(poolMu);
  if (!sharedPool) initializeCertPool();
  return sharedPool;
}

void ResetCertificate() {
  std::unique_lock g(poolMu);
  // Certificates added to the old pool are not carried over.
  initializeCertPool();
}

std::string DefaultRootsStamp() {
  std::string out;
  // One line per file, with the fields divided by "|"; a missing file shows its path followed by
  // six zeros. With both sources switched off the result is empty.
  for (const FileStamp& s : CurrentStamps()) {
    out += s.path + '|' + (s.present ? '1' : '0') + '|' + std::to_string(s.dev) + '|' + std::to_string(s.ino) + '|' +
           std::to_string(s.size) + '|' + std::to_string(s.mtimeNs) + '|' + std::to_string(s.ctimeNs) + '\n';
  }
  return out;
}

Error AddCertificate(std::string_view text) {
  if (text.empty()) return Error::New("certificate is empty");
  // Held during the whole addition, so a replacement can't slip in and leave the certificate in a
  // pool that is no longer the shared one.
  std::unique_lock g(poolMu);
  if (!sharedPool) initializeCertPool();
  return addTo(*sharedPool, text);
}

std::vector<std::pair<std::size_t, Error>> ReplaceCertificates(const std::vector<std::string>& texts) {
  // Built without poolMu, so other threads go on using the old pool. What AddCertificate puts into
  // that one meanwhile is lost at the swap.
  CertPoolPtr next = newSharedPool();
  std::vector<std::pair<std::size_t, Error>> refused;
  // A refused text stops neither the others nor the swap: with a good text, an empty one and a
  // good one, the result is a single error at index 1 and both good texts are in the pool.
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (Error e = addTo(*next, texts[i])) refused.emplace_back(i, std::move(e));
  std::unique_lock g(poolMu);
  sharedPool = std::move(next);
  return refused;
}

CertPoolPtr RootsOf(const Config& cfg) {
  // A pool the caller made itself is not marked shared and is used as it stands, even with
  // FollowSharedPool set.
  if (cfg.FollowSharedPool && cfg.RootCAs && CertPoolAccess::IsShared(*cfg.RootCAs)) return GetCertPool();
  return cfg.RootCAs;
}

// ---- pins

std::string CalculateFingerprint(std::string_view bytes) {
  auto d = Sha256(bytes);
  return Hex(d.data(), d.size());
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "U+0020 ' '", as the decoder's messages show a byte.
std::string ByteText(char c) {
  char buf[32];
  // The inner cast keeps a byte above 0x7F from being sign-extended: 0xE9 prints as U+00E9, not
  // U+FFFFFFE9.
  std::snprintf(buf, sizeof buf, "U+%04X '%c'", static_cast<unsigned>(static_cast<unsigned char>(c)), c);
  return buf;
}

// Goes from left to right and stops at the first problem, so "abz" reports the byte z, while "abc"
// reports the odd length. Bytes decoded before an error stay in out.
Error DecodeHex(std::string_view hex, std::vector<unsigned char>& out) {
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexVal(hex[i]);
    if (hi < 0) return Error::New("encoding/hex: invalid byte: " + ByteText(hex[i]));
    if (i + 1 == hex.size()) return Error::New("encoding/hex: odd length hex string");
    int lo = HexVal(hex[i + 1]);
    if (lo < 0) return Error::New("encoding/hex: invalid byte: " + ByteText(hex[i + 1]));
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return {};
}

}  // namespace

errors::Result<PeerCertVerifier> NewFingerprintVerifier(std::string_view fingerprint, Clock clock) {
  static constexpr std::string_view kBrowsers[] = {"chrome", "firefox", "safari", "ios",    "android",
                                                   "edge",   "360",     "qq",     "random", "randomized"};
  // The match is exact. "Chrome" gets past it and fails in DecodeHex instead, where C is a digit
  // but h is not.
  for (auto b : kBrowsers)
    if (fingerprint == b)
      return {nullptr, Error::New("`fingerprint` is used for TLS certificate pinning. If you need to specify the "
                                  "browser fingerprint, use `client-fingerprint`")};
  std::string hex;
  // Colons are dropped wherever they stand, blanks only at the two ends; a blank between digits is
  // an invalid byte.
  for (char c : fingerprint)
    if (c != ':') hex.push_back(c);
  std::string_view trimmed = hex;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  std::vector<unsigned char> raw;
  if (Error e = DecodeHex(trimmed, raw)) return {nullptr, Errorf("fingerprint string decode error: %w", e)};
  // 64 digits give the 32 bytes needed; a SHA-1 fingerprint of 40 digits gives 20 and is refused.
  if (raw.size() != 32) return {nullptr, Error::New("fingerprint string length error,need sha256 fingerprint")};
  std::array<unsigned char, 32> pin{};
  std::copy(raw.begin(), raw.end(), pin.begin());
  PeerCertVerifier v = [pin, clock = std::move(clock)](const std::vector<std::string>& chain,
                                                       std::string_view serverName) -> Error {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (Sha256(chain[i]) != pin) continue;
      // A pinned leaf is accepted on its digest alone, without looking at name, dates or issuer.
      if (i == 0) return {};
      // The pinned certificate is the only root the leaf may chain up to.
      std::vector<X509Ptr> parsed;
      std::vector<X509*> path;
      // Takes the leaf up to and including the pinned certificate. With a match at position 2 that
      // is 0, 1 and 2; whatever the server sent after it is ignored.
      for (std::size_t j = 0; j <= i; ++j) {
        parsed.push_back(ParseDER(chain[j]));
        if (!parsed.back()) return Error::New("tls: failed to parse certificate from server");
        path.push_back(parsed.back().get());
      }
      StorePtr store(X509_STORE_new());
      // The pinned certificate may be an intermediate that is not self-signed; it can end the
      // chain because VerifyWithStore allows partial chains.
      X509_STORE_add_cert(store.get(), path[i]);
      WallTime t = clock ? clock() : std::chrono::system_clock::now();
      return VerifyWithStore(path, store.get(), t, serverName, false);
    }
    return Error::New("certificate fingerprints do not match");
  };
  return {std::move(v), {}};
}

// ---- GetTLSConfig

errors::Result<std::shared_ptr<Config>> GetTLSConfig(Option option) {
  std::shared_ptr<Config> cfg = option.TLSConfig ? std::move(option.TLSConfig) : std::make_shared<Config>();
  cfg->Time = [] { return clock::Now(); };
  cfg->RootCAs = option.ZeroTrust ? BundlePool() : GetCertPool();
  cfg->FollowSharedPool = !option.ZeroTrust;
  if (!option.Fingerprint.empty()) {
    // The verifier gets its own copy of the clock just set, so setting Time later doesn't change
    // the time a pin is checked at.
    auto [v, err] = NewFingerprintVerifier(option.Fingerprint, cfg->Time);
    if (err) return {nullptr, err};
    cfg->VerifyConnection = std::move(v);
  } else if (cfg->InsecureSkipVerify) {
    log::Warnln("[TLS] the certificate of %s is not checked (skip-cert-verify)",
                cfg->ServerName.empty() ? std::string("the server") : cfg->ServerName);
  }
  // One of the two is enough to call the loader, so half a pair is passed on to it and not
  // silently ignored.
  if (!option.Certificate.empty() || !option.PrivateKey.empty()) {
    auto [loader, err] = NewTLSKeyPairLoader(option.Certificate, option.PrivateKey);
    if (err) return {nullptr, err};
    cfg->ClientCertificate = std::move(loader);
  }
  return {std::move(cfg), {}};
}

Error GetTLSConfig(Config& cfg, std::string_view fingerprint, std::string_view certificate,
                   std::string_view privateKey) {
  Option o;
  // Works on a copy and assigns it back only on success, so cfg is unchanged after an error.
  // ZeroTrust stays false here, which means the shared pool.
  o.TLSConfig = std::make_shared<Config>(cfg);
  o.Fingerprint = std::string(fingerprint);
  o.Certificate = std::string(certificate);
  o.PrivateKey = std::string(privateKey);
  auto [done, err] = GetTLSConfig(std::move(o));
  if (err) return err;
  cfg = *done;
  return {};
}

// A single certificate that doesn't parse rejects the whole list. The raw pointers in chain are
// valid only as long as owned lives, so both travel in one ParsedChain.
std::optional<ParsedChain> detail::ParseChainDER(const std::vector<std::string>& der) {
  ParsedChain p;
  for (const auto& d : der) {
    p.owned.push_back(ParseDER(d));
    if (!p.owned.back()) return std::nullopt;
    p.chain.push_back(p.owned.back().get());
  }
  return p;
}

Error VerifyPeerChain(const std::vector<std::string>& derChain, const Config& cfg) {
  // Parsing comes before the rules in VerifyPeer, so a malformed certificate fails even with
  // InsecureSkipVerify set.
  auto parsed = ParseChainDER(derChain);
  if (!parsed) return Error::New("tls: failed to parse certificate from server");
  return VerifyPeer(parsed->chain, cfg);
}

std::string CertificateFingerprint(std::string_view pem) {
  auto certs = ReadPEMCerts(pem);
  if (certs.empty()) return {};
  // Hashes the DER encoding, not the PEM text, so line wrapping makes no difference and the result
  // can be used as a pin for that certificate.
  return CalculateFingerprint(ToDER(certs[0].get()));
}

}  // namespace ostrel::tls
