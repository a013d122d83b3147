// Sudoku handshake: KIP messages, hellos, key schedule, connection assembly,
// table probing with byte-exact recording, replay protection and the session
// message that says what the connection carries.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/kernel/transport/sudoku/codec.hpp"
#include "core/kernel/transport/sudoku/config.hpp"
#include "core/kernel/transport/sudoku/record.hpp"

namespace ostrel::transport::sudoku {

inline constexpr std::uint8_t kKipClientHello = 1;
inline constexpr std::uint8_t kKipServerHello = 2;
inline constexpr std::uint8_t kKipOpenTCP = 16;
inline constexpr std::uint8_t kKipStartMux = 17;
inline constexpr std::uint8_t kKipStartUoT = 18;
inline constexpr std::uint8_t kKipKeepAlive = 20;
inline constexpr std::uint32_t kKipFeatures = 0x17;
inline constexpr std::int64_t kMaxClockSkewSeconds = 60;
inline constexpr std::size_t kProbeReadSize = 4096;
inline constexpr std::size_t kMaxProbeBytes = 65535;
inline constexpr std::size_t kMaxTableCandidates = 255;

namespace detail {
// Unix seconds, the clock of hello timestamps.
inline std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace detail

// Every framing and hello error wraps this ("kip protocol error").
const Error& KipProtocolError();

struct KIPMessage {
  std::uint8_t Type = 0;
  Bytes Payload;
};

Task<Error> WriteKIPMessage(net::Conn& w, std::uint8_t type, std::span<const std::uint8_t> payload);
Task<errors::Result<KIPMessage>> ReadKIPMessage(net::Conn& r);

struct KIPClientHello {
  std::int64_t Timestamp = 0;  // Unix seconds
  std::array<std::uint8_t, 8> UserHash{};
  std::array<std::uint8_t, 16> Nonce{};
  std::array<std::uint8_t, 32> ClientPub{};
  std::uint32_t Features = 0;
  std::uint32_t TableHint = 0;
  bool HasTableHint = false;
  Bytes EncodePayload() const;
};
errors::Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const std::uint8_t> b);

struct KIPServerHello {
  std::array<std::uint8_t, 16> Nonce{};
  std::array<std::uint8_t, 32> ServerPub{};
  std::uint32_t SelectedFeats = 0;
  Bytes EncodePayload() const;
};
errors::Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const std::uint8_t> b);

std::array<std::uint8_t, 8> KipUserHashFromKey(std::string_view key);

struct DirectionalBases {
  Bytes c2s, s2c;
};
DirectionalBases DerivePSKDirectionalBases(std::string_view seed);
DirectionalBases DeriveSessionDirectionalBases(std::string_view seed, std::span<const std::uint8_t> shared,
                                               std::span<const std::uint8_t> nonce);

// Reads with one codec and writes with another over the same raw stream.
class DirectionalConn final : public net::ConnWrapper<DirectionalConn> {
 public:
  DirectionalConn(net::ConnPtr raw, net::ConnPtr reader, net::ConnPtr writer)
      : ConnWrapper(std::move(raw)), reader_(std::move(reader)), writer_(std::move(writer)) {}
  Task<IoResult> Read(std::span<std::byte> p) override { return reader_->Read(p); }
  Task<IoResult> Write(std::span<const std::byte> p) override { return writer_->Write(p); }
  void SetWriter(net::ConnPtr w) { writer_ = std::move(w); }

 private:
  net::ConnPtr reader_, writer_;
};

// A stream over memory: reads the given bytes, then EOF; writes collect in
// `out`.
class MemoryConn final : public net::Conn {
 public:
  explicit MemoryConn(Bytes in = {}) : in_(std::move(in)) {}
  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void Close() override {}
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Bytes out;

 private:
  Bytes in_;
  std::size_t off_ = 0;
};

// Returns the given bytes first, then reads the stream.
class PreBufferedConn final : public net::ConnWrapper<PreBufferedConn> {
 public:
  PreBufferedConn(net::ConnPtr c, Bytes buf) : ConnWrapper(std::move(c)), buf_(std::move(buf)) {}
  Task<IoResult> Read(std::span<std::byte> p) override;
  // The bytes not handed out yet.
  Bytes Remaining() const { return Bytes(buf_.begin() + static_cast<std::ptrdiff_t>(off_), buf_.end()); }

 private:
  Bytes buf_;
  std::size_t off_ = 0;
};

net::ConnPtr BuildClientObfsConn(net::ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table);
net::ConnPtr NewServerDownlinkWriter(net::ConnPtr raw, const TablePtr& downlink, const ProtocolConfig& cfg);

struct ClientTablePick {
  TablePtr table;
  std::uint32_t hint = 0;
  bool send_hint = false;
};
errors::Result<ClientTablePick> PickClientTable(const ProtocolConfig& cfg);
errors::Result<TablePtr> ResolveClientHelloTable(const TablePtr& selected, const std::vector<TablePtr>& candidates,
                                                 const KIPClientHello& hello);
// Decodes a copy of the bytes as a client hello under the table.
Task<Error> ProbeHandshakeBytes(Bytes bytes, const ProtocolConfig& cfg, TablePtr table);
// Decodes bytes as one client hello under the table and the pre-shared
// keys of seed, and checks its clock.
Task<errors::Result<KIPClientHello>> DecodeClientHelloBytes(Bytes bytes, const ProtocolConfig& cfg, std::string seed,
                                                           TablePtr table);

// Nonces seen per user, each kept for a minute. A full set refuses new
// nonces rather than forgetting live ones, so a flood cannot reopen replays;
// the number of users is bounded the same way.
class ReplayProtector {
 public:
  static constexpr std::size_t kMaxNonces = 4096;
  static constexpr std::size_t kMaxUsers = 4096;
  static constexpr std::chrono::seconds kLifetime{60};
  using Clock = std::chrono::system_clock;

  bool Allow(const std::string& user, const std::array<std::uint8_t, 16>& nonce, Clock::time_point now);

 private:
  struct NonceSet {
    std::mutex mu;
    std::map<std::array<std::uint8_t, 16>, Clock::time_point> m;
    Clock::time_point last_prune{};
  };
  static void Prune(NonceSet& s, Clock::time_point now);
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<NonceSet>> users_;
};
ReplayProtector& HandshakeReplayProtector();

struct HandshakeMeta {
  std::string UserHash;
};

// What ServerHandshake gives back. On a suspicious failure `recorded` holds
// every byte the peer sent so far and `raw` the untouched stream, so the
// caller can hand both to a fallback.
struct ServerHandshakeResult {
  net::ConnPtr conn;
  HandshakeMeta meta;
  Error err;
  bool suspicious = false;
  Bytes recorded;
  net::ConnPtr raw;
};

Task<errors::Result<net::ConnPtr>> ClientHandshake(net::ConnPtr raw, const ProtocolConfig& cfg);
Task<ServerHandshakeResult> ServerHandshake(net::ConnPtr raw, const ProtocolConfig& cfg);

enum class SessionType { kTCP = 0, kUoT = 1, kMux = 2 };
struct ServerSession {
  net::ConnPtr Conn;
  SessionType Type = SessionType::kTCP;
  std::string Target;
  std::string UserHash;
};
Task<errors::Result<ServerSession>> ReadServerSession(net::ConnPtr conn, const HandshakeMeta& meta);

}  // namespace ostrel::transport::sudoku
