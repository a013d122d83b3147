// The 2022 edition: BLAKE3 session subkeys, time-stamped request and
// response headers with padding, identity headers for multi-user servers,
// and datagrams with session and packet IDs.
//
// Stream, client to server: salt, one identity header per identity key,
// the sealed fixed header (type 0, timestamp, length of the next part), the
// sealed variable header (address, padding length, padding, first payload),
// then chunks as in the AEAD form with lengths up to 0xFFFF. Server to
// client: salt, the sealed fixed header (type 1, timestamp, the request's
// salt, length of the first chunk), that chunk, then chunks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/shadowsocks/replay.hpp"
#include "core/kernel/transport/sscipher/cipher.hpp"

namespace ostrel::transport::shadowsocks {

inline constexpr std::string_view kSessionSubkeyContext = "shadowsocks 2022 session subkey";
inline constexpr std::string_view kIdentitySubkeyContext = "shadowsocks 2022 identity subkey";
// Headers stamped further than this from our clock are refused.
inline constexpr std::int64_t kMaxTimeDiff = 30;
inline constexpr std::size_t kMaxPadding = 900;
inline constexpr std::size_t kMaxChunk2022 = 0xFFFF;

const Error& ErrBadTimestamp();   // "bad timestamp"
const Error& ErrBadHeaderType();  // "bad header type"
const Error& ErrBadRequestSalt(); // "bad request salt"
const Error& ErrUnknownUser();    // "unknown user"
const Error& ErrBadHeader();      // "bad header"

// The session AEAD under the BLAKE3 subkey of key and salt.
AEADPtr SessionAEAD2022(AEADKind kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt);

// A 2022 stream: the client's side writes header (the SOCKS address) with
// the first payload; the server's side checks the request before it hands
// out anything and then reads as the address followed by the payload.
net::ConnPtr New2022Conn(net::ConnPtr c, MethodPtr method, Bytes header);
net::ConnPtr New2022ServerConn(net::ConnPtr c, MethodPtr method, std::shared_ptr<SaltFilter> filter);

// Packet IDs seen in one session, within a sliding window.
class ReplayWindow {
 public:
  // True when id is new and within the window (and remembers it).
  bool Check(std::uint64_t id);

 private:
  static constexpr std::uint64_t kSize = 1024;
  std::uint64_t last_ = 0;
  bool any_ = false;
  std::array<std::uint64_t, kSize / 64> bits_{};
};

// A client's packet connection of the 2022 edition: one session per
// connection, every datagram to `server`.
net::PacketConnPtr New2022ClientPacketConn(net::PacketConnPtr pc, MethodPtr method, net::Addr server);

// The server's side of 2022 datagrams: the sessions of the clients, each
// with its user key, its own session ID towards the client and a replay
// window. Open and Seal work in place.
class UDPServer2022 {
 public:
  struct Session {
    Bytes key;  // the user's
    std::array<std::uint8_t, 8> clientID{}, serverID{};
    std::uint64_t nextPacket = 0;
    ReplayWindow window;
    TimePoint used;
    // Made once: open (the AES methods' session AEAD) is the reader's
    // alone; seal (the session AEAD, or the ChaCha methods' XChaCha under
    // the user's key) and the separate header's cipher are shared by the
    // repliers under sealMu.
    AEADPtr open, seal;
    std::unique_ptr<AESBlock> sealHeader;
    std::mutex sealMu;
  };
  using SessionPtr = std::shared_ptr<Session>;

  explicit UDPServer2022(MethodPtr method, std::chrono::seconds idle = std::chrono::seconds(300));

  struct Opened {
    SessionPtr session;
    std::span<std::uint8_t> plain;  // the SOCKS address and the payload
  };
  // Called from one task at a time (the socket's reader).
  errors::Result<Opened> Open(std::span<std::uint8_t> packet);
  // Writes the reply carrying plain (address and payload) into dst; its
  // length.
  errors::Result<std::size_t> Seal(Session& s, std::span<const std::uint8_t> plain, std::span<std::uint8_t> dst);
  // What a reply adds to its plaintext.
  std::size_t Overhead() const;
  // Where Seal puts a reply's plaintext in dst: one built there is sealed
  // in place.
  std::size_t PlainOffset() const;

 private:
  MethodPtr m_;
  std::chrono::seconds idle_;
  // The reader's, made once: the separate header's cipher (AES methods) or
  // the XChaCha under the server's key.
  std::unique_ptr<AESBlock> openHeader_;
  AEADPtr openPacket_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, SessionPtr> sessions_;
  TimePoint lastPrune_;
};

}  // namespace ostrel::transport::shadowsocks
