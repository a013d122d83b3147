// The kernel's one TLS configuration: the shared root pool (system roots,
// the built-in bundle and the configured extra roots), certificate pins, the
// kernel clock and client certificates. Every TLS client of the kernel, on
// either engine, completes its settings through GetTLSConfig and checks the
// server's chain through VerifyPeerChain, so the rules live here once.
// OpenSSL stays inside the .cpp files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/component/tls/certs.hpp"

namespace ostrel::tls {

using WallTime = std::chrono::system_clock::time_point;
using Clock = std::function<WallTime()>;

// A set of root certificates. Shared: a configuration keeps the pool it was
// given, so certificates added to that pool later reach it too, while a
// reset of the shared pool makes a new one. Safe to read during handshakes
// while another thread adds to it.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every PEM certificate of text; the number taken.
  int AppendPEM(std::string_view text);
  // Adds one DER certificate; false when it does not parse.
  bool AddDER(std::string_view der);
  // Adds every certificate of other.
  void AddAll(const CertPool& other);
  std::size_t Size() const;
  // Certificates taken by AppendPEM and AddDER so far (not the default
  // roots), for telling whether the pool changed since.
  std::uint64_t Additions() const;
  // The DER encodings, in the order added; default roots first.
  std::vector<std::string> DER() const;

  // For the engines: an X509_STORE* holding the pool as it is now (one
  // reference, free it with X509_STORE_free). Rebuilt only after a change.
  void* NewStoreRef() const;

 private:
  friend struct CertPoolAccess;
  struct State;
  std::unique_ptr<State> s_;
};
// The shared pool's default roots are parsed at the pool's first use.
struct CertPoolAccess {
  static void DeferDefaultRoots(CertPool& pool);
  // Whether the pool was made as the shared pool (of some apply).
  static bool IsShared(const CertPool& pool);
};
using CertPoolPtr = std::shared_ptr<CertPool>;

// Checks the server's certificates (leaf first, DER) against a pin; see
// NewFingerprintVerifier.
using PeerCertVerifier = std::function<Error(const std::vector<std::string>& derChain, std::string_view serverName)>;

// Per-connection client settings.
struct Config {
  // SNI and the name the certificate must carry; an IP literal is checked
  // against the certificate's IP entries and sends no SNI.
  std::string ServerName;
  // Accept any chain. Ignored when a pin is set: the pin decides then.
  bool InsecureSkipVerify = false;
  // ALPN protocols, in order of preference; empty sends none.
  std::vector<std::string> NextProtos;
  // Trust anchors; null: the system's default roots.
  CertPoolPtr RootCAs;
  // Set by GetTLSConfig: while RootCAs is a shared pool, chains are checked
  // against the shared pool in force at the handshake, so settings made
  // before an apply replaced the pool (an outbound built while its
  // configuration is parsed) trust what that apply added.
  bool FollowSharedPool = false;
  // The time certificates are checked at; empty: the local clock.
  Clock Time;
  // Replaces chain and name verification when set (certificate pins).
  PeerCertVerifier VerifyConnection;
  // The client certificate offered whatever the server's request names.
  KeyPairLoaderPtr ClientCertificate;
};
using ConfigPtr = std::shared_ptr<const Config>;

// What a TLS client passes to GetTLSConfig.
struct Option {
  std::shared_ptr<Config> TLSConfig;  // null: a new empty one
  std::string Fingerprint;            // a SHA-256 pin; empty: none
  // Only roots of the built-in bundle. The bundle is empty in this build,
  // so such a configuration trusts no chain at all (fails closed).
  bool ZeroTrust = false;
  std::string Certificate;  // client certificate chain (PEM text or path)
  std::string PrivateKey;   // its key (PEM text or path)
};

// Completes option.TLSConfig: the kernel clock, the roots, the pin (which
// then replaces ordinary verification) and the client certificate. Errors:
// the pin's and the key pair's.
errors::Result<std::shared_ptr<Config>> GetTLSConfig(Option option);

// The same for a configuration held by value (completed in place).
Error GetTLSConfig(Config& cfg, std::string_view fingerprint, std::string_view certificate,
                   std::string_view privateKey);

// The shared root pool, made on first use (system roots unless
// DISABLE_SYSTEM_CA, plus the built-in bundle unless DISABLE_EMBED_CA; the
// switches read once per process, the roots at each pool's first
// certificate check or listing).
CertPoolPtr GetCertPool();
// Rebuilds the shared pool; configurations made earlier keep the old one
// (unless they follow the shared pool). The new pool reads the system's
// roots as they are then.
void ResetCertificate();
// Builds a new shared pool from the default roots and texts (each PEM
// certificates or one DER certificate) and puts it in place in one step, so
// a handshake meanwhile sees the old pool or the new one whole. The refused
// texts' errors, by their index in texts (AddCertificate's texts).
std::vector<std::pair<std::size_t, Error>> ReplaceCertificates(const std::vector<std::string>& texts);
// The roots cfg's chains are checked against: the shared pool in force when
// cfg follows it, else cfg.RootCAs (null: the system's roots).
CertPoolPtr RootsOf(const Config& cfg);
// Changes whenever a file of the default roots changes; a stat, no read.
std::string DefaultRootsStamp();
// Adds PEM certificates, or one DER certificate, to the shared pool.
// Errors: "certificate is empty", "add certificate failed".
Error AddCertificate(std::string_view text);

// A pin verifier: 64 hex digits, ":" allowed between them, blanks around
// them. A browser name is refused with a hint to `client-fingerprint`.
// The verifier accepts a chain whose leaf matches at once; one matching at
// a later position when the leaf chains up to it for serverName at clock's
// time; anything else fails with "certificate fingerprints do not match".
errors::Result<PeerCertVerifier> NewFingerprintVerifier(std::string_view fingerprint, Clock clock);

// The lower-case hex SHA-256 of bytes, no separators.
std::string CalculateFingerprint(std::string_view bytes);

// The one chain check both engines use. derChain is what the server sent
// (leaf first, DER); an engine in a lower layer takes it as a callback, e.g.
//   [cfg](const std::vector<std::string>& der) { return tls::VerifyPeerChain(der, *cfg); }
// Its client certificate, when cfg.ClientCertificate is set, is
// cfg.ClientCertificate->Get() (ChainDER / PrivateKeyDER). Order of rules:
//   1. cfg.VerifyConnection set: its result alone (pins);
//   2. cfg.InsecureSkipVerify: accepted;
//   3. else the leaf must chain up to cfg.RootCAs (system roots when null)
//      through the other certificates, be valid at cfg.Time() (local time
//      when empty) and carry cfg.ServerName (host name or IP literal).
// The error texts are those of the OpenSSL client:
//   "certificate fingerprints do not match",
//   "tls: failed to verify certificate: x509: certificate signed by unknown authority",
//   "tls: failed to verify certificate: x509: certificate has expired or is not yet valid: ...",
//   "tls: failed to verify certificate: x509: certificate is valid for a, b, not c",
//   "tls: no certificate from the server", ...
Error VerifyPeerChain(const std::vector<std::string>& derChain, const Config& cfg);

// The lower-case hex SHA-256 of the first certificate of a PEM text (tests
// and log lines); empty when there is none.
std::string CertificateFingerprint(std::string_view pem);

}  // namespace ostrel::tls
