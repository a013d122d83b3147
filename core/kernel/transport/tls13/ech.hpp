// Encrypted Client Hello: configuration lists, the keys a server holds, and
// the pieces of the handshake both sides share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/kernel/transport/tls13/crypto.hpp"

namespace ostrel::transport::tls13 {

inline constexpr std::uint16_t kEchVersion = 0xfe0d;

struct ECHCipher {
  std::uint16_t KDFID = 0;
  std::uint16_t AEADID = 0;
};
struct ECHExtension {
  std::uint16_t Type = 0;
  Bytes Data;
};
struct ECHConfig {
  Bytes raw;
  std::uint16_t Version = 0;
  std::uint16_t Length = 0;
  std::uint8_t ConfigID = 0;
  std::uint16_t KemID = 0;
  Bytes PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  std::uint8_t MaxNameLength = 0;
  Bytes PublicName;
  std::vector<ECHExtension> Extensions;
};

// "tls: malformed ECHConfig[, invalid <field> field]".
Error EchConfigErr(const std::string& field);

struct ParsedECHConfig {
  bool skip = false;
  ECHConfig config;
  Error err;
};
ParsedECHConfig ParseECHConfig(ByteView b);
errors::Result<std::vector<ECHConfig>> ParseECHConfigList(ByteView b);

// One configuration's bytes (header included) for an X25519 key.
Bytes MarshalECHConfig(std::uint8_t configId, ByteView publicKey, const std::vector<ECHCipher>& suites,
                       std::uint8_t maxNameLength, const std::string& publicName);
Bytes MarshalECHConfigList(const std::vector<Bytes>& configs);

// A server's key: the configuration it published and its private key.
struct EchKey {
  Bytes config;
  Bytes privateKey;
  bool sendAsRetry = false;
};

// "tls ech" 0x00 and the configuration: the HPKE info.
Bytes EchInfo(ByteView configRaw);
// The 8 bytes a server that accepted ECH puts at the end of its random.
Bytes EchAcceptConfirmation(HashKind h, ByteView innerRandom, ByteView transcriptHash);

}  // namespace ostrel::transport::tls13
