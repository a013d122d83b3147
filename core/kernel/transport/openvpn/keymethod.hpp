// Key method 2: the records exchanged inside TLS, the data-channel key
// derivation with the TLS 1.0 PRF, and the server's push reply.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/constant/prefix.hpp"
#include "core/kernel/transport/openvpn/packet.hpp"

namespace ostrel::transport::openvpn {

struct KeySource {
  std::array<std::uint8_t, 48> preMaster{};
  std::array<std::uint8_t, 32> random1{};
  std::array<std::uint8_t, 32> random2{};
};

struct KeySource2 {
  KeySource client;
  KeySource server;
};

struct KeyMethod2Record {
  KeySource2 sources;
  std::string options;
  std::string username;
  std::string password;
  std::string peerInfo;

  Bytes MarshalClient() const;
};

errors::Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo,
                                                           std::string username, std::string password);
errors::Result<KeyMethod2Record> ParseServerKeyMethod2Record(ByteView b);
// The error a record cut short wraps.
const Error& ErrStringTruncated();

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO);
std::string InstallScriptPeerInfo(std::string_view cipher, std::string_view compLZO);

void appendOpenVPNString(Bytes& b, std::string_view s);
struct StringRead {
  std::string text;
  std::size_t offset = 0;
  Error err;
};
StringRead readOpenVPNString(ByteView b, std::size_t offset);

struct KeyMaterial {
  Bytes sendCipherKey;
  std::array<std::uint8_t, 64> sendHMACKey{};
  Bytes recvCipherKey;
  std::array<std::uint8_t, 64> recvHMACKey{};
};

errors::Result<KeyMaterial> DeriveClientKeyMaterial(const KeySource2& sources, const SessionID& client,
                                                    const SessionID& server, std::size_t keyLength);
// The TLS 1.0 PRF: P_MD5 over the secret's first half XOR P_SHA1 over its
// second half.
Bytes openvpnPRF(ByteView secret, std::string_view label, const std::vector<ByteView>& seeds, std::size_t length);

struct PushReply {
  std::string raw;
  std::vector<constant::Prefix> prefixes;
  std::vector<constant::Prefix> routes;
  std::vector<boost::asio::ip::address> dns;
  std::uint32_t peerID = 0xFFFFFF;
  bool redirect = false;
  bool blockIPv6 = false;
};

errors::Result<PushReply> ParsePushReply(std::string_view text);
std::vector<std::string> splitPushOptions(std::string_view text);
// A pushed "route" network and mask as a prefix; the network keeps the bits
// beyond the mask.
errors::Result<constant::Prefix> parseIPv4Route(std::string_view network, std::string_view mask);
// The length of a contiguous IPv4 mask, -1 when it is not contiguous.
int ipv4MaskSize(const boost::asio::ip::address_v4& mask);

}  // namespace ostrel::transport::openvpn
