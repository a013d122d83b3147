// The kernel's own DNS server: UDP and TCP on the configured address, every
// query answered by the installed handler chain.
//
// It answers loopback peers only, unless LAN access is allowed and the
// listen address is not a loopback one; so a server bound to all addresses
// never becomes an open resolver by accident.
#pragma once

#include <cstddef>

#include <memory>
#include <string>

#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/component/resolver/resolver.hpp"

namespace ostrel::dns {

// Starts, swaps or stops the process-wide server. The same address with a
// service only swaps the service (the sockets stay); an empty address, no
// service, a missing port or port 0 leaves the server off. The sockets are
// open when this returns.
void ReCreateServer(const std::string& address, resolver::ServicePtr service, bool allowLan = false);

// With allowLan false, an address on every interface (":53", "0.0.0.0:53",
// "[::]:53") listens on loopback only, and the log says so when the server
// starts.
//
// Checks a listen address as ReCreateServer reads it, without opening
// anything: the error is the text ReCreateServer would log ("Start DNS server
// error: invalid port 70000", ...). Empty: none.
Error CheckServerAddress(const std::string& address);
// CheckServerAddress, then whether the address can be listened on (UDP and
// TCP), unless the running server holds its port (it steps aside for the
// new one). "Start DNS server(UDP)
// error: listen udp 127.0.0.1:53: bind: address already in use", ...
Error CheckServerListen(const std::string& address, bool allowLan);

// The running server under a new LAN switch: a wildcard address moves
// between loopback and every address; the service stays.
void SetServerAllowLan(bool allowLan);

// Why the last ReCreateServer did not fully start the server (the lines it
// logged), or empty.
std::string ServerStartError();

// The addresses the running server listens on (invalid when not running).
net::Addr ServerUdpAddr();
net::Addr ServerTcpAddr();

// For tests: the UDP queries readers have answered themselves because their
// bound of queries in progress was full (since the process started), the
// readers now doing anything but wait on an empty socket, and the UDP
// queries now running beside their readers.
std::size_t UdpQueriesPastBound();
std::size_t UdpReadersBusy();
std::size_t UdpQueriesInProgress();

// Whether a peer may be answered by a server listening on `local`.
bool PeerAllowed(const boost::asio::ip::address& peer, const boost::asio::ip::address& local, bool allowLan);

}  // namespace ostrel::dns
