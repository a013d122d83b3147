// Shadowsocks on a connection: the stream framings (AEAD chunks, key-stream
// ciphers, none) for both ends, and the datagram form.
//
// AEAD stream, each direction: salt, then chunks of a sealed 2-byte length
// (at most 0x3FFF) and the sealed payload, under a little-endian counter
// nonce. A chunk that fails authentication, a zero length or a stream cut
// inside a chunk fails the read, and nothing of that chunk is delivered.
#pragma once

#include <span>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/shadowsocks/replay.hpp"
#include "core/kernel/transport/sscipher/cipher.hpp"

namespace ostrel::transport::shadowsocks {

inline constexpr std::size_t kMaxChunk = 0x3FFF;
inline constexpr std::size_t kMaxPacket = 65536;

// Errors of the framings (and ErrAuthFailed, ErrZeroChunk of cipher.hpp).
const Error& ErrShortPacket(); // "short packet"
const Error& ErrShortBuffer(); // "short buffer"
const Error& ErrReplay();      // "salt replayed"

// c under the method. `header` (may be empty) goes out in front of the first
// payload, inside the same encryption: the client's request address.
net::ConnPtr NewConn(net::ConnPtr c, MethodPtr method, Bytes header = {});
// The server's side: the peer's salt must be new to filter (checked once
// the first chunk has authenticated, so forged salts are not remembered).
net::ConnPtr NewServerConn(net::ConnPtr c, MethodPtr method, std::shared_ptr<SaltFilter> filter);

// The datagram form: salt/IV then the sealed (or enciphered) plaintext; "none"
// is the plaintext itself. Pack writes into dst (at least plaintext +
// PacketOverhead bytes) and returns the packet's length.
std::size_t PacketOverhead(const Method& m);
errors::Result<std::size_t> Pack(const Method& m, std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> dst);
// Opens packet in place; the plaintext is a part of packet.
errors::Result<std::span<std::uint8_t>> Unpack(const Method& m, std::span<std::uint8_t> packet);

// A client's packet connection: every datagram goes to `server` with its
// destination in SOCKS form inside; replies give their source address.
net::PacketConnPtr NewClientPacketConn(net::PacketConnPtr pc, MethodPtr method, net::Addr server);

}  // namespace ostrel::transport::shadowsocks
