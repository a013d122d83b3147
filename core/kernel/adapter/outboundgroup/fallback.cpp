/*
 * Picks one member for a dial: the fixed one while it is alive for the test URL, else the first
 * alive one in member order, else the first of the list. Dials come in through Member of the base
 * class and end in findAliveProxy, which Now and AsJSON ask as well. The fixed name is shared
 * state under mu_, and a lookup may clear it.
 */
#include "core/kernel/adapter/outboundgroup/fallback.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::outboundgroup {

Fallback::Fallback(const GroupCommonOption& o, const GroupBaseOption& base)
    : OneMemberGroup(base, o.DisableUDP, {.dial = true, .listen = false}), testUrl_(o.URL), expectedStatus_(o.ExpectedStatus) {}

errors::Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                        std::vector<ProxyProviderPtr> providers) {
  GroupBaseOption base = BaseOptionOf(option, AdapterType::Fallback, std::move(emptyFallback), std::move(providers));
  auto f = std::make_shared<Fallback>(option, base);
  if (Error e = f->Init(base)) return {nullptr, e};
  return {f, {}};
}

std::string Fallback::Fixed() const {
  std::lock_guard lk(mu_);
  return selected_;
}

ProxyPtr Fallback::findAliveProxy(bool touch) const {
  ProxyListPtr members = GetProxies(touch);
  for (const auto& p : *members) {
    // Read again for each member, so that once a dead fixed member has been cleared, the members
    // after it are judged by their own state.
    std::string selected = Fixed();
    if (!selected.empty()) {
      if (p->Name() != selected) continue;
      if (p->AliveForTestUrl(testUrl_)) return p;
      std::lock_guard lk(mu_);
      // The lock was free since the name was read; the comparison keeps a newer choice made by
      // ForceSet in between.
      if (selected_ == selected) selected_.clear();
      continue;
    }
    if (p->AliveForTestUrl(testUrl_)) return p;
  }
  // The list has at least one entry, since GetProxies puts the empty fallback into an empty one.
  return members->front();
}

std::string Fallback::Now() const { return findAliveProxy(false)->Name(); }

void Fallback::ForceSet(std::string name) {
  std::lock_guard lk(mu_);
  selected_ = std::move(name);
}

namespace {
// Holds the group for as long as the test of its member runs.
Task<Error> setAndTest(std::shared_ptr<Fallback> self, ProxyPtr member, std::string url,
                       utils::IntRanges<std::uint16_t> ranges) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  co_await member->URLTest(ctx, url, ranges);
  cancel();
  (void)self;
  // The test's result is dropped: success means that the member exists, not that it answered.
  co_return Error();
}
}  // namespace

Task<Error> Fallback::Set(std::string name) {
  ProxyPtr member;
  ProxyListPtr members = GetProxies(false);
  for (const auto& p : *members)
    if (p->Name() == name) {
      member = p;
      break;
    }
  if (!member) return rt::Ready(Error::New("proxy not exist"));
  ForceSet(name);
  if (member->AliveForTestUrl(testUrl_)) return rt::Ready(Error());
  auto [ranges, err] = utils::NewUnsignedRanges<std::uint16_t>(expectedStatus_);
  if (err) ranges = {};
  return setAndTest(std::static_pointer_cast<Fallback>(selfPtr()), std::move(member), testUrl_, ranges);
}

errors::Result<std::string> Fallback::AsJSON() const {
  nlohmann::json j;
  baseJSON(j);
  // Now comes before Fixed because it may clear a dead fixed member, and "fixed" then shows the
  // cleared state.
  j["now"] = Now();
  j["fixed"] = Fixed();
  j["expectedStatus"] = expectedStatus_;
  j["testUrl"] = testUrl_;
  return {j.dump(), {}};
}

}  // namespace ostrel::outboundgroup
