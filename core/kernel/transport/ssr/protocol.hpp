// ShadowsocksR protocol layers: frame the plaintext above the stream cipher
// (authentication packet, checked data packets, UDP trailers). Client side.
//
// A server packet that fails its length, MAC or checksum
// check fails the connection for good: later reads fail too, and no
// unauthenticated byte is ever passed on.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/ssr/util.hpp"

namespace ostrel::transport::ssr {

struct ProtocolBase {
  Bytes Key;
  int Overhead = 0;
  std::string Param;
};

// The client identity of one proxy, and each connection's copy of it.
struct AuthData {
  std::array<std::uint8_t, 4> clientID{};
  std::uint32_t connectionID = 0;
};
class AuthIdentity {
 public:
  AuthData Next();

 private:
  std::mutex mu_;
  AuthData d_;
};

// Appends time, clientID and connectionID (12 bytes).
void PutAuthData(Bytes& out, const AuthData& d);
// Appends the 16-byte AES-encrypted block of time, identity, a and b.
Error PutEncryptedData(Bytes& out, const AuthData& d, BSpan userKey, std::string_view salt, std::uint16_t a,
                       std::uint16_t b);

struct UserData {
  Bytes userKey;
  std::array<std::uint8_t, 4> userID{};
};
// The user identity from Param "<id>:<key>"; digest: hash of the key text
// (empty: raw), name for the warning.
UserData MakeUserData(const ProtocolBase& base, std::string_view name, Bytes (*digest)(BSpan));

// userKey followed by a packet counter (4, LE): the key of one packet's MACs.
Bytes PacketMacKey(BSpan userKey, std::uint32_t id);
// Drops the undecoded input and fails with msg.
Error FailDecode(Bytes& in, const char* msg);

// How many bytes of the first write go into the authentication packet.
std::size_t GetDataLength(BSpan b);

// The common Encode: the authentication packet (auth) from the head of the
// first write, then data packets (data) of at most chunk bytes.
template <class Auth, class Data>
Error EncodeChunks(Bytes& /*out*/, BSpan b, bool& sentHeader, std::size_t chunk, Auth auth, Data data) {
  if (!sentHeader) {
    std::size_t n = GetDataLength(b);
    if (Error e = auth(b.first(n))) return e;
    sentHeader = true;
    b = b.subspan(n);
  }
  while (b.size() > chunk) data(b.first(chunk)), b = b.subspan(chunk);
  if (!b.empty()) data(b);
  return {};
}

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Whole packets from in go to out; an incomplete one stays in in.
  virtual Error Decode(Bytes& out, Bytes& in) = 0;
  virtual errors::Result<BSpan> DecodePacket(BSpan b) = 0;
  virtual Error Encode(Bytes& out, BSpan b) = 0;
  virtual Error EncodePacket(Bytes& out, BSpan b) = 0;
  // The per-connection copy; null means the connection stays unframed.
  virtual std::unique_ptr<Protocol> ForStream(Bytes iv) = 0;
  // The per-association copy; null means datagrams pass unchanged.
  virtual std::unique_ptr<Protocol> ForPacket() = 0;
};
using ProtocolPtr = std::shared_ptr<Protocol>;

net::ConnPtr StreamConn(Protocol& p, net::ConnPtr c, Bytes iv);
net::PacketConnPtr PacketConn(Protocol& p, net::PacketConnPtr pc);

// base.Overhead gets the plug-in's own overhead added. Unknown names fail
// with "protocol <name> not supported".
errors::Result<ProtocolPtr> PickProtocol(std::string_view name, ProtocolBase base);

// The plug-ins (auth.cpp, chain.cpp).
ProtocolPtr NewAuthSHA1V4(ProtocolBase base);
ProtocolPtr NewAuthAES128(ProtocolBase base, bool sha1);
ProtocolPtr NewAuthChain(ProtocolBase base, bool b);

// The XorShift128+ generator of auth_chain.
struct XorShift128Plus {
  std::uint64_t s[2]{};
  std::uint64_t Next();
  void InitFromBin(BSpan seed);
  void InitFromBinAndLength(BSpan seed, std::size_t n);
};

}  // namespace ostrel::transport::ssr
