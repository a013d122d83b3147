/*
 * Carries an inbound TCP connection from acceptance to relay and holds the routing state it needs.
 * handleTCPConn waits until the tunnel admits traffic, normalizes the destination, may sniff a
 * domain, picks an outbound by special proxy, mode or rules, dials it with retries, and relays
 * under a statistics tracker. Rule tables, proxy tables and hooks are immutable snapshots replaced
 * whole, so a connection that loaded one keeps using it while an update publishes the next. The
 * steps depend on their order: each reads metadata that the ones before it may have rewritten.
 */
#include "core/kernel/tunnel/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/wrappers.hpp"
#include "core/kernel/component/proxydialer/proxydialer.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/rules/index/index.hpp"
#include "core/kernel/tunnel/front.hpp"
#include "core/kernel/tunnel/nat/table.hpp"
#include "core/kernel/tunnel/retry.hpp"
#include "core/kernel/tunnel/statistic/tracker.hpp"

namespace ostrel::tunnel {

using constant::Metadata;
using constant::MetadataPtr;

namespace {

// Changes only the ASCII letters a to z, independent of locale: 'a' is 97 and 97 - 32 = 65, which
// is 'A'. Other bytes pass through unchanged.
std::string Upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string NetText(const Metadata& m) { return Upper(m.NetWork.String()); }

// Gives an empty chain when the connection offers no constant::Connection capability, so callers
// can search or print the result without a null check.
constant::Chain ChainsOf(net::NetObject* conn) {
  if (auto* c = net::FindCapability<constant::Connection>(conn)) return c->Chains();
  return {};
}

bool ChainHas(const constant::Chain& c, std::string_view name) {
  return std::find(c.Names.begin(), c.Names.end(), name) != c.Names.end();
}

// Closes a connection when the path that owns it ends, however it ends.
struct CloseOnExit {
  net::ConnPtr conn;
  ~CloseOnExit() {
    if (conn) conn->Close();
  }
};

constexpr auto kLateLookGrace = std::chrono::milliseconds(20);

// One instance serves all dial attempts of a connection, so what the first attempt did is visible
// to the next. peeked keeps the wait for client bytes from being repeated on a retry, and
// earlyData later tells the tracker how many bytes left before it existed.
struct DialState {
  net::BufferedConnPtr inbound;
  // Where the wait for the client's first bytes ends.
  TimePoint peekUntil;
  bool peeked = false;
  std::size_t earlyData = 0;
};

// Reads ahead what the client sent within the short wait, so an outbound that
// carries its first bytes inside the handshake can take them. Done only when
// a dialed connection asks for them: most outbounds never do, and those pay
// nothing for it. The wait still ends where it would have; bytes that came in
// while the dial went on are there at once.
Task<void> EarlyPeek(DialState* st) {
  if (st->peeked) co_return;
  st->peeked = true;
  const TimePoint now = Clock::now();
  // Past the wait, one look still takes what came in before it ended. The
  // look gets a grace that outlasts a thread's preemption on a busy machine:
  // with 1 ms a look could find its deadline gone before it read the bytes
  // already there.
  (void)st->inbound->SetReadDeadline(st->peekUntil > now ? st->peekUntil : now + kLateLookGrace);
  // The result is ignored on purpose: a silent client just means there is nothing to send early,
  // and the dial goes on. The deadline is cleared right after, since otherwise it would still
  // apply to later reads of the inbound, the relay's included.
  co_await st->inbound->Peek(1);
  (void)st->inbound->SetReadDeadline(TimePoint{});
}

// Dials once and, if the outbound still has a handshake to make, pushes the client's buffered
// bytes through it with the first write. The bytes are only peeked until that write succeeds, so a
// failed attempt leaves them in the buffer for the next one.
Task<constant::DialResult> DialAttempt(ContextPtr ctx, constant::ProxyPtr proxy, MetadataPtr dial, DialState* st) {
  constant::DialResult res = co_await proxy->DialContext(ctx, dial);
  if (res.err()) co_return res;
  if (!net::NeedHandshake(res.value())) co_return res;
  co_await EarlyPeek(st);
  std::size_t n = st->inbound->Buffered();
  net::PeekResult pk = co_await st->inbound->Peek(n);
  // The write happens even with zero bytes buffered, because it is what drives the pending
  // handshake. The min keeps the slice inside the view that Peek returned.
  IoResult w = co_await res.value()->Write(pk.value().first(std::min(n, pk.value().size())));
  if (w.err()) {
    res.value()->Close();
    // A chain containing REJECT hands back the closed connection without an error, so the refusal
    // is not reported as a dial failure. Any other write error replaces the connection with that
    // error.
    if (ChainHas(ChainsOf(res.value().get()), "REJECT")) co_return res;
    co_return constant::DialResult{nullptr, w.err()};
  }
  // Count and discard belong together: the outbound has these bytes now, and leaving them buffered
  // would make the relay send them a second time.
  st->earlyData = n;
  co_await st->inbound->Discard(n);
  co_return res;
}

}  // namespace

std::string TunnelStatus::String() const {
  static constexpr std::string_view kText[] = {"suspend", "inner", "running"};
  return std::string(constant::EnumText(v, kText, "Unknown"));
}

// Picks one address evenly, or none for a domain or an empty list. The empty check also protects
// size() - 1 from wrapping around; with three addresses the index runs from 0 to 2 inclusive. The
// generator is per thread, so callers need no lock.
std::optional<IPAddr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return std::nullopt;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return IPs[std::uniform_int_distribution<std::size_t>(0, IPs.size() - 1)(rng)];
}

std::string DebugString(const Metadata& m) {
  // Joins with single spaces inside brackets: two entries a and b give "[a b]", and an empty list
  // gives "[]".
  auto list = [](const std::vector<std::string>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
    return s + "]";
  };
  return Sprintf(
      "&{NetWork:%s Type:%s SrcIP:%s DstIP:%s SrcGeoIP:%s DstGeoIP:%s SrcIPASN:%s DstIPASN:%s SrcPort:%d "
      "DstPort:%d InIP:%s InPort:%d InName:%s InUser:%s Host:%s DNSMode:%s Uid:%d Process:%s ProcessPath:%s "
      "SpecialProxy:%s SpecialRules:%s RemoteDst:%s DSCP:%d SniffHost:%s}",
      m.NetWork.String(), m.Type.String(), constant::AddrText(m.SrcIP), constant::AddrText(m.DstIP),
      list(m.SrcGeoIP), list(m.DstGeoIP), m.SrcIPASN, m.DstIPASN, m.SrcPort, m.DstPort, constant::AddrText(m.InIP),
      m.InPort, m.InName, m.InUser, m.Host, m.DNSMode.String(), m.Uid, m.Process, m.ProcessPath, m.SpecialProxy,
      m.SpecialRules, m.RemoteDst, m.DSCP, m.SniffHost);
}

// --- state -------------------------------------------------------------------

Tunnel::Tunnel(Options opts)
    : opts_(opts),
      manager_(opts.Manager ? opts.Manager : &statistic::DefaultManager()),
      rules_(std::make_shared<const RuleTables>()),
      proxies_(std::make_shared<const ProxyTables>()),
      hooks_(std::make_shared<const Hooks>()),
      nat_(nat::New()) {}

// Packets still queued at shutdown are taken out by Close and dropped one by one, so none is left
// without an end.
Tunnel::~Tunnel() {
  for (auto& q : udpQueues_)
    for (auto& p : q->Close()) p->Drop();
}

// The static initializer runs once, on the first call, even when several threads race for it.
// Hooks and dialer trackers are therefore installed before any caller gets the tunnel.
TunnelPtr Default() {
  static TunnelPtr t = [] {
    auto made = std::make_shared<Tunnel>();
    made->SetHooks(FrontHooks());
    // Connections that proxy dialers and multiplexers open for themselves
    // are listed too, outside the global totals.
    statistic::Manager* manager = &made->StatisticManager();
    proxydialer::SetStatisticHooks(
        {[manager](constant::ConnPtr c, constant::MetadataPtr m) -> constant::ConnPtr {
           return statistic::NewTCPTracker(std::move(c), manager, std::move(m), nullptr, 0, 0, false);
         },
         [manager](constant::PacketConnPtr c, constant::MetadataPtr m) -> constant::PacketConnPtr {
           return statistic::NewUDPTracker(std::move(c), manager, std::move(m), nullptr, 0, 0, false);
         }});
    return made;
  }();
  return t;
}

constant::NatTablePtr Tunnel::NatTable() const { return nat_; }

// Returns a copy, because the snapshot it comes from may be released as soon as this call ends.
std::map<std::string, constant::provider::ProxyProviderPtr> Tunnel::Providers() const {
  return proxies_.Load()->Providers;
}
std::map<std::string, constant::provider::RuleProviderPtr> Tunnel::RuleProviders() const {
  return rules_.Load()->Providers;
}
constant::provider::RuleProviderPtr Tunnel::RuleProvider(const std::string& name) const {
  auto tables = rules_.Load();
  auto it = tables->Providers.find(name);
  return it == tables->Providers.end() ? nullptr : it->second;
}
utils::Callback<constant::provider::RuleProviderPtr>& Tunnel::RuleUpdateCallback() { return ruleUpdates_; }

std::shared_ptr<const ProxyTables> Tunnel::Proxies() const { return proxies_.Load(); }
constant::ProxyPtr Tunnel::LookupProxy(const std::string& name) const {
  auto tables = proxies_.Load();
  auto it = tables->Proxies.find(name);
  return it == tables->Proxies.end() ? nullptr : it->second;
}
std::shared_ptr<const RuleTables> Tunnel::Rules() const { return rules_.Load(); }

// The index must be built before rules is moved into the table, since it is built from that list
// and its positions are later used to index it. All the building happens outside the lock, which
// covers only the swap; readers take no lock here and keep the snapshot they loaded.
void Tunnel::UpdateRules(RuleList rules, SubRuleMap subRules, RuleProviderMap ruleProviders) {
  auto index = std::make_shared<const rules::RuleIndex>(rules);
  auto t = std::make_shared<const RuleTables>(
      RuleTables{std::move(rules), std::move(subRules), std::move(ruleProviders), std::move(index)});
  std::lock_guard lk(updateMu_);
  rules_.Store(std::move(t));
}

void Tunnel::UpdateProxies(ProxyMap proxies, ProxyProviderMap providers) {
  auto t = std::make_shared<const ProxyTables>(ProxyTables{std::move(proxies), std::move(providers)});
  std::lock_guard lk(updateMu_);
  proxies_.Store(std::move(t));
}

void Tunnel::UpdateSniffer(SnifferPtr dispatcher) {
  std::lock_guard lk(updateMu_);
  // Read before the move on the next line, after which dispatcher can no longer be asked. A null
  // or disabled dispatcher turns sniffing off.
  bool on = dispatcher && dispatcher->Enable();
  sniffer_.Store(std::move(dispatcher));
  sniffing_.store(on);
}

// Does nothing unless an enabled dispatcher is installed, so the flag cannot be switched on
// without something to sniff with.
void Tunnel::SetSniffing(bool on) {
  std::lock_guard lk(updateMu_);
  auto d = sniffer_.Load();
  if (d && d->Enable()) sniffing_.store(on);
}

bool Tunnel::IsSniffing() const { return sniffing_.load(); }
void Tunnel::SetMode(constant::TunnelMode mode) { mode_.store(mode.v); }
constant::TunnelMode Tunnel::Mode() const { return constant::TunnelMode(mode_.load()); }
void Tunnel::SetFindProcessMode(constant::FindProcessMode mode) { findProcess_.store(mode.v); }
constant::FindProcessMode Tunnel::FindProcessMode() const { return constant::FindProcessMode(findProcess_.load()); }
void Tunnel::OnSuspend() { status_.store(TunnelStatus::Suspend); }
void Tunnel::OnInnerLoading() { status_.store(TunnelStatus::Inner); }
void Tunnel::OnRunning() { status_.store(TunnelStatus::Running); }
TunnelStatus Tunnel::Status() const { return TunnelStatus(status_.load()); }

// Merges into a copy of the configured proxies. On a name clash the provider's proxy replaces the
// configured one, and among providers the one later in map order wins.
ProxyMap Tunnel::AllProxies() const {
  auto t = proxies_.Load();
  ProxyMap all = t->Proxies;
  for (const auto& [name, provider] : t->Providers) {
    if (!provider) continue;
    for (const auto& p : provider->Proxies()) all[p->Name()] = p;
  }
  return all;
}

void Tunnel::SetHooks(Hooks hooks) { hooks_.Store(std::make_shared<const Hooks>(std::move(hooks))); }
HooksPtr Tunnel::GetHooks() const { return hooks_.Load(); }
std::vector<Error> Tunnel::stopErrors() const { return hooks_.Load()->StopRetryErrors; }

// --- metadata ----------------------------------------------------------------

bool Tunnel::isHandle(constant::Type inbound) const {
  // Suspend admits nothing, Inner admits only connections of type INNER, and Running admits
  // everything.
  auto s = status_.load();
  return s == TunnelStatus::Running || (s == TunnelStatus::Inner && inbound == constant::Type::INNER);
}

// Polls until the tunnel admits this type, the wait runs out or the tunnel is gone. It holds a
// strong reference only inside the inner block, so a sleeping waiter does not keep the tunnel
// alive. Admission is tested before the deadline, so a tunnel that opened during the last sleep
// still serves the connection; with an ApplyWait of zero the first refusal is final.
Task<bool> Tunnel::waitHandle(std::weak_ptr<const Tunnel> weak, constant::Type inbound) {
  // An apply swaps its tables within milliseconds; a short poll keeps the
  // waiters off the apply's path.
  constexpr auto kPoll = std::chrono::milliseconds(2);
  std::optional<Clock::time_point> until;
  for (;;) {
    {
      std::shared_ptr<const Tunnel> t = weak.lock();
      if (!t) co_return false;
      if (t->isHandle(inbound)) co_return true;
      if (!until) until = Clock::now() + t->opts_.ApplyWait;
      if (Clock::now() >= *until) co_return false;
    }
    co_await rt::Sleep(kPoll);
  }
}

// After this, a host that is really an IP literal has become DstIP with Host cleared, and an
// IPv4-mapped IPv6 address has become plain IPv4. Later steps can then take a non-empty Host to be
// a name that needs resolving.
void Tunnel::fixMetadata(Metadata& m) {
  if (m.DstIP) m.DstIP = constant::Unmap(*m.DstIP);
  if (m.Host.empty()) return;
  boost::system::error_code ec;
  IPAddr ip = boost::asio::ip::make_address(m.Host, ec);
  if (ec) return;
  m.DstIP = constant::Unmap(ip);
  m.Host.clear();
}

bool Tunnel::needLookupIP(const Metadata& m) const { return needLookupIP(*hooks_.Load(), m); }

bool Tunnel::needLookupIP(const Hooks& h, const Metadata& m) {
  return h.MappingEnabled && h.MappingEnabled() && m.Host.empty() && m.DstIP.has_value();
}

Error Tunnel::preHandleMetadata(Metadata& m) const { return preHandleMetadata(m, *hooks_.Load()); }

// Fills in or rewrites the destination from the DNS mapping and the hosts table. A connection
// known only by address is mapped back to a host name when mapping is on; one that already has a
// host is only checked for a domain alias here. The sole error is a fake address with no recorded
// host, which the caller may still recover from by sniffing.
Error Tunnel::preHandleMetadata(Metadata& m, const Hooks& hooks) const {
  const Hooks* h = &hooks;
  auto isFake = [&](const IPAddr& ip) { return h->IsFakeIP && h->IsFakeIP(ip); };
  if (needLookupIP(hooks, m)) {
    std::optional<std::string> host;
    if (h->FindHostByIP) host = h->FindHostByIP(*m.DstIP);
    if (host) {
      m.Host = *host;
      m.DNSMode = constant::DNSMode::Mapping;
      if (isFake(*m.DstIP)) {
        // A fake address leads nowhere by itself, so it is removed and the host alone identifies
        // the destination.
        m.DstIP.reset();
        m.DNSMode = constant::DNSMode::FakeIP;
      } else if (h->SearchHosts) {
        HostSearch s = h->SearchHosts(m.Host, false);
        if (s.Found && !s.Value.IsDomain) {
          if (auto ip = s.Value.RandIP()) m.DstIP = *ip;
        } else if (s.Value.IsDomain) {
          m.Host = s.Value.Domain;
        }
      }
    } else if (isFake(*m.DstIP)) {
      return Errorf("fake DNS record %s missing", m.DstIP->to_string());
    }
  } else if (!m.Host.empty() && h->SearchHosts) {
    HostSearch s = h->SearchHosts(m.Host, true);
    if (s.Found && s.Value.IsDomain) m.Host = s.Value.Domain;
  }
  return {};
}

// What rule matching asked for while it ran. The rules' helper functions are
// synchronous, so a rule that needs the address or the process only records
// the need; the tunnel then looks it up without blocking its thread and asks
// the same rule again. A rule's answer depends only on the metadata, so the
// repeated match gives what a blocking lookup would have given.
struct Tunnel::MatchState {
  // resolved and processPending are latches: each is flipped when its lookup starts, whatever the
  // outcome. The want flags are cleared before every Match call. Together they bound the
  // repetition: a rule is asked at most three times, once plain, once after resolving and once
  // after the process lookup.
  bool resolved = false;
  bool processPending = true;
  bool wantResolve = false;
  bool wantProcess = false;
};

Task<void> Tunnel::resolveIP(MetadataPtr m, MatchState& st, HooksPtr hooks) {
  // Set before the lookup, so a failed resolution is not tried again by the next rule. On failure
  // DstIP stays as it was and matching continues without an address.
  st.resolved = true;
  ResolveResult r;
  if (!hooks->ResolveIP) {
    r.err() = Error::New("no resolver configured");
  } else {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), hooks->DnsQueryTimeout);
    std::string host = m->Host;
    r = co_await hooks->ResolveIP(ctx, host);
    cancel();
  }
  if (r.err()) {
    log::Debugln("[DNS] resolve %s error: %s", m->Host, r.err().Text());
  } else {
    log::Debugln("[DNS] %s --> %s", m->Host, r.value().to_string());
    m->DstIP = r.value();
  }
}

Task<void> Tunnel::findProcess(MetadataPtr m, MatchState& st, HooksPtr hooks) {
  // Cleared up front, so a missing hook or a failed search also counts as done and the matching
  // loop cannot ask forever.
  st.processPending = false;
  if (!hooks->FindProcessName) co_return;
  auto fn = hooks->FindProcessName;
  constant::NetWork network = m->NetWork;
  IPAddr src = m->SrcIP.value_or(IPAddr());
  std::uint16_t port = m->SrcPort;
  // Named first: a closure temporary inside co_await is destroyed twice by g++ 12.
  auto lookup = [fn, network, src, port] { return fn(network, src, port); };
  ProcessResult r = co_await rt::Offload(std::move(lookup));
  if (r.Err) {
    log::Debugln("[Process] find process error for %s: %v", m->String(), r.Err);
    co_return;
  }
  // Both separators are accepted: "/usr/bin/curl" gives "curl", and a path without a separator is
  // used whole.
  auto slash = r.Path.find_last_of("/\\");
  m->Process = slash == std::string::npos ? r.Path : r.Path.substr(slash + 1);
  m->ProcessPath = r.Path;
  m->Uid = r.Uid;
  // Runs after Process, ProcessPath and Uid are set, because the hook is given the metadata and
  // may use them. A package name replaces Process only; ProcessPath keeps the executable's path.
  if (hooks->FindPackageName) {
    if (auto pkg = hooks->FindPackageName(*m)) m->Process = *pkg;
  }
}

// Not a coroutine itself: the callers await the one below directly.
Task<Route> Tunnel::resolveMetadata(MetadataPtr m) { return resolveMetadataWith(std::move(m), hooks_.Load()); }

// Chooses the outbound in order of precedence: a special proxy named in the metadata, then the
// Global or Direct mode, then the rules. Every route without an error carries a non-null proxy,
// which the dial code relies on. The proxy snapshot is loaded once and used for all lookups of
// this connection.
Task<Route> Tunnel::resolveMetadataWith(MetadataPtr m, HooksPtr hooks) {
  auto proxies = proxies_.Load();
  auto lookup = [&](const std::string& name) -> Route {
    auto it = proxies->Proxies.find(name);
    if (it == proxies->Proxies.end() || !it->second) return Route{nullptr, nullptr, Errorf("proxy %s not found", name)};
    return Route{it->second, nullptr, {}};
  };
  if (!m->SpecialProxy.empty()) co_return lookup(m->SpecialProxy);

  MatchState st;
  // INNER connections never get a process lookup, whatever the find-process mode.
  st.processPending = m->Type != constant::Type::INNER;
  if (!m->Host.empty() && hooks->SearchHosts) {
    HostSearch s = hooks->SearchHosts(m->Host, false);
    if (s.Found && !s.Value.IsDomain) {
      if (auto ip = s.Value.RandIP()) {
        m->DstIP = *ip;
        // An address from the hosts table counts as resolved, so no rule triggers a DNS query for
        // this host.
        st.resolved = true;
      }
    }
  }

  // The helpers live in this frame, as do the metadata and the tables they
  // look at: plain pointers keep them small enough to need no allocation.
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [&st, md = m.get()] {
    if (!st.resolved && !md->Host.empty() && !md->DstIP) st.wantResolve = true;
  };
  helper.CheckPassRule = [tables = proxies.get(), md = m.get()](std::string_view name) {
    auto it = tables->Proxies.find(std::string(name));
    if (it == tables->Proxies.end()) return false;
    // Follows the chain of selected members through nested groups, so a group counts when what it
    // currently points to is a PassRule.
    for (constant::ProxyPtr p = it->second; p; p = p->Unwrap(*md, false))
      if (p->Type() == constant::AdapterType::PassRule) return true;
    return false;
  };
  // Always looks the process up now, even if the mode below skips the rules. Off leaves the helper
  // unset, and the default only records a need when a rule asks.
  switch (constant::FindProcessMode(findProcess_.load())) {
    case constant::FindProcessMode::FindProcessAlways:
      if (st.processPending) co_await findProcess(m, st, hooks);
      break;
    case constant::FindProcessMode::FindProcessOff:
      break;
    default:
      helper.FindProcess = [&st] {
        if (st.processPending) st.wantProcess = true;
      };
  }

  switch (constant::TunnelMode(mode_.load())) {
    case constant::TunnelMode::Global:
      co_return lookup("GLOBAL");
    case constant::TunnelMode::Direct:
      co_return lookup("DIRECT");
    default:
      co_return co_await match(m, helper, st, proxies, hooks);
  }
}

Task<Route> Tunnel::match(MetadataPtr m, const constant::RuleMatchHelper& helper, MatchState& st,
                          const std::shared_ptr<const ProxyTables>& proxies, const HooksPtr& hooks) {
  auto rules = rules_.Load();
  const RuleList* list = &rules->Rules;
  // A SpecialRules name with a matching sub-rule list replaces the main list entirely; a name
  // without one falls back to the main list.
  if (auto it = rules->SubRules.find(m->SpecialRules); it != rules->SubRules.end()) {
    log::Debugln("[Rule] use %s rules", m->SpecialRules);
    list = &it->second;
  } else {
    log::Debugln("[Rule] use default rules");
  }

  // What the rule's target decides once it matched: nothing (go on with the
  // next rule) or the route.
  auto decide = [&](const constant::RuleMatch& r) -> constant::ProxyPtr {
    if (!r.Matched) return nullptr;
    auto it = proxies->Proxies.find(r.Target);
    if (it == proxies->Proxies.end() || !it->second) return nullptr;
    const constant::ProxyPtr& adapter = it->second;
    bool pass = false;
    for (constant::ProxyPtr p = adapter; p && !pass; p = p->Unwrap(*m, false))
      pass = p->Type() == constant::AdapterType::Pass;
    if (pass) {
      log::Debugln("%s match Pass rule", adapter->Name());
      return nullptr;
    }
    if (m->NetWork == constant::NetWork::UDP && !adapter->SupportUDP()) {
      log::Debugln("%s UDP is not supported", adapter->Name());
      return nullptr;
    }
    return adapter;
  };

  if (list == &rules->Rules && rules->Index) {
    // The main list through its index: the same rules in the same order,
    // less those that cannot match this connection.
    auto mayResolve = [&] { return !st.resolved && !m->Host.empty(); };
    rules::RuleIndex::Walk walk(*rules->Index, *m, mayResolve());
    for (std::size_t pos = walk.Next(); pos != rules::RuleIndex::npos; pos = walk.Next()) {
      constant::RuleMatch r;
      bool changed = false;
      for (;;) {
        st.wantResolve = st.wantProcess = false;
        r = walk.Match(pos, *m, helper);
        // If a rule asks for both lookups at once, only the address is fetched in this pass; the
        // repeated match asks for the process again and gets it then.
        if (st.wantResolve) {
          co_await resolveIP(m, st, hooks);
        } else if (st.wantProcess) {
          co_await findProcess(m, st, hooks);
        } else {
          break;
        }
        changed = true;
      }
      // A lookup changed the metadata the walk was narrowed with, so the remaining candidates have
      // to be worked out again before the next rule is fetched.
      if (changed) walk.Refresh(*m, mayResolve());
      if (constant::ProxyPtr adapter = decide(r)) {
        walk.End(pos);
        co_return Route{adapter, (*list)[pos], {}};
      }
    }
    walk.End(rules::RuleIndex::npos);
  } else {
    for (const constant::RulePtr& rule : *list) {
      constant::RuleMatch r;
      for (;;) {
        st.wantResolve = st.wantProcess = false;
        r = rule->Match(*m, helper);
        if (st.wantResolve) {
          co_await resolveIP(m, st, hooks);
        } else if (st.wantProcess) {
          co_await findProcess(m, st, hooks);
        } else {
          break;
        }
      }
      if (constant::ProxyPtr adapter = decide(r)) co_return Route{adapter, rule, {}};
    }
  }
  // No rule decided, so the connection goes out through DIRECT with a null rule, which the log
  // line reports as not matching any rule.
  auto it = proxies->Proxies.find("DIRECT");
  if (it == proxies->Proxies.end() || !it->second) co_return Route{nullptr, nullptr, Errorf("proxy %s not found", "DIRECT")};
  co_return Route{it->second, nullptr, {}};
}

// --- log lines -----------------------------------------------------------------

void Tunnel::logMetadata(const Metadata& m, const constant::Rule* rule, const constant::Chain& chain) const {
  // The line's texts are built only when someone can see it.
  if (!log::Wanted(log::LogLevel::INFO)) return;
  const std::string net = NetText(m);
  const std::string src = m.SourceDetail();
  const std::string dst = m.RemoteAddress();
  // Checked first because a special proxy bypasses rules and mode, and its null rule would
  // otherwise be logged as a mode or a missing match.
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", net, src, dst, chain.String());
  } else if (rule) {
    std::string what = rule->RuleType().String();
    if (std::string payload = rule->Payload(); !payload.empty()) what = Sprintf("%s(%s)", what, payload);
    log::Infoln("[%s] %s --> %s match %s using %s", net, src, dst, what, chain.String());
  } else if (Mode() == constant::TunnelMode::Global) {
    log::Infoln("[%s] %s --> %s using GLOBAL", net, src, dst);
  } else if (Mode() == constant::TunnelMode::Direct) {
    log::Infoln("[%s] %s --> %s using DIRECT", net, src, dst);
  } else {
    log::Infoln("[%s] %s --> %s doesn't match any rule using %s", net, src, dst, chain.String());
  }
}

void Tunnel::logMetadataErr(const Metadata& m, const constant::Rule* rule, const constant::ProxyAdapter& proxy,
                            const Error& err) const {
  if (rule) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", NetText(m), proxy.Name(),
                rule->RuleType().String(), rule->Payload(), m.SourceDetail(), m.RemoteAddress(), err.Text());
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", NetText(m), proxy.Name(), m.SourceDetail(), m.RemoteAddress(),
                err.Text());
  }
}

// --- TCP -----------------------------------------------------------------------

Task<void> RunTCP(std::shared_ptr<Tunnel> self, constant::ConnContextPtr ctx) { co_await self->handleTCPConn(ctx); }

// Not a coroutine: the connection goes straight into HandleConnContext's
// frame, one coroutine fewer per connection.
Task<void> Tunnel::HandleTCPConn(constant::ConnPtr conn, MetadataPtr metadata) {
  return HandleConnContext(constant::NewConnContext(std::move(conn), std::move(metadata)));
}

Task<void> Tunnel::HandleConnContext(constant::ConnContextPtr ctx) {
  // The relay and the outbound dial run where the inbound is driven, so both
  // connections share one executor. A caller already running there (the
  // listeners serve each connection on its own executor) goes on in place.
  Executor ex = ctx->Conn()->GetExecutor();
  Executor here = co_await asio::this_coro::executor;
  if (ex == here) {
    co_await handleTCPConn(std::move(ctx));
    co_return;
  }
  // The spawned coroutine owns this reference, so the tunnel lives until the connection is done.
  // The in-place branch above takes none and relies on the caller to keep the tunnel alive.
  std::shared_ptr<Tunnel> self = shared_from_this();
  co_await asio::co_spawn(ex, RunTCP(std::move(self), std::move(ctx)), asio::use_awaitable);
}

Task<void> Tunnel::handleTCPConn(constant::ConnContextPtr ctx) {
  net::BufferedConnPtr c;
  // An inbound that is already buffered is reused through a pointer sharing its ownership. A
  // second buffer on top would not share the read-ahead state of the first.
  if (auto* b = utils::CachedCast<net::BufferedConn>(ctx->Conn().get())) c = net::BufferedConnPtr(ctx->Conn(), b);
  if (!c) c = net::NewBufferedConn(ctx->Conn());
  MetadataPtr m = ctx->Metadata();
  if (!isHandle(m->Type)) {
    // Arrived during an apply: served once the new tables are in place.
    bool served = co_await waitHandle(weak_from_this(), m->Type);
    if (!served) {
      // Closed by hand because the guard below does not exist yet. Only locals are touched here,
      // since the wait also fails when the tunnel is gone.
      c->Close();
      co_return;
    }
  }
  CloseOnExit closeInbound{c};

  if (!m->Valid()) {
    log::Warnln("[Metadata] not valid: %s", DebugString(*m));
    co_return;
  }
  // One reading of the hooks serves the whole connection.
  const HooksPtr hooks = hooks_.Load();
  // Must precede the pre-handling, which tests for an empty Host: an IP literal left in Host would
  // miss the reverse mapping.
  fixMetadata(*m);
  Error preErr = preHandleMetadata(*m, *hooks);
  if (preErr) log::Debugln("[Metadata PreHandle] error: %s", preErr.Text());

  // Clears the mark so that Peeked() further down tells only whether sniffing read ahead on this
  // connection.
  c->ResetPeeked();
  if (auto sniffer = sniffer_.Load(); sniffing_.load() && sniffer && sniffer->Enable()) {
    bool found = co_await sniffer->TCPSniff(c, m);
    // A sniffed domain makes up for the missing fake address record, so the earlier error no
    // longer ends the connection.
    if (found) preErr = Error();
  }
  if (preErr) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                 m->SourceDetail(), m->RemoteAddress());
    co_return;
  }

  DialState ds;
  ds.inbound = c;
  // The clock starts before routing and dialing, so their time counts toward the wait instead of
  // adding to it. If sniffing has already peeked, no second wait takes place.
  ds.peekUntil = Clock::now() + kEarlyDataWait;
  ds.peeked = c->Peeked();

  Route route = co_await resolveMetadataWith(m, hooks);
  if (route.Err) {
    log::Warnln("[Metadata] parse failed: %s", route.Err.Text());
    co_return;
  }

  MetadataPtr dial = m;
  if (!m->Host.empty() && hooks->SearchHosts) {
    HostSearch s = hooks->SearchHosts(m->Host, false);
    std::optional<IPAddr> a;
    if (s.Found) a = s.Value.RandIP();
    if (a && !(hooks->IsFakeIP && hooks->IsFakeIP(*a))) {
      m->DstIP = *a;
      m->DNSMode = constant::DNSMode::Hosts;
      // The outbound gets a copy without the host, so it connects to the hosts table's address
      // instead of resolving the name. The original keeps Host for the log lines and the tracker.
      dial = std::make_shared<Metadata>(*m);
      dial->Host.clear();
    }
  }

  constant::ProxyPtr proxy = route.Proxy;
  const constant::Rule* rule = route.Rule.get();
  // The closures see this frame's state through one pointer, small enough
  // for std::function to hold without an allocation; the frame outlives them.
  struct DialJob {
    const constant::ProxyPtr& proxy;
    const MetadataPtr& dial;
    DialState& st;
  } job{proxy, dial, ds};
  std::function<Task<constant::DialResult>(ContextPtr)> attempt = [j = &job](ContextPtr actx) {
    return DialAttempt(std::move(actx), j->proxy, j->dial, &j->st);
  };
  // Created once around the retry, so the timeout limits all attempts together and not each one.
  auto [dctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  // Only the failure that ends the retry is logged: one line per connection.
  constant::DialResult res = co_await retry<constant::DialResult>(dctx, attempt, nullptr, hooks->StopRetryErrors);
  cancel();
  if (res.err() || !res.value()) {
    if (res.err()) logMetadataErr(*m, rule, *proxy, res.err());
    co_return;
  }
  if (auto* r = net::FindCapability<net::DialReporter>(c.get())) r->Dialed();

  if (log::Wanted(log::LogLevel::INFO)) logMetadata(*m, rule, ChainsOf(res.value().get()));
  // Bytes written during the handshake went to the raw connection before the tracker wrapped it,
  // so their count is passed in: with 300 early bytes the tracker starts from 300 instead of 0.
  auto tracker = statistic::NewTCPTracker(res.value(), manager_, m, rule, static_cast<std::int64_t>(ds.earlyData), 0,
                                          true);
  // Declared after closeInbound and so destroyed before it: the outbound closes first, through the
  // tracker, then the inbound.
  CloseOnExit closeOutbound{tracker};

  net::ConnPtr outbound = tracker;
  // Relays from the buffered wrapper, not the bare inbound, because bytes peeked by sniffing or
  // the early look may still sit in its buffer.
  co_await net::Relay(c, outbound);
}

}  // namespace ostrel::tunnel
