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
// as a packet connection on the calling coroutine's executor
// (tailscale_node.cpp); it owns fd, also on failure.
Task<errors::Result<net::PacketConnPtr>> AdoptFramedPackets(int fd, net::Addr local);

// The bridge's listen and lookup hooks (tsbridge.h); on threads of the
// library's.
int OnListen(std::uint64_t sink, char* network, char* address, char** err);
char* OnLookup(std::uint64_t sink, char* host, char** err);

}  // namespace ostrel::outbound::tsnode
