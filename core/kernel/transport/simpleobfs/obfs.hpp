// simple-obfs: a proxy stream disguised as an HTTP WebSocket upgrade or as a
// TLS 1.2 session. Nothing is encrypted here; the fake HTTP head wraps only
// the first bytes, the fake TLS records wrap every piece.
#pragma once

#include <string>

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::transport::simpleobfs {

// Client halves. port is the server's port text ("80" leaves it off the
// Host line).
net::ConnPtr NewHTTPObfs(net::ConnPtr c, std::string host, std::string port);
net::ConnPtr NewTLSObfs(net::ConnPtr c, std::string server);

// Server halves.
net::ConnPtr NewHTTPObfsServer(net::ConnPtr c);
net::ConnPtr NewTLSObfsServer(net::ConnPtr c);

// The fake hellos, with data carried in the SessionTicket extension (client)
// or in the first application record (server).
std::string MakeClientHelloMsg(std::string_view data, std::string_view server);
std::string MakeServerHello(std::string_view data);

}  // namespace ostrel::transport::simpleobfs
