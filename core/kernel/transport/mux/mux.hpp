// Stream multiplexers over one connection: smux (versions 1 and 2, the
// second with per-stream windows) and yamux, each with a client and a
// server half. Every stream is a full-duplex byte stream (net::Conn).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"

namespace ostrel::transport::mux {

enum class Protocol { SmuxV1, SmuxV2, Yamux };

// One frame header, whatever the protocol.
struct FrameHeader {
  std::uint8_t version = 0;
  std::uint8_t type = 0;   // smux: cmd; yamux: type
  std::uint16_t flags = 0;  // yamux only
  std::uint32_t sid = 0;
  std::uint32_t length = 0;  // payload bytes (yamux window updates, pings and go-aways: a value)
};

inline constexpr std::size_t kSmuxHeader = 8;
inline constexpr std::size_t kYamuxHeader = 12;

// The header at the front of in: its size, 0 while incomplete, -1 when it is
// not a valid header of that protocol.
int ParseFrameHeader(Protocol p, std::span<const std::byte> in, FrameHeader& h);
std::size_t EncodeFrameHeader(Protocol p, const FrameHeader& h, std::byte* out);
// Whether a frame carries its length as payload bytes.
bool HasPayload(Protocol p, const FrameHeader& h);

struct Options {
  Protocol protocol = Protocol::SmuxV2;
  bool client = true;
  std::uint32_t streamWindow = 256 * 1024;  // smux v2 and yamux
  std::size_t maxFrame = 32 * 1024;
  std::size_t maxStreams = 1024;  // the server refuses more
  std::size_t sessionBuffer = 4 << 20;  // smux v1: what all streams may hold unread
  // smux: a NOP every interval, and the session fails when nothing has
  // arrived for the timeout. Zero turns both off.
  std::chrono::milliseconds keepAliveInterval{0};
  std::chrono::milliseconds keepAliveTimeout{0};
};

class Stream : public net::Conn, public net::HalfCloser {
 public:
  virtual std::uint32_t Id() const = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

struct AcceptStreamResult {
  StreamPtr stream;
  Error err;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual errors::Result<StreamPtr> Open() = 0;
  virtual Task<AcceptStreamResult> Accept() = 0;
  virtual std::size_t NumStreams() const = 0;
  virtual bool IsClosed() const = 0;
  virtual void Close() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

SessionPtr NewSession(net::ConnPtr conn, Options o);

}  // namespace ostrel::transport::mux
