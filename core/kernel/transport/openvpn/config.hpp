// The OpenVPN client's settings: the options of the outbound normalised to
// the subset this client speaks, with the tls-crypt static key decoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::transport::openvpn {

using Bytes = std::vector<std::uint8_t>;

struct ClientConfig {
  std::string RemoteHost;
  std::uint16_t RemotePort = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  std::string Username;
  std::string Password;
  Duration PingInterval{};
  Duration PingRestart{};
  Bytes TLSCryptKey;
  // Data packets sent under one key before the session gives up; the
  // packet id must never wrap under one key.
  std::uint32_t MaxPacketsPerKey = 0xFF000000u;
  // Data packets sent under one key before the client asks for a new one,
  // well before the limit above.
  std::uint32_t RenegotiatePackets = 0xE0000000u;

  // Normalises in place, validates, decodes the tls-crypt key.
  Error Prepare();
  Error ValidateInstallScriptSubset() const;
  // "host:port", an IPv6 host in brackets.
  std::string RemoteAddress() const;
  std::size_t DataCipherKeyLength() const;
  bool LZO() const { return CompLZO == "yes"; }
};

// The 256 bytes of an OpenVPN static key file.
errors::Result<Bytes> DecodeStaticKey(std::string_view text);

// s without surrounding white space.
std::string_view TrimSpace(std::string_view s);

std::string normalizeProto(std::string_view s);
std::string normalizeCipher(std::string_view s);
std::string normalizeAuth(std::string_view s);
std::string normalizeCompLZO(std::string_view s);

bool isDataChannelAEAD(std::string_view cipher);
// Digest size of an auth name, 0 for an unknown one.
std::size_t authDigestSize(std::string_view auth);

}  // namespace ostrel::transport::openvpn
