/*
 * Encodes and parses the messages that open a proxied stream and the UDP messages sent as
 * datagrams. Strings travel as a varint length followed by their bytes, written by PutString and
 * read back by ReadString. The Pack functions compute the exact size first and then fill the
 * buffer through a Writer, so the size sums and the writes must change together. Stream readers
 * take exactly the bytes of each field and leave the stream at the first byte after the message.
 */
#include "core/kernel/transport/hysteria/v2/protocol.hpp"

#include <openssl/rand.h>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/hysteria/common.hpp"
#include "core/kernel/transport/quic/wire.hpp"

namespace ostrel::transport::hysteria2 {

using hysteria::ReadFull;

std::string Padding(std::size_t lo, std::size_t hi) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // hi itself is never reached: 64 and 512 give 64 to 511 characters. When hi is not above lo, the
  // length is exactly lo.
  std::size_t n = lo + (hi > lo ? hysteria::RandomUint32() % (hi - lo) : 0);
  std::string s(n, 'a');
  std::vector<std::uint8_t> r(n);
  if (n) RAND_bytes(r.data(), static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i) s[i] = kAlphabet[r[i] % (sizeof(kAlphabet) - 1)];
  return s;
}

namespace {

void PutString(quic::Writer& w, std::string_view s) {
  w.Varint(s.size());
  w.Put({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Must match what PutString writes: 11 bytes take 12 with the one-byte length, and 300 take 302.
std::size_t StringSize(std::size_t n) { return quic::VarintLen(n) + n; }

// Reads a varint length then that many bytes, refusing more than limit.
Task<errors::Result<std::string>> ReadString(net::Conn& c, std::size_t limit, std::string_view what) {
  auto [n, err] = co_await ReadVarint(c);
  if (err) co_return err;
  // The length comes from the peer, so it is checked before any memory is allocated for it.
  if (n > limit) co_return Error::New(Sprintf("hysteria2: %s too long (%d bytes)", what, n));
  std::string s(static_cast<std::size_t>(n), '\0');
  if (n) {
    std::span<std::uint8_t> into(reinterpret_cast<std::uint8_t*>(s.data()), s.size());
    if (Error e = co_await ReadFull(c, into)) co_return e;
  }
  co_return errors::Result<std::string>(std::move(s), Error{});
}

}  // namespace

std::vector<std::uint8_t> PackTcpRequest(std::string_view address) {
  std::string pad = Padding(64, 512);
  std::vector<std::uint8_t> out(quic::VarintLen(kFrameTypeTcpRequest) + StringSize(address.size()) +
                                StringSize(pad.size()));
  quic::Writer w(out);
  w.Varint(kFrameTypeTcpRequest);
  PutString(w, address);
  PutString(w, pad);
  return out;
}

std::vector<std::uint8_t> PackTcpResponse(bool ok, std::string_view message) {
  std::string pad = Padding(128, 1024);
  std::vector<std::uint8_t> out(1 + StringSize(message.size()) + StringSize(pad.size()));
  quic::Writer w(out);
  // Zero means accepted; ReadTcpResponse takes any other value as a rejection.
  w.U8(ok ? 0 : 1);
  PutString(w, message);
  PutString(w, pad);
  return out;
}

Task<errors::Result<std::uint64_t>> ReadVarint(net::Conn& c) {
  std::uint8_t b[8];
  if (Error e = co_await ReadFull(c, std::span(b, 1))) co_return e;
  // The top two bits of the first byte give the length as 1, 2, 4 or 8 bytes. For 0x44 0x01 they
  // are 01, so two bytes are read and the value is 0x401.
  std::size_t n = std::size_t{1} << (b[0] >> 6);
  if (n > 1) {
    if (Error e = co_await ReadFull(c, std::span(b + 1, n - 1))) co_return e;
  }
  quic::Reader r(std::span<const std::uint8_t>(b, n));
  co_return errors::Result<std::uint64_t>(r.Varint(), Error{});
}

Task<errors::Result<std::string>> ReadTcpRequest(net::Conn& c) {
  auto [addr, err] = co_await ReadString(c, kMaxAddressLength, "address");
  if (err) co_return err;
  // The padding is thrown away but must still be read, or its bytes would be taken for the start
  // of the proxied data.
  auto [pad, perr] = co_await ReadString(c, kMaxPaddingLength, "padding");
  if (perr) co_return perr;
  co_return errors::Result<std::string>(std::move(addr), Error{});
}

Task<errors::Result<TcpResponse>> ReadTcpResponse(net::Conn& c) {
  std::uint8_t st = 0;
  if (Error e = co_await ReadFull(c, std::span(&st, 1))) co_return e;
  TcpResponse r;
  r.ok = st == 0;
  auto [msg, err] = co_await ReadString(c, kMaxMessageLength, "message");
  if (err) co_return err;
  r.message = std::move(msg);
  auto [pad, perr] = co_await ReadString(c, kMaxPaddingLength, "padding");
  if (perr) co_return perr;
  co_return errors::Result<TcpResponse>(std::move(r), Error{});
}

// The 8 fixed bytes are the session id (4), packet id (2), fragment id (1) and fragment count (1).
std::size_t UdpMessage::HeaderSize() const { return 8 + StringSize(address.size()); }

std::vector<std::uint8_t> Pack(const UdpMessage& m) {
  std::vector<std::uint8_t> out(m.Size());
  quic::Writer w(out);
  w.UInt(m.sessionId, 4);
  w.UInt(m.packetId, 2);
  w.U8(m.fragId);
  w.U8(m.fragCount);
  PutString(w, m.address);
  // The data is written without a length, so it must come last; Unpack takes the rest of the
  // datagram as data.
  w.Put(m.data);
  return out;
}

errors::Result<UdpMessage> Unpack(std::span<const std::uint8_t> b) {
  quic::Reader r(b);
  UdpMessage m;
  m.sessionId = static_cast<std::uint32_t>(r.UInt(4));
  m.packetId = static_cast<std::uint16_t>(r.UInt(2));
  m.fragId = r.U8();
  m.fragCount = r.U8();
  std::uint64_t n = r.Varint();
  // One check covers all the reads above, and an empty address is refused as well. The check after
  // Take catches a datagram that ends inside the address.
  if (!r.ok() || n == 0 || n > kMaxAddressLength) return Error::New("hysteria2: invalid UDP message header");
  auto a = r.Take(n);
  if (!r.ok()) return Error::New("hysteria2: invalid UDP message header");
  m.address.assign(reinterpret_cast<const char*>(a.data()), a.size());
  auto rest = r.Rest();
  m.data.assign(rest.begin(), rest.end());
  return {std::move(m), Error{}};
}

errors::Result<std::vector<UdpMessage>> Fragment(const UdpMessage& m, std::size_t maxSize) {
  return hysteria::Fragment(m, maxSize);
}

}  // namespace ostrel::transport::hysteria2
