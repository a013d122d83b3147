// The destination form that VLESS, VMess and Mux.Cool share: big-endian
// port, type (1 IPv4, 2 name, 3 IPv6), address; kept beside the SOCKS5 form
// it converts to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/addr/socks.hpp"

namespace ostrel::transport::portfirst {

inline constexpr std::uint8_t AtypIPv4 = 1;
inline constexpr std::uint8_t AtypDomain = 2;
inline constexpr std::uint8_t AtypIPv6 = 3;

// The port-then-address form of a SOCKS5 address; empty for an empty one.
std::vector<std::uint8_t> PortThenAddress(socks5::AddrView a);
// Parses the port-then-address form at the start of b into SOCKS5 form;
// used is the number of bytes taken. Empty on a short or unknown input.
socks5::Addr ParsePortThenAddress(std::span<const std::uint8_t> b, std::size_t& used);
// The same read from a stream (at most 2 + 1 + 1 + 255 bytes).
Task<errors::Result<socks5::Addr>> ReadPortThenAddress(net::Conn& r);

}  // namespace ostrel::transport::portfirst
