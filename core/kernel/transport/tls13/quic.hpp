// The engine's TLS 1.3 handshake for QUIC (RFC 9001): handshake messages in
// and out per encryption level (carried in CRYPTO frames by the transport),
// traffic secrets handed over per level, the transport parameters
// extension, session tickets with 0-RTT, client certificates and ECH. No
// records: QUIC protects its own packets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <deque>
#include <string>
#include <vector>

#include "core/kernel/transport/tls13/crypto.hpp"
#include "core/kernel/transport/tls13/ech.hpp"

namespace ostrel::transport::tls13 {

enum class QuicLevel : std::uint8_t { kInitial = 0, kEarly = 1, kHandshake = 2, kApplication = 3 };

inline constexpr std::uint16_t kExtQuicTransportParams = 0x39;

struct QuicEvents {
  // Traffic secrets of a level; an empty view for a direction without one.
  std::function<void(QuicLevel, std::uint16_t suite, ByteView read, ByteView write)> secret;
  // Handshake bytes to send at a level.
  std::function<void(QuicLevel, ByteView)> send;
  // The peer's transport parameters; false refuses them.
  std::function<bool(ByteView)> peerParams;
  // Client: a session ticket (opaque) for a later connection to the server.
  std::function<void(Bytes)> ticket;
};

struct QuicClientSettings {
  std::string serverName;
  std::vector<std::string> alpn;
  // Decides on the server's chain (DER, leaf first) for the name given: the
  // server name, or the ECH public name where the server refused ECH.
  std::function<Error(const std::vector<Bytes>& chain, const std::string& name)> verify;
  std::optional<Certificate> clientCertificate;
  Bytes echConfigList;  // ECH is offered when set
  Bytes params;         // our transport parameters
  Bytes ticket;         // one handed out by the ticket event earlier
  bool earlyData = false;
};

struct QuicServerSettings {
  // Asked at each handshake, so a reloaded certificate is used at once.
  std::function<std::shared_ptr<const Certificate>()> certificate;
  std::vector<std::string> alpn;
  bool earlyData = false;
  bool requestClientCertificate = false, requireClientCertificate = false;
  // Decides on the client's chain; an empty chain where one is required.
  std::function<Error(const std::vector<Bytes>& chain)> verifyClient;
  std::function<std::vector<EchKey>()> echKeys;
};

// What the connections of one listener share: the settings, the key that
// seals session tickets and the tickets whose early data was taken.
class QuicServerState {
 public:
  explicit QuicServerState(QuicServerSettings s);
  ~QuicServerState();
  const QuicServerSettings settings;
  Bytes SealTicket(ByteView plain);
  std::optional<Bytes> OpenTicket(ByteView ticket);
  // False when this ticket already carried early data (one use each, so a
  // replayed hello gets no 0-RTT).
  bool FirstUse(ByteView ticket);

 private:
  std::mutex mu_;
  Bytes key_;
  std::set<Bytes> seen_;
  std::deque<Bytes> seenOrder_;
};

class QuicHandshake {
 public:
  static std::unique_ptr<QuicHandshake> Client(QuicClientSettings s, QuicEvents ev);
  static std::unique_ptr<QuicHandshake> Server(std::shared_ptr<QuicServerState> state, Bytes params, QuicEvents ev);
  ~QuicHandshake();

  // Client: sends the ClientHello (and hands over the 0-RTT secret).
  Error Start();
  // Handshake bytes received at a level. The error's alert is Alert().
  Error Provide(QuicLevel level, ByteView data);
  // Server: a NewSessionTicket once the handshake is done.
  Error SendTicket();
  bool Done() const;
  std::uint8_t Alert() const;
  bool Resuming() const;  // client: a ticket is offered
  bool EarlyDataAccepted() const;
  std::string Alpn() const;
  // Server: the name the client asked for (the inner one under ECH).
  std::string ServerName() const;
  bool EchAccepted() const;
  // Client: the configurations a server that refused ECH sent instead, once
  // its certificate for the public name and its Finished have been checked.
  const Bytes& EchRetryConfigs() const;
  const std::vector<Bytes>& PeerCertificates() const;
  // The ClientHello as sent (client; the outer one under ECH) or as read
  // (server; the inner one when ECH opened it).
  const Bytes& ClientHelloRaw() const;
  // Keying material (RFC 8446 section 7.5); fails before the handshake ends.
  errors::Result<Bytes> Export(ByteView label, ByteView context, std::size_t n) const;

  struct Impl;

 private:
  explicit QuicHandshake(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> im_;
};

}  // namespace ostrel::transport::tls13
