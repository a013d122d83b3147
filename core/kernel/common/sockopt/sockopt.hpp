// Address reuse on sockets.
#pragma once

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"

namespace ostrel::sockopt {

// Sets SO_REUSEADDR on the descriptor.
Error ReuseControl(int fd);
// Runs ReuseControl through the connection's raw access.
Error RawConnReuseaddr(net::SyscallConn& raw);
// Address reuse on a packet connection that offers raw access; success and no
// change for one that does not.
Error UDPReuseaddr(net::PacketConn& conn);

}  // namespace ostrel::sockopt
