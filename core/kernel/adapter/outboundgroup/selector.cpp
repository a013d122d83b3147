/*
 * Implements a group whose member is picked by name. The choice is stored as a string under mu_
 * and looked up in the current member list at each use, so it survives a list whose proxy objects
 * have been replaced. Set checks the name against the members first, while ForceSet stores it as
 * given. BaseOptionOf, which builds the base options here, also serves the url-test group.
 */
#include "core/kernel/adapter/outboundgroup/selector.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::outboundgroup {

GroupBaseOption BaseOptionOf(const GroupCommonOption& o, AdapterType type, ProxyPtr emptyFallback,
                             std::vector<ProxyProviderPtr> providers) {
  GroupBaseOption b;
  b.Name = o.Name;
  b.Type = type;
  b.Hidden = o.Hidden;
  b.Icon = o.Icon;
  b.Filter = o.Filter;
  b.ExcludeFilter = o.ExcludeFilter;
  b.ExcludeType = o.ExcludeType;
  b.TestTimeout = o.TestTimeout;
  b.MaxFailedTimes = o.MaxFailedTimes;
  b.EmptyFallback = std::move(emptyFallback);
  b.Providers = std::move(providers);
  return b;
}

// The choice starts as the empty fallback's name; unless a member bears that name, the first
// member is used until a choice is made.
Selector::Selector(const GroupCommonOption& o, const GroupBaseOption& base)
    : OneMemberGroup(base, o.DisableUDP, {.dial = false, .listen = false}), testUrl_(o.URL), selected_(NameOf(base.EmptyFallback)) {}

errors::Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                        std::vector<ProxyProviderPtr> providers) {
  GroupBaseOption base = BaseOptionOf(option, AdapterType::Selector, std::move(emptyFallback), std::move(providers));
  // Construction and Init are separate steps: a group whose Init fails is dropped and only the
  // error is returned.
  auto s = std::make_shared<Selector>(option, base);
  if (Error e = s->Init(base)) return {nullptr, e};
  return {s, {}};
}

// The name is copied so that mu_ is not held while members are asked for theirs. With members A
// and B and "C" chosen, A is returned; once an update adds C, the same stored choice yields C. The
// list must not be empty, as front() is taken without a test.
ProxyPtr Selector::selectedProxy(bool touch) const {
  ProxyListPtr members = GetProxies(touch);
  std::string selected;
  {
    std::lock_guard lk(mu_);
    selected = selected_;
  }
  for (const auto& p : *members)
    if (p->Name() == selected) return p;
  return members->front();
}

std::string Selector::Now() const { return selectedProxy(false)->Name(); }

void Selector::ForceSet(std::string name) {
  std::lock_guard lk(mu_);
  selected_ = std::move(name);
}

Task<Error> Selector::Set(std::string name) {
  ProxyListPtr members = GetProxies(false);
  for (const auto& p : *members) {
    if (p->Name() == name) {
      std::lock_guard lk(mu_);
      selected_ = std::move(name);
      return rt::Ready(Error());
    }
  }
  return rt::Ready(Error::New("proxy not exist"));
}

errors::Result<std::string> Selector::AsJSON() const {
  nlohmann::json j;
  baseJSON(j);
  j["now"] = Now();
  // The default test URL is reported as an empty string, so readers see only a URL that differs
  // from it.
  j["testUrl"] = testUrl_ == DefaultTestURL() ? std::string() : testUrl_;
  return {j.dump(), {}};
}

}  // namespace ostrel::outboundgroup
