// What a listener stamps on every connection's metadata, and the builders
// that turn an accepted connection or a received datagram into its Metadata.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener::inbound {

using constant::Metadata;
using constant::MetadataPtr;

// Changes some fields of a Metadata under construction. Additions hold plain
// values only, so one list serves every connection of a listener.
using Addition = std::function<void(Metadata&)>;
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string rules);
Addition WithSpecialProxy(std::string proxy);
// The destination from a network address; an unreadable one changes nothing.
Addition WithDstAddr(net::Addr addr);
// The IP and port of addr become SrcIP/SrcPort (InIP/InPort); a host name
// gives an unset IP with the port; an unreadable address changes nothing.
Addition WithSrcAddr(net::Addr addr);
Addition WithInAddr(net::Addr addr);
// Keeps a place in a list for an addition that is only known later.
Addition Placeholder();

void ApplyAdditions(Metadata& m, const Additions& additions);

// A stream whose destination came in SOCKS form.
std::pair<net::ConnPtr, MetadataPtr> NewSocket(transport::socks5::AddrView target, net::ConnPtr conn, constant::Type source,
                                               const Additions& additions);
// The same for a client that named a user: InUser is set after the
// additions, as a WithInUser at the end of the list would set it.
std::pair<net::ConnPtr, MetadataPtr> NewSocket(transport::socks5::AddrView target, net::ConnPtr conn, constant::Type source,
                                               const Additions& additions, std::string user);
// A plain HTTP proxy request carried onwards by conn; srcConn is the client.
std::pair<net::ConnPtr, MetadataPtr> NewHTTP(transport::socks5::AddrView target, const net::Conn& srcConn, net::ConnPtr conn,
                                             const Additions& additions);
// An HTTP CONNECT to requestHost ("host[:port]", the request URL's host).
std::pair<net::ConnPtr, MetadataPtr> NewHTTPS(std::string_view requestHost, net::ConnPtr conn,
                                              const Additions& additions);
// A datagram.
std::pair<constant::UDPPacketPtr, MetadataPtr> NewPacket(transport::socks5::AddrView target, constant::UDPPacketPtr packet,
                                                         constant::Type source, const Additions& additions);

// The destination of a SOCKS-form address; an unknown type or a short
// address leaves it unset.
void parseSocksAddr(transport::socks5::AddrView target, Metadata& m);
// The destination of an HTTP request host; a missing port is 80.
void parseHTTPAddr(std::string_view requestHost, Metadata& m);

// Normalises a listen address: "localhost" becomes the loopback address of
// the family; other host names fail with "invalid network address: %s".
errors::Result<std::string> preResolve(std::string_view network, std::string_view address);

}  // namespace ostrel::listener::inbound
