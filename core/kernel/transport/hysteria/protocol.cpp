/*
 * Turns the messages of the protocol into bytes and back. The Pack functions fill a buffer through
 * quic::Writer, and the Write coroutines send that buffer in one Write on the stream. The Read
 * coroutines work in steps, because a stream has no message borders: a fixed head first, then the
 * text whose length stands in the head's last two bytes. UdpMessage differs in that Unpack gets
 * the whole datagram at once and can check its declared length against what is there.
 */
#include "core/kernel/transport/hysteria/protocol.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/quic/wire.hpp"

namespace ostrel::transport::hysteria {

namespace {

// Writes a two-byte length and then the text, the form ReadText expects: "abc" becomes 00 03 61 62
// 63.
void PutText(quic::Writer& w, std::string_view s) {
  w.UInt(s.size() & 0xffff, 2);
  w.Put({reinterpret_cast<const std::uint8_t*>(s.data()), std::min<std::size_t>(s.size(), 0xffff)});
}

// b is a reference held across the suspension. The callers pass the temporary from a Pack function
// inside the co_await expression, so it lives until the write has finished.
Task<Error> WriteAll(net::Conn& c, const std::vector<std::uint8_t>& b) {
  auto r = co_await c.Write(std::as_bytes(std::span(b)));
  co_return r.err();
}

// Shifts in one byte per round, highest first: 01 02 with n = 2 gives 1, then 1 * 256 + 2 = 258. n
// may be at most 8, or the first bytes are shifted out.
std::uint64_t Be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// A text of the length held in the last two bytes of head.
Task<errors::Result<std::string>> ReadText(net::Conn& r, const std::uint8_t* len) {
  // Two length bytes bound this allocation to 65535 bytes, whatever the peer declares.
  std::string s(static_cast<std::size_t>(Be(len, 2)), '\0');
  if (!s.empty()) {
    std::span<std::uint8_t> into(reinterpret_cast<std::uint8_t*>(s.data()), s.size());
    if (Error e = co_await ReadFull(r, into)) co_return e;
  }
  co_return errors::Result<std::string>(std::move(s), Error{});
}

}  // namespace

net::Addr UdpAddr(const std::string& host, std::uint16_t port) {
  boost::asio::ip::address ip;
  if (net::ParseIp(host, ip)) return net::Addr::Udp(ip, port);
  return net::Addr::Fqdn("udp", host, port);
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  // A colon marks an IPv6 literal, whose own colons would hide where the port begins: "::1" and
  // 443 give "[::1]:443". The host must come without brackets.
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

std::vector<std::uint8_t> PackClientHello(const ClientHello& h) {
  // 19 is 1 version byte, two rates of 8 and 2 length bytes; the text follows.
  std::vector<std::uint8_t> b(19 + h.auth.size());
  quic::Writer w(b);
  w.U8(kProtocolVersion);
  w.UInt(h.sendBps, 8);
  w.UInt(h.recvBps, 8);
  PutText(w, h.auth);
  // Trims the buffer to what was really written, so no unused tail goes out.
  b.resize(w.size());
  return b;
}

std::vector<std::uint8_t> PackServerHello(const ServerHello& h) {
  std::vector<std::uint8_t> b(19 + h.message.size());
  quic::Writer w(b);
  w.U8(h.ok ? 1 : 0);
  w.UInt(h.sendBps, 8);
  w.UInt(h.recvBps, 8);
  PutText(w, h.message);
  b.resize(w.size());
  return b;
}

std::vector<std::uint8_t> PackClientRequest(const ClientRequest& r) {
  // 1 type byte, 2 length bytes and 2 port bytes. The port stands behind the host, unlike the
  // other messages, which end with their text.
  std::vector<std::uint8_t> b(5 + r.host.size());
  quic::Writer w(b);
  w.U8(r.udp ? 1 : 0);
  PutText(w, r.host);
  w.UInt(r.port, 2);
  b.resize(w.size());
  return b;
}

std::vector<std::uint8_t> PackServerResponse(const ServerResponse& r) {
  // 1 status byte, 4 for the session id and 2 for the text length.
  std::vector<std::uint8_t> b(7 + r.message.size());
  quic::Writer w(b);
  w.U8(r.ok ? 1 : 0);
  w.UInt(r.udpSessionId, 4);
  PutText(w, r.message);
  b.resize(w.size());
  return b;
}

Task<Error> WriteClientHello(net::Conn& w, const ClientHello& h) { co_return co_await WriteAll(w, PackClientHello(h)); }
Task<Error> WriteServerHello(net::Conn& w, const ServerHello& h) { co_return co_await WriteAll(w, PackServerHello(h)); }
Task<Error> WriteClientRequest(net::Conn& w, const ClientRequest& r) {
  co_return co_await WriteAll(w, PackClientRequest(r));
}
Task<Error> WriteServerResponse(net::Conn& w, const ServerResponse& r) {
  co_return co_await WriteAll(w, PackServerResponse(r));
}

Task<errors::Result<ClientHello>> ReadClientHello(net::Conn& r) {
  std::uint8_t h[19];
  if (Error e = co_await ReadFull(r, h)) co_return e;
  // Checked before the rates and the text are used, since another version may lay them out
  // differently.
  if (h[0] != kProtocolVersion) co_return Error::New(Sprintf("hysteria: unsupported protocol version %d", h[0]));
  ClientHello out;
  out.sendBps = Be(h + 1, 8);
  out.recvBps = Be(h + 9, 8);
  auto [auth, err] = co_await ReadText(r, h + 17);
  if (err) co_return err;
  out.auth = std::move(auth);
  co_return errors::Result<ClientHello>(std::move(out), Error{});
}

Task<errors::Result<ServerHello>> ReadServerHello(net::Conn& r) {
  std::uint8_t h[19];
  if (Error e = co_await ReadFull(r, h)) co_return e;
  ServerHello out;
  // Exactly 1 means success; every other value reads as a refusal.
  out.ok = h[0] == 1;
  out.sendBps = Be(h + 1, 8);
  out.recvBps = Be(h + 9, 8);
  auto [msg, err] = co_await ReadText(r, h + 17);
  if (err) co_return err;
  out.message = std::move(msg);
  co_return errors::Result<ServerHello>(std::move(out), Error{});
}

Task<errors::Result<ClientRequest>> ReadClientRequest(net::Conn& r) {
  std::uint8_t h[3];
  if (Error e = co_await ReadFull(r, h)) co_return e;
  ClientRequest out;
  out.udp = h[0] == 1;
  auto [host, err] = co_await ReadText(r, h + 1);
  if (err) co_return err;
  out.host = std::move(host);
  // The port's place depends on the host's length, so it needs a read of its own after the text.
  std::uint8_t p[2];
  if (Error e = co_await ReadFull(r, p)) co_return e;
  out.port = static_cast<std::uint16_t>(Be(p, 2));
  co_return errors::Result<ClientRequest>(std::move(out), Error{});
}

Task<errors::Result<ServerResponse>> ReadServerResponse(net::Conn& r) {
  std::uint8_t h[7];
  if (Error e = co_await ReadFull(r, h)) co_return e;
  ServerResponse out;
  out.ok = h[0] == 1;
  out.udpSessionId = static_cast<std::uint32_t>(Be(h + 1, 4));
  auto [msg, err] = co_await ReadText(r, h + 5);
  if (err) co_return err;
  out.message = std::move(msg);
  co_return errors::Result<ServerResponse>(std::move(out), Error{});
}

std::vector<std::uint8_t> Pack(const UdpMessage& m) {
  std::vector<std::uint8_t> b(m.Size());
  quic::Writer w(b);
  w.UInt(m.sessionId, 4);
  PutText(w, m.host);
  w.UInt(m.port, 2);
  w.UInt(m.packetId, 2);
  w.U8(m.fragId);
  w.U8(m.fragCount);
  w.UInt(m.data.size() & 0xffff, 2);
  w.Put(m.data);
  b.resize(w.size());
  return b;
}

errors::Result<UdpMessage> Unpack(std::span<const std::uint8_t> b) {
  quic::Reader r(b);
  UdpMessage m;
  m.sessionId = static_cast<std::uint32_t>(r.UInt(4));
  auto host = r.Take(r.UInt(2));
  m.host.assign(reinterpret_cast<const char*>(host.data()), host.size());
  m.port = static_cast<std::uint16_t>(r.UInt(2));
  m.packetId = static_cast<std::uint16_t>(r.UInt(2));
  m.fragId = r.U8();
  m.fragCount = r.U8();
  std::uint64_t len = r.UInt(2);
  // The reads above are not checked one by one; this single test covers the whole header, and len
  // means nothing before it has passed.
  if (!r.ok()) return errors::UnexpectedEOF();
  if (len != r.left()) return Error::New("invalid data length");
  auto d = r.Rest();
  m.data.assign(d.begin(), d.end());
  return {std::move(m), Error{}};
}

}  // namespace ostrel::transport::hysteria
