// The HTTP proxy listener: CONNECT tunnels, absolute-form requests forwarded
// by a small per-connection client, and upgrades, all handed to the routing
// engine's Tunnel.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/config/auth_server.hpp"
#include "core/kernel/listener/inbound/auth_listener.hpp"

namespace ostrel::listener::http {

using inbound::Additions;

// The HTTP port (default inbound name "DEFAULT-HTTP").
errors::Result<inbound::AuthListenerPtr> NewWithConfig(const settings::AuthServer& cfg, constant::TunnelPtr tunnel,
                                                         Additions additions = {});

// Serves one client connection until it ends or is handed over. The mixed
// listener calls it with a connection it has buffered already.
Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                      std::shared_ptr<const Additions> additions);

// Reads one head (up to its blank line) from c, at most limit bytes; bytes
// behind it stay in c. ErrHeadTooLarge past the limit.
Task<errors::Result<std::string>> ReadHead(net::BufferedConn& c, std::size_t limit);

}  // namespace ostrel::listener::http
