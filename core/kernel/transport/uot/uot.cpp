/*
 * Carries datagrams over a byte stream by putting an address and a length in front of each
 * payload. On the client side the version 2 request header waits in the object and leaves with the
 * first WriteTo. On the server side the request is either read by the first ReadFrom or handed in
 * already parsed, and its connect flag then governs both directions: with it set, reads and writes
 * carry only a length. So a version 2 server that starts unparsed learns the reply format from its
 * first ReadFrom. VersionOfTarget tells from a stream's destination which version applies.
 */
#include "core/kernel/transport/uot/uot.hpp"

#include <cstring>
#include <vector>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/addr/socks.hpp"

namespace ostrel::transport::uot {
namespace {

namespace ip = boost::asio::ip;

// The address in this framing's own type numbering.
bool AppendAddr(std::vector<std::uint8_t>& out, const net::Addr& a) {
  if (a.IsIp()) {
    ip::address addr = a.IpAddr();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
    if (addr.is_v4()) {
      out.push_back(0);
      auto b = addr.to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(1);
      auto b = addr.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else if (a.IsFqdn() && !a.Host().empty() && a.Host().size() <= 255) {
    // The name's length must fit in one byte, hence the limit of 255 above; "example.com" gives 2,
    // 11 and then eleven characters.
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(a.Host().size()));
    out.insert(out.end(), a.Host().begin(), a.Host().end());
  } else {
    // Nothing has been appended at this point, so a refused address leaves no partial frame in
    // out.
    return false;
  }
  // The high byte goes first: port 443 is sent as 1, 187.
  out.push_back(static_cast<std::uint8_t>(a.Port() >> 8));
  out.push_back(static_cast<std::uint8_t>(a.Port()));
  return true;
}

Task<Error> ReadFull(net::Conn& c, std::uint8_t* p, std::size_t n) { return net::ReadExact(c, std::span(p, n)); }

// Both ends of the framing: the client writes the version-2 request header
// with its first datagram; the server reads it before the first datagram
// and, for a connect request, frames datagrams without addresses.
class FramedConn final : public net::FramedPacketConn<> {
 public:
  FramedConn(net::ConnPtr c, int version, const net::Addr& dest) : FramedPacketConn(std::move(c)) {
    if (version == 2) {
      // Zero says this is not a connect request, so the peer expects an address in every datagram;
      // connect_ stays false here and WriteTo keeps to that.
      header_.push_back(0);
      socks5::Addr a = socks5::ParseAddrToSocksAddr(dest);
      header_.insert(header_.end(), a.Bytes().begin(), a.Bytes().end());
    }
  }
  FramedConn(net::ConnPtr c, int version) : FramedPacketConn(std::move(c)), awaitHeader_(version == 2) {}
  FramedConn(net::ConnPtr c, const Request& r)
      : FramedPacketConn(std::move(c)), connect_(r.isConnect), connectDest_(r.destination) {}

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    // Reading the header is put off until here because a constructor cannot await the stream. The
    // flag is cleared only after a successful parse.
    if (awaitHeader_) {
      auto r = co_await ReadRequest(*stream_);
      if (r.err()) co_return net::PacketReadResult{0, {}, r.err()};
      awaitHeader_ = false;
      connect_ = r.value().isConnect;
      connectDest_ = r.value().destination;
    }
    if (connect_) {
      std::uint8_t len2[2];
      if (Error e = co_await ReadFull(*stream_, len2, 2)) co_return net::PacketReadResult{0, {}, e};
      std::size_t len = std::size_t(len2[0]) << 8 | len2[1];
      std::vector<std::uint8_t> payload(len);
      if (Error e = co_await ReadFull(*stream_, payload.data(), len)) co_return net::PacketReadResult{0, {}, e};
      // The whole payload has been taken off the stream even if p is smaller, so the next read
      // starts at a frame boundary. A 1500-byte datagram read into 1000 bytes returns 1000 and
      // drops the other 500.
      std::size_t n = std::min(len, p.size());
      std::memcpy(p.data(), payload.data(), n);
      co_return net::PacketReadResult{n, connectDest_, {}};
    }
    // Room for the longest head: type, name length, 255 name bytes, port and payload length.
    std::uint8_t head[1 + 1 + 255 + 2 + 2];
    if (Error e = co_await ReadFull(*stream_, head, 1)) co_return net::PacketReadResult{0, {}, e};
    net::Addr from;
    // Zero here covers both a domain, whose length is still to be read, and an unknown type; the
    // test for 2 must therefore come before the test of alen.
    std::size_t alen = head[0] == 0 ? 4 : head[0] == 1 ? 16 : 0;
    if (head[0] == 2) {
      if (Error e = co_await ReadFull(*stream_, head + 1, 1)) co_return net::PacketReadResult{0, {}, e};
      alen = head[1];
      if (Error e = co_await ReadFull(*stream_, head + 2, alen + 4)) co_return net::PacketReadResult{0, {}, e};
      std::uint16_t port = static_cast<std::uint16_t>(head[2 + alen] << 8 | head[3 + alen]);
      from = net::Addr::Fqdn("udp", std::string(reinterpret_cast<const char*>(head + 2), alen), port);
      // Counting the name's length byte as part of the address lets the length lookup below serve
      // all types. With an 11-byte name alen becomes 12 and the payload length sits at head[15];
      // with IPv4 it sits at head[7].
      alen += 1;
    } else if (alen) {
      if (Error e = co_await ReadFull(*stream_, head + 1, alen + 4)) co_return net::PacketReadResult{0, {}, e};
      std::uint16_t port = static_cast<std::uint16_t>(head[1 + alen] << 8 | head[2 + alen]);
      if (alen == 4) {
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), head + 1, 4);
        from = net::Addr::Udp(ip::address_v4(b), port);
      } else {
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), head + 1, 16);
        from = net::Addr::Udp(ip::address_v6(b), port);
      }
    } else {
      // The size of an unknown address cannot be told, so the start of the next frame cannot be
      // found either.
      co_return net::PacketReadResult{0, {}, Error::New("unknown address type")};
    }
    std::size_t len = static_cast<std::size_t>(head[3 + alen] << 8 | head[4 + alen]);
    std::vector<std::uint8_t> payload(len);
    if (Error e = co_await ReadFull(*stream_, payload.data(), len)) co_return net::PacketReadResult{0, {}, e};
    std::size_t n = std::min(len, p.size());
    std::memcpy(p.data(), payload.data(), n);
    co_return net::PacketReadResult{n, from, {}};
  }

  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    // The frame's length field has two bytes, so a larger datagram cannot be expressed.
    if (p.size() > 0xFFFF) co_return IoResult{0, Error::New("packet too large")};
    // The first call takes the pending header and later calls start with an empty buffer. The
    // clear makes the moved-from vector definitely empty.
    std::vector<std::uint8_t> b = std::move(header_);
    header_.clear();
    // On a connect stream the address is neither written nor checked, and to is ignored.
    if (!connect_ && !AppendAddr(b, to)) co_return IoResult{0, Error::New("invalid destination address")};
    b.push_back(static_cast<std::uint8_t>(p.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(p.size()));
    const auto* d = reinterpret_cast<const std::uint8_t*>(p.data());
    b.insert(b.end(), d, d + p.size());
    // Header, address, length and payload go out in a single Write, so the frame is built in full
    // before any of it is sent.
    IoResult w = co_await stream_->Write(std::as_bytes(std::span(b)));
    // The count covers the caller's payload only, without the framing bytes.
    co_return IoResult{w.err() ? 0 : p.size(), w.err()};
  }


 private:
  std::vector<std::uint8_t> header_;
  bool awaitHeader_ = false;
  bool connect_ = false;
  net::Addr connectDest_;
};

}  // namespace

Task<errors::Result<Request>> ReadRequest(net::Conn& c) {
  std::uint8_t isConnect = 0;
  if (Error e = co_await ReadFull(c, &isConnect, 1)) co_return errors::Result<Request>{{}, e};
  socks5::ReadAddr0Result dest = co_await socks5::ReadAddr0(c);
  if (dest.err) co_return errors::Result<Request>{{}, dest.err};
  std::optional<net::Addr> a = socks5::UDPAddrOf(dest.addr);
  // Only a connect request sends anything to this destination.
  if (isConnect && !a) co_return errors::Result<Request>{{}, Error::New("invalid destination address")};
  // Any nonzero first byte counts as connect. Without connect, a destination that gives no UDP
  // address is tolerated and replaced by an empty one.
  co_return errors::Result<Request>{Request{isConnect != 0, a.value_or(net::Addr())}, {}};
}

net::PacketConnPtr NewServerConn(net::ConnPtr c, const Request& request) {
  return std::make_shared<FramedConn>(std::move(c), request);
}

net::PacketConnPtr NewClientConn(net::ConnPtr c, int version, const net::Addr& destination) {
  return std::make_shared<FramedConn>(std::move(c), version, destination);
}

net::PacketConnPtr NewServerConn(net::ConnPtr c, int version) {
  return std::make_shared<FramedConn>(std::move(c), version);
}

// Expects the type byte, a length byte and the name; bytes after the name, such as the port, are
// ignored. The version 1 name has 20 characters, so at least 22 bytes are needed. The match is
// exact, including case.
int VersionOfTarget(std::span<const std::uint8_t> a) {
  // 3: the domain-name address type.
  if (a.size() < 2 || a[0] != 3 || a.size() < 2u + a[1]) return 0;
  std::string_view host(reinterpret_cast<const char*>(a.data() + 2), a[1]);
  if (host == kMagicAddressV1) return 1;
  if (host == kMagicAddressV2) return 2;
  return 0;
}

}  // namespace ostrel::transport::uot
