// ClientHello: the shape of a hello (which extensions in which order, with
// which lists) and its construction, and the parser the server side uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/transport/tls13/crypto.hpp"

namespace ostrel::transport::tls13 {

// Extension numbers.
namespace ext {
inline constexpr std::uint16_t kServerName = 0;
inline constexpr std::uint16_t kStatusRequest = 5;
inline constexpr std::uint16_t kSupportedGroups = 10;
inline constexpr std::uint16_t kEcPointFormats = 11;
inline constexpr std::uint16_t kSignatureAlgorithms = 13;
inline constexpr std::uint16_t kAlpn = 16;
inline constexpr std::uint16_t kSct = 18;
inline constexpr std::uint16_t kPadding = 21;
inline constexpr std::uint16_t kExtendedMasterSecret = 23;
inline constexpr std::uint16_t kCompressCertificate = 27;
inline constexpr std::uint16_t kRecordSizeLimit = 28;
inline constexpr std::uint16_t kDelegatedCredentials = 34;
inline constexpr std::uint16_t kSessionTicket = 35;
inline constexpr std::uint16_t kPreSharedKey = 41;
inline constexpr std::uint16_t kEarlyData = 42;
inline constexpr std::uint16_t kSupportedVersions = 43;
inline constexpr std::uint16_t kCookie = 44;
inline constexpr std::uint16_t kPskModes = 45;
inline constexpr std::uint16_t kSignatureAlgorithmsCert = 50;
inline constexpr std::uint16_t kKeyShare = 51;
inline constexpr std::uint16_t kApplicationSettings = 17513;
inline constexpr std::uint16_t kApplicationSettingsNew = 17613;
inline constexpr std::uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr std::uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

inline constexpr std::uint16_t kVersionTls12 = 0x0303;
inline constexpr std::uint16_t kVersionTls13 = 0x0304;

// Stands for a GREASE value in the lists of a hello shape; each hello draws
// its own values.
inline constexpr std::uint16_t kGrease = 0x0A0A;
bool IsGrease(std::uint16_t v);

// The extensions a hello shape can carry.
enum class Ext : std::uint8_t {
  kGrease,      // an empty GREASE extension
  kGreaseLast,  // a GREASE extension of one zero byte (the closing one)
  kServerName,
  kExtendedMasterSecret,
  kRenegotiationInfo,
  kSupportedGroups,
  kEcPointFormats,
  kSessionTicket,
  kAlpn,
  kStatusRequest,
  kSignatureAlgorithms,
  kSct,
  kKeyShare,
  kPskModes,
  kSupportedVersions,
  kCompressCertificate,
  kApplicationSettings,
  kApplicationSettingsNew,
  kPadding,  // pads the hello to 512 bytes when it is between 256 and 511
  kRecordSizeLimit,
  kDelegatedCredentials,
  kSignatureAlgorithmsCert,
  kEchGrease,  // an outer ECH extension with random contents
  kPreSharedKey,  // a made-up ticket identity, always last
};

struct HelloShape {
  std::vector<std::uint16_t> cipherSuites;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> keyShares;  // groups that get a share, in order
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> signatureAlgorithms;
  std::vector<std::uint16_t> signatureAlgorithmsCert;
  std::vector<std::uint16_t> certCompression;
  std::vector<std::uint16_t> delegatedCredentials;
  std::vector<std::string> alpn;  // used when the configuration names none
  bool forceAlpn = false;         // alpn even when the configuration names some
  std::vector<std::string> applicationSettings;
  std::vector<Ext> extensions;
  std::uint16_t recordSizeLimit = 0x4001;
  // Chrome's permutation of the extensions (GREASE, padding and the PSK stay
  // where they are).
  bool shuffle = false;
};

// The engine's own hello: TLS 1.3 only, X25519 share.
const HelloShape& DefaultHelloShape();

// A hello ready to send, with what the handshake needs to go on.
struct ClientHelloState {
  Bytes raw;  // the whole handshake message, header included
  std::array<std::uint8_t, 32> random{};
  Bytes sessionId;
  std::vector<std::unique_ptr<KeyShareKey>> keys;
  std::vector<std::uint16_t> cipherSuites;  // without GREASE
  std::vector<std::string> alpn;
  bool offersTls12 = false;
  bool offersEms = false;
  std::size_t echPayloadOffset = 0;  // in raw, of the outer ECH payload
};

struct HelloOptions {
  std::string serverName;  // sent unless empty or an IP literal
  std::vector<std::string> alpn;
  // Group to share instead of the shape's shares (after a retry request).
  std::optional<std::uint16_t> retryGroup;
  Bytes cookie;
  // Keys to reuse (a rebuild keeps the shares).
  std::vector<std::unique_ptr<KeyShareKey>>* reuseKeys = nullptr;
  const std::array<std::uint8_t, 32>* reuseRandom = nullptr;
  const Bytes* reuseSessionId = nullptr;
  std::vector<std::uint16_t> greaseSeed;  // reused GREASE values, when set
  std::vector<Ext> order;                 // the extension order drawn, reused when set
  // Encrypted Client Hello: the inner hello's marker, or the outer hello's
  // extension with a zero payload of echPayloadLen bytes (patched later).
  bool echInner = false;
  bool echOuter = false;
  std::uint16_t echKdf = 0, echAead = 0;
  std::uint8_t echConfigId = 0;
  Bytes echEnc;
  std::size_t echPayloadLen = 0;
};

errors::Result<ClientHelloState> BuildClientHello(const HelloShape& shape, HelloOptions& opts);

// A received ClientHello, as the server reads it.
struct ParsedClientHello {
  std::uint16_t legacyVersion = 0;
  std::array<std::uint8_t, 32> random{};
  Bytes sessionId;
  std::vector<std::uint16_t> cipherSuites;
  std::string serverName;
  std::vector<std::uint16_t> supportedVersions;
  std::vector<std::uint16_t> groups;
  std::vector<std::pair<std::uint16_t, Bytes>> keyShares;
  std::vector<std::uint16_t> signatureAlgorithms;
  std::vector<std::string> alpn;
  std::vector<std::uint16_t> extensionOrder;
  bool hasPskModes = false;
  bool hasEarlyData = false;
  Bytes cookie;
  // The encrypted_client_hello extension: its type byte (0 outer, 1 inner)
  // and, for the outer form, its fields and where the payload sits in the
  // body.
  std::optional<std::uint8_t> echType;
  std::uint16_t echKdf = 0, echAead = 0;
  std::uint8_t echConfigId = 0;
  Bytes echEnc, echPayload;
  std::size_t echPayloadOffset = 0;
  bool hasOuterExtensions = false;
};
// Parses the body of a ClientHello (the handshake header removed).
errors::Result<ParsedClientHello> ParseClientHello(ByteView body);
// The same for a hello followed by other bytes; consumed gets its length.
errors::Result<ParsedClientHello> ParseClientHelloPrefix(ByteView body, std::size_t& consumed);

}  // namespace ostrel::transport::tls13
