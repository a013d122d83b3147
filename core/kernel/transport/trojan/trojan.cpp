/*
 * Builds and parses the byte forms of the Trojan protocol on a net::Conn. A client sends the
 * header in one write; a server takes the same bytes in two steps, ReadKey and then ReadRequest,
 * so it can decide on the key in between. UDP payloads travel as length-prefixed frames on an
 * ordered stream, and PacketConn turns them back into datagrams. A frame has to be consumed to its
 * last byte before the next one can be parsed; remain_ and rAddr_ carry that state between reads,
 * under mux_.
 */
#include "core/kernel/transport/trojan/trojan.hpp"

#include <openssl/evp.h>

#include "core/kernel/transport/sscipher/cipher.hpp"

#include <cstring>
#include <optional>

namespace ostrel::transport::trojan {

namespace {

namespace ip = boost::asio::ip;

Task<Error> ReadFull(net::Conn& r, std::span<std::uint8_t> p) {
  std::size_t got = 0;
  while (got < p.size()) {
    IoResult res = co_await r.Read(std::as_writable_bytes(p.subspan(got)));
    // The bytes are counted before the error is looked at, because a read may deliver the last
    // bytes together with an end of stream. If they complete p, the error is dropped and the call
    // succeeds.
    got += res.value();
    if (got >= p.size()) break;
    if (res.err()) co_return res.err();
  }
  co_return Error();
}

Error Fail(const char* text) { return Error::New(text); }

// One CR LF separator: a short read or other bytes refuse the request.
Task<Error> ReadCrlf(net::Conn& r) {
  std::uint8_t crlf[2];
  if (co_await ReadFull(r, crlf) || crlf[0] != '\r' || crlf[1] != '\n') co_return Fail("read crlf error");
  co_return Error();
}

}  // namespace

Key HexKey(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  Key k{};
  // SHA-224 gives 28 bytes, two digits each, which fill the 56 characters exactly: the last byte,
  // i = 27, writes k[54] and k[55]. A byte 0xAF becomes 'a', then 'f'.
  for (unsigned int i = 0; i < len && 2 * i + 1 < KeyLength; ++i) {
    k[2 * i] = hex[md[i] >> 4];
    k[2 * i + 1] = hex[md[i] & 15];
  }
  return k;
}

std::vector<std::uint8_t> EncodeHeader(const Key& key, std::uint8_t command, socks5::AddrView addr) {
  std::vector<std::uint8_t> b;
  // The five fixed bytes are two CR LF pairs and the command. With a 7-byte IPv4 address the
  // header is 56 + 5 + 7 = 68 bytes.
  b.reserve(KeyLength + 5 + addr.size());
  b.insert(b.end(), key.begin(), key.end());
  b.push_back('\r');
  b.push_back('\n');
  b.push_back(command);
  b.insert(b.end(), addr.begin(), addr.end());
  b.push_back('\r');
  b.push_back('\n');
  return b;
}

Task<Error> WriteHeader(net::Conn& w, const Key& key, std::uint8_t command, socks5::AddrView addr) {
  std::vector<std::uint8_t> b = EncodeHeader(key, command, addr);
  IoResult r = co_await w.Write(std::as_bytes(std::span(b)));
  co_return r.err();
}

Task<Error> ReadKey(net::Conn& r, Key& key) {
  co_return co_await ReadFull(r, std::span(reinterpret_cast<std::uint8_t*>(key.data()), key.size()));
}

Task<errors::Result<Request>> ReadRequest(net::Conn& r, bool inMux) {
  if (!inMux) {
    if (Error e = co_await ReadCrlf(r)) co_return e;
  }
  Request out;
  if (co_await ReadFull(r, std::span(&out.command, 1))) co_return Fail("read command error");
  std::uint8_t a[socks5::MaxAddrLen];
  socks5::ReadAddrResult ra = co_await socks5::ReadAddr(r, a);
  if (ra.err()) co_return Fail("read addr error");
  out.target = socks5::Addr(ra.value());
  if (!inMux) {
    if (Error e = co_await ReadCrlf(r)) co_return e;
  }
  co_return errors::Result<Request>{std::move(out), {}};
}

errors::Result<std::shared_ptr<const shadowsocks::Method>> LayerCipher(const std::string& method,
                                                                       const std::string& password) {
  if (password.empty()) return Fail("empty password");
  return shadowsocks::PickCipher(method.empty() ? "AES-128-GCM" : method, {}, password);
}

errors::Result<std::vector<std::uint8_t>> EncodePacket(socks5::AddrView addr, std::span<const std::uint8_t> payload) {
  if (payload.size() > MaxPacketSize) return {{}, Fail("packet too large")};
  // WriteTo passes on an empty address when its conversions gave none; it is refused here before a
  // byte is sent.
  if (addr.empty()) return {{}, Fail("address is invalid")};
  std::vector<std::uint8_t> b;
  b.reserve(addr.size() + 4 + payload.size());
  b.insert(b.end(), addr.begin(), addr.end());
  // Big-endian length: 300 bytes (0x012C) are sent as 0x01, 0x2C. MaxPacketSize keeps the value
  // well inside 16 bits.
  b.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
  b.push_back('\r');
  b.push_back('\n');
  b.insert(b.end(), payload.begin(), payload.end());
  return {std::move(b), {}};
}

namespace {

// The UDP address of a frame's SOCKS5 address; none for a domain name.
std::optional<net::Addr> FrameAddr(socks5::AddrView a) {
  // Byte 0 is the type, 1 to 4 the address, 5 and 6 the port in big-endian order: 0x1F, 0x90 is
  // 8080. The view must hold a complete address, as its length is not checked here.
  if (a[0] == socks5::AtypIPv4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.data() + 1, 4);
    return net::Addr::Udp(ip::address_v4(b), static_cast<std::uint16_t>((a[5] << 8) | a[6]));
  }
  if (a[0] == socks5::AtypIPv6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.data() + 1, 16);
    return net::Addr::Udp(ip::address_v6(b), static_cast<std::uint16_t>((a[17] << 8) | a[18]));
  }
  return std::nullopt;
}

}  // namespace

Task<IoResult> WritePacket(net::Conn& w, socks5::AddrView addr, std::span<const std::byte> payload) {
  std::size_t at = 0;
  // The body runs once even for an empty payload, so an empty datagram still goes out as a frame
  // of length 0. 20000 bytes leave as 8192, 8192 and 3616; if the third write fails, the count
  // returned is 16384.
  do {
    auto piece = payload.subspan(at, std::min(MaxPacketSize, payload.size() - at));
    auto [frame, err] = EncodePacket(addr, std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    if (err) co_return IoResult{at, err};
    IoResult r = co_await w.Write(std::as_bytes(std::span(frame)));
    if (r.err()) co_return IoResult{at, r.err()};
    at += piece.size();
  } while (at < payload.size());
  co_return IoResult{payload.size(), {}};
}

Task<ReadPacketResult> ReadPacket(net::Conn& r, std::span<std::byte> buf) {
  std::uint8_t a[socks5::MaxAddrLen];
  socks5::ReadAddrResult ra = co_await socks5::ReadAddr(r, a);
  if (ra.err()) co_return ReadPacketResult{{}, 0, 0, Fail("read addr error")};
  ReadPacketResult out;
  std::optional<net::Addr> from = FrameAddr(ra.value());
  if (!from) co_return ReadPacketResult{{}, 0, 0, Fail("parse addr error")};
  out.from = *from;
  std::uint8_t h[2];
  if (co_await ReadFull(r, h)) co_return ReadPacketResult{{}, 0, 0, Fail("read length error")};
  std::size_t length = (static_cast<std::size_t>(h[0]) << 8) | h[1];
  if (length > MaxPacketSize) co_return ReadPacketResult{{}, 0, 0, Fail("packet invalid")};
  if (co_await ReadFull(r, h)) co_return ReadPacketResult{{}, 0, 0, Fail("read crlf error")};
  // A 1500-byte frame read into 1000 bytes gives n = 1000 and remain = 500; the caller must take
  // those 500 from the stream before it reads the next frame.
  out.n = std::min(length, buf.size());
  auto into = std::span(reinterpret_cast<std::uint8_t*>(buf.data()), out.n);
  if (co_await ReadFull(r, into)) co_return ReadPacketResult{{}, 0, 0, Fail("read packet error")};
  out.remain = length - out.n;
  co_return out;
}

Task<net::PacketReadResult> PacketConn::ReadFrom(std::span<std::byte> p) {
  // Held across the awaits until return, so that a second reader cannot start in the middle of a
  // frame.
  auto guard = co_await mux_.Scoped();
  if (remain_ > 0) {
    IoResult r = co_await conn_->Read(p.first(std::min(remain_, p.size())));
    if (r.err()) co_return net::PacketReadResult{0, {}, r.err()};
    remain_ -= r.value();
    net::Addr from = rAddr_;
    if (remain_ == 0) rAddr_ = {};
    co_return net::PacketReadResult{r.value(), from, {}};
  }
  ReadPacketResult r = co_await ReadPacket(*conn_, p);
  if (r.err) co_return net::PacketReadResult{0, {}, r.err};
  if (r.remain > 0) {
    remain_ = r.remain;
    rAddr_ = r.from;
  }
  co_return net::PacketReadResult{r.n, r.from, {}};
}

Task<packet::WaitReadResult> PacketConn::WaitReadFrom() {
  auto guard = co_await mux_.Scoped();
  std::uint8_t a[socks5::MaxAddrLen];
  socks5::ReadAddrResult ra = co_await socks5::ReadAddr(*conn_, a);
  if (ra.err()) co_return packet::WaitReadResult{{}, {}, {}, ra.err()};
  std::optional<net::Addr> from = FrameAddr(ra.value());
  if (!from) co_return packet::WaitReadResult{{}, {}, {}, Fail("parse addr error")};
  buf::Buffer b = buf::NewSize(2 * MaxPacketSize);
  // The length and CR LF go into the free space without Extend, so the payload read below lands on
  // the same bytes and the view starts with payload. The length must therefore be taken from head
  // before that read.
  auto head = std::span(reinterpret_cast<std::uint8_t*>(b.FreeBytes().data()), 4);
  if (Error e = co_await ReadFull(*conn_, head)) {
    b.Release();
    co_return packet::WaitReadResult{{}, {}, {}, e};
  }
  std::size_t length = (static_cast<std::size_t>(head[0]) << 8) | head[1];
  if (length > MaxPacketSize) {
    b.Release();
    co_return packet::WaitReadResult{{}, {}, {}, Fail("packet invalid")};
  }
  // An empty datagram is a valid result: its address comes back without data and without a put
  // function, as the buffer is already released.
  if (length == 0) {
    b.Release();
    co_return packet::WaitReadResult{{}, {}, *from, {}};
  }
  auto data = std::span(reinterpret_cast<std::uint8_t*>(b.FreeBytes().data()), length);
  if (Error e = co_await ReadFull(*conn_, data)) {
    b.Release();
    co_return packet::WaitReadResult{{}, {}, {}, e};
  }
  // Extend makes the bytes just read part of the buffer's content. The view is taken before b
  // moves into the put function, which owns the buffer from then on.
  b.Extend(length);
  std::span<std::byte> view = b.Bytes();
  co_return packet::WaitReadResult{view, packet::PutFunc(std::move(b)), *from, {}};
}

Task<IoResult> PacketConn::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  socks5::Addr a = socks5::ParseAddrToSocksAddr(to);
  if (a.empty() && !to.IsIp()) {
    // A name and port ("host:port") is allowed as a destination.
    a = socks5::ParseAddr(to.String());
  }
  co_return co_await WritePacket(*conn_, a, p);
}

}  // namespace ostrel::transport::trojan
