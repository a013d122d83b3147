// Joining two stream connections.
#pragma once

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::net {

// Shuts c's write direction through the first connection from c down its
// Upstream chain that can half-close; closes c when none can.
void HalfClose(Conn& c);

// Copies both ways until both directions end: right to left in a second task
// and left to right in the calling one, both on the caller's executor. A
// direction that fails closes its destination; one that ends normally
// half-closes it, unless it ends last and its destination is a plain socket
// whose own end was read: that one is closed at once. Both connections are
// closed when Relay returns.
Task<void> Relay(ConnPtr left, ConnPtr right);

}  // namespace ostrel::net
