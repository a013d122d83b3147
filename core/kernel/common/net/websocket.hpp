// The two WebSocket primitives of RFC 6455: payload masking and the
// handshake's accept value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::net {

// Masks or unmasks data in place; byte i is XORed with key byte i mod 4, the
// key's least significant byte first.
void MaskWebSocket(std::uint32_t key, std::span<std::byte> data) noexcept;

// Sec-WebSocket-Accept for a handshake key (the first 24 bytes of the key,
// zero-padded, then the RFC's GUID; SHA-1; standard Base64).
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace ostrel::net
