/*
 * Builds and parses the length-prefixed UDP frames of both directions. The writers return only the
 * header, which goes in front of the payload. The stream readers and the buffer decoders share
 * ParseClientHead and ParseServerHead, so each direction has its length check in one place. A
 * stream reader consumes one whole frame per successful call, while a decoder only looks at the
 * bytes and reports how many the frame took. No state is kept between calls, so each read has to
 * start at a frame boundary.
 */
#include "core/kernel/transport/trusttunnel/frame.hpp"

#include <algorithm>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::transport::trusttunnel {

namespace ip = boost::asio::ip;

namespace {

// Big-endian whatever the host order: 142 is stored as 00 00 00 8e.
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

Error InvalidLength(std::uint32_t n) { return Error::New("invalid udp length: " + std::to_string(n)); }
Error OnlyIP() { return Error::New("only support IP"); }

// Drops n bytes of the stream.
Task<Error> Skip(net::Conn& c, std::size_t n) {
  // A fixed sink keeps a length claimed by the peer from sizing an allocation; 5000 bytes go as
  // 2048, 2048 and 904.
  std::array<std::uint8_t, 2048> sink{};
  while (n > 0) {
    std::size_t k = std::min(n, sink.size());
    if (Error e = co_await net::ReadExact(c, std::span(sink.data(), k))) co_return e;
    n -= k;
  }
  co_return Error{};
}

}  // namespace

void PutAddress(std::uint8_t* out, const ip::address& a) {
  std::memset(out, 0, 16);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out + 12, b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), 16);
  }
}

ip::address GetAddress(const std::uint8_t* in) {
  bool zero12 = std::all_of(in, in + 12, [](std::uint8_t b) { return b == 0; });
  bool loop6 = zero12 && in[12] == 0 && in[13] == 0 && in[14] == 0 && in[15] == 1;
  if (zero12 && !loop6) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), in + 12, 4);
    return ip::address_v4(b);
  }
  ip::address_v6::bytes_type b;
  std::memcpy(b.data(), in, 16);
  return ip::address_v6(b);
}

errors::Result<std::vector<std::uint8_t>> ClientFrameHeader(const net::Addr& dest, std::size_t n,
                                                            std::string_view app) {
  if (!dest.IsIp()) return OnlyIP();
  // The name's length travels in one byte, so a longer name is cut to what that byte can count.
  app = app.substr(0, 255);
  std::vector<std::uint8_t> h(kClientHead + app.size(), 0);
  // The length leaves out its own 4 bytes, so 41 - 4 = 37 fixed bytes count. A 5-byte name and a
  // 100-byte payload give 142. The source fields, bytes 4 to 21, stay zero.
  Put32(h.data(), static_cast<std::uint32_t>(37 + app.size() + n));
  PutAddress(h.data() + 22, dest.IpAddr());
  h[38] = static_cast<std::uint8_t>(dest.Port() >> 8);
  h[39] = static_cast<std::uint8_t>(dest.Port());
  h[40] = static_cast<std::uint8_t>(app.size());
  std::memcpy(h.data() + kClientHead, app.data(), app.size());
  return {std::move(h), {}};
}

errors::Result<std::array<std::uint8_t, kServerHead>> ServerFrameHeader(const net::Addr& src, std::size_t n) {
  if (!src.IsIp()) return OnlyIP();
  std::array<std::uint8_t, kServerHead> h{};
  // 40 - 4 = 36 fixed bytes count here; the destination fields, bytes 22 to 39, stay zero.
  Put32(h.data(), static_cast<std::uint32_t>(36 + n));
  PutAddress(h.data() + 4, src.IpAddr());
  h[20] = static_cast<std::uint8_t>(src.Port() >> 8);
  h[21] = static_cast<std::uint8_t>(src.Port());
  return {std::move(h), {}};
}

errors::Result<ClientHead> ParseClientHead(std::span<const std::uint8_t, kClientHead> h) {
  std::uint32_t len = Get32(h.data());
  ClientHead r;
  r.nameLen = h[40];
  // Has to come before the unsigned subtraction below, which would wrap to a huge payload. With a
  // 5-byte name the smallest length accepted is 42, an empty payload.
  if (len < 37 + r.nameLen) return InvalidLength(len);
  r.dest = net::Addr::Udp(GetAddress(h.data() + 22), Get16(h.data() + 38));
  r.payloadLen = len - 37 - r.nameLen;
  return {std::move(r), {}};
}

errors::Result<ServerHead> ParseServerHead(std::span<const std::uint8_t, kServerHead> h) {
  std::uint32_t len = Get32(h.data());
  if (len < 36) return InvalidLength(len);
  ServerHead r;
  r.src = net::Addr::Udp(GetAddress(h.data() + 4), Get16(h.data() + 20));
  r.payloadLen = len - 36;
  return {std::move(r), {}};
}

namespace {

Task<net::PacketReadResult> ReadPayload(net::Conn& c, std::span<std::byte> p, std::size_t n, net::Addr addr) {
  if (n > p.size()) {
    // A failed skip outranks the short-buffer error: after the latter the next frame can still be
    // read, after the former it cannot.
    Error e = co_await Skip(c, n);
    co_return net::PacketReadResult{0, {}, e ? e : errors::ShortBuffer()};
  }
  if (Error e = co_await net::ReadExact(c, std::span(reinterpret_cast<std::uint8_t*>(p.data()), n)))
    co_return net::PacketReadResult{0, {}, e};
  co_return net::PacketReadResult{n, std::move(addr), {}};
}

}  // namespace

Task<net::PacketReadResult> ReadClientFrame(net::Conn& c, std::span<std::byte> p) {
  std::array<std::uint8_t, kClientHead> h{};
  if (Error e = co_await net::ReadExact(c, h)) co_return net::PacketReadResult{0, {}, e};
  errors::Result<ClientHead> head = ParseClientHead(h);
  if (head.err()) co_return net::PacketReadResult{0, {}, head.err()};
  // The name lies between the fixed header and the payload, so it is consumed even though nobody
  // uses it.
  if (Error e = co_await Skip(c, head.value().nameLen)) co_return net::PacketReadResult{0, {}, e};
  co_return co_await ReadPayload(c, p, head.value().payloadLen, head.value().dest);
}

Task<net::PacketReadResult> ReadServerFrame(net::Conn& c, std::span<std::byte> p) {
  std::array<std::uint8_t, kServerHead> h{};
  if (Error e = co_await net::ReadExact(c, h)) co_return net::PacketReadResult{0, {}, e};
  errors::Result<ServerHead> head = ParseServerHead(h);
  if (head.err()) co_return net::PacketReadResult{0, {}, head.err()};
  co_return co_await ReadPayload(c, p, head.value().payloadLen, head.value().src);
}

// The payload is a view into b, so b has to outlive the frame. A bad length is reported as soon as
// the fixed header is there, without waiting for the payload.
errors::Result<std::optional<Frame>> DecodeClientFrame(std::span<const std::uint8_t> b) {
  if (b.size() < kClientHead) return {std::optional<Frame>{}, {}};
  errors::Result<ClientHead> h = ParseClientHead(b.first<kClientHead>());
  if (h.err()) return h.err();
  // The distance to the next frame: a 5-byte name and 100 bytes of payload take 41 + 5 + 100 =
  // 146.
  std::size_t total = kClientHead + h.value().nameLen + h.value().payloadLen;
  if (b.size() < total) return {std::optional<Frame>{}, {}};
  return {std::optional<Frame>{Frame{h.value().dest, b.subspan(kClientHead + h.value().nameLen, h.value().payloadLen), total}}, {}};
}

errors::Result<std::optional<Frame>> DecodeServerFrame(std::span<const std::uint8_t> b) {
  if (b.size() < kServerHead) return {std::optional<Frame>{}, {}};
  errors::Result<ServerHead> h = ParseServerHead(b.first<kServerHead>());
  if (h.err()) return h.err();
  std::size_t total = kServerHead + h.value().payloadLen;
  if (b.size() < total) return {std::optional<Frame>{}, {}};
  return {std::optional<Frame>{Frame{h.value().src, b.subspan(kServerHead, h.value().payloadLen), total}}, {}};
}

}  // namespace ostrel::transport::trusttunnel
