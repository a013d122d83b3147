/*
 * Gathers a group's members from its providers, dials through the one a derived group picks, and
 * turns dial failures into health checks. GetProxies caches the filtered list by provider
 * versions; OneMemberGroup asks Member for a proxy and hands it to dialMember or listenMember,
 * which first pass EnterDial to stop loops. Failures go through onDialFailed to handleDialFailure
 * on a strand of their own, where they are counted within a time window. Init must run before the
 * group is used, and the group must be owned by a shared_ptr, because selfPtr relies on it.
 */
#include "core/kernel/adapter/outboundgroup/groupbase.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/kernel/common/callback/callback.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/wrappers.hpp"
#include "core/kernel/common/queue/wait_group.hpp"
#include "core/kernel/constant/enum.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::outboundgroup {

namespace {

std::mutex defaultTestURLMu;
// Built on first use, so it is ready even for callers that run during static initialization. The
// reference may be used only with defaultTestURLMu held.
std::string& defaultTestURL() {
  static std::string url = "https://www.gstatic.com/generate_204";
  return url;
}

// The (group, member) steps of one dial, outermost first.
struct DialSteps {
  // The group is identified by address and the member by name; the names list serves only the
  // error text.
  std::vector<std::pair<const void*, std::string>> steps;
  std::vector<std::string> names;
};
// Its address is the context key; the value is never read.
const int kDialStepsKey = 0;
// A backstop for chains that wander through many groups without repeating.
constexpr std::size_t kMaxDialDepth = 64;

std::string JoinChain(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    if (!s.empty()) s += " -> ";
    s += n;
  }
  return s;
}

}  // namespace

std::string DefaultTestURL() {
  std::lock_guard lk(defaultTestURLMu);
  return defaultTestURL();
}

void SetDefaultTestURL(std::string url) {
  std::lock_guard lk(defaultTestURLMu);
  defaultTestURL() = std::move(url);
}

std::string NameOf(const ProxyPtr& p) { return p ? p->Name() : std::string(); }

// Records one (group, member) step in the context and fails if the same pair is already there. If
// G picks M and M dials through G, which picks M again, the error shows "G -> M -> G -> M". G
// reached twice with different members passes, up to 64 steps. On failure the caller's context
// keeps its earlier steps.
Error EnterDial(ContextPtr& ctx, const constant::ProxyAdapter& group, const constant::ProxyAdapter& member) {
  if (!ctx) ctx = Context::Background();
  auto prev = std::static_pointer_cast<DialSteps>(ctx->Value(&kDialStepsKey));
  auto next = std::make_shared<DialSteps>();
  // The steps are copied, not extended in place, so that other dials sharing the parent context do
  // not see this one's path.
  if (prev) *next = *prev;
  const std::string memberName = member.Name();
  const bool repeated = std::find(next->steps.begin(), next->steps.end(),
                                  std::pair<const void*, std::string>(&group, memberName)) != next->steps.end();
  next->steps.emplace_back(&group, memberName);
  next->names.push_back(group.Name());
  next->names.push_back(memberName);
  if (repeated || next->steps.size() > kMaxDialDepth)
    return Errorf("%s: dialer-proxy loop detected: %s", group.Name(), JoinChain(next->names));
  ctx = Context::WithValue(ctx, &kDialStepsKey, std::move(next));
  return {};
}

GroupBase::GroupBase(const GroupBaseOption& opt)
    : outbound::Base(outbound::BaseOption{opt.Name, "", opt.Type, "", false, false, false, false, "", 0, {}}) {}

Error GroupBase::Init(const GroupBaseOption& opt) {
  hidden_ = opt.Hidden;
  icon_ = opt.Icon;
  // Patterns are separated by backquotes; a pattern that does not compile ends Init before either
  // filter list is stored.
  auto [filterRegs, ferr] = CompilePatterns(opt.Filter, '`');
  if (ferr) return ferr;
  auto [excludeRegs, eerr] = CompilePatterns(opt.ExcludeFilter, '`');
  if (eerr) return eerr;
  filterRegs_ = std::move(filterRegs);
  excludeFilterRegs_ = std::move(excludeRegs);
  if (!opt.ExcludeType.empty()) excludeTypeArray_ = Split(opt.ExcludeType, '|');
  providers_ = opt.Providers;
  // Zero means the default: a window of 5000 milliseconds and 5 failures.
  testTimeout_ = opt.TestTimeout == 0 ? 5000 : opt.TestTimeout;
  maxFailedTimes_ = opt.MaxFailedTimes == 0 ? 5 : opt.MaxFailedTimes;
  emptyFallback_ = opt.EmptyFallback;
  return {};
}

std::shared_ptr<GroupBase> GroupBase::selfPtr() const {
  return std::static_pointer_cast<GroupBase>(std::const_pointer_cast<outbound::Base>(shared_from_this()));
}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

// Builds the member list: filter, order, then exclude. Without filters the providers' lists are
// simply joined, equal names included. With filters, members follow the order of the patterns, not
// of the provider.
ProxyList GroupBase::gather() const {
  ProxyList out;
  if (filterRegs_.empty()) {
    for (const auto& pd : providers_) {
      auto list = pd->Proxies();
      out.insert(out.end(), list.begin(), list.end());
    }
  } else {
    for (const auto& pd : providers_) {
      auto list = pd->Proxies();
      // Members of a Compatible provider skip the filter, but the exclusions below still apply to
      // them.
      if (pd->VehicleType() == constant::provider::VehicleType::Compatible) {
        out.insert(out.end(), list.begin(), list.end());
        continue;
      }
      // Kept per provider: a member matching two patterns is taken once, while equal names from
      // different providers both pass this stage.
      std::set<std::string> taken;
      for (const auto& re : filterRegs_) {
        for (const auto& p : list) {
          std::string name = p->Name();
          if (!re->MatchString(name) || taken.contains(name)) continue;
          taken.insert(std::move(name));
          out.push_back(p);
        }
      }
    }
    // The first pass ordered by pattern only inside each provider. With patterns a and b, and
    // providers [b1, a1] and [a2], it gives a1, b1, a2; this pass makes it a1, a2, b1 and drops
    // repeated names across providers.
    if (providers_.size() >= 2 && filterRegs_.size() >= 2) {
      ProxyList ordered;
      std::set<std::string> seen;
      for (const auto& re : filterRegs_) {
        for (const auto& p : out) {
          std::string name = p->Name();
          if (!re->MatchString(name) || seen.contains(name)) continue;
          seen.insert(std::move(name));
          ordered.push_back(p);
        }
      }
      // What matched no pattern came from Compatible providers and goes to the end in its former
      // order.
      for (const auto& p : out) {
        std::string name = p->Name();
        if (seen.contains(name)) continue;
        seen.insert(std::move(name));
        ordered.push_back(p);
      }
      out = std::move(ordered);
    }
  }
  if (!excludeFilterRegs_.empty()) {
    std::erase_if(out, [&](const ProxyPtr& p) { return MatchAny(excludeFilterRegs_, p->Name()); });
  }
  if (excludeTypeArray_) {
    std::erase_if(out, [&](const ProxyPtr& p) {
      const std::string type = constant::ToLower(p->Type().String());
      return std::any_of(excludeTypeArray_->begin(), excludeTypeArray_->end(),
                         [&](const std::string& t) { return constant::ToLower(t) == type; });
    });
  }
  return out;
}

// Returns a shared list that is not changed after it is built, so a caller may keep walking it
// while a newer one replaces the cache. Versions are read before gathering: if a provider changes
// in between, the stored version is the older one and the next call gathers again.
ProxyListPtr GroupBase::GetProxies(bool touch) const {
  std::vector<std::uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& pd : providers_) {
    if (touch) pd->Touch();
    versions.push_back(pd->Version());
  }
  std::lock_guard lk(getProxiesMutex_);
  if (providerProxies_ && versions == providerVersions_) return providerProxies_;
  ProxyList list = gather();
  if (list.empty()) return std::make_shared<const ProxyList>(ProxyList{emptyFallback_});
  providerVersions_ = std::move(versions);
  providerProxies_ = std::make_shared<const ProxyList>(std::move(list));
  return providerProxies_;
}

namespace {

struct URLTestShared {
  std::mutex mu;
  std::map<std::string, std::uint16_t> delays;
  queue::WaitGroup wg;
};

// Signals from the destructor, so the waiter is released on every way out of the coroutine. The
// wait group belongs to a coroutine parameter, which outlives this local.
struct WaitGroupDone {
  queue::WaitGroup& wg;
  ~WaitGroupDone() { wg.Done(); }
};

Task<void> testOne(ProxyPtr p, ContextPtr ctx, std::string url, utils::IntRanges<std::uint16_t> expected,
                   std::shared_ptr<URLTestShared> shared) {
  WaitGroupDone done{shared->wg};
  constant::URLTestResult r = co_await p->URLTest(ctx, url, expected);
  if (!r.err()) {
    // Taken after the await, so the lock is not held across a suspension; the tests run on
    // separate strands and share this map.
    std::lock_guard lk(shared->mu);
    shared->delays[p->Name()] = r.value();
  }
}

Task<void> checkProvider(ProxyProviderPtr pd, std::shared_ptr<queue::WaitGroup> wg) {
  WaitGroupDone done{*wg};
  co_await pd->HealthCheckAsync();
}

}  // namespace

Task<GroupURLTestResult> GroupBase::URLTest(ContextPtr ctx, std::string url,
                                            utils::IntRanges<std::uint16_t> expectedStatus) {
  ProxyListPtr members = GetProxies(false);
  auto shared = std::make_shared<URLTestShared>();
  for (const auto& p : *members) {
    // Counted before the spawn, or a quick test could call Done before it was added.
    shared->wg.Add(1);
    rt::Spawn(rt::NewStrand(), testOne(p, ctx, url, expectedStatus, shared), "group url test");
  }
  co_await shared->wg.AsyncWait();
  GroupURLTestResult out;
  {
    std::lock_guard lk(shared->mu);
    out.value() = shared->delays;
  }
  // One answer is enough for success; members that failed are just absent from the map.
  if (out.value().empty()) out.err() = Error::New("get delay: all proxies timeout");
  co_return out;
}

// Tells whether a failure says something about the member's health. The listed types are left out,
// as is an operation the member does not support.
bool GroupBase::CountsFailure(AdapterType memberType, const Error& err) {
  switch (memberType) {
    case AdapterType::Direct:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Compatible:
    case AdapterType::Pass:
      return false;
    default:
      break;
  }
  return !err.Is(outbound::ErrNotSupport());
}

namespace {
Task<void> failureTask(std::shared_ptr<GroupBase> self, Error err) { co_await self->handleDialFailure(err); }
}  // namespace

// Does not wait: the counting and a possible health check run in a spawned task that holds the
// group.
void GroupBase::onDialFailed(AdapterType memberType, const Error& err) {
  if (!CountsFailure(memberType, err)) return;
  rt::Spawn(rt::NewStrand(), failureTask(selfPtr(), err), "group dial failure");
}

// A refused connection starts a health check at once. Other failures are counted: with the
// defaults, the first at 0 s opens the window and the fifth triggers the check if it comes within
// 5 s.
Task<void> GroupBase::handleDialFailure(Error err) {
  if (err.Is(errors::ConnectionRefused())) {
    co_await healthCheck();
    co_return;
  }
  // Held until the end, the health check included, so reports of the same
  // group wait for it.
  queue::AsyncMutex::Guard held = co_await failedTestMux_.Scoped();

  const TimePoint now = Clock::now();
  const std::int64_t times = ++failedTimes_;
  if (times == 1) {
    log::Debugln("ProxyGroup: %s first failed", Name());
    failedTime_ = now;
    co_return;
  }
  if (now - failedTime_ > std::chrono::milliseconds(testTimeout_)) {
    // A failure after the window only resets the count; the next one opens a new window.
    failedTimes_.store(0);
    co_return;
  }
  log::Debugln("ProxyGroup: %s failed count: %d", Name(), times);
  if (times >= maxFailedTimes_) {
    log::Warnln("because %s failed multiple times, activate health check", Name());
    co_await healthCheck();
  }
}

void GroupBase::onDialSuccess() {
  // While a health check runs the count is left alone; baseHealthCheck clears it at its end.
  if (!failedTesting_.load()) failedTimes_.store(0);
}

Task<void> GroupBase::baseHealthCheck() {
  // The exchange lets one check run at a time; a second caller returns at once without waiting for
  // the first.
  if (failedTesting_.exchange(true)) co_return;
  auto wg = std::make_shared<queue::WaitGroup>();
  for (const auto& pd : providers_) {
    wg->Add(1);
    rt::Spawn(rt::NewStrand(), checkProvider(pd, wg), "group health check");
  }
  co_await wg->AsyncWait();
  failedTesting_.store(false);
  failedTimes_.store(0);
}

namespace {

struct FirstWriteReport {
  // Weak, so that a connection still waiting for its first write does not keep the group alive.
  std::weak_ptr<GroupBase> group;
  AdapterType type;
  void operator()(Error err) const {
    auto g = group.lock();
    if (!g) return;
    if (err) g->onDialFailed(type, err);
    else g->onDialSuccess();
  }
};

}  // namespace

Task<constant::DialResult> GroupBase::dialMember(ContextPtr ctx, MetadataPtr metadata, ProxyPtr member, bool report) {
  if (Error e = EnterDial(ctx, *this, *member)) co_return constant::DialResult{nullptr, e};
  constant::DialResult r = co_await member->DialContext(ctx, metadata);
  if (r.err()) {
    if (report) onDialFailed(member->Type(), r.err());
    co_return r;
  }
  // Runs after the member's dial has returned, so in nested groups the inner one is appended
  // before the outer.
  if (auto* c = net::FindCapability<constant::Connection>(r.value().get())) c->AppendToChains(*this);
  // With a handshake still pending, the dial's success proves little yet, so the first write
  // reports the outcome instead.
  if (report && net::NeedHandshake(r.value()))
    r.value() = callback::NewFirstWriteCallBackConn(r.value(), FirstWriteReport{selfPtr(), member->Type()});
  co_return r;
}

Task<constant::ListenPacketResult> GroupBase::listenMember(ContextPtr ctx, MetadataPtr metadata, ProxyPtr member,
                                                           bool report) {
  if (Error e = EnterDial(ctx, *this, *member)) co_return constant::ListenPacketResult{nullptr, e};
  constant::ListenPacketResult r = co_await member->ListenPacketContext(ctx, metadata);
  if (r.err()) {
    if (report) onDialFailed(member->Type(), r.err());
    co_return r;
  }
  if (auto* c = net::FindCapability<constant::PacketConnection>(r.value().get())) c->AppendToChains(*this);
  co_return r;
}

void GroupBase::baseJSON(nlohmann::json& j) const {
  auto all = nlohmann::json::array();
  ProxyListPtr members = GetProxies(false);
  for (const auto& p : *members) all.push_back(p->Name());
  j["all"] = std::move(all);
  j["emptyFallback"] = NameOf(emptyFallback_);
  j["hidden"] = hidden_;
  j["icon"] = icon_;
  j["type"] = Type().String();
}

Task<constant::DialResult> OneMemberGroup::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  // The member is chosen here, before the dial task is built, and the providers are touched
  // because this is real use.
  return dialMember(std::move(ctx), std::move(metadata), Member(true), reports_.dial);
}

Task<constant::ListenPacketResult> OneMemberGroup::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  return listenMember(std::move(ctx), std::move(metadata), Member(true), reports_.listen);
}

bool OneMemberGroup::SupportUDP() const {
  if (disableUDP_) return false;
  // Queries pass false, so asking about a group does not touch its providers.
  return Member(false)->SupportUDP();
}

bool OneMemberGroup::IsL3Protocol(const constant::Metadata& metadata) const {
  return Member(false)->IsL3Protocol(metadata);
}

ProxyPtr OneMemberGroup::Unwrap(const constant::Metadata&, bool touch) { return Member(touch); }

}  // namespace ostrel::outboundgroup
