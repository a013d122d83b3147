// Loopback ports for tests: free ones, and whether or when one accepts.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// A port on 127.0.0.1 that was free for this socket type a moment ago (the
// probe socket is closed at once).
int FreePort(int type = SOCK_STREAM);
// A port that was free for UDP and TCP both; 0 when none was found.
int FreeTcpUdpPort();
// n different ports that were free a moment ago, from below the ephemeral
// range, so no client connection of a parallel test takes one as its source
// port between the check and the bind of the program under test.
std::vector<std::uint16_t> FreePorts(std::size_t n);

// The first of n ports in a row that were free for this socket type a moment
// ago, each promised as FreePort's are, for a server on a port range.
int FreePortRun(int n, int type = SOCK_STREAM);

// Binds the IPv4 socket fd to 127.0.0.1 at a port the system picks; returns
// that port.
std::uint16_t BindLoopback(int fd);
// A TCP socket listening on 127.0.0.1 at a port the system picks; port gets
// that port. Returns the socket.
int ListenLoopback(int backlog, std::uint16_t& port);

// Whether a TCP connection to 127.0.0.1:port succeeds now.
bool PortAccepts(int port);
// Waits until port accepts, at most limit; gives up early once the process
// child (when given) has ended.
bool WaitForPort(int port, std::chrono::milliseconds limit, pid_t child = -1);
// Whether a UDP socket of this network namespace is bound to port (any
// address): a datagram server is up once it is.
bool UdpPortBound(int port);
// The same wait for a UDP port to be bound.
bool WaitForUdpPort(int port, std::chrono::milliseconds limit, pid_t child = -1);

}  // namespace testsupport
