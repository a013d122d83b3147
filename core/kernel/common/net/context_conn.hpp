// Binding a handshake to the cancellation of the dial that started it.
#pragma once

#include <functional>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"

namespace ostrel::net {

// Ends the binding; given the handshake's error variable (or null).
using DoneFunc = std::function<void(Error*)>;

// Closes conn when ctx ends, so a handshake blocked in a read or write
// returns. The returned done unbinds; when ctx ended first it waits for the
// close to finish and stores ctx's error through its argument, replacing what
// was there, since the connection is gone. done acts once.
DoneFunc SetupContextForConn(const ContextPtr& ctx, ConnPtr conn);

}  // namespace ostrel::net
