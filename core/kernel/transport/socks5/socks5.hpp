// SOCKS version 5 wire forms (RFC 1928, user name and password of RFC 1929):
// the address form most proxy protocols reuse for their targets, both sides
// of the handshake and the UDP ASSOCIATE datagram header. Everything here is
// stateless; callers set the deadlines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
#include "core/kernel/transport/auth/auth.hpp"

namespace ostrel::transport::socks5 {

// Address types.
inline constexpr std::uint8_t AtypIPv4 = 1;
inline constexpr std::uint8_t AtypDomainName = 3;
inline constexpr std::uint8_t AtypIPv6 = 4;

// Commands of a request.
inline constexpr std::uint8_t CmdConnect = 1;
inline constexpr std::uint8_t CmdBind = 2;
inline constexpr std::uint8_t CmdUDPAssociate = 3;

// Methods of the method selection.
inline constexpr std::uint8_t MethodNoAuth = 0;
inline constexpr std::uint8_t MethodUserPass = 2;

// The longest address: type, length, 255 name bytes, port.
inline constexpr std::size_t MaxAddrLen = 1 + 1 + 255 + 2;
// The longest user name or password.
inline constexpr std::size_t MaxAuthLen = 255;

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
// "host:port" (IPv6 literal in brackets) to an address; empty on failure.
Addr ParseAddr(std::string_view s);
// A network address to an address; empty for an invalid one. IPv4-mapped
// addresses become IPv4.
Addr ParseAddrToSocksAddr(const net::Addr& a);
// IP and port: plain IPv4 gives type 1, everything else type 4 (a mapped
// address stays IPv6 here).
Addr AddrFromStdAddrPort(const boost::asio::ip::address& ip, std::uint16_t port);

// --- handshakes -----------------------------------------------------------

struct ServerResult {
  Addr target;
  std::uint8_t command = 0;
  std::string user;
  Error err;
};
// Runs the server side on conn. With an authenticator the user name and
// password method is chosen; a client offering only that method to a server
// without one is let in with any credentials. CONNECT and UDP ASSOCIATE are
// answered with conn's local address before returning.
Task<ServerResult> ServerHandshake(net::Conn& conn, const auth::Authenticator* authenticator);
// The same; beforeReply sees the request (command, target, user) before the
// answer goes out, so that what the client may do once answered (send
// datagrams for its association) is already set up.
Task<ServerResult> ServerHandshake(net::Conn& conn, const auth::Authenticator* authenticator,
                                   std::function<void(const ServerResult&)> beforeReply);

struct User {
  std::string Username;
  std::string Password;
};

// The server's BND.ADDR and BND.PORT.
using ClientResult = errors::Result<Addr>;
// Runs the client side on rw for target with the command; credentials when
// user is given (names and passwords above 255 bytes are refused before
// anything is written).
Task<ClientResult> ClientHandshake(net::Conn& rw, AddrView target, std::uint8_t command, const User* user);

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
