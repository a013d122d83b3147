// The TLS 1.3 handshake of a QUIC connection, from the kernel's own TLS 1.3
// engine: handshake bytes in and out per encryption level, secrets per
// level, and the transport parameters extension.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/quic/protection.hpp"
#include "core/kernel/transport/tls13/ech.hpp"

namespace ostrel::transport::quic {

enum class Level : std::uint8_t { Initial = 0, Early = 1, Handshake = 2, Application = 3 };

// Session tickets kept by a client for resumption and 0-RTT, per server name.
class TicketCache {
 public:
  virtual ~TicketCache() = default;
  virtual std::vector<std::uint8_t> Get(const std::string& key) = 0;
  virtual void Put(const std::string& key, std::vector<std::uint8_t> ticket) = 0;
};
std::shared_ptr<TicketCache> NewTicketCache(std::size_t capacity);

// A certificate chain (leaf first, DER) with the PKCS #8 DER key of its leaf.
struct KeyPairDER {
  std::vector<std::string> chain;
  std::string key;
};
using KeyPairSource = std::function<KeyPairDER()>;

// Checks the chain the server sent (leaf first, DER) for serverName. The
// kernel's TLS configuration supplies it, so QUIC verifies exactly as the
// other TLS clients do.
using PeerChainVerifier = std::function<Error(const std::vector<std::string>& derChain, std::string_view serverName)>;

struct TlsClientConfig {
  std::string serverName;
  std::vector<std::string> alpn;
  // When set it alone decides on the server's chain; skipVerify and caFile
  // are then ignored.
  PeerChainVerifier verifyPeer;
  bool skipVerify = false;
  std::string caFile;  // without verifyPeer: empty means the system's trust store
  // The client certificate, asked for at each handshake (so reloads count);
  // else PEM files.
  KeyPairSource clientCertificate;
  std::string certFile, keyFile;
  std::shared_ptr<TicketCache> tickets;
  // An ECH configuration list: the hello then names only its public name.
  std::vector<std::uint8_t> echConfigList;
  // For dialers: asked for the list (of serverName) at each dial, as the
  // TCP side does.
  std::function<Task<errors::Result<std::vector<std::uint8_t>>>(ContextPtr, std::string)> echConfigs;
  // Told the configurations a server that refused ECH offered instead.
  std::function<void(std::vector<std::uint8_t>)> echRetry;
};

struct TlsServerConfig {
  std::string certFile, keyFile;  // PEM files, unless certificate is set
  std::vector<std::string> alpn;
  bool enableEarlyData = false;
  // The server's pair, taken when the listener starts.
  KeyPairSource certificate;
  // Client certificates: asked for in the handshake; when required, a client
  // without one is refused.
  bool requestClientCertificate = false, requireClientCertificate = false;
  // The client's chain must lead to a root of this PEM file, unless
  // verifyClient is set and alone decides (it gets an empty server name).
  std::string clientCaFile;
  PeerChainVerifier verifyClient;
  // ECH keys, asked at each handshake.
  std::function<std::vector<tls13::EchKey>()> echKeys;
};

// Shared server state: credentials and the session-ticket key.
class TlsServerContext;
errors::Result<std::shared_ptr<TlsServerContext>> NewTlsServerContext(const TlsServerConfig& cfg);

class TlsSession {
 public:
  struct Hooks {
    std::function<void(Level, Suite, const std::uint8_t* read, const std::uint8_t* write, std::size_t)> secret;
    std::function<void(Level, Bytes)> handshakeData;
    std::function<void(std::uint8_t alert)> alert;
    // Called with the peer's transport parameters; false refuses them.
    std::function<bool(Bytes)> peerParams;
    // Client: bytes kept with each session ticket (the server's transport
    // parameters, which bound 0-RTT data on the next connection).
    std::function<std::vector<std::uint8_t>()> ticketExtra;
  };
  static errors::Result<std::unique_ptr<TlsSession>> Client(const TlsClientConfig& cfg, std::vector<std::uint8_t> params,
                                                            Hooks hooks);
  static errors::Result<std::unique_ptr<TlsSession>> Server(const std::shared_ptr<TlsServerContext>& ctx,
                                                            std::vector<std::uint8_t> params, Hooks hooks);
  ~TlsSession();

  // Feeds handshake bytes received at a level and advances the handshake.
  // The error carries the TLS alert to send, when there is one.
  Error Provide(Level level, Bytes data);
  // Starts the client's handshake (its ClientHello).
  Error Start();
  bool Done() const;
  std::string Alpn() const;
  // Whether the server accepted our early data.
  bool EarlyDataAccepted() const;
  // Keying material exported from the session (RFC 8446 section 7.5); fails
  // before the handshake has completed.
  errors::Result<std::vector<std::uint8_t>> ExportKeyingMaterial(Bytes label, Bytes context, std::size_t n) const;
  // Whether the client was resuming with a ticket (0-RTT possible).
  bool Resuming() const;
  // Client: what was kept with the ticket in use.
  const std::vector<std::uint8_t>& TicketExtra() const { return ticketExtra_; }
  // Server: sends a session ticket after the handshake.
  Error SendTicket();
  std::uint8_t lastAlert() const { return alert_; }
  // Server: the name the client asked for (the inner one under ECH).
  std::string ServerName() const;
  bool EchAccepted() const;
  // Client: the configurations a server that refused ECH sent instead.
  std::vector<std::uint8_t> EchRetryConfigs() const;
  // The peer's certificates (DER, leaf first).
  std::vector<std::string> PeerCertificates() const;
  // The ClientHello as sent (client) or as read (server).
  std::vector<std::uint8_t> ClientHelloRaw() const;

 private:
  TlsSession() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::uint8_t> ticketExtra_;
  std::uint8_t alert_ = 0;
};

}  // namespace ostrel::transport::quic
