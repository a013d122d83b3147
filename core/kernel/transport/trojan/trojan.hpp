// Trojan wire forms: the user key, the request header that opens every
// stream, and the UDP frames of an association (SOCKS5 address, 2-byte
// big-endian length, CR LF, payload).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/transport/addr/socks.hpp"

namespace ostrel::transport::shadowsocks {
class Method;
}

namespace ostrel::transport::trojan {

inline constexpr std::size_t KeyLength = 56;
// The largest payload of one UDP frame.
inline constexpr std::size_t MaxPacketSize = 8192;

inline constexpr std::uint8_t CommandTCP = 1;
inline constexpr std::uint8_t CommandUDP = 3;
inline constexpr std::uint8_t CommandMux = 0x7f;

using Key = std::array<char, KeyLength>;

// The lower-case hex SHA-224 digest of the password.
Key HexKey(std::string_view password);

// key, CR LF, command, address, CR LF.
std::vector<std::uint8_t> EncodeHeader(const Key& key, std::uint8_t command, socks5::AddrView addr);
// The header in one write.
Task<Error> WriteHeader(net::Conn& w, const Key& key, std::uint8_t command, socks5::AddrView addr);

// The server's side of the header. The key comes first and alone, so that an
// unknown one is refused before anything else is read.
Task<Error> ReadKey(net::Conn& r, Key& key);
struct Request {
  std::uint8_t command = 0;
  socks5::Addr target;
};
// What follows the key: CR LF, the command, the address and CR LF. Inside a
// stream of a multiplexed session only the command and the address. Errors:
// "read crlf error" (also for a separator that is not CR LF), "read command
// error", "read addr error". The command is not judged here.
Task<errors::Result<Request>> ReadRequest(net::Conn& r, bool inMux);

// The cipher of a Shadowsocks layer under the Trojan stream, as both ends
// take it: an empty method is "AES-128-GCM", an empty password is "empty
// password", and the registry's errors come back as they are.
errors::Result<std::shared_ptr<const shadowsocks::Method>> LayerCipher(const std::string& method,
                                                                       const std::string& password);

// One UDP frame; a payload over MaxPacketSize does not fit one ("packet too
// large").
errors::Result<std::vector<std::uint8_t>> EncodePacket(socks5::AddrView addr, std::span<const std::uint8_t> payload);
// The payload as frames to addr, each in one write: pieces of MaxPacketSize,
// the last one shorter. The count is the payload bytes whose frames left.
Task<IoResult> WritePacket(net::Conn& w, socks5::AddrView addr, std::span<const std::byte> payload);

struct ReadPacketResult {
  net::Addr from;    // the frame's address (IPv4 or IPv6 only)
  std::size_t n = 0; // payload bytes put into the buffer
  std::size_t remain = 0;  // payload bytes beyond the buffer, still on the stream
  Error err;
};
// Reads one frame; the payload goes to the start of buf. Errors: "read addr
// error", "parse addr error" (a domain name), "read length error", "packet
// invalid" (length over MaxPacketSize), "read crlf error", "read packet
// error".
Task<ReadPacketResult> ReadPacket(net::Conn& r, std::span<std::byte> buf);

// The datagrams of one association over its stream. A frame longer than
// the reader's buffer is delivered over the next reads, with its address,
// before the next frame; WaitReadFrom reads a whole frame into a pooled
// buffer. The two reads exclude each other.
class PacketConn final : public packet::EnhancePacketConn {
 public:
  explicit PacketConn(net::ConnPtr conn) : conn_(std::move(conn)) {}

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<packet::WaitReadResult> WaitReadFrom() override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  void Close() override { conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  const net::ConnPtr& Stream() const noexcept { return conn_; }

 private:
  net::ConnPtr conn_;
  queue::AsyncMutex mux_;
  std::size_t remain_ = 0;
  net::Addr rAddr_;
};

}  // namespace ostrel::transport::trojan
