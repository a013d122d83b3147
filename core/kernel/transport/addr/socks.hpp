// The SOCKS5 address form (RFC 1928) that most proxy protocols carry their
// targets in, with the request codes, the reply codes as errors and the UDP
// ASSOCIATE datagram header. Apart from the SOCKS5 handshakes, so that a
// protocol reuses the form without them; the names keep SOCKS5's namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::transport::socks5 {

// Address types.
inline constexpr std::uint8_t AtypIPv4 = 1;
inline constexpr std::uint8_t AtypDomainName = 3;
inline constexpr std::uint8_t AtypIPv6 = 4;

// Commands of a request.
inline constexpr std::uint8_t CmdConnect = 1;
inline constexpr std::uint8_t CmdBind = 2;
inline constexpr std::uint8_t CmdUDPAssociate = 3;

// The longest address: type, length, 255 name bytes, port.
inline constexpr std::size_t MaxAddrLen = 1 + 1 + 255 + 2;
// The longest IP address: type, 16 bytes, port.
inline constexpr std::size_t MaxIpAddrLen = 1 + 16 + 2;

// A view of an address in SOCKS5 form; empty means no address.
using AddrView = std::span<const std::uint8_t>;

// An address in SOCKS5 form (type byte, address, big-endian port) that owns
// its bytes; empty means no address.
class Addr {
 public:
  Addr() = default;
  explicit Addr(AddrView v) : b_(v.begin(), v.end()) {}
  explicit Addr(std::vector<std::uint8_t> b) : b_(std::move(b)) {}

  AddrView View() const noexcept { return b_; }
  operator AddrView() const noexcept { return b_; }
  const std::uint8_t* data() const noexcept { return b_.data(); }
  std::size_t size() const noexcept { return b_.size(); }
  bool empty() const noexcept { return b_.empty(); }
  const std::vector<std::uint8_t>& Bytes() const noexcept { return b_; }

  // "host:port", IPv6 and names with a colon in brackets.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::vector<std::uint8_t> b_;
};

// "host:port" of an address view; ":" for a type it does not know. A view
// shorter than its type needs prints as ":" too.
std::string AddrString(AddrView a);
// The UDP address of a (complete) SOCKS address; a v4-mapped IPv6 address
// becomes IPv4.
std::optional<net::Addr> UDPAddrOf(AddrView a);

// --- errors -------------------------------------------------------------

// A SOCKS reply code as an error: "SOCKS error: <code>". Codes 7 and 8 are
// sentinels (compare with Is); others are new values.
Error SocksError(std::uint8_t code);
const Error& ErrCommandNotSupported();      // code 7
const Error& ErrAddressNotSupported();      // code 8
// Every authentication failure: "auth failed".
const Error& ErrAuthFailed();
// A message of another version (the request's VER, the login's RFC 1929
// version): "SOCKS version error".
const Error& ErrVersion();
// A reserved byte that is not zero: "reserved fields should be zero".
const Error& ErrReserved();
// The reply code an error carries, when it is a SOCKS reply error.
std::optional<std::uint8_t> ErrorCode(const Error& e);

// --- address operations ---------------------------------------------------

// The address points into the caller's buffer.
using ReadAddrResult = errors::Result<AddrView>;
// Reads one address into buf (at least MaxAddrLen bytes, else "short
// buffer"); a type other than 1, 3 or 4 is ErrAddressNotSupported.
Task<ReadAddrResult> ReadAddr(net::Conn& r, std::span<std::uint8_t> buf);

struct ReadAddr0Result {
  Addr addr;
  Error err;
};
// The same into a new buffer of exactly the address's length.
Task<ReadAddr0Result> ReadAddr0(net::Conn& r);

using ReadByteResult = errors::Result<std::uint8_t>;
// One byte: the reader's own single-byte read when it is buffered.
Task<ReadByteResult> ReadByte(net::Conn& r);

// The address at the start of b (a view), or an empty view.
AddrView SplitAddr(std::span<const std::uint8_t> b);
// True when a is one whole address and nothing more: its type's size, and a
// name of at least one byte.
bool IsWholeAddr(AddrView a);
// "host:port" (IPv6 literal in brackets) to an address; empty on failure.
Addr ParseAddr(std::string_view s);
// A network address to an address; empty for an invalid one. IPv4-mapped
// addresses become IPv4.
Addr ParseAddrToSocksAddr(const net::Addr& a);
// An IP and port into out (MaxIpAddrLen bytes): IPv4 and IPv4-mapped
// addresses as type 1, the rest as type 4 without zone; the length written.
std::size_t WriteIpUnmapped(std::uint8_t* out, const boost::asio::ip::address& a, std::uint16_t port);
// IP and port: plain IPv4 gives type 1, everything else type 4 (a mapped
// address stays IPv6 here).
Addr AddrFromStdAddrPort(const boost::asio::ip::address& ip, std::uint16_t port);

// --- UDP ASSOCIATE datagrams ----------------------------------------------

struct DecodedPacket {
  AddrView addr;                      // views into the datagram
  std::span<const std::uint8_t> payload;
  Error err;
};
DecodedPacket DecodeUDPPacket(std::span<const std::uint8_t> packet);
// RSV, FRAG 0, the address and the payload in a new buffer; "address is
// invalid" without an address.
errors::Result<std::vector<std::uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const std::uint8_t> payload);

}  // namespace ostrel::transport::socks5
