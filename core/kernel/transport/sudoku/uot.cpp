/*
 * Carries UDP datagrams over one byte stream by putting two big-endian 16-bit lengths, address
 * then payload, before each one. ReadHeaderAndAddress parses the front of a frame and leaves the
 * stream at the payload, which ReadDatagram copies out and UoTPacketConn::ReadFrom either copies
 * out or drains. WriteDatagram emits the same layout, and WriteTo calls it under a lock. Nothing
 * in the format lets a reader find a frame boundary again, so a frame has to be consumed to its
 * last byte before the next header is read.
 */
#include "core/kernel/transport/sudoku/uot.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/sudoku/config.hpp"
#include "core/kernel/transport/sudoku/record.hpp"

namespace ostrel::transport::sudoku {
namespace {

struct Header {
  std::string address;
  std::size_t payload = 0;
};

Task<errors::Result<Header>> ReadHeaderAndAddress(net::Conn& r) {
  std::uint8_t h[4];
  if (auto e = co_await ReadFull(r, h)) co_return e;
  // High byte first: 01 02 gives 0x0102 = 258. Neither length can pass 65535, which also bounds
  // the buffers sized from them.
  std::size_t alen = (h[0] << 8) | h[1];
  Header out;
  out.payload = (h[2] << 8) | h[3];
  if (alen == 0) co_return Errorf("invalid address length: %d", 0);
  std::vector<std::uint8_t> a(alen);
  if (auto e = co_await ReadFull(r, a)) co_return e;
  auto [text, err] = DecodeAddressBytes(a);
  if (err) co_return Errorf("decode address: %w", err);
  out.address = std::move(text);
  co_return errors::Result<Header>(std::move(out), Error{});
}

// Skips n bytes so that the stream stands at the next header again. n comes from a 16-bit length,
// so the throwaway buffer stays small.
Task<Error> Discard(net::Conn& r, std::size_t n) {
  std::vector<std::uint8_t> sink(n);
  co_return co_await ReadFull(r, sink);
}

// An IP literal and port; names are not resolved.
bool ParseUDPAddr(const std::string& text, net::Addr& out) {
  // The last colon separates the port, so "[::1]:53" splits into "[::1]" and "53"; the brackets
  // then go because make_address takes the bare literal.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  out = net::Addr::Udp(ip, static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  return true;
}

}  // namespace

Task<Error> WriteDatagram(net::Conn& w, const std::string& address, std::span<const std::byte> payload) {
  auto [addr, err] = EncodeAddress(address);
  if (err) co_return Errorf("encode address: %w", err);
  // Both sizes are checked before the first write, so a refused datagram leaves no bytes on the
  // stream.
  if (addr.empty() || addr.size() > 65535) co_return Errorf("address too long: %d", static_cast<int>(addr.size()));
  if (payload.size() > 65535) co_return Errorf("payload too large: %d", static_cast<int>(payload.size()));
  std::uint8_t h[4] = {static_cast<std::uint8_t>(addr.size() >> 8), static_cast<std::uint8_t>(addr.size()),
                       static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  if (auto r = co_await w.Write(std::as_bytes(std::span(h))); r.err()) co_return r.err();
  if (auto r = co_await w.Write(std::as_bytes(std::span(addr))); r.err()) co_return r.err();
  if (!payload.empty())
    if (auto r = co_await w.Write(payload); r.err()) co_return r.err();
  co_return Error{};
}

Task<errors::Result<Datagram>> ReadDatagram(net::Conn& r) {
  auto [h, err] = co_await ReadHeaderAndAddress(r);
  if (err) co_return err;
  Datagram d{std::move(h.address), std::vector<std::byte>(h.payload)};
  if (auto e = co_await ReadFull(r, std::span(reinterpret_cast<std::uint8_t*>(d.payload.data()), d.payload.size())))
    co_return e;
  co_return errors::Result<Datagram>(std::move(d), Error{});
}

Task<net::PacketReadResult> UoTPacketConn::ReadFrom(std::span<std::byte> p) {
  for (;;) {
    auto [h, err] = co_await ReadHeaderAndAddress(*conn_);
    if (err) co_return net::PacketReadResult{0, {}, err};
    net::Addr from;
    bool ok = ParseUDPAddr(h.address, from);
    // Size is tested before the address result, so an oversized datagram reports a short buffer
    // even if its address did not parse. Its payload is drained first, which lets the next call
    // start at a header.
    if (h.payload > p.size()) {
      if (auto e = co_await Discard(*conn_, h.payload)) co_return net::PacketReadResult{0, {}, e};
      co_return net::PacketReadResult{0, {}, errors::ShortBuffer()};
    }
    // One unusable sender address costs only that datagram: it is drained and the loop waits for
    // the next.
    if (!ok) {
      if (auto e = co_await Discard(*conn_, h.payload)) co_return net::PacketReadResult{0, {}, e};
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address %s: %s", h.address,
                   std::string("not an IP address"));
      continue;
    }
    if (auto e = co_await ReadFull(*conn_, std::span(reinterpret_cast<std::uint8_t*>(p.data()), h.payload)))
      co_return net::PacketReadResult{0, {}, e};
    co_return net::PacketReadResult{h.payload, from, {}};
  }
}

Task<IoResult> UoTPacketConn::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  if (!to.IsValid()) co_return IoResult{0, Error::New("address is nil")};
  auto guard = co_await write_mu_.Scoped();
  if (auto e = co_await WriteDatagram(*conn_, to.String(), p)) co_return IoResult{0, e};
  co_return IoResult{p.size(), {}};
}

}  // namespace ostrel::transport::sudoku
