// The VMess protocol: the request header in its AEAD form (alterId 0) and
// its legacy form (alterId above 0), the response header, and the chunked
// body under the payload securities (AES-128-GCM, ChaCha20-Poly1305, none and
// the legacy AES-128-CFB) with chunk masking, global padding and
// authenticated lengths. The client and server ends of one
// stream, and the UDP datagrams of one stream (one chunk per datagram).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/addr/socks.hpp"

namespace ostrel::transport::vmess {

using Bytes16 = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t SecurityAES128CFB = 1;
inline constexpr std::uint8_t SecurityAuto = 2;
inline constexpr std::uint8_t SecurityAES128GCM = 3;
inline constexpr std::uint8_t SecurityChacha20Poly1305 = 4;
inline constexpr std::uint8_t SecurityNone = 5;
inline constexpr std::uint8_t SecurityZero = 6;

inline constexpr std::uint8_t OptionChunkStream = 0x01;
inline constexpr std::uint8_t OptionChunkMasking = 0x04;
inline constexpr std::uint8_t OptionGlobalPadding = 0x08;
inline constexpr std::uint8_t OptionAuthenticatedLength = 0x10;

inline constexpr std::uint8_t CommandTCP = 1;
inline constexpr std::uint8_t CommandUDP = 2;
inline constexpr std::uint8_t CommandMux = 3;

// The largest payload of one body chunk.
inline constexpr std::size_t MaxChunkPayload = 16384 - 16 - 64;
// How far a request's time may be from the server's.
inline constexpr std::chrono::seconds kTimeWindow{120};

// The security code of a cipher name (lower case): "vmess: unsupported
// security type: <name>" for an unknown one.
errors::Result<std::uint8_t> SecurityOf(const std::string& name);

// The key that authenticates a user: MD5 of the id and the VMess constant.
Bytes16 CmdKey(const Bytes16& id);
// The legacy alternative ids derived from a primary id.
std::vector<Bytes16> AlterIDs(const Bytes16& id, int count);
// The nested HMAC-SHA256 key derivation of the AEAD header.
std::array<std::uint8_t, 32> KDF(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path);

struct RequestHeader {
  Bytes16 bodyIV{};
  Bytes16 bodyKey{};
  std::uint8_t responseAuth = 0;
  std::uint8_t option = 0;
  std::uint8_t padding = 0;  // 0..15 bytes after the address
  std::uint8_t security = 0;
  std::uint8_t command = 0;
  socks5::Addr target;  // SOCKS5 form
};

// The header's plaintext, ending in its FNV-1a check.
std::vector<std::uint8_t> EncodeHeader(const RequestHeader& h);
// The plaintext back; "invalid auth" on a failed check.
errors::Result<RequestHeader> ParseHeader(std::span<const std::uint8_t> b);

// The AEAD request: auth id, sealed length, connection nonce, sealed header.
std::vector<std::uint8_t> SealAEADHeader(const Bytes16& cmdKey, std::span<const std::uint8_t> header, std::int64_t now);
// The legacy request: HMAC-MD5 of the time under the id, then the header in
// AES-128-CFB under the primary id's command key.
std::vector<std::uint8_t> SealLegacyHeader(const Bytes16& authID, const Bytes16& cmdKey, std::span<const std::uint8_t> header,
                                          std::int64_t now);

// The settings of one client.
struct ClientConfig {
  Bytes16 id{};
  int alterID = 0;  // > 0: legacy header
  std::uint8_t security = SecurityAES128GCM;
  bool globalPadding = false;
  // The chunk lengths sealed too (AEAD securities only).
  bool authenticatedLength = false;
  std::function<std::chrono::system_clock::time_point()> now;
};

// The client end of one VMess stream. With early set the header leaves with
// the first write, else it is written by Handshake.
class ClientConn final : public net::ConnWrapper<ClientConn>, public net::ReadWaiter {
 public:
  ClientConn(net::ConnPtr inner, const ClientConfig& cfg, std::uint8_t command, socks5::Addr target);
  ~ClientConn() override;

  // Writes the request header now.
  Task<Error> Handshake();

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void Close() override;

  // One chunk read (one datagram for a UDP stream); "short buffer" when p
  // cannot take it (the chunk is dropped).
  Task<IoResult> ReadChunk(std::span<std::byte> p);
  // One chunk written; over MaxChunkPayload is refused ("packet too large").
  Task<IoResult> WriteChunk(std::span<const std::byte> p);

  // A copier gets buffers of several chunks, made once the first has begun
  // to arrive.
  bool InitializeReadWaiter(const net::ReadWaitOptions& opts) override;
  Task<net::BufferReadResult> WaitReadBuffer() override;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// --- server ------------------------------------------------------------------------

struct User {
  std::string name;
  Bytes16 id{};
  int alterID = 0;
};

// The users of a server with their derived keys, the legacy time table and
// the replay filter of AEAD auth ids.
class Validator {
 public:
  explicit Validator(std::function<std::chrono::system_clock::time_point()> now);
  void SetUsers(std::vector<User> users);

  struct Match {
    std::size_t user = 0;
    bool aead = false;
    std::int64_t time = 0;
    Bytes16 key{};  // the id (legacy) or command key (AEAD) that matched
  };
  // The user of a 16-byte auth block: an AEAD auth id (checked against
  // every user, its time and the replay filter) or a legacy HMAC.
  std::optional<Match> Authenticate(const Bytes16& auth);
  const User& UserAt(std::size_t i) const { return users_[i]; }
  std::int64_t Now() const;

 private:
  void RefreshLegacy(std::int64_t now);

  std::function<std::chrono::system_clock::time_point()> now_;
  std::vector<User> users_;
  std::vector<Bytes16> cmdKeys_;
  std::vector<Bytes16> authKeys_;  // AES keys of the auth id, per user
  std::mutex mu_;
  std::map<Bytes16, std::pair<std::size_t, std::int64_t>> legacy_;  // HMAC -> user, time
  std::int64_t legacyBase_ = 0;
  std::map<Bytes16, std::int64_t> seen_;  // AEAD auth ids and their times
  std::int64_t lastSweep_ = 0;
};
using ValidatorPtr = std::shared_ptr<Validator>;

struct ServerRequest {
  std::size_t user = 0;
  RequestHeader header;
  net::ConnPtr conn;  // the body: requests decrypted, replies encrypted
};
// Reads and authenticates one request on conn (at most one header's worth
// of bytes before the user is known).
Task<errors::Result<ServerRequest>> ServerHandshake(net::ConnPtr conn, ValidatorPtr v);

// Datagrams over a VMess stream (client or server end), one chunk each.
class PacketConn final : public net::FramedPacketConn<> {
 public:
  using ReadChunkFn = std::function<Task<IoResult>(std::span<std::byte>)>;
  using WriteChunkFn = std::function<Task<IoResult>(std::span<const std::byte>)>;
  PacketConn(net::ConnPtr stream, net::Addr peer) : FramedPacketConn(std::move(stream)), peer_(std::move(peer)) {}

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;

 private:
  net::Addr peer_;
};

}  // namespace ostrel::transport::vmess
