/*
 * Answers DNS queries through a chain of handlers and, where possible, straight from the
 * resolver's cache. NewService builds the chain once from the enhancer's settings; a query then
 * enters at the outermost handler, and each one either replies itself or awaits the next, ending
 * at the resolver. Requests travel by value, so a handler can rewrite its own copy without
 * disturbing the caller's. AnswerCached is a shortcut beside the chain: it uses a per-thread table
 * of packed replies and returns false whenever the chain has to decide. Its early checks mirror
 * what the chain would do before reaching the cache, so a change to the normal-mode chain needs a
 * matching change there.
 */
#include "core/kernel/dns/server/service.hpp"

#include <array>
#include <memory>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/resolver/hosts/hosts.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/dns/resolver/resolver.hpp"
#include "core/kernel/dns/util/util.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::dns {

using resolver::MsgResult;

namespace {

// Seconds. Used both for the records sent and for the mapping entries written with them, so the
// two lapse together.
constexpr std::uint32_t kHostsTTL = 10;

bool IsGlobalUnicast(const resolver::IPAddr& ip) {
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return false;  // link-local
    if (ip.to_v4().to_uint() == 0xFFFFFFFFu) return false;
    return true;
  }
  return !ip.to_v6().is_link_local();
}

// The address family picks both the record type and its data, so the two cannot disagree. The
// owner is used as given; callers pass the question's own name, trailing dot included.
dnsmsg::RR AddrRecord(const std::string& owner, const resolver::IPAddr& ip, std::uint32_t ttl) {
  dnsmsg::RR rr;
  rr.name = owner;
  rr.cls = dnsmsg::ClassINET;
  rr.ttl = ttl;
  if (ip.is_v4()) {
    rr.type = dnsmsg::TypeA;
    rr.data = dnsmsg::A{ip.to_v4()};
  } else {
    rr.type = dnsmsg::TypeAAAA;
    rr.data = dnsmsg::AAAA{ip.to_v6()};
  }
  return rr;
}

// The target comes from the hosts table without its final dot, which is added here: "b.test"
// becomes "b.test.".
dnsmsg::RR CnameRecord(const std::string& owner, const std::string& target) {
  dnsmsg::RR rr;
  rr.name = owner;
  rr.type = dnsmsg::TypeCNAME;
  rr.cls = dnsmsg::ClassINET;
  rr.ttl = kHostsTTL;
  rr.data = dnsmsg::CNAME{target + "."};
  return rr;
}

// Marks a reply made here as a success. The two flags are set last, so they hold whatever SetRcode
// writes to the header.
void FinishLocal(dnsmsg::Msg& reply, const dnsmsg::Msg& request) {
  reply.SetRcode(request, dnsmsg::RcodeSuccess);
  reply.authoritative = true;
  reply.recursionAvailable = true;
}

// Has three outcomes: a full answer from the table, an alias whose target is asked further down
// the chain, or the unchanged request passed on. An entry that is found always ends the query,
// even when it has no address of the asked family: an A query for a name listed only with ::1 gets
// an empty success reply, not the resolver's answer.
Task<MsgResult> HostsHandler(ResolverEnhancerPtr enh, Handler next, DnsContextPtr ctx, dnsmsg::Msg r) {
  const dnsmsg::Question q = r.question.front();
  if (!IsIPRequest(q)) co_return co_await next(ctx, std::move(r));
  const std::string host = TrimDot(q.name);
  static const resolver::Hosts empty;
  auto table = resolver::KernelHosts.Load();
  // The second argument is true only for CNAME queries, which want the alias itself. For A and
  // AAAA an alias can come back with found false; that case is handled further down.
  auto [value, found] = (table ? *table : empty).Search(host, q.qtype == dnsmsg::TypeCNAME);
  if (found) {
    dnsmsg::Msg reply = r;
    MappingCache* mapping = enh ? enh->Mapping() : nullptr;
    const auto expiry = std::chrono::system_clock::now() + std::chrono::seconds(kHostsTTL);
    if (q.qtype == dnsmsg::TypeCNAME) {
      if (value.IsDomain) reply.answer.insert(reply.answer.begin(), CnameRecord(q.name, value.Domain));
    } else {
      for (const auto& ip : value.IPs) {
        const bool v4 = ip.is_v4();
        // Skips addresses of the other family: for an A query an IPv6 address gives true != false,
        // for AAAA an IPv4 address gives false != true.
        if ((q.qtype == dnsmsg::TypeA) != v4) continue;
        reply.answer.push_back(AddrRecord(q.name, ip, kHostsTTL));
        if (mapping) mapping->SetWithExpire(ip, host, expiry);
      }
    }
    ctx->SetType("host");
    FinishLocal(reply, r);
    co_return MsgResult{std::move(reply), {}};
  }
  // Follows an alias. If a.test points to b.test, the rest of the chain sees a question for
  // b.test., so an address mapping made there is stored under b.test.
  if (value.IsDomain && !value.Domain.empty()) {
    dnsmsg::Msg aliased = r;
    aliased.question.front().name = value.Domain + ".";
    MsgResult res = co_await next(ctx, std::move(aliased));
    if (res.err()) co_return res;
    // The client asked for the alias, so its id and question go back in, and a CNAME goes first to
    // link the asked name to the records owned by the target.
    res.value().id = r.id;
    res.value().question = r.question;
    res.value().answer.insert(res.value().answer.begin(), CnameRecord(q.name, value.Domain));
    co_return res;
  }
  co_return co_await next(ctx, std::move(r));
}

// Replies to A and AAAA with an address from the pool and never asks the resolver for them, unless
// the name is skipped. Dereferences enh without a check; newHandler installs it only when there is
// an enhancer.
Task<MsgResult> FakeIPHandler(ResolverEnhancerPtr enh, Handler next, DnsContextPtr ctx, dnsmsg::Msg r) {
  const dnsmsg::Question q = r.question.front();
  const std::string host = TrimDot(q.name);
  if (enh->Skipper() && enh->Skipper()->ShouldSkipped(host)) co_return co_await next(ctx, std::move(r));
  fakeip::PoolPtr pool;
  // SVCB and HTTPS leave the pool null and so get an empty answer, as does an address family
  // without a pool; such records can carry real address hints that would bypass the fake ones.
  // Other types, such as TXT or MX, go on down the chain.
  switch (q.qtype) {
    case dnsmsg::TypeA:
      pool = enh->Pool4();
      break;
    case dnsmsg::TypeAAAA:
      pool = enh->Pool6();
      break;
    case dnsmsg::TypeSVCB:
    case dnsmsg::TypeHTTPS:
      break;
    default:
      co_return co_await next(ctx, std::move(r));
  }
  ctx->SetType("fakeip");
  if (!pool) co_return MsgResult{HandleMsgWithEmptyAnswer(r), {}};
  dnsmsg::Msg reply = r;
  // The zero TTL is only a starting value; SetMsgTTL is called next with the configured one.
  reply.answer.assign(1, AddrRecord(q.name, pool->Lookup(host), 0));
  SetMsgTTL(reply, static_cast<std::uint32_t>(enh->FakeIPTTL()));
  FinishLocal(reply, r);
  co_return MsgResult{std::move(reply), {}};
}

// Runs the rest of the chain first, then remembers which name led to each address. Addresses are
// stored under the name asked, not the record's owner: when x.test is a CNAME to y.test, the
// address of y.test is kept under x.test. An error passes through and stores nothing.
Task<MsgResult> MappingHandler(ResolverEnhancerPtr enh, Handler next, DnsContextPtr ctx, dnsmsg::Msg r) {
  const dnsmsg::Question q = r.question.front();
  if (!IsIPRequest(q)) co_return co_await next(ctx, std::move(r));
  MsgResult res = co_await next(ctx, std::move(r));
  if (res.err()) co_return res;
  MappingCache* mapping = enh->Mapping();
  if (!mapping) co_return res;
  const std::string host = TrimDot(q.name);
  const auto now = std::chrono::system_clock::now();
  for (const auto& rr : res.value().answer) {
    resolver::IPAddr ip;
    if (const auto* a = rr.As<dnsmsg::A>()) ip = a->addr;
    else if (const auto* aaaa = rr.As<dnsmsg::AAAA>()) ip = constant::Unmap(aaaa->addr);
    else continue;
    if (!IsGlobalUnicast(ip)) continue;
    // A zero TTL counts as one second; otherwise the entry would expire at the very moment it is
    // written.
    const std::uint32_t ttl = rr.ttl == 0 ? 1 : rr.ttl;
    mapping->SetWithExpire(ip, host, now + std::chrono::seconds(ttl));
  }
  co_return res;
}

// The end of the chain. The type "raw" is set before any return, so empty IPv6 replies and
// failures carry it too.
Task<MsgResult> ResolverHandler(resolver::ResolverPtr rsv, ResolverEnhancerPtr enh, DnsContextPtr ctx,
                                dnsmsg::Msg r) {
  ctx->SetType("raw");
  const dnsmsg::Question q = r.question.front();
  // Comes before the resolver check, so with IPv6 off an AAAA query gets an empty reply even when
  // no resolver is configured.
  if (enh && !enh->IPv6() && q.qtype == dnsmsg::TypeAAAA) co_return MsgResult{HandleMsgWithEmptyAnswer(r), {}};
  if (!rsv) co_return MsgResult{{}, Error::New("no resolver configured")};
  MsgResult res = co_await rsv->ExchangeContext(ctx->Context(), r);
  if (res.err()) {
    log::Debugln("[DNS Server] Exchange %s failed: %v", q.String(), res.err());
    co_return res;
  }
  // Kept across SetReply, so that a name error from the resolver reaches the client as a name
  // error and not as a success.
  const std::uint16_t rcode = res.value().rcode;
  res.value().SetReply(r);
  res.value().rcode = rcode;
  res.value().authoritative = true;
  co_return res;
}

// A coroutine of its own because ServeMsg and ServeMsgWith are plain functions that must return a
// Task.
Task<MsgResult> NoQuestion() { co_return MsgResult{{}, Error::New("at least one question is required")}; }

// --- the hit path ------------------------------------------------------------------

// One packed reply of this thread's table, with what it was checked against.
struct HitSlot {
  std::uint64_t cacheId = 0;  // 0: empty
  std::uint16_t qtype = 0, qclass = 0;
  std::vector<std::uint8_t> qname;
  std::string name;  // presentation text
  std::string key;   // the cache key
  // The cache's entry as read at `stamp`.
  std::uint64_t stamp = 0;
  // Compared by pointer to tell whether `packed` is still right. Holding the reference also keeps
  // the address from being reused by a different message.
  std::shared_ptr<const dnsmsg::Msg> msg;
  WallTime expiry;
  hit::Packed packed;
  // Stays false after a failed packing while msg is kept, so the same message is not packed again
  // on every query; the chain serves it.
  bool packedOk = false;
  // The hosts table had nothing for the name, under these versions.
  bool hostsMiss = false;
  std::uint64_t hostsVersion = 0;
  bool systemHosts = false;
  // Zero never counts as a match while the system hosts are in use, so the table is then searched
  // again each time.
  std::uint64_t staticStamp = 0;
};

// Direct-mapped, per thread: a slot costs a reply's bytes, so the table is
// bounded and needs no lock.
constexpr std::size_t kHitSlots = 256;
// Allocated at the thread's first query that gets past the early checks in AnswerCached; other
// threads hold only a null pointer.
thread_local std::unique_ptr<std::array<HitSlot, kHitSlots>> hitSlots;

// Collisions are harmless, since AnswerCached compares the whole question before using a slot;
// that is also why the low byte of the class is enough. The last step folds high bits into the low
// ones, the only ones left after the remainder by 256.
std::size_t HitHash(std::uint64_t cacheId, const hit::Query& q) {
  std::uint64_t h = 1469598103934665603ull ^ cacheId;
  auto mix = [&](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (std::uint8_t b : q.qname) mix(b);
  mix(static_cast<std::uint8_t>(q.qtype));
  mix(static_cast<std::uint8_t>(q.qtype >> 8));
  mix(static_cast<std::uint8_t>(q.qclass));
  return static_cast<std::size_t>(h ^ (h >> 29));
}

// Whether the hosts middleware hands the question on: the table holds
// neither an entry nor an alias for it. A miss is remembered while the
// table, the system-hosts switch and the system hosts map stay the same.
bool HostsPassOn(HitSlot& slot, bool wantAlias) {
  const bool sys = !wantAlias && !resolver::SystemHostsEnvOff() && constant::ReadSettings().UseSystemHosts;
  // The version and stamp are read before the search and compared again after it. Reading them
  // only afterwards could file an old miss under a new table and hide a fresh entry.
  const std::uint64_t version = resolver::KernelHosts.Version();
  const std::uint64_t staticStamp = sys ? hosts::StaticHostsStamp(Clock::now()) : 0;
  if (slot.hostsMiss && slot.hostsVersion == version && slot.systemHosts == sys &&
      (!sys || (staticStamp != 0 && staticStamp == slot.staticStamp)))
    return true;
  slot.hostsMiss = false;
  static const resolver::Hosts empty;
  auto table = resolver::KernelHosts.Load();
  auto [value, found] = (table ? *table : empty).Search(TrimDot(slot.name), wantAlias);
  if (found || (value.IsDomain && !value.Domain.empty())) return false;
  const std::uint64_t after = sys ? hosts::StaticHostsStamp(Clock::now()) : 0;
  // If something changed during the search, this query still passes on, but the miss is not
  // remembered and the next query searches again.
  if (resolver::KernelHosts.Version() == version && (!sys || (after != 0 && after == staticStamp))) {
    slot.hostsMiss = true;
    slot.hostsVersion = version;
    slot.systemHosts = sys;
    slot.staticStamp = staticStamp;
  }
  return true;
}

}  // namespace

// The checks go from cheap to costly: settings, slot, hosts table, then the cache. On false, out
// has not been written, so the caller can run the chain as if nothing had happened. A reply longer
// than q.udpLimit also returns false.
bool Service::AnswerCached(const hit::Query& q, std::vector<std::uint8_t>& out) {
  if (!hit_.resolver) return false;
  // The chain logs every hit at debug level.
  if (log::Wanted(log::LogLevel::DEBUG)) return false;
  const CachePtr& cache = hit_.resolver->AnswerCache();
  if (!cache) return false;
  if (!hit_.ipv6 && q.qtype == dnsmsg::TypeAAAA) return false;

  if (!hitSlots) hitSlots = std::make_unique<std::array<HitSlot, kHitSlots>>();
  // The cache's id is part of the hash and of the comparison, so replies from a replaced cache are
  // not reused. Two questions that share a slot simply push each other out.
  HitSlot& slot = (*hitSlots)[HitHash(cache->Id(), q) % kHitSlots];
  if (slot.cacheId != cache->Id() || slot.qtype != q.qtype || slot.qclass != q.qclass ||
      !std::equal(slot.qname.begin(), slot.qname.end(), q.qname.begin(), q.qname.end())) {
    // Marked empty first and given its id last: if an allocation throws in between, the
    // half-filled slot matches no later query.
    slot.cacheId = 0;
    slot.qname.assign(q.qname.begin(), q.qname.end());
    slot.qtype = q.qtype;
    slot.qclass = q.qclass;
    hit::NameText(q.qname, slot.name);
    slot.key = QuestionKey(dnsmsg::Question{slot.name, q.qtype, q.qclass});
    slot.stamp = 0;
    slot.msg.reset();
    slot.packedOk = false;
    slot.hostsMiss = false;
    slot.cacheId = cache->Id();
  }

  const bool ipRequest = q.qclass == dnsmsg::ClassINET && (q.qtype == dnsmsg::TypeA || q.qtype == dnsmsg::TypeAAAA ||
                                                           q.qtype == dnsmsg::TypeCNAME);
  if (hit_.useHosts && ipRequest && !HostsPassOn(slot, q.qtype == dnsmsg::TypeCNAME)) return false;

  // Unless the cache moved on since this slot read it, reading it again
  // would change nothing and give the same entry.
  if (!slot.msg || cache->Stamp() != slot.stamp) {
    Cache::Read r = cache->GetStamped(slot.key);
    if (!r.found || !r.msg) {
      slot.msg.reset();
      return false;
    }
    // The same message may come back with a new stamp or expiry; the packed bytes are then kept
    // and only those two values are updated.
    if (r.msg != slot.msg) {
      slot.packedOk = hit::Pack(*r.msg, dnsmsg::Question{slot.name, q.qtype, q.qclass}, slot.packed);
      slot.msg = std::move(r.msg);
    }
    slot.expiry = r.expiry;
    slot.stamp = r.stamp;
  }
  // One reading of the clock serves both the expiry check and the remaining time, so the latter
  // cannot be negative.
  const WallTime now = WallNow();
  // An expired entry is served by the chain, which also refreshes it.
  if (slot.expiry < now || !slot.packedOk || slot.packed.wire.size() > q.udpLimit) return false;
  // Rounds down: 59.7 seconds left are sent as 59, and less than one second as 0.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(slot.expiry - now).count();
  hit::Patch(slot.packed, q, static_cast<std::uint32_t>(left), out);
  return true;
}

// The returned lambda is not a coroutine. It passes copies of the enhancer and next to
// HostsHandler, whose frame then owns them, so a suspended query does not depend on the lambda
// staying alive. The other wrappers work the same way.
Handler withHosts(ResolverEnhancerPtr enhancer, Handler next) {
  return [enhancer, next](DnsContextPtr ctx, dnsmsg::Msg m) {
    return HostsHandler(enhancer, next, std::move(ctx), std::move(m));
  };
}

Handler withFakeIP(ResolverEnhancerPtr enhancer, Handler next) {
  return [enhancer, next](DnsContextPtr ctx, dnsmsg::Msg m) {
    return FakeIPHandler(enhancer, next, std::move(ctx), std::move(m));
  };
}

Handler withMapping(ResolverEnhancerPtr enhancer, Handler next) {
  return [enhancer, next](DnsContextPtr ctx, dnsmsg::Msg m) {
    return MappingHandler(enhancer, next, std::move(ctx), std::move(m));
  };
}

Handler withResolver(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer) {
  return [r, enhancer](DnsContextPtr ctx, dnsmsg::Msg m) {
    return ResolverHandler(r, enhancer, std::move(ctx), std::move(m));
  };
}

// With {hosts, mapping} the loop wraps mapping around the endpoint, then hosts around that. An
// empty list returns the endpoint itself.
Handler compose(const std::vector<Middleware>& middlewares, Handler endpoint) {
  Handler h = std::move(endpoint);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// Fake-IP mode can give hosts, fake IP, mapping, resolver; other modes but normal drop the fake-IP
// step; no enhancer leaves only the resolver. The order matters: hosts entries win over fake
// addresses, and fake replies never reach the mapping step, since FakeIPHandler returns them
// without calling next.
Handler newHandler(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer) {
  std::vector<Middleware> mws;
  if (enhancer && enhancer->UseHosts())
    mws.push_back([enhancer](Handler next) { return withHosts(enhancer, std::move(next)); });
  if (enhancer && enhancer->Mode() == DNSMode::FakeIP)
    mws.push_back([enhancer](Handler next) { return withFakeIP(enhancer, std::move(next)); });
  if (enhancer && enhancer->Mode() != DNSMode::Normal)
    mws.push_back([enhancer](Handler next) { return withMapping(enhancer, std::move(next)); });
  return compose(mws, withResolver(std::move(r), enhancer));
}

// Refusing an empty question here is what lets the handlers call question.front() unchecked.
Task<MsgResult> Service::ServeMsg(ContextPtr ctx, dnsmsg::Msg m) {
  if (m.question.empty()) return NoQuestion();
  return handler_(constant::DNSContext::New(std::move(ctx)), std::move(m));
}

Task<MsgResult> Service::ServeMsgWith(DnsContextPtr ctx, dnsmsg::Msg m) {
  if (m.question.empty()) return NoQuestion();
  return handler_(std::move(ctx), std::move(m));
}

ServicePtr NewService(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer) {
  // In normal mode nothing but the hosts table comes before the resolver's
  // cache, so hits can be answered from it directly.
  std::shared_ptr<Resolver> cached;
  if (auto set = std::dynamic_pointer_cast<Resolvers>(r)) cached = set->Main;
  else cached = std::dynamic_pointer_cast<Resolver>(r);
  const bool normal = !enhancer || enhancer->Mode() == DNSMode::Normal;
  Handler h = newHandler(r, enhancer);
  // This constructor leaves the hit path without a resolver, so AnswerCached returns false at once
  // and the chain serves each query.
  if (!normal || !cached) return std::make_shared<Service>(std::move(h));
  // Without an enhancer the hit path skips the hosts check and allows IPv6, matching the bare
  // resolver chain that newHandler builds in that case.
  return std::make_shared<Service>(std::move(h), std::move(cached), enhancer && enhancer->UseHosts(),
                                   !enhancer || enhancer->IPv6());
}

}  // namespace ostrel::dns
