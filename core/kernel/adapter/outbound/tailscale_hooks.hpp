// The node's host-network UDP sockets and name lookups, which the bridge
// hands to the kernel: sockets through the outbound's dialer, lookups
// through the kernel's proxy-server resolver.
#pragma once

#include <cstdint>
#include <memory>

#include "core/kernel/adapter/outbound/tailscale_node.hpp"
#include "core/kernel/common/net/socket.hpp"

namespace ostrel::outbound::tsnode {

// The sink registered under id, or null (tailscale_node.cpp).
std::shared_ptr<const Sink> SinkOf(std::uint64_t id);
// One end of a local datagram pair whose datagrams start with their peer,
// as a packet connection (tailscale_node.cpp).
net::PacketConnPtr AdoptFramedPackets(std::shared_ptr<net::UdpConn> sock, net::Addr local);

// The bridge's callbacks; on threads of the library's.
int OnListen(std::uint64_t sink, const char* network, const char* address, int* framed, char** err);
int OnLookup(std::uint64_t sink, const char* host, char** ips, char** err);

}  // namespace ostrel::outbound::tsnode
