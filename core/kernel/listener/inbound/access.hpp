// The process-wide peer rules of every listener (the LAN filter and the
// skip-auth prefixes) and the functions that open listening sockets with the
// process-wide listen settings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/constant/prefix.hpp"

namespace ostrel::listener::inbound {

using constant::Prefix;

// True when the peer's IP is in the allowed list and not in the denied one;
// false for an address without an IP.
bool IsRemoteAddrAllowed(const net::Addr& addr);
// True when the peer's IP is in the skip list.
bool SkipAuthRemoteAddr(const net::Addr& addr);
// Each replaces its list whole; readers see the old or the new list.
void SetAllowedIPs(std::vector<Prefix> prefixes);
void SetDisAllowedIPs(std::vector<Prefix> prefixes);
void SetSkipAuthPrefixes(std::vector<Prefix> prefixes);
// The lists in force, as the control interface reports them.
std::vector<Prefix> AllowedIPs();
std::vector<Prefix> DisAllowedIPs();
std::vector<Prefix> SkipAuthPrefixes();

bool prefixesContains(const std::vector<Prefix>& prefixes, const boost::asio::ip::address& ip);

// inbound-tfo and inbound-mptcp of the settings snapshot in force, which
// every listen call reads.
bool Tfo();
bool MPTCP();
// The keep-alive settings for sockets opened from now on: off, or on with
// the idle time and interval in seconds (0 keeps the system's value).
void SetKeepAlive(bool disabled, int idleSeconds, int intervalSeconds);

// A stream listener on address ("host:port"; an empty host means every
// interface) after preResolve.
errors::Result<net::ListenerPtr> ListenContext(const ContextPtr& ctx, std::string_view network,
                                                 std::string_view address);
// The same with one listening socket per io thread (net::ShardedListener),
// for accept loops that serve every shard. The first socket is bound alone,
// so an address in use fails as with ListenContext; the others join it.
errors::Result<net::ListenerPtr> ListenSharded(const ContextPtr& ctx, std::string_view network,
                                                 std::string_view address);
// A UDP socket on address after preResolve.
errors::Result<std::shared_ptr<net::UdpConn>> ListenPacketContext(const ContextPtr& ctx, std::string_view network,
                                                                    std::string_view address);
errors::Result<net::ListenerPtr> Listen(std::string_view network, std::string_view address);
// Whether a listener of network ("tcp" or "udp") could open on address now:
// a socket is bound there (and listens, for "tcp") and closed again at once.
// The error is the one the listener would meet ("listen tcp 127.0.0.1:7890:
// bind: address already in use").
Error ProbeListen(std::string_view network, std::string_view address);
errors::Result<std::shared_ptr<net::UdpConn>> ListenPacket(std::string_view network, std::string_view address);

// A listener whose Close releases the port at once, so the same address
// can be bound again right away (the socket's own close runs later, on its
// executor).
net::ListenerPtr SyncCloseListener(asio::ip::tcp::acceptor acceptor);

// The endpoint of "host:port" without any resolution: an empty host is the
// IPv6 any address (both families), else an IP literal.
struct ListenEndpoint {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
};
errors::Result<ListenEndpoint> ParseListenEndpoint(std::string_view address);

// The addresses of a listen text, split at ",".
std::vector<std::string> SplitListenAddresses(std::string_view listen);

}  // namespace ostrel::listener::inbound
