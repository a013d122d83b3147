// In-process connections into the routing engine: the kernel's own streams
// (the REALITY decoy visit and the like) routed like any inbound one.
#pragma once

#include <string>
#include <utility>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/constant/listener.hpp"

namespace ostrel::listener::inner {

// Remembers the process-wide tunnel (replaced by each apply).
void New(constant::TunnelPtr tunnel);
constant::TunnelPtr Tunnel();

// A stream to address through tunnel, by the rules or, when proxy is not
// empty, through the proxy of that name. "tunnel uninitialized" without one.
errors::Result<net::ConnPtr> HandleTcp(constant::TunnelPtr tunnel, const std::string& address,
                                         const std::string& proxy);

}  // namespace ostrel::listener::inner
