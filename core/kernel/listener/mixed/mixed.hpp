// The mixed port: SOCKS4, SOCKS4a, SOCKS5 and HTTP proxy clients on one TCP
// port, told apart by their first byte, and the SOCKS5 UDP relay beside it.
#pragma once

#include "core/kernel/listener/inbound/auth_listener.hpp"

namespace ostrel::listener::mixed {

// Default inbound name "DEFAULT-MIXED".
errors::Result<inbound::AuthListenerPtr> NewWithConfig(const settings::AuthServer& cfg, constant::TunnelPtr tunnel,
                                                         inbound::Additions additions = {});

Task<void> handleConn(net::ConnPtr conn, inbound::HandlerContext ctx);

}  // namespace ostrel::listener::mixed
