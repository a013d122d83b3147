// The WebSocket carrier of the protocol listeners: one HTTP/1.1 upgrade
// request per connection, on a configured path.
#pragma once

#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/http/h1.hpp"

namespace ostrel::listener::inbound {

// Whether path matches pattern: exactly, or below it when the pattern ends
// in "/". The query part is ignored.
bool WebsocketPathMatches(const std::string& pattern, const std::string& path);

// Reads the request head and upgrades: the WebSocket stream, or null after
// answering 404 (another path) or 500 (a failed upgrade) and closing conn.
Task<net::ConnPtr> AcceptWebsocket(net::ConnPtr conn, std::string pattern);
// Upgrades a request whose head was read already: the WebSocket stream, or
// null after answering 500 and closing conn.
Task<net::ConnPtr> UpgradeWebsocket(net::ConnPtr conn, transport::http::RequestHead head);

}  // namespace ostrel::listener::inbound
