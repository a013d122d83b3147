// The resolver front: the one place through which the kernel turns names
// into addresses. It holds the process-wide resolution slots (the resolvers
// built from the DNS section, the operating-system fallback, the hosts table,
// the DNS service and the fake-IP enhancer) and the lookups that consult them
// in a fixed order: hosts table, literal address, the caller's resolver, the
// operating-system resolver.
//
// The slots are replaced whole by the core host and read without a lock; a
// lookup that started with the old value finishes with it.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/component/resolver/host.hpp"
#include "core/kernel/dns/msg/msg.hpp"

namespace ostrel::net {
class Conn;
}

namespace ostrel::resolver {

using IPAddr = boost::asio::ip::address;

using LookupResult = errors::Result<std::vector<IPAddr>>;

using ResolveResult = errors::Result<IPAddr>;

using MsgResult = errors::Result<dnsmsg::Msg>;

using EchResult = errors::Result<std::vector<std::uint8_t>>;

// A DNS resolver. Invalid() is true when the resolver is usable (it has at
// least one main nameserver); the front uses a given resolver only then.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void ClearCache() = 0;
  virtual Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) = 0;
  virtual bool Invalid() const = 0;
  virtual Task<LookupResult> LookupIP(ContextPtr ctx, std::string host) = 0;
  virtual Task<LookupResult> LookupIPv4(ContextPtr ctx, std::string host) = 0;
  virtual Task<LookupResult> LookupIPv6(ContextPtr ctx, std::string host) = 0;
  virtual void ResetConnection() = 0;
  virtual Task<EchResult> ResolveECH(ContextPtr ctx, std::string host) = 0;
  // True when the lookups answer a literal address with that address of the
  // family asked for, and refuse one of the other family with
  // ErrWrongIPVersion, without asking anyone: the front may then answer it.
  virtual bool AnswersLiterals() const { return false; }
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The DNS server's handler chain.
class Service {
 public:
  virtual ~Service() = default;
  virtual Task<MsgResult> ServeMsg(ContextPtr ctx, dnsmsg::Msg m) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// The fake-IP and address-mapping front.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual std::pair<std::string, bool> FindHostByIP(const IPAddr& ip) const = 0;
  virtual Error FlushFakeIP() = 0;
  virtual void InsertHostByIP(const IPAddr& ip, std::string host) = 0;
  virtual bool IsExistFakeIP(const IPAddr& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const IPAddr& ip) const = 0;
  virtual bool IsFakeIP(const IPAddr& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

// --- process-wide slots --------------------------------------------------

// The Resolvers built from the DNS section; none while DNS is disabled.
extern atomic::TypedValue<ResolverPtr> ConfiguredResolver;
// For the host names of proxy servers.
extern atomic::TypedValue<ResolverPtr> ProxyHostResolver;
// For the DIRECT outbound's targets.
extern atomic::TypedValue<ResolverPtr> DirectTargetResolver;
// The fallback of every lookup. The DNS package installs its own once at
// start; until then (and when it installs none) the built-in one that asks
// the system's name service is used.
extern atomic::TypedValue<ResolverPtr> OsResolver;
extern atomic::TypedValue<ServicePtr> ActiveDnsService;
extern atomic::TypedValue<EnhancerPtr> ActiveEnhancer;
// The configured hosts; null stands for an empty table.
extern atomic::TypedValue<std::shared_ptr<const Hosts>> KernelHosts;
// The system hosts file is consulted when the settings snapshot's
// UseSystemHosts is on (and DISABLE_SYSTEM_HOSTS does not turn it off).

// DISABLE_SYSTEM_HOSTS, read once.
bool SystemHostsEnvOff();

inline constexpr std::chrono::seconds DnsQueryTimeout{5};
inline constexpr std::chrono::seconds DnsRelayTimeout{5};
inline constexpr std::size_t RelayReplyLimit = 2048;

// The installed operating-system resolver, or the built-in one.
ResolverPtr GetOsResolver();
// The built-in resolver over the system's name service (getaddrinfo on the
// blocking pool).
ResolverPtr SystemResolver();

// --- errors ----------------------------------------------------------------

const Error& ErrNoIP();            // "couldn't find ip"
const Error& ErrWrongIPVersion();  // "ip version error"
const Error& ErrIPv6Off();         // "ipv6 disabled"

// --- lookups ---------------------------------------------------------------

Task<LookupResult> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
// The answer LookupIPWithResolver (family 0), LookupIPv4WithResolver (4) or
// LookupIPv6WithResolver (6) gives for a host that is a literal address,
// given at once; none when the host is no literal or r must answer it.
std::optional<LookupResult> LookupLiteral(const std::string& host, int family, const ResolverPtr& r);
Task<LookupResult> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<LookupResult> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);

// One address, IPv4 preferred; "couldn't find ip: <host>" for an empty list.
Task<ResolveResult> ResolveIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<ResolveResult> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<ResolveResult> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<ResolveResult> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
// The tunnel's form: ResolveIPWithResolver with ConfiguredResolver.
Task<ResolveResult> ResolveIP(ContextPtr ctx, std::string host);

Task<EchResult> ResolveECHWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);

// Splits a list into IPv4 (IPv4-mapped included, kept as they are) and IPv6
// addresses, order kept.
std::pair<std::vector<IPAddr>, std::vector<IPAddr>> SortationAddr(const std::vector<IPAddr>& ips);

// --- serving DNS messages ------------------------------------------------

Task<MsgResult> ServeMsg(ContextPtr ctx, dnsmsg::Msg m);
// Answers one DNS message through the installed service and packs the answer
// into `answer` (its memory reused), truncated to RelayReplyLimit bytes.
Task<Error> RelayDnsPacket(ContextPtr ctx, std::span<const std::uint8_t> query, std::vector<std::uint8_t>& answer);
// Serves length-prefixed DNS messages over a stream until the peer stops;
// readTimeout above zero bounds each read. The connection is closed at the end.
Task<Error> RelayDnsConn(ContextPtr ctx, std::shared_ptr<net::Conn> conn, Duration readTimeout);

namespace detail {
// RelayDnsPacket with a chosen size limit; 0 means none.
Task<Error> relayDnsPacket(ContextPtr ctx, std::span<const std::uint8_t> query, std::vector<std::uint8_t>& answer,
                           std::size_t maxSize);
}  // namespace detail

// --- addresses -----------------------------------------------------------

// When enabled, an address of 2001:0000::/32 becomes the IPv4 address of its
// last four bytes with the port of bytes 10 and 11; everything else is
// returned unchanged. Without the switch: the snapshot's IP4PEnable.
std::pair<IPAddr, std::string> LookupIP4P(const IPAddr& ip, std::string port);
std::pair<IPAddr, std::string> LookupIP4P(const IPAddr& ip, std::string port, bool enabled);

// --- process-wide actions ------------------------------------------------

// Clear the caches (reset the connections) of the configured and the
// operating-system resolver in background tasks; returns at once.
void ClearCache();
void ResetConnection();

// --- enhancer hooks --------------------------------------------------------

std::pair<std::string, bool> FindHostByIP(const IPAddr& ip);
bool IsFakeIP(const IPAddr& ip);
bool IsFakeBroadcastIP(const IPAddr& ip);
bool MappingEnabled();
Error FlushFakeIP();
void StoreFakePoolState();

// --- system DNS blacklist --------------------------------------------------

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

}  // namespace ostrel::resolver
