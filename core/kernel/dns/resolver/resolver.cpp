/*
 * Turns host lookups into DNS questions and answers them from the cache or from upstream clients
 * asked in parallel. On a cache miss the question goes to a spawned watcher, which starts or joins
 * the run for the same question key; that run picks the clients, races them and stores a good
 * answer. Runs have their own deadline instead of the asker's, so an asker that gives up does not
 * stop the work, and the cache can still be filled. The builder at the end wires the resolvers
 * together and must create the bootstrap resolver before any client that is built on it.
 */
#include "core/kernel/dns/resolver/resolver.hpp"

#include <ctime>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/picker/picker.hpp"
#include "core/kernel/component/trie/domain_trie.hpp"
#include "core/kernel/dns/util/wait.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::dns {

using resolver::EchResult;
using resolver::LookupResult;
using resolver::MsgResult;

namespace {

using MsgPtr = std::shared_ptr<const dnsmsg::Msg>;

// Takes everything by value because the coroutine can outlive the call that started it; references
// could dangle across the co_await.
Task<errors::Result<MsgPtr>> ExchangeOne(ClientPtr c, ContextPtr ctx, dnsmsg::Msg m, std::string name,
                                           std::string type) {
  log::Debugln("[DNS] resolve %s %s from %s", name, type, c->Address());
  MsgResult r = co_await c->ExchangeContext(ctx, std::move(m));
  if (r.err()) co_return errors::Result<MsgPtr>{nullptr, r.err()};
  // These two codes become errors so that the race goes on to another client. Any other code, such
  // as NXDOMAIN, counts as an answer and can win.
  if (r.value().rcode == dnsmsg::RcodeServerFailure || r.value().rcode == dnsmsg::RcodeRefused)
    co_return errors::Result<MsgPtr>{nullptr, Error::New("server failure: " + dnsmsg::RcodeToString(r.value().rcode))};
  if (log::Wanted(log::LogLevel::DEBUG))
    log::Debugln("[DNS] %s --> %s from %s", name, MsgToLogString(r.value()), c->Address());
  // A pointer lets the race tell "no winner" (null) from a winning message.
  co_return errors::Result<MsgPtr>{std::make_shared<const dnsmsg::Msg>(std::move(r.value())), Error()};
}

struct Attempt {
  ClientPtr c;
  ContextPtr ctx;
  dnsmsg::Msg m;
  std::string name, type;
  // Calls the coroutine with copies of the fields, so the task it returns does not depend on this
  // object staying alive.
  Task<errors::Result<MsgPtr>> operator()() { return ExchangeOne(c, ctx, m, name, type); }
};

// What a lookup of one family gives for a literal address.
LookupResult LiteralAnswer(resolver::IPAddr ip, std::uint16_t type) {
  // Unmapping comes before the family test, so the test and the returned address both use the
  // plain form.
  ip = constant::Unmap(ip);
  if ((type == dnsmsg::TypeAAAA && ip.is_v6()) || (type == dnsmsg::TypeA && ip.is_v4())) return LookupResult{{ip}, {}};
  return LookupResult{{}, resolver::ErrWrongIPVersion()};
}

std::string LocalTime(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  // The format yields 19 characters for a four-digit year, well inside the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class DomainTriePolicy final : public DnsPolicy {
 public:
  explicit DomainTriePolicy(trie::DomainTrie<std::vector<ClientPtr>> t) : trie_(std::move(t)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override {
    // Search finds one node and its whole client list is copied out. A node with an empty list
    // looks like no match to the caller, which then tries the next policy.
    if (const auto* n = trie_.Search(domain)) return n->Data();
    return {};
  }

 private:
  trie::DomainTrie<std::vector<ClientPtr>> trie_;
};

class DomainMatcherPolicy final : public DnsPolicy {
 public:
  DomainMatcherPolicy(constant::DomainMatcherPtr m, std::vector<ClientPtr> clients)
      : matcher_(std::move(m)), clients_(std::move(clients)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override {
    if (matcher_ && matcher_->MatchDomain(domain)) return clients_;
    return {};
  }

 private:
  constant::DomainMatcherPtr matcher_;
  std::vector<ClientPtr> clients_;
};

}  // namespace

const Error& ErrAllFailed() {
  // Built on first use, so other static initialisers can call this without depending on
  // initialisation order.
  static const Error e = Error::New("all DNS requests failed");
  return e;
}

// Races the clients and reports failure in the result's err. The question's name and type are read
// only for logging, so a message without a question passes through here with both left empty.
Task<BatchResult> BatchExchange(ContextPtr ctx, std::vector<ClientPtr> clients, dnsmsg::Msg m) {
  std::string name, type;
  if (!m.question.empty()) {
    name = TrimDot(m.question.front().name);
    type = dnsmsg::TypeToString(m.question.front().qtype);
  }
  // A fixed answer decides the list without asking anyone.
  for (const auto& c : clients) {
    // The whole list is scanned before the race starts, so a fixed-answer client in last place
    // still wins over real servers listed before it.
    if (AsBareRCode(c)) {
      MsgResult r = co_await c->ExchangeContext(ctx, m);
      co_return BatchResult{std::move(r.value()), false, r.err()};
    }
  }
  if (clients.empty()) co_return BatchResult{{}, true, ErrAllFailed()};
  auto [p, pctx] = picker::WithTimeout<MsgPtr>(ctx, resolver::DnsQueryTimeout);
  // Each attempt owns its copy of the message and shares pctx, which carries the race's time
  // limit.
  for (const auto& c : clients) p->Go(Attempt{c, pctx, m, name, type});
  MsgPtr answer = co_await p->AsyncWait();
  if (answer) co_return BatchResult{*answer, true, {}};
  Error first = p->Error();
  // The first error is wrapped, not just printed, because ExchangeContext later tests errors with
  // Is.
  if (first) co_return BatchResult{{}, true, Errorf("%s, first error: %w", ErrAllFailed().Text(), first)};
  co_return BatchResult{{}, true, ErrAllFailed()};
}

// --- Resolver ------------------------------------------------------------------

void Resolver::ClearCache() {
  if (cache_) cache_->Clear();
}

void Resolver::ResetConnection() {
  for (auto& c : main_) c->ResetConnection();
  for (auto& c : fallback_) c->ResetConnection();
  // The recursion ends after one step: only the main resolver is given a default resolver, and
  // that bootstrap resolver has none.
  if (defaultResolver_) defaultResolver_->ResetConnection();
}

namespace {
// Uses a fresh background context, since the asker's may already be over. The result is dropped;
// the useful effect is the cache entry a successful run leaves behind. Holding self keeps the
// resolver alive meanwhile.
Task<void> RefreshTask(std::shared_ptr<Resolver> self, dnsmsg::Msg m) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DnsQueryTimeout);
  co_await self->exchangeWithoutCache(ctx, std::move(m));
  cancel();
}
}  // namespace

void Resolver::refreshInBackground(dnsmsg::Msg m) {
  // shared_from_this needs a resolver owned by a shared_ptr, so one on the stack cannot be used
  // here.
  rt::Spawn(rt::IoContext().get_executor(), RefreshTask(shared_from_this(), std::move(m)), "dns refresh");
}

Task<MsgResult> Resolver::ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) {
  if (m.question.empty()) co_return MsgResult{{}, Error::New("should have one question at least")};
  // A reference into m, so m must stay in place while q is in use; the calls below are therefore
  // given copies of m.
  const dnsmsg::Question& q = m.question.front();
  bool stale = false;
  MsgResult res;
  auto [cached, expiry, found] = GetMsgFromCache(*cache_, q);
  if (found) {
    const WallTime now = WallNow();
    // The arguments cost more than the rest of a cache hit: only built when seen.
    if (log::Wanted(log::LogLevel::DEBUG))
      log::Debugln("[DNS] cache hit %s --> %s, expire at %s", TrimDot(q.name), MsgToLogString(cached),
                   LocalTime(expiry));
    // An expired entry is still served at once, with TTL 1 so that the client soon asks again,
    // while a background refresh replaces it.
    if (expiry < now) {
      SetMsgTTL(cached, 1);
      stale = true;
    } else {
      // Rounds down to whole seconds: with 90.7 seconds left the records are updated with 90, so
      // they are not advertised beyond the entry's expiry.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count();
      UpdateMsgTTL(cached, static_cast<std::uint32_t>(left));
    }
    res.value() = std::move(cached);
  } else {
    res = co_await exchangeWithoutCache(ctx, m);
  }
  // Besides stale hits, this covers questions that ran out of time or were canceled: they are
  // asked again without the caller's context, so that a later question can hit the cache.
  if (stale || res.err().Is(errors::ContextDeadline()) || res.err().Is(errors::Canceled())) refreshInBackground(m);
  co_return res;
}

// One upstream run, executed by the single-flight group for everyone waiting on the same key.
// Address questions take the path with fallback servers; others use the first matching policy or
// else the main clients.
Task<errors::Result<Resolver::Flight>> RunFlight(std::shared_ptr<Resolver> self, dnsmsg::Msg m,
                                                   std::shared_ptr<std::atomic<int>> failures) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DnsQueryTimeout);
  const dnsmsg::Question q = m.question.front();
  BatchResult br;
  if (IsIPRequest(q)) {
    br = co_await self->ipExchange(ctx, m);
    // Overrides the batch's flag: for address questions even a fixed answer goes to the cache,
    // while for other types it does not.
    br.cacheable = true;
  } else if (auto clients = self->matchPolicy(m); !clients.empty()) {
    br = co_await BatchExchange(ctx, std::move(clients), m);
  } else {
    br = co_await BatchExchange(ctx, self->main_, m);
  }
  cancel();
  // fetch_add returns the count before this failure, so the first failed run carries seq 0, the
  // second 1, and so on.
  if (br.err) co_return errors::Result<Resolver::Flight>{Resolver::Flight{nullptr, failures->fetch_add(1)}, br.err};
  // Must come before the move below, which empties br.msg. Failed runs have already returned and
  // are not stored.
  if (br.cacheable) PutMsgToCache(*self->cache_, q, br.msg);
  auto msg = std::make_shared<const dnsmsg::Msg>(std::move(br.msg));
  co_return errors::Result<Resolver::Flight>{Resolver::Flight{std::move(msg), 0}, Error()};
}

// The work handed to the group. Repeats get a new copy of it but share the same failure counter,
// which is what bounds them.
struct FlightWork {
  std::shared_ptr<Resolver> self;
  dnsmsg::Msg m;
  std::shared_ptr<std::atomic<int>> failures;
  Task<errors::Result<Resolver::Flight>> operator()() { return RunFlight(self, m, failures); }
};

// Runs detached from the asker and sends exactly one outcome to out, then may go on repeating a
// failed run.
Task<void> WatchFlight(std::shared_ptr<Resolver> self, std::string key, dnsmsg::Msg m,
                       std::shared_ptr<std::atomic<int>> failures,
                       std::shared_ptr<queue::Chan<singleflight::Outcome<Resolver::Flight>>> out) {
  auto rx = self->group_.DoChan(key, FlightWork{self, m, failures});
  std::optional<singleflight::Outcome<Resolver::Flight>> r = co_await rx.AsyncReceive();
  // The group's channel ended without a value; an error is sent in its place so that the asker is
  // not left waiting.
  if (!r) {
    singleflight::Outcome<Resolver::Flight> lost;
    lost.Err = Error::New("dns flight ended without a result");
    out->Send(std::move(lost));
    co_return;
  }
  // Sent before any repeat, so the asker gets the first failure at once. It is a copy, because r
  // is moved from just below.
  out->Send(*r);
  // A failed run of our own is repeated in the background, a few times at
  // most, so that later questions find the answer in the cache.
  singleflight::Outcome<Resolver::Flight> last = std::move(*r);
  // With seq counted from 0, failures 0, 1 and 2 each lead to a repeat and failure 3 ends the
  // loop: four runs in all at most. A shared outcome is not repeated.
  while (last.Err && !last.Shared && last.Val.seq < 3) {
    auto again = self->group_.DoChan(key, FlightWork{self, m, failures});
    auto next = co_await again.AsyncReceive();
    if (!next) break;
    last = std::move(*next);
  }
}

// Needs at least one question in m, as front() is taken unchecked; ExchangeContext tests this
// before calling.
Task<MsgResult> Resolver::exchangeWithoutCache(ContextPtr ctx, dnsmsg::Msg m) {
  const std::string key = QuestionKey(m.question.front());
  auto failures = std::make_shared<std::atomic<int>>(0);
  // One slot is enough for the watcher's single outcome, even if the asker has stopped receiving
  // by then.
  auto [ch, rx] = queue::NewChan<singleflight::Outcome<Flight>>(1);
  rt::Spawn(rt::IoContext().get_executor(), WatchFlight(shared_from_this(), key, m, failures, ch), "dns flight");
  std::optional<singleflight::Outcome<Flight>> got = co_await ReceiveOrDone(ctx, rx);
  if (!got) {
    // Nothing received means either that the context ended, whose error is then passed on, or that
    // the channel closed while the context was still good.
    Error e = ctx->Err();
    if (!e) e = Error::New("dns flight ended without a result");
    co_return MsgResult{{}, e};
  }
  if (got->Err) co_return MsgResult{{}, got->Err};
  // The message may be shared with other waiters on the same run, so each asker gets its own copy
  // to change. A run without an error always sets msg.
  co_return MsgResult{*got->Val.msg, {}};
}

// Policies are tried in list order and the first to give clients wins. An empty result tells the
// caller to use its default clients; the root name, empty once its dot is trimmed, always ends up
// there.
std::vector<ClientPtr> Resolver::matchPolicy(const dnsmsg::Msg& m) const {
  if (!policy_ || policy_->empty() || m.question.empty()) return {};
  const std::string name = TrimDot(m.question.front().name);
  if (name.empty()) return {};
  for (const auto& p : *policy_) {
    auto clients = p->Match(name);
    if (!clients.empty()) return clients;
  }
  return {};
}

// True when a domain filter matches, which makes ipExchange skip the main servers altogether.
// Without fallback servers the filters have no effect.
bool Resolver::shouldOnlyQueryFallback(const dnsmsg::Msg& m) const {
  if (fallback_.empty() || fallbackDomainFilters_.empty() || m.question.empty()) return false;
  const std::string name = TrimDot(m.question.front().name);
  if (name.empty()) return false;
  for (const auto& f : fallbackDomainFilters_)
    if (f && f->MatchDomain(name)) return true;
  return false;
}

// Decides in fixed order: a policy match is final, then the domain filters may send the question
// straight to the fallback servers, and only then are the main servers asked and their answer
// checked.
Task<BatchResult> Resolver::ipExchange(ContextPtr ctx, dnsmsg::Msg m) {
  if (auto clients = matchPolicy(m); !clients.empty()) co_return co_await BatchExchange(ctx, std::move(clients), m);
  if (shouldOnlyQueryFallback(m)) co_return co_await BatchExchange(ctx, fallback_, m);
  BatchResult res = co_await BatchExchange(ctx, main_, m);
  // With nothing to fall back on, the main result stands, errors included.
  if (fallback_.empty()) co_return res;
  if (!res.err) {
    auto ips = MsgToIP(res.msg);
    bool suspect = false;
    for (const auto& ip : ips) {
      for (const auto& f : fallbackIPFilters_) {
        // One matching address condemns the whole answer: if main returns two addresses and a
        // filter matches the second, both are dropped for the fallback's reply.
        if (f && f->MatchIp(ip)) {
          suspect = true;
          break;
        }
      }
      if (suspect) break;
    }
    // An answer without addresses is not accepted either, so a name that has no record of this
    // type is also put to the fallback servers.
    if (!ips.empty() && !suspect) co_return res;
  }
  co_return co_await BatchExchange(ctx, fallback_, m);
}

// Not a coroutine itself: it returns either a ready task or lookupName's task.
Task<LookupResult> Resolver::lookupIP(ContextPtr ctx, std::string host, std::uint16_t type) {
  // A literal address is answered here, without a frame per layer.
  resolver::IPAddr ip;
  if (net::ParseIp(host, ip)) return rt::Ready(LiteralAnswer(ip, type));
  return lookupName(std::move(ctx), std::move(host), type);
}

Task<LookupResult> Resolver::lookupName(ContextPtr ctx, std::string host, std::uint16_t type) {
  dnsmsg::Msg query;
  query.SetQuestion(dnsmsg::Fqdn(host), type);
  MsgResult r = co_await ExchangeContext(ctx, query);
  if (r.err()) co_return LookupResult{{}, r.err()};
  auto ips = MsgToIP(r.value());
  // Turns an empty answer into an error, so a lookup without an error always carries at least one
  // address.
  if (ips.empty()) co_return LookupResult{{}, resolver::ErrNoIP()};
  co_return LookupResult{std::move(ips), {}};
}

Task<LookupResult> Resolver::LookupIPv4(ContextPtr ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), dnsmsg::TypeA);
}

Task<LookupResult> Resolver::LookupIPv6(ContextPtr ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), dnsmsg::TypeAAAA);
}

namespace {
// On failure the channel is closed without a value, which wakes lookupBoth at once instead of
// making it sit out its wait.
Task<void> LookupAAAA(std::shared_ptr<Resolver> self, ContextPtr ctx, std::string host,
                      std::shared_ptr<queue::Chan<std::vector<resolver::IPAddr>>> out) {
  LookupResult r = co_await self->LookupIPv6(ctx, host);
  if (!r.err()) out->Send(std::move(r.value()));
  out->Close();
}
}  // namespace

Task<LookupResult> Resolver::LookupIP(ContextPtr ctx, std::string host) {
  // One of the two families answers a literal, the other refuses it.
  resolver::IPAddr ip;
  if (net::ParseIp(host, ip)) return rt::Ready(LookupResult{{constant::Unmap(ip)}, {}});
  return lookupBoth(std::move(ctx), std::move(host));
}

// Asks for both families at the same time and merges them, IPv4 first. The AAAA half is spawned
// before the A half is awaited; otherwise the two would run one after the other.
Task<LookupResult> Resolver::lookupBoth(ContextPtr ctx, std::string host) {
  auto [ch, rx] = queue::NewChan<std::vector<resolver::IPAddr>>(1);
  rt::Spawn(rt::IoContext().get_executor(), LookupAAAA(shared_from_this(), ctx, host, ch), "dns aaaa");
  LookupResult a = co_await lookupName(ctx, host, dnsmsg::TypeA);
  // The wait starts only once the A lookup is done. With the 100 ms default and an A answer after
  // 30 ms, the AAAA half has had about 130 ms in total.
  Duration wait = ipv6Timeout_ > Duration::zero() ? ipv6Timeout_ : std::chrono::milliseconds(100);
  // Based on the background context, so an AAAA result can still be collected when ctx ended
  // during the A lookup.
  auto [tctx, cancel] = Context::WithTimeout(Context::Background(), wait);
  std::optional<std::vector<resolver::IPAddr>> v6 = co_await ReceiveOrDone(tctx, rx);
  cancel();
  // An A error is held back here, since IPv6 addresses alone still make the lookup succeed.
  std::vector<resolver::IPAddr> ips = a.err() ? std::vector<resolver::IPAddr>{} : std::move(a.value());
  if (v6) ips.insert(ips.end(), v6->begin(), v6->end());
  // No address at all is a failure, whichever half ran out.
  if (ips.empty()) co_return LookupResult{{}, a.err() ? a.err() : resolver::ErrNoIP()};
  co_return LookupResult{std::move(ips), {}};
}

// Returns the ECH value of the first HTTPS record that has one. Records of other types in the
// answer, such as aliases, are skipped, as are HTTPS records whose data is not in SVCB form.
Task<EchResult> Resolver::ResolveECH(ContextPtr ctx, std::string host) {
  dnsmsg::Msg query;
  query.SetQuestion(dnsmsg::Fqdn(host), dnsmsg::TypeHTTPS);
  MsgResult r = co_await ExchangeContext(ctx, query);
  if (r.err()) co_return EchResult{{}, r.err()};
  for (const auto& rr : r.value().answer) {
    if (rr.type != dnsmsg::TypeHTTPS) continue;
    const auto* s = rr.As<dnsmsg::SVCB>();
    if (!s) continue;
    if (const auto* p = s->Find(dnsmsg::SvcEch)) co_return EchResult{p->value, {}};
  }
  co_return EchResult{{}, Error::New("no ECH config found in DNS records")};
}

// --- Resolvers -----------------------------------------------------------------

void Resolvers::ClearCache() {
  // The proxy and direct resolvers are null when the configuration lists no servers for them.
  if (Main) Main->ClearCache();
  if (ProxyResolver) ProxyResolver->ClearCache();
  if (DirectResolver) DirectResolver->ClearCache();
}

void Resolvers::ResetConnection() {
  if (Main) Main->ResetConnection();
  if (ProxyResolver) ProxyResolver->ResetConnection();
  if (DirectResolver) DirectResolver->ResetConnection();
}

// Main is used without a null check here and in the lookups below, so a set must have one;
// NewResolver always supplies it.
Task<MsgResult> Resolvers::ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) {
  co_return co_await Main->ExchangeContext(std::move(ctx), std::move(m));
}
Task<LookupResult> Resolvers::LookupIP(ContextPtr ctx, std::string host) {
  return Main->LookupIP(std::move(ctx), std::move(host));
}
Task<LookupResult> Resolvers::LookupIPv4(ContextPtr ctx, std::string host) {
  return Main->LookupIPv4(std::move(ctx), std::move(host));
}
Task<LookupResult> Resolvers::LookupIPv6(ContextPtr ctx, std::string host) {
  return Main->LookupIPv6(std::move(ctx), std::move(host));
}
Task<EchResult> Resolvers::ResolveECH(ContextPtr ctx, std::string host) {
  co_return co_await Main->ResolveECH(std::move(ctx), std::move(host));
}

// --- construction ----------------------------------------------------------------

struct Builder {
  // Held by reference, so the configuration must outlive the builder; Build keeps its builder
  // local for that reason.
  const Config& cfg;
  // Handed to each client Clients creates, so it has to be set before the first call.
  ResolverPtr bootstrap;
  // Clients already built, by server settings. Equal servers in different lists or policies share
  // one client across all resolvers of the set.
  std::vector<std::pair<NameServer, ClientPtr>> memo;

  // Gives each resolver a cache of its own, so answers from the proxy, direct and main servers do
  // not mix.
  ResolverPtr Fresh() {
    auto r = std::make_shared<Resolver>();
    r->cache_ = NewCache(cfg.CacheAlgorithm, cfg.CacheSize);
    r->ipv6Timeout_ = std::chrono::milliseconds(cfg.IPv6Timeout);
    return r;
  }

  // Keeps the order of the list. The memo is searched linearly, as servers are compared with
  // NameServerEqual and not by a key.
  std::vector<ClientPtr> Clients(const std::vector<NameServer>& servers) {
    std::vector<ClientPtr> out;
    for (const auto& ns : servers) {
      ClientPtr c;
      for (const auto& [seen, client] : memo) {
        if (NameServerEqual(seen, ns)) {
          c = client;
          break;
        }
      }
      if (!c) {
        // Servers are transformed one at a time, so one that cannot be built is left out without
        // affecting the rest.
        auto built = Transform({ns}, bootstrap);
        if (built.empty()) continue;
        c = built.front();
        memo.emplace_back(ns, c);
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  // Packs neighbouring domain policies into one trie while keeping their order relative to matcher
  // policies. For domain, domain, matcher, domain the result has three entries: a trie of two, the
  // matcher, a trie of one. Inside a trie the search decides, not the list order.
  PolicyList Policies(const std::vector<Policy>& list) {
    auto out = std::make_shared<std::vector<DnsPolicyPtr>>();
    std::optional<trie::DomainTrie<std::vector<ClientPtr>>> open;
    auto close = [&] {
      if (!open) return;
      open->Optimize();
      out->push_back(std::make_shared<DomainTriePolicy>(std::move(*open)));
      // A moved-from optional still counts as set, so without the reset the next domain policy
      // would be inserted into the emptied trie.
      open.reset();
    };
    for (const auto& p : list) {
      auto clients = Clients(p.NameServers);
      if (p.Matcher) {
        // The open trie must be pushed first, or domain policies listed before this matcher would
        // be tried after it.
        close();
        out->push_back(std::make_shared<DomainMatcherPolicy>(p.Matcher, std::move(clients)));
        continue;
      }
      if (!open) open.emplace();
      // A pattern the trie refuses is logged and dropped; the other policies stay in force.
      if (Error e = open->Insert(p.Domain, std::move(clients)))
        log::Warnln("[DNS] nameserver-policy %s: %s", p.Domain, e.Text());
    }
    // Pushes the last run of domain policies, which no matcher has closed.
    close();
    return out;
  }

  static ResolversPtr Build(const Config& cfg);
};

ResolversPtr NewResolver(const Config& cfg) { return Builder::Build(cfg); }

ResolversPtr Builder::Build(const Config& cfg) {
  Builder b{cfg, nullptr, {}};
  auto bootstrap = b.Fresh();
  // The default servers get no resolver of their own, which ends the chain: other clients may
  // depend on bootstrap, but bootstrap depends on none of them.
  bootstrap->main_ = Transform(cfg.Default, nullptr);
  b.bootstrap = bootstrap;

  auto main = b.Fresh();
  main->main_ = b.Clients(cfg.Main);
  main->policy_ = b.Policies(cfg.NameServerPolicy);
  main->defaultResolver_ = bootstrap;

  ResolverPtr proxy;
  if (!cfg.ProxyServer.empty()) {
    proxy = b.Fresh();
    proxy->main_ = b.Clients(cfg.ProxyServer);
    proxy->policy_ = b.Policies(cfg.ProxyServerPolicy);
  }
  ResolverPtr direct;
  if (!cfg.DirectServer.empty()) {
    direct = b.Fresh();
    direct->main_ = b.Clients(cfg.DirectServer);
    // Shares main's policy list, so main's policies must be built by now. Otherwise policy_ stays
    // null and the direct servers get every question.
    if (cfg.DirectFollowPolicy) direct->policy_ = main->policy_;
  }
  // Only the main resolver gets fallback servers and their filters.
  if (!cfg.Fallback.empty()) {
    main->fallback_ = b.Clients(cfg.Fallback);
    main->fallbackIPFilters_ = cfg.FallbackIPFilter;
    main->fallbackDomainFilters_ = cfg.FallbackDomainFilter;
  }
  return std::make_shared<Resolvers>(std::move(main), std::move(proxy), std::move(direct));
}

ResolversPtr NewSystemResolver(SystemClient::ReadConfigFunc read) {
  // An empty configuration gives a set whose main resolver has no clients yet; SetMain below
  // supplies its only one.
  auto set = NewResolver(Config{});
  NameServer a, b;
  a.Addr = "1.1.1.1:53";
  b.Addr = "8.8.8.8:53";
  auto fallbacks = Transform({a, b}, nullptr);
  set->Main->SetMain({std::make_shared<SystemClient>(std::move(fallbacks), std::move(read))});
  return set;
}

void InstallSystemResolver() { resolver::OsResolver.Store(NewSystemResolver()); }

}  // namespace ostrel::dns
