// The Snell protocol: a pre-shared-key proxy protocol in four versions.
// Versions 1 to 3 carry a chunk stream sealed under an Argon2id-derived key
// (ChaCha20-Poly1305 for 1, AES-128-GCM otherwise); version 4 has its own
// framing with encrypted frame headers and padding. On top of either: the
// request header, the server's one-byte reply, UDP packets (one per chunk or
// frame) and, for reused connections, an empty chunk that ends each response.
//
// A chunk or frame that fails authentication fails the read and every read
// after it: nothing unauthenticated is ever delivered.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/addr/socks.hpp"

namespace ostrel::transport::snell {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kMaxPayload = 16383;
inline constexpr std::uint8_t kCommandPing = 0;
inline constexpr std::uint8_t kCommandConnect = 1;
inline constexpr std::uint8_t kCommandConnectReuse = 5;
inline constexpr std::uint8_t kCommandUDP = 6;
inline constexpr std::uint8_t kReplyTunnel = 0;
inline constexpr std::uint8_t kReplyPong = 1;
inline constexpr std::uint8_t kReplyError = 2;

// "zero chunk": an empty chunk or frame, the end of one direction's data.
const Error& ErrZeroChunk();

// The Argon2id key of a direction: 3 passes, 8 KiB, 1 lane, 32 bytes out,
// of which the first keySize are returned.
errors::Result<Bytes> DeriveKey(std::span<const std::uint8_t> psk, std::span<const std::uint8_t> salt,
                                std::size_t keySize);

// Reads exactly p.size() bytes; an end inside them is "unexpected EOF".
inline Task<Error> ReadFull(net::Conn& r, std::span<std::uint8_t> p) { return net::ReadExact(r, p); }

// Sends one UDP packet as one chunk or frame.
class PacketFrameWriter {
 public:
  virtual ~PacketFrameWriter() = default;
  virtual Task<IoResult> WritePacketFrame(std::span<const std::byte> frame) = 0;
};

// The chunk stream of versions 1 to 3 on c.
net::ConnPtr NewCipherConn(net::ConnPtr c, Bytes psk, int version);
// The version 4 framing on c.
net::ConnPtr NewV4Conn(net::ConnPtr c, Bytes psk);

// The protocol connection over a cipher stream or a version 4 connection:
// on the client the first read takes the server's reply first. Copied out,
// a version 4 connection copies itself once the reply is read.
class Snell final : public net::ConnWrapper<Snell>, public PacketFrameWriter, public net::WriterTo {
 public:
  Snell(net::ConnPtr c, bool replied) : ConnWrapper(std::move(c)), reply_(replied) {}

  Task<IoResult> Read(std::span<std::byte> p) override;
  bool OffersWriteTo() const override;
  Task<IoResult> WriteTo(net::Conn& dst, const net::CopyProgress& progress) override;
  Task<IoResult> WritePacketFrame(std::span<const std::byte> frame) override;
  // Reads the reply once; an error reply fails with the server's message.
  Task<Error> ReadReply();
  // A pooled connection reads a fresh reply for its next request.
  void ResetReply() noexcept { reply_ = false; }

 private:
  bool reply_;
};
using SnellPtr = std::shared_ptr<Snell>;

// The client's framing for the version (5 is taken as 4) on c, reply pending.
SnellPtr StreamConn(net::ConnPtr c, Bytes psk, int version);
// The server's: version above 3 is the version 4 framing, 1 ChaCha20,
// anything else AES-GCM; no reply to read.
SnellPtr ServerStreamConn(net::ConnPtr c, Bytes psk, int version);

// The request header for host:port, command 5 for version 2 or with reuse.
Task<Error> WriteHeaderWithReuse(net::Conn& w, std::string_view host, std::uint16_t port, int version, bool reuse);
// 01 06 00; versions below 3 fail with "unsupport UDP version".
Task<Error> WriteUDPHeader(net::Conn& w, int version);
// The client's error reply to a failed request: 2, code, length, message.
Task<Error> WriteCommandError(net::Conn& w, std::uint8_t code, std::string_view message);

// One UDP request to the SOCKS address, as one frame of w.
Task<IoResult> WritePacket(net::Conn& w, socks5::AddrView addr, std::span<const std::byte> payload);

struct ReadPacketResult {
  net::Addr from;
  std::size_t n = 0;
  Error err;
};
// One response packet; a payload longer than p is cut.
Task<ReadPacketResult> ReadPacket(net::Conn& r, std::span<std::byte> p);

struct UDPRequest {
  std::string host;  // set for a domain
  std::optional<boost::asio::ip::address> ip;
  std::uint16_t port = 0;
  std::span<const std::uint8_t> payload;  // inside the packet
};
// The server's parse of one UDP request.
errors::Result<UDPRequest> ParseUDPRequest(std::span<const std::uint8_t> packet);
// One response from source (an IP address) as one frame of w.
Task<IoResult> WritePacketResponse(net::Conn& w, const net::Addr& source, std::span<const std::byte> payload);

// UDP over one Snell stream on the client.
class PacketConn final : public net::FramedPacketConn<Snell> {
 public:
  explicit PacketConn(SnellPtr s) : FramedPacketConn(std::move(s)) {}
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;

 private:
  queue::AsyncMutex rmu_, wmu_;
};

// The reuse pool of one outbound: up to 10 idle connections, each for at
// most 15 s.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<Task<errors::Result<SnellPtr>>(ContextPtr)>;
  static constexpr std::size_t kMaxIdle = 10;
  static constexpr auto kMaxIdleAge = std::chrono::milliseconds(15000);

  explicit Pool(Factory f) : factory_(std::move(f)) {}
  ~Pool();
  // An idle connection young enough, else a new one; as a PoolConn.
  Task<errors::Result<net::ConnPtr>> GetContext(ContextPtr ctx);
  // A returned connection; a full pool closes it.
  void Put(SnellPtr s);
  std::size_t Idle() const;

 private:
  struct IdleConn {
    SnellPtr s;
    TimePoint since;
  };
  Factory factory_;
  mutable std::mutex mu_;
  std::deque<IdleConn> idle_;
};
using PoolPtr = std::shared_ptr<Pool>;

// Version 4 internals, for tests: the padding for a sealed payload, and a
// fixed first-frame padding instead of a random one.
Bytes MakeV4Padding(std::span<const std::uint8_t> sealed, std::size_t p);
void SetV4InitialPadding(net::Conn& c, std::size_t p);

}  // namespace ostrel::transport::snell
