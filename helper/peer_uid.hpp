// Who is on the other end of a loopback TCP connection: the owner of the
// peer's socket, as the kernel's socket tables (/proc/net/tcp, tcp6) list it.
// TCP has no SO_PEERCRED, so this is how the helper tells its client's user
// from every other local user.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace talvane::helper {

// An IPv4 or IPv6 address (IPv4 kept in its IPv4-mapped IPv6 form) and port.
struct SocketEndpoint {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;

  static SocketEndpoint V4(std::array<uint8_t, 4> a, uint16_t port);
  static SocketEndpoint V6(std::array<uint8_t, 16> a, uint16_t port);
  friend bool operator==(const SocketEndpoint&, const SocketEndpoint&) = default;
};

// The uid of the socket in one /proc/net/tcp or tcp6 table whose own address
// is `local` and whose peer is `remote`; time-wait entries, which have no
// owner, never match.
std::optional<uid_t> FindSocketOwner(std::string_view table, bool ipv6_table,
                                     const SocketEndpoint& local, const SocketEndpoint& remote);

// The owner of the socket at the far end of one of our connections:
// `peer` is the connection's remote endpoint, `self` its local one.
std::optional<uid_t> PeerSocketOwner(const SocketEndpoint& peer, const SocketEndpoint& self);

// The owner of a socket listening on port of 127.0.0.1 or of every address
// in one table; none when no such socket is listed.
std::optional<uid_t> FindListenerOwner(std::string_view table, bool ipv6_table, uint16_t port);
// The same, over /proc/net/tcp and tcp6.
std::optional<uid_t> ListenerOwner(uint16_t port);

// Only the configured user may drive the helper; an unknown owner is refused.
bool CallerAllowed(std::optional<uid_t> peer_uid, uid_t allowed_uid);

}  // namespace talvane::helper
