/*
 * Answers host lookups by trying sources in turn and stopping at the first that has an answer. A
 * Resolve call runs one of the Lookup functions and picks one address at random from the list; a
 * Lookup function tries LookupLiteral, then the hosts table, then the given resolver if usable,
 * then the operating-system one. The shared state is a set of atomic slots, loaded into a local
 * pointer before use so that a swap cannot pull an object away from a running call. The enhancer
 * hooks forward to whatever is installed, and the system DNS blacklist is a counted set under its
 * own mutex.
 */
#include "core/kernel/component/resolver/resolver.hpp"

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/component/resolver/random.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::resolver {

atomic::TypedValue<ResolverPtr> ConfiguredResolver;
atomic::TypedValue<ResolverPtr> ProxyHostResolver;
atomic::TypedValue<ResolverPtr> DirectTargetResolver;
atomic::TypedValue<ResolverPtr> OsResolver;
atomic::TypedValue<ServicePtr> ActiveDnsService;
atomic::TypedValue<EnhancerPtr> ActiveEnhancer;
atomic::TypedValue<std::shared_ptr<const Hosts>> KernelHosts;

namespace {

// An unset variable and any spelling not listed here, such as "yes" or "tRUE", count as false.
bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Null is accepted and counts as unusable, which sends the lookup on to the operating-system
// resolver.
bool Usable(const ResolverPtr& r) { return r && r->Invalid(); }

// The hosts entry for host, when the configured table has one.
bool SearchKernelHosts(const std::string& host, HostValue& out) {
  static const Hosts empty;
  // The local pointer keeps the table alive during the search even if the slot is replaced
  // meanwhile. out is left untouched when nothing is found.
  auto table = KernelHosts.Load();
  auto [v, found] = (table ? *table : empty).Search(host, false);
  if (found) out = std::move(v);
  return found;
}

// Goes by the address type alone, so an IPv4-mapped IPv6 address counts as IPv6 here, unlike in
// SortationAddr.
std::vector<IPAddr> OfFamily(const std::vector<IPAddr>& ips, bool v4) {
  std::vector<IPAddr> out;
  for (const auto& ip : ips)
    if (ip.is_v4() == v4) out.push_back(ip);
  return out;
}

// ips must not be empty, since RandIndex has no valid index for zero entries; both callers check
// first.
ResolveResult Pick(const std::vector<IPAddr>& ips) { return {ips[detail::RandIndex(ips.size())], {}}; }

// Any family other than 4 is looked up as IPv6. An empty list without an error is turned into an
// error that wraps ErrNoIP, so a success carries a real address.
Task<ResolveResult> ResolveFamily(ContextPtr ctx, std::string host, ResolverPtr r, int family) {
  LookupResult res;
  if (family == 4) res = co_await LookupIPv4WithResolver(ctx, host, r);
  else res = co_await LookupIPv6WithResolver(ctx, host, r);
  if (res.err()) co_return ResolveResult{IPAddr(), res.err()};
  if (res.value().empty()) co_return ResolveResult{IPAddr(), Errorf("%w: %s", ErrNoIP(), host)};
  co_return Pick(res.value());
}

// The family is a preference and not a demand: with prefer6 false, a list of two IPv6 addresses
// and no IPv4 one still yields one of the two.
Task<ResolveResult> ResolveBoth(ContextPtr ctx, std::string host, ResolverPtr r, bool prefer6) {
  LookupResult res = co_await LookupIPWithResolver(ctx, host, r);
  if (res.err()) co_return ResolveResult{IPAddr(), res.err()};
  if (res.value().empty()) co_return ResolveResult{IPAddr(), Errorf("%w: %s", ErrNoIP(), host)};
  auto [v4, v6] = SortationAddr(res.value());
  const auto& first = prefer6 ? v6 : v4;
  const auto& second = prefer6 ? v4 : v6;
  // One of the groups has an entry, because the list was not empty and SortationAddr drops
  // nothing.
  co_return Pick(first.empty() ? second : first);
}

// Runs fn on the runtime without waiting for it.
template <class F>
void Background(F fn) {
  // An exception is caught and reported inside the handler; otherwise it would escape into the
  // thread that runs the io context.
  asio::post(rt::IoContext(), [fn = std::move(fn)]() {
    try {
      fn();
    } catch (...) {
      rt::ReportFault("resolver background", std::current_exception());
    }
  });
}

}  // namespace

namespace detail {
std::size_t RandIndex(std::size_t n) {
  // One generator per thread, so no lock is needed. The upper bound is inclusive, hence n - 1: for
  // n = 3 the result is 0, 1 or 2, while n = 0 would wrap to the largest size_t.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}
}  // namespace detail

bool SystemHostsEnvOff() {
  static const bool off = EnvBool("DISABLE_SYSTEM_HOSTS");
  return off;
}

ResolverPtr GetOsResolver() {
  if (auto r = OsResolver.Load()) return r;
  return SystemResolver();
}

// Built at first use, so code that runs during static initialisation can use it too; the same
// holds for the two errors below.
const Error& ErrNoIP() {
  static const Error e = Error::New("couldn't find ip");
  return e;
}
const Error& ErrWrongIPVersion() {
  static const Error e = Error::New("ip version error");
  return e;
}
const Error& ErrIPv6Off() {
  static const Error e = Error::New("ipv6 disabled");
  return e;
}

std::pair<std::vector<IPAddr>, std::vector<IPAddr>> SortationAddr(const std::vector<IPAddr>& ips) {
  std::vector<IPAddr> v4, v6;
  for (const auto& ip : ips) {
    // The order of the tests matters: to_v6() throws for an IPv4 address, and is_v4() keeps such
    // an address from reaching it.
    if (ip.is_v4() || ip.to_v6().is_v4_mapped()) v4.push_back(ip);
    else v6.push_back(ip);
  }
  return {std::move(v4), std::move(v6)};
}

Task<LookupResult> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  if (auto literal = LookupLiteral(host, 0, r)) co_return std::move(*literal);
  HostValue hv;
  // A hosts entry is returned whole, both families together. The single-family lookups below
  // filter it instead, and go on to a resolver when it holds nothing of their family.
  if (SearchKernelHosts(host, hv)) co_return LookupResult{hv.IPs, {}};
  const bool ipv6 = constant::ReadSettings().IPv6;
  if (Usable(r)) {
    if (!ipv6) co_return co_await r->LookupIPv4(ctx, host);
    co_return co_await r->LookupIP(ctx, host);
  }
  // This repeats the literal and hosts checks, which have just missed, and ends at the
  // operating-system resolver's IPv4 lookup.
  if (!ipv6) co_return co_await LookupIPv4WithResolver(ctx, host, r);
  co_return co_await GetOsResolver()->LookupIP(ctx, host);
}

// A nullopt means that the caller must go on; a result that holds an error is a final answer.
// family is 0 for both, 4 or 6.
std::optional<LookupResult> LookupLiteral(const std::string& host, int family, const ResolverPtr& r) {
  IPAddr ip;
  if (!net::ParseIp(host, ip)) return std::nullopt;
  const bool ipv6 = constant::ReadSettings().IPv6;
  // Tested before the hosts table, so an entry there cannot supply IPv6 addresses while IPv6 is
  // off.
  if (family == 6 && !ipv6) return LookupResult{{}, ErrIPv6Off()};
  static const Hosts none;
  auto table = KernelHosts.Load();
  auto [hv, inHosts] = (table ? *table : none).SearchLiteral(host);
  if (inHosts) {
    // For family 0 the entry's list replaces the literal. For a single family only matching
    // addresses do, and when there are none the literal is judged by itself below.
    if (family == 0) return LookupResult{std::move(hv.IPs), {}};
    auto own = OfFamily(hv.IPs, family == 4);
    if (!own.empty()) return LookupResult{std::move(own), {}};
  }
  // Both families with a usable resolver: the resolver's answer.
  if (family == 0 && Usable(r) && !r->AnswersLiterals()) return std::nullopt;
  // The family is judged on the unmapped form, so an IPv4-mapped literal passes as IPv4 and is
  // refused for family 6.
  const IPAddr plain = constant::Unmap(ip);
  // With IPv6 off, family 0 acts like family 4: an IPv6 literal gets ErrWrongIPVersion here,
  // whereas family 6 has already been refused with ErrIPv6Off.
  if (family == 4 || (family == 0 && !ipv6)) {
    if (plain.is_v4()) return LookupResult{{plain}, {}};
    return LookupResult{{}, ErrWrongIPVersion()};
  }
  if (family == 6) {
    if (plain.is_v4()) return LookupResult{{}, ErrWrongIPVersion()};
    return LookupResult{{ip}, {}};
  }
  return LookupResult{{plain}, {}};
}

Task<LookupResult> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  if (auto literal = LookupLiteral(host, 4, r)) co_return std::move(*literal);
  HostValue hv;
  if (SearchKernelHosts(host, hv)) {
    auto v4 = OfFamily(hv.IPs, true);
    if (!v4.empty()) co_return LookupResult{std::move(v4), {}};
  }
  if (Usable(r)) co_return co_await r->LookupIPv4(ctx, host);
  co_return co_await GetOsResolver()->LookupIPv4(ctx, host);
}

Task<LookupResult> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  if (auto literal = LookupLiteral(host, 6, r)) co_return std::move(*literal);
  // LookupLiteral applies this switch to literals alone, so names need their own check. It comes
  // before the hosts table for the same reason as there.
  if (!constant::ReadSettings().IPv6) co_return LookupResult{{}, ErrIPv6Off()};
  HostValue hv;
  if (SearchKernelHosts(host, hv)) {
    auto v6 = OfFamily(hv.IPs, false);
    if (!v6.empty()) co_return LookupResult{std::move(v6), {}};
  }
  if (Usable(r)) co_return co_await r->LookupIPv6(ctx, host);
  co_return co_await GetOsResolver()->LookupIPv6(ctx, host);
}

// This and the wrappers below are plain functions that hand on the inner task, so they add no
// coroutine frame of their own.
Task<ResolveResult> ResolveIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  return ResolveBoth(std::move(ctx), std::move(host), std::move(r), false);
}
Task<ResolveResult> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  return ResolveBoth(std::move(ctx), std::move(host), std::move(r), true);
}
Task<ResolveResult> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  return ResolveFamily(std::move(ctx), std::move(host), std::move(r), 4);
}
Task<ResolveResult> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  return ResolveFamily(std::move(ctx), std::move(host), std::move(r), 6);
}
Task<ResolveResult> ResolveIP(ContextPtr ctx, std::string host) {
  // The slot is read at the call, so a resolver installed while the lookup runs does not affect
  // it.
  return ResolveBoth(std::move(ctx), std::move(host), ConfiguredResolver.Load(), false);
}

Task<EchResult> ResolveECHWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  // Neither literals nor the hosts table are consulted here. When the fallback is the built-in
  // system resolver, the answer is an error.
  if (Usable(r)) co_return co_await r->ResolveECH(ctx, host);
  co_return co_await GetOsResolver()->ResolveECH(ctx, host);
}

std::pair<IPAddr, std::string> LookupIP4P(const IPAddr& ip, std::string port) {
  return LookupIP4P(ip, std::move(port), constant::ReadSettings().IP4PEnable);
}

std::pair<IPAddr, std::string> LookupIP4P(const IPAddr& ip, std::string port, bool enabled) {
  // The is_v6() test also guards to_v6(), which throws for an IPv4 address.
  if (!enabled || !ip.is_v6()) return {ip, std::move(port)};
  auto b = ip.to_v6().to_bytes();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0x00 || b[3] != 0x00) return {ip, std::move(port)};
  IPAddr v4 = boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
  // Bytes 10 and 11 are big-endian: 0x1F and 0x90 give 31 * 256 + 144 = 8080. The port passed in
  // is dropped.
  std::string newPort = std::to_string((static_cast<unsigned>(b[10]) << 8) | b[11]);
  log::Debugln("Convert IP4P address %s to %s", ip.to_string(), v4.to_string() + ":" + newPort);
  return {v4, std::move(newPort)};
}

void ClearCache() {
  // The two resolvers get separate tasks, so an exception from one does not keep the other from
  // being cleared. Each task holds its resolver, which may be replaced in the slot before the task
  // runs.
  if (auto r = ConfiguredResolver.Load()) Background([r] { r->ClearCache(); });
  Background([r = GetOsResolver()] { r->ClearCache(); });
}

void ResetConnection() {
  if (auto r = ConfiguredResolver.Load()) Background([r] { r->ResetConnection(); });
  Background([r = GetOsResolver()] { r->ResetConnection(); });
}

// Without an enhancer this and the hooks below give neutral answers: no host, false, or no error.
std::pair<std::string, bool> FindHostByIP(const IPAddr& ip) {
  if (auto e = ActiveEnhancer.Load()) return e->FindHostByIP(ip);
  return {"", false};
}
bool IsFakeIP(const IPAddr& ip) {
  auto e = ActiveEnhancer.Load();
  return e && e->IsFakeIP(ip);
}
bool IsFakeBroadcastIP(const IPAddr& ip) {
  auto e = ActiveEnhancer.Load();
  return e && e->IsFakeBroadcastIP(ip);
}
bool MappingEnabled() {
  auto e = ActiveEnhancer.Load();
  return e && e->MappingEnabled();
}
Error FlushFakeIP() {
  if (auto e = ActiveEnhancer.Load()) return e->FlushFakeIP();
  return {};
}
void StoreFakePoolState() {
  if (auto e = ActiveEnhancer.Load()) e->StoreFakePoolState();
}

namespace {
// Counted: two TUN devices that derive the same address each hold an
// entry, and the first to close must not lift the other's.
struct Blacklist {
  std::mutex mu;
  std::multiset<std::string, std::less<>> addrs;
};
Blacklist& SystemDnsBlacklist() {
  static Blacklist b;
  return b;
}
}  // namespace

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  auto& b = SystemDnsBlacklist();
  // Held for the whole list, so a check sees either none or all of the addresses of one call.
  std::lock_guard lk(b.mu);
  for (const auto& a : addrs) b.addrs.insert(a);
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  auto& b = SystemDnsBlacklist();
  std::lock_guard lk(b.mu);
  // Erasing through the iterator removes a single entry; erasing by value would drop the entries
  // of other holders as well. Addresses that are not present are skipped.
  for (const auto& a : addrs)
    if (auto it = b.addrs.find(a); it != b.addrs.end()) b.addrs.erase(it);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  auto& b = SystemDnsBlacklist();
  std::lock_guard lk(b.mu);
  // One match is enough; an empty list is never blacklisted.
  for (const auto& a : addrs)
    if (b.addrs.count(a)) return true;
  return false;
}

}  // namespace ostrel::resolver
