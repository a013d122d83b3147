// The UDP requests that the VLESS and VMess servers share: one flow whose
// datagrams go to the request's destination (or each to its own, behind the
// packet-address marker), and Mux.Cool sessions of streams and UDP flows
// (XUDP).
#pragma once

#include "core/kernel/listener/inbound/bridge.hpp"

namespace ostrel::listener::inbound {

// framed's datagrams as the bridge reads them: framed itself, or unwrapped
// from packet addresses when target is the marker destination.
net::PacketConnPtr PacketSession(net::PacketConnPtr framed, const transport::socks5::Addr& target);

// Serves the TCP and UDP sessions of a Mux.Cool connection, each through the
// bridge, until the connection ends; then closes it.
Task<void> ServeMuxCool(ListenerHandlerPtr handler, net::ConnPtr conn, net::Addr peer, Additions additions);

}  // namespace ostrel::listener::inbound
