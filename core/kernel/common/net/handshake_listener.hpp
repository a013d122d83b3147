// A listener that runs a handshake on each accepted connection in a task of
// its own and hands out only the connections whose handshake succeeded.
#pragma once

#include <exception>
#include <functional>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"

namespace ostrel::net {

// The handshake: the accepted connection in, the connection to hand out (or
// an error) back. It should give up once the context ends.
using HandleFunc = std::function<Task<AcceptResult>(ContextPtr, ConnPtr)>;
// Told about an exception that escaped a handshake or a close.
using PanicLogFunc = std::function<void(std::exception_ptr)>;

// No task runs until the first Accept. Accept returns the listener's accept
// error once it has ended, or "use of closed network connection" when Close
// came before any Accept. Close cancels the handshakes' context, closes the
// wrapped listener (its result is returned) and closes every finished
// connection nobody took.
ListenerPtr NewHandleContextListener(const ContextPtr& ctx, ListenerPtr listener, HandleFunc handle,
                                     PanicLogFunc panicLog);

}  // namespace ostrel::net
