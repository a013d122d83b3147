// SOCKS version 5 (RFC 1928, user name and password of RFC 1929): both
// sides of the handshake, on the address form of addr/socks.hpp. Everything
// here is stateless; callers set the deadlines.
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
#include "core/kernel/transport/addr/socks.hpp"
#include "core/kernel/transport/auth/auth.hpp"

namespace ostrel::transport::socks5 {

// Methods of the method selection.
inline constexpr std::uint8_t MethodNoAuth = 0;
inline constexpr std::uint8_t MethodUserPass = 2;

// The longest user name or password.
inline constexpr std::size_t MaxAuthLen = 255;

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

}  // namespace ostrel::transport::socks5
