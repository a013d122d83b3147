/*
 * Turns on SO_REUSEADDR for a descriptor, given directly or reached through a connection's raw
 * access.
 */
#include "core/kernel/common/sockopt/sockopt.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace ostrel::sockopt {

Error ReuseControl(int fd) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return Error::FromCode(boost::system::error_code(errno, boost::system::system_category()));
  return Error();
}

Error RawConnReuseaddr(net::SyscallConn& raw) {
  Error optErr;
  Error hookErr = raw.Control([&](int fd) { optErr = ReuseControl(fd); });
  // The option's own error goes first; hookErr tells of a Control call that failed without one.
  return optErr ? optErr : hookErr;
}

Error UDPReuseaddr(net::PacketConn& conn) {
  auto* raw = dynamic_cast<net::SyscallConn*>(&conn);
  if (!raw) return Error();
  return RawConnReuseaddr(*raw);
}

}  // namespace ostrel::sockopt
