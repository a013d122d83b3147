// REALITY: the authentication a client seals into its hello's session id,
// the certificate by which the server proves it read it, and the server
// side that hands authenticated clients a TLS connection and relays every
// other client byte for byte to a real site.
#pragma once

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/kernel/transport/tls13/conn.hpp"

namespace ostrel::transport::tls13 {

// Offset of the 32-byte session id in a ClientHello message (header included).
inline constexpr std::size_t kRealitySessionIdOffset = 39;

// HKDF-SHA256 of the X25519 secret, salted with the first 20 bytes of the
// client random, info "REALITY".
Bytes RealityAuthKey(ByteView shared, ByteView clientRandom);
// Seals plain (16 bytes) with AES-256-GCM under authKey, nonce the last 12
// bytes of the random, over the hello whose session id is zero; the 32
// bytes go into the hello's session id.
bool SealRealitySessionId(ByteView authKey, ByteView clientRandom, Bytes& rawHello, ByteView plain);
// The reverse, on a received hello; nullopt when it does not open.
std::optional<std::array<std::uint8_t, 16>> OpenRealitySessionId(ByteView authKey, ByteView clientRandom,
                                                                  ByteView rawHello);
// HMAC-SHA512 keyed with authKey over the Ed25519 public key: the
// "signature" of the server's certificate.
Bytes RealityCertificateMac(ByteView authKey, ByteView ed25519Public);
// Whether the leaf (DER) is such a certificate for authKey.
bool IsRealityCertificate(ByteView authKey, ByteView leafDer);
// A fresh Ed25519 certificate for serverName whose signature field is the
// MAC above.
errors::Result<Certificate> MakeRealityCertificate(ByteView authKey, const std::string& serverName);

// A rate limit of one relay direction: unlimited for the first afterBytes,
// then a token bucket of bytesPerSec (0: no limit) holding at most
// max(burstBytesPerSec, bytesPerSec).
struct RealityLimit {
  std::uint64_t afterBytes = 0;
  std::uint64_t bytesPerSec = 0;
  std::uint64_t burstBytesPerSec = 0;
};

struct RealityServerConfig {
  std::array<std::uint8_t, 32> privateKey{};
  std::set<std::array<std::uint8_t, 8>> shortIds;
  std::set<std::string> serverNames;
  std::chrono::nanoseconds maxTimeDifference{0};  // 0: unchecked
  std::function<std::time_t()> now;               // the local clock when unset
  // How long a client may take to send its hello.
  std::chrono::seconds helloTimeout{15};
  std::vector<std::string> nextProtos;
  RealityLimit fallbackUpload;    // client to decoy
  RealityLimit fallbackDownload;  // decoy to client
};

// Dials the decoy site.
using RealityDial = std::function<Task<errors::Result<net::ConnPtr>>()>;

struct RealityServeResult {
  std::shared_ptr<Conn> conn;  // set for an authenticated client
  Error err;                   // why not; the raw connection is closed then
  bool relayed = false;        // the client went to the decoy
};

// Runs the REALITY server side over raw: dials the decoy first, reads the
// hello, and either finishes a TLS 1.3 handshake for an authenticated client
// or relays the client to the decoy until both sides end.
Task<RealityServeResult> RealityServe(net::ConnPtr raw, std::shared_ptr<const RealityServerConfig> cfg,
                                      RealityDial dial);

// The outcome of checking a hello, for tests and the log.
struct RealityCheck {
  bool ok = false;
  std::string why;
  Bytes authKey;
};
RealityCheck CheckRealityHello(const RealityServerConfig& cfg, ByteView rawHello);

}  // namespace ostrel::transport::tls13
