/*
 * Chooses a member by measured delay, unless a pinned name is set and that member is alive.
 * Callers come in through fast, which shares one run of compute among them and keeps its result
 * for a while; compute reads the pinned name and updates fastNode_, both under mu_. Whatever
 * changes the basis of the choice, such as pinning or a health check, has to reset fastSingle_, or
 * the old result goes on being served.
 */
#include "core/kernel/adapter/outboundgroup/urltest.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::outboundgroup {

URLTestOption WithTolerance(std::uint16_t tolerance) {
  return [tolerance](URLTestGroup& u) { u.SetTolerance(tolerance); };
}

URLTestGroup::URLTestGroup(const GroupCommonOption& o, const GroupBaseOption& base)
    : OneMemberGroup(base, o.DisableUDP, {.dial = true, .listen = true}),
      testUrl_(o.URL),
      expectedStatus_(o.ExpectedStatus),
      fastSingle_(std::chrono::seconds(10)) {}

errors::Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                      std::vector<ProxyProviderPtr> providers,
                                                      std::vector<URLTestOption> options) {
  GroupBaseOption base = BaseOptionOf(option, AdapterType::URLTest, std::move(emptyFallback), std::move(providers));
  auto u = std::make_shared<URLTestGroup>(option, base);
  if (Error e = u->Init(base)) return {nullptr, e};
  // Options run after Init has succeeded, on a complete group, and in list order, so a later one
  // overrides an earlier one.
  for (auto& o : options) o(*u);
  return {u, {}};
}

ProxyPtr URLTestGroup::compute(bool touch) const {
  ProxyListPtr members = GetProxies(touch);
  std::string selected;
  {
    std::lock_guard lk(mu_);
    selected = selected_;
  }
  // A pinned member that is not alive is passed over but stays pinned, so it takes over again once
  // it is alive and the choice is recomputed.
  if (!selected.empty()) {
    for (const auto& p : *members) {
      if (p->AliveForTestUrl(testUrl_) && p->Name() == selected) {
        std::lock_guard lk(mu_);
        fastNode_ = p;
        return p;
      }
    }
  }
  ProxyPtr best = members->front();
  std::uint16_t minDelay = best->LastDelayForTestUrl(testUrl_);
  for (std::size_t i = 1; i < members->size(); ++i) {
    const auto& p = (*members)[i];
    if (!p->AliveForTestUrl(testUrl_)) continue;
    std::uint16_t d = p->LastDelayForTestUrl(testUrl_);
    // Strictly less, so among equal delays the earlier member wins.
    if (d < minDelay) {
      best = p;
      minDelay = d;
    }
  }

  std::lock_guard lk(mu_);
  ProxyPtr current;
  if (fastNode_) {
    const std::string name = fastNode_->Name();
    // The member of that name in the current list: after a provider update
    // it is a new object.
    for (const auto& p : *members)
      if (p->Name() == name) {
        current = p;
        break;
      }
  }
  // The current member stays while it is within the tolerance, which avoids switching over small
  // differences. With a best delay of 100 and a tolerance of 50, a current delay of 150 stays and
  // 151 switches. The sum is an int, so it cannot wrap at 65535.
  if (!current || !current->AliveForTestUrl(testUrl_) ||
      static_cast<int>(current->LastDelayForTestUrl(testUrl_)) > static_cast<int>(minDelay) + tolerance_) {
    fastNode_ = best;
  } else {
    fastNode_ = current;
  }
  return fastNode_;
}

ProxyPtr URLTestGroup::fast(bool touch) const {
  auto [proxy, err, shared] = fastSingle_.Do([&] { return errors::Result<ProxyPtr>(compute(touch), Error()); });
  (void)err;
  // A shared result means that this caller's own compute did not run, so its touch would be lost
  // unless the providers are touched here.
  if (shared && touch) {
    for (const auto& p : Providers()) p->Touch();
  }
  if (!proxy) return GetProxies(false)->front();
  return proxy;
}

std::string URLTestGroup::Now() const { return fast(false)->Name(); }

void URLTestGroup::ForceSet(std::string name) {
  {
    std::lock_guard lk(mu_);
    selected_ = std::move(name);
  }
  // Without the reset, a choice computed before the new pin could be returned until it expires.
  fastSingle_.Reset();
}

Task<Error> URLTestGroup::Set(std::string name) {
  ProxyListPtr members = GetProxies(false);
  for (const auto& p : *members) {
    if (p->Name() == name) {
      ForceSet(std::move(name));
      return rt::Ready(Error());
    }
  }
  return rt::Ready(Error::New("proxy not exist"));
}

namespace {
// The first reset drops the choice made before the check, the second one made from partial results
// while it ran. The pointer refers to a field of the group, so self must stay in the coroutine's
// frame to keep it valid.
Task<void> urlTestHealthCheck(std::shared_ptr<URLTestGroup> self, singledo::Single<ProxyPtr>* single) {
  single->Reset();
  co_await self->baseHealthCheck();
  single->Reset();
}
}  // namespace

Task<void> URLTestGroup::healthCheck() {
  return urlTestHealthCheck(std::static_pointer_cast<URLTestGroup>(selfPtr()), &fastSingle_);
}

// The URL passed in is ignored; the group's own is tested, because compute ranks members by
// results for that one.
Task<GroupURLTestResult> URLTestGroup::URLTest(ContextPtr ctx, std::string, utils::IntRanges<std::uint16_t> expectedStatus) {
  return GroupBase::URLTest(std::move(ctx), testUrl_, std::move(expectedStatus));
}

errors::Result<std::string> URLTestGroup::AsJSON() const {
  nlohmann::json j;
  baseJSON(j);
  {
    // The lock ends before Now(), which can reach compute and lock mu_ again; a std::mutex must
    // not be locked twice by one thread.
    std::lock_guard lk(mu_);
    j["fixed"] = selected_;
  }
  j["expectedStatus"] = expectedStatus_;
  j["now"] = Now();
  j["testUrl"] = testUrl_;
  return {j.dump(), {}};
}

}  // namespace ostrel::outboundgroup
