// The engine's TLS connection over any kernel stream: TLS 1.3 client and
// server (TLS 1.2 ECDHE-AEAD on the client when the hello offers it), behind
// the kernel's Conn. Reads and writes run on the wrapped connection's
// executor; one reader and one writer may work at once once the handshake is
// done.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/record_access.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/tls13/crypto.hpp"
#include "core/kernel/transport/tls13/ech.hpp"
#include "core/kernel/transport/tls13/hello.hpp"

typedef struct x509_store_st X509_STORE;

namespace ostrel::transport::tls13 {

struct ConnectionState {
  std::uint16_t version = 0;
  std::uint16_t cipherSuite = 0;
  std::uint16_t group = 0;  // of the key exchange
  bool handshakeComplete = false;
  std::string serverName;
  std::string negotiatedProtocol;
  std::vector<Bytes> peerCertificates;  // DER, leaf first
  bool echAccepted = false;
  // The configurations a server that refused ECH offered instead.
  Bytes echRetryConfigs;
};

struct ClientConfig {
  std::string serverName;
  bool insecureSkipVerify = false;
  std::optional<std::array<std::uint8_t, 32>> pin;
  std::vector<std::string> nextProtos;
  X509_STORE* roots = nullptr;  // null: the system's
  std::shared_ptr<X509_STORE> rootsOwner;  // keeps roots alive when set
  // The hello's shape; null for the engine's own.
  std::shared_ptr<const HelloShape> shape;
  // Runs on the built hello before it goes out; may rewrite bytes of raw
  // (not its length).
  std::function<Error(ClientHelloState&)> editHello;
  // Replaces the chain check when set; runs once the server's certificate
  // and its signature over the handshake are in.
  std::function<Error(const ConnectionState&)> verifyConnection;
  std::optional<Certificate> clientCertificate;
  // An ECH configuration list: the hello goes out encrypted inside one
  // that names only the configuration's public name.
  Bytes echConfigList;
  // CertificateVerify schemes taken besides those the hello offers.
  std::vector<std::uint16_t> alsoAcceptSchemes;
  // The clock certificates are checked against; the local one when unset.
  std::function<std::time_t()> now;
};

struct ServerConfig {
  Certificate certificate;
  std::vector<std::string> nextProtos;
  // Signs with this scheme whatever the client lists (0: one it lists).
  std::uint16_t forceScheme = 0;
  // Key exchange groups in the server's order of preference.
  std::vector<std::uint16_t> groups{kGroupX25519MLKEM768, kGroupX25519, kGroupP256};
  std::vector<std::uint16_t> cipherSuites{kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256};
  // ECH keys; getEchKeys, when set, is asked at every handshake instead.
  std::vector<EchKey> echKeys;
  std::function<std::vector<EchKey>()> getEchKeys;
};

// Alert descriptions.
namespace alert {
inline constexpr std::uint8_t kCloseNotify = 0;
inline constexpr std::uint8_t kUnexpectedMessage = 10;
inline constexpr std::uint8_t kBadRecordMac = 20;
inline constexpr std::uint8_t kRecordOverflow = 22;
inline constexpr std::uint8_t kHandshakeFailure = 40;
inline constexpr std::uint8_t kBadCertificate = 42;
inline constexpr std::uint8_t kIllegalParameter = 47;
inline constexpr std::uint8_t kDecodeError = 50;
inline constexpr std::uint8_t kDecryptError = 51;
inline constexpr std::uint8_t kProtocolVersion = 70;
inline constexpr std::uint8_t kInternalError = 80;
inline constexpr std::uint8_t kMissingExtension = 109;
inline constexpr std::uint8_t kNoApplicationProtocol = 120;
}  // namespace alert

// A TLS 1.3 connection whose handshake ran elsewhere: its suite, both
// traffic secrets of generation 0, and the bytes received after the
// handshake that no one has read yet.
struct EstablishedKeys {
  bool client = false;
  std::uint16_t cipherSuite = 0;
  Bytes readSecret, writeSecret;
  Bytes received;
};

class Engine;

class Conn final : public net::ConnWrapper<Conn>, public net::RecordAccess {
 public:
  static std::shared_ptr<Conn> Client(net::ConnPtr inner, std::shared_ptr<const ClientConfig> cfg);
  static std::shared_ptr<Conn> Server(net::ConnPtr inner, std::shared_ptr<const ServerConfig> cfg);
  // Carries the records of an established connection; null when the suite
  // is not one the engine runs.
  static std::shared_ptr<Conn> Established(net::ConnPtr inner, const EstablishedKeys& keys);
  Conn(net::ConnPtr inner, std::unique_ptr<Engine> engine);
  ~Conn() override;

  // Runs the handshake once; later calls return its result. Under ctx, whose
  // end closes the wrapped connection.
  Task<Error> Handshake(ContextPtr ctx = nullptr);
  ConnectionState State() const;
  std::string NegotiatedProtocol() const { return State().negotiatedProtocol; }
  // The ClientHello as sent (client) or received (server), header included.
  const Bytes& ClientHelloRaw() const;

  // Reads run the handshake first when it has not run.
  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  // Sends close_notify; the wrapped connection stays open.
  Task<Error> CloseWrite();
  // Asks for new traffic keys in both directions.
  Task<Error> SendKeyUpdate(bool requestPeer);

  // Decrypted data or received bytes wait: a read may not need the
  // connection below. Reader side only.
  bool Buffered() const;
  // The bytes of write buffer held: none while no write is under way.
  std::size_t WriteBufferBytes() const;
  // From now on a read delivers from one record only (a caller may step
  // below at a record boundary).
  void OneRecordPerRead();

  net::ConnPtr RawConn() const override { return Inner(); }
  bool HandshakeComplete() const override;
  std::uint16_t Version() const override;
  std::vector<std::byte> TakeDecrypted() override;
  std::vector<std::byte> TakeUndecrypted() override;

 private:
  std::unique_ptr<Engine> e_;
};

struct ClientResult {
  std::shared_ptr<Conn> conn;
  Error err;
};
// Wraps conn and runs the handshake under ctx. On failure conn stays open.
Task<ClientResult> Client(ContextPtr ctx, net::ConnPtr conn, std::shared_ptr<const ClientConfig> cfg);
Task<ClientResult> Server(ContextPtr ctx, net::ConnPtr conn, std::shared_ptr<const ServerConfig> cfg);

}  // namespace ostrel::transport::tls13
