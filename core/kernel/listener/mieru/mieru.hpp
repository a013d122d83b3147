// Serves the requests the mieru server accepts: a connect request becomes a
// TCP connection of the tunnel, a UDP association a stream of datagrams,
// each with the session's user as the inbound user.
#pragma once

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/transport/mieru/engine.hpp"

namespace ostrel::listener::mieru {

// Serves one request to its end on the calling task.
Task<void> Handle(transport::mieru::Request request, inbound::ListenerHandlerPtr handler);

}  // namespace ostrel::listener::mieru
