// WebSocket (RFC 6455): the frame header codec, a framed connection for
// either side, and the opening handshake of the client and of the server,
// with early data carried in a header or in the path. A plain HTTP upgrade
// (no key, no framing after the 101) is supported on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <atomic>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/transport/http/h1.hpp"

namespace ostrel::transport::http::ws {

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Header bytes a frame needs at most: 2, an 8-byte length, a 4-byte key.
inline constexpr std::size_t kMaxFrameHeader = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three reserved bits
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint32_t key = 0;  // first key byte in the least significant byte
  std::uint64_t length = 0;
};

// The header at the front of in: its size, 0 while incomplete, -1 for a
// length with the top bit set.
int ParseFrameHeader(std::span<const std::byte> in, FrameHeader& h);
// Writes a header into out (kMaxFrameHeader bytes of room); gives its size.
std::size_t EncodeFrameHeader(std::byte* out, const FrameHeader& h);

// A framed byte stream: reads give the payload of data frames (boundaries
// are not kept), each write is one final binary frame, control frames are
// answered on the way. The client side masks what it sends.
//
// The stream ends with the close handshake: once a close frame has gone out
// nothing else is written, and the connection below is closed only after it.
// A received close frame ends reading once the data before it was delivered
// and is answered behind any frame being written.
class FramedConn final : public net::ConnWrapper<FramedConn>, public net::HalfCloser {
 public:
  FramedConn(net::ConnPtr inner, bool client);

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  // Sends a close frame (1000) within 5 seconds unless one went out, then
  // closes the connection.
  void Close() override;
  // WebSocket has no half-close. The server side ends its writing with a
  // close frame, sent when the client has not closed within a short linger,
  // and keeps reading until the client's answer; the client side keeps the
  // stream open for the server's reply. Neither shuts the connection below,
  // which would end the peer's stream abnormally.
  Error CloseWrite() override;
  std::size_t FrontHeadroom() const { return kMaxFrameHeader; }

 private:
  Task<Error> fill();
  Task<Error> readExact(std::byte* out, std::size_t n);
  Task<Error> control(const FrameHeader& h);
  Task<Error> sendFrame(std::uint8_t opcode, std::span<const std::byte> payload);
  // Sends payload as the close frame unless one has gone out.
  Task<Error> sendClose(std::span<const std::byte> payload);
  static Task<void> closeTask(std::shared_ptr<FramedConn> self, bool thenClose);

  bool client_;
  std::vector<std::byte> buf_;
  std::size_t r_ = 0, w_ = 0;
  std::uint64_t remaining_ = 0;  // payload bytes left of the current frame
  bool discard_ = false;         // the current frame's payload is dropped
  bool masked_ = false;
  std::uint32_t key_ = 0;
  std::uint64_t offset_ = 0;  // into the current frame, for the mask
  bool fragmented_ = false;
  Error readErr_;
  std::shared_ptr<queue::AsyncMutex> writeMu_ = std::make_shared<queue::AsyncMutex>();
  bool closeSent_ = false;  // under writeMu_
  std::atomic<bool> closing_{false};       // Close was called
  std::atomic<bool> writeClosed_{false};   // CloseWrite was called
};

struct ClientOptions {
  std::string host;  // the Host line
  std::string path = "/";
  Fields headers;  // extra fields; a "Host" field replaces host
  std::string userAgent;
  // Early data, already encoded: in this header field, or (field empty)
  // appended to the path.
  std::string earlyData;
  std::string earlyDataHeader;
  bool rawUpgrade = false;   // no key, no framing after the 101
  bool checkAccept = true;   // compare Sec-WebSocket-Accept with the key
};

struct HandshakeResult {
  net::ConnPtr conn;
  ResponseHead response;
  Error err;
};

// The request line, Host, User-Agent, then the other fields sorted by their
// canonical names.
std::string BuildClientRequest(const ClientOptions& o, const std::string& key);
Task<HandshakeResult> ClientHandshake(net::ConnPtr conn, ClientOptions o);

// A plain upgrade: "Upgrade" exactly "websocket" and no key.
bool IsV2rayHttpUpdate(const RequestHead& req);

// Answers req with 101 and gives the stream: framed, or raw for a plain
// upgrade. Early data in "Sec-WebSocket-Protocol" (Base64 of either
// alphabet) comes first.
Task<HandshakeResult> ServerUpgrade(net::ConnPtr conn, const RequestHead& req);

// Early data text for the handshake (URL-safe Base64 without padding), and
// its decoding, which accepts both alphabets and optional padding.
std::string EncodeEarlyData(std::span<const std::byte> data);
bool DecodeEarlyData(std::string_view text, std::string& out);

}  // namespace ostrel::transport::http::ws
