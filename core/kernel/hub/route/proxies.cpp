// Proxies, groups and providers.
#include <charconv>

#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/adapter/provider/provider.hpp"
#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/hub/route/common.hpp"
#include "core/kernel/hub/selector.hpp"
#include "core/kernel/rules/provider/provider.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::hub::route {
namespace {

using constant::ProxyPtr;

// Every outbound of the tunnel, then every provider outbound over it.
std::map<std::string, ProxyPtr> ProxiesWithProviders() {
  // Assignment overwrites, so a provider outbound replaces a tunnel outbound of the same name, and
  // among providers the one visited last wins.
  auto t = tunnel::Default();
  std::map<std::string, ProxyPtr> all;
  for (const auto& [name, p] : t->AllProxies()) all[name] = p;
  for (const auto& [pname, prov] : t->Providers()) {
    (void)pname;
    if (!prov) continue;
    for (const auto& p : prov->Proxies()) all[p->Name()] = p;
  }
  return all;
}

// The proxy gives its JSON as text, parsed back here so that it can be nested in a reply. An error
// becomes JSON null. The last argument turns parse exceptions off, so malformed text yields a
// discarded value instead of a throw.
Json ProxyJSON(const ProxyPtr& p) {
  auto text = p->AsJSON();
  if (text.err()) return nullptr;
  return Json::parse(text.value(), nullptr, false);
}

// Null when there is no adapter or it offers no choice. The pointer owns nothing and is good only
// while the adapter lives; handlers take it from c.proxy, which stays set through their awaits.
outboundgroup::SelectAble* Selectable(const ProxyPtr& p) {
  auto a = p->Adapter();
  return a ? dynamic_cast<outboundgroup::SelectAble*>(a.get()) : nullptr;
}

outboundgroup::ProxyGroup* Group(const ProxyPtr& p) {
  auto a = p->Adapter();
  return a ? dynamic_cast<outboundgroup::ProxyGroup*>(a.get()) : nullptr;
}

// Both callers of Unfix test this first: a choice in a plain Selector is never cleared by them.
bool IsPlainSelector(const ProxyPtr& p) { return p->Type() == constant::AdapterType::Selector; }

// True only if the whole text is one number that fits T. "5000" passes; "5000ms" stops at the "m"
// and fails, as do empty text, a leading space and a leading "+". With a 16-bit T, "40000" is out
// of range and fails too. A minus sign is accepted for signed types.
template <class T>
bool ParseInt(const std::string& s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Finds {name} (the decoded path parameter) in the proxy table.
Task<bool> FindProxy(Ctx& c) {
  auto all = ProxiesWithProviders();
  auto it = all.find(c.Param("name"));
  if (it == all.end()) {
    co_await ReplyError(c, 404, kNotFound);
    co_return false;
  }
  // The context carries the result: handlers and ProxyDelay read c.proxy and must not run when
  // this returned false, since the 404 has then been sent.
  c.proxy = it->second;
  co_return true;
}

// Clears the live choice and the stored one together; clearing only the first would leave the old
// name in the cache file.
void Unfix(const ProxyPtr& p, outboundgroup::SelectAble* s) {
  s->ForceSet("");
  cachefile::Cache().SetSelected(p->Name(), "");
}

// Shared by the plain and the provider delay routes; c.proxy must be set. The timeout is in
// milliseconds and must fit 16 signed bits, so 32767 is the largest accepted value.
Task<void> ProxyDelay(Ctx& c) {
  std::int16_t timeout = 0;
  auto [expected, eerr] = utils::NewUnsignedRanges<std::uint16_t>(c.req.Query("expected"));
  if (!ParseInt(c.req.Query("timeout"), timeout) || eerr) {
    co_await ReplyError(c, 400, kBodyInvalid);
    co_return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(timeout));
  constant::URLTestResult r = co_await c.proxy->URLTest(ctx, c.req.Query("url"), expected);
  // Read before cancel(), so that it tells of the deadline and not of our own cancelling.
  bool expired = ctx->Done();
  cancel();
  // Tested before the result: a test cut off by the deadline may also report an error, and it
  // should be answered with 504, not 503. A delay of 0 counts as a failure.
  if (expired) {
    co_await ReplyError(c, 504, kTimeout);
  } else if (r.err() || r.value() == 0) {
    co_await ReplyError(c, 503, "An error occurred in the delay test");
  } else {
    {
    const Json reply = Json{{"delay", r.value()}};
    co_await ReplyJSON(c, 200, reply);
  }
  }
}

// Only providers built on ProxyProviderBase can describe themselves; a null pointer, another kind
// or a failed AsJSON becomes JSON null, so one entry cannot spoil the whole list.
Json ProviderJSON(const constant::provider::ProxyProviderPtr& p) {
  auto base = std::dynamic_pointer_cast<provider::ProxyProviderBase>(p);
  if (!base) return nullptr;
  auto text = base->AsJSON();
  if (text.err()) return nullptr;
  return Json::parse(text.value(), nullptr, false);
}

// The two kinds share no JSON method here, so each is tried by cast; anything else, null included,
// becomes JSON null.
Json RuleProviderJSON(const constant::provider::RuleProviderPtr& p) {
  if (auto rs = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) return rs->AsJSON();
  if (auto in = std::dynamic_pointer_cast<rules::provider::InlineProvider>(p)) return in->AsJSON();
  return nullptr;
}

// An unknown name and a null table entry both come back as null, so callers need one test for
// their 404. The returned shared pointer keeps the provider alive through the awaits that follow,
// whatever happens to the table.
constant::provider::ProxyProviderPtr FindProvider(Ctx& c) {
  auto all = tunnel::Default()->Providers();
  auto it = all.find(c.Param("providerName"));
  return it == all.end() ? nullptr : it->second;
}

}  // namespace

Task<void> getProxies(Ctx& c) {
  Json proxies = Json::object();
  // Appended, not looked up: the names are unique, and an ordered object
  // searches all its members for each one added by name.
  auto& members = proxies.get_ref<Json::object_t&>();
  for (const auto& [name, p] : ProxiesWithProviders()) members.emplace_back(name, ProxyJSON(p));
  {
    const Json reply = Json{{"proxies", proxies}};
    co_await ReplyJSON(c, 200, reply);
  }
}

Task<void> getProxy(Ctx& c) {
  const bool found = co_await FindProxy(c);
  if (!found) co_return;
  co_await ReplyJSON(c, 200, ProxyJSON(c.proxy));
}

Task<void> getProxyDelay(Ctx& c) {
  const bool found = co_await FindProxy(c);
  if (!found) co_return;
  co_await ProxyDelay(c);
}

// Sets the choice of a selectable group from a body such as {"name": "A"}. A missing name is
// passed on as empty text, and Set decides whether to take it.
Task<void> updateProxy(Ctx& c) {
  const bool found = co_await FindProxy(c);
  if (!found) co_return;
  Json body;
  // The type checks come before body.value() below, which throws on anything but an object and on
  // a name that is not a string.
  if (!ReadJSONBody(c, body) || !body.is_object() || (body.contains("name") && !body["name"].is_string())) {
    co_await ReplyError(c, 400, kBodyInvalid);
    co_return;
  }
  auto* s = Selectable(c.proxy);
  if (!s) {
    co_await ReplyError(c, 400, "Must be a Selector");
    co_return;
  }
  std::string name = body.value("name", "");
  Error e = co_await s->Set(name);
  if (e) {
    co_await ReplyError(c, 400, Sprintf("Selector update error: %s", e.Text()));
    co_return;
  }
  // Stored only after Set has succeeded, so a refused name never reaches the cache file.
  cachefile::Cache().SetSelected(c.proxy->Name(), name);
  co_await ReplyNoContent(c);
}

// Drops the forced choice of a selectable group. A plain Selector, or an outbound that is not
// selectable, gets a 400.
Task<void> unfixedProxy(Ctx& c) {
  const bool found = co_await FindProxy(c);
  if (!found) co_return;
  auto* s = Selectable(c.proxy);
  if (s && !IsPlainSelector(c.proxy)) {
    Unfix(c.proxy, s);
    co_await ReplyNoContent(c);
    co_return;
  }
  co_await ReplyError(c, 400, kBodyInvalid);
}

// Walks the tunnel's own table only, whereas getGroup looks through the provider outbounds as
// well.
Task<void> getGroups(Ctx& c) {
  Json list = Json::array();
  const auto proxies = tunnel::Default()->AllProxies();
  for (const auto& [name, p] : proxies) {
    (void)name;
    if (Group(p)) list.push_back(ProxyJSON(p));
  }
  {
    const Json reply = Json{{"proxies", list}};
    co_await ReplyJSON(c, 200, reply);
  }
}

Task<void> getGroup(Ctx& c) {
  const bool found = co_await FindProxy(c);
  if (!found) co_return;
  if (!Group(c.proxy)) {
    co_await ReplyError(c, 404, kNotFound);
    co_return;
  }
  co_await ReplyJSON(c, 200, ProxyJSON(c.proxy));
}

Task<void> getGroupDelay(Ctx& c) {
  const bool found = co_await FindProxy(c);
  if (!found) co_return;
  auto* g = Group(c.proxy);
  if (!g) {
    co_await ReplyError(c, 404, kNotFound);
    co_return;
  }
  // A forced choice is dropped before the test, so the group is no longer pinned when the results
  // arrive.
  if (auto* s = Selectable(c.proxy); s && !IsPlainSelector(c.proxy)) Unfix(c.proxy, s);
  // Wider than in ProxyDelay: 32 bits, so "40000" is accepted here.
  std::int32_t timeout = 0;
  auto [expected, eerr] = utils::NewUnsignedRanges<std::uint16_t>(c.req.Query("expected"));
  if (!ParseInt(c.req.Query("timeout"), timeout) || eerr) {
    co_await ReplyError(c, 400, kBodyInvalid);
    co_return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(timeout));
  outboundgroup::GroupURLTestResult r = co_await g->URLTest(ctx, c.req.Query("url"), expected);
  cancel();
  // Any error of the group test is answered with 504 and its own text; otherwise the reply maps
  // each tested name to its delay, for example {"A": 120, "B": 95}.
  if (r.err()) {
    co_await ReplyError(c, 504, r.err().Text());
    co_return;
  }
  Json out = Json::object();
  for (const auto& [name, d] : r.value()) out[name] = d;
  co_await ReplyJSON(c, 200, out);
}

Task<void> getProviders(Ctx& c) {
  Json all = Json::object();
  const auto providers = tunnel::Default()->Providers();
  for (const auto& [name, p] : providers) all[name] = ProviderJSON(p);
  {
    const Json reply = Json{{"providers", all}};
    co_await ReplyJSON(c, 200, reply);
  }
}

Task<void> getProvider(Ctx& c) {
  auto p = FindProvider(c);
  if (!p) {
    co_await ReplyError(c, 404, kNotFound);
    co_return;
  }
  co_await ReplyJSON(c, 200, ProviderJSON(p));
}

// The reply waits for the update to finish: 204 on success, 503 with the error text otherwise.
Task<void> updateProvider(Ctx& c) {
  auto p = FindProvider(c);
  if (!p) {
    co_await ReplyError(c, 404, kNotFound);
    co_return;
  }
  if (Error e = co_await p->UpdateAsync()) {
    co_await ReplyError(c, 503, e.Text());
    co_return;
  }
  co_await ReplyNoContent(c);
}

// Waits for the check but reports no outcome; the client reads the new state through getProvider.
Task<void> healthCheckProvider(Ctx& c) {
  auto p = FindProvider(c);
  if (!p) {
    co_await ReplyError(c, 404, kNotFound);
    co_return;
  }
  co_await p->HealthCheckAsync();
  co_await ReplyNoContent(c);
}

// The outbound {name} among the provider's own, in its order.
Task<bool> FindProviderProxy(Ctx& c) {
  auto p = FindProvider(c);
  if (!p) {
    co_await ReplyError(c, 404, kNotFound);
    co_return false;
  }
  std::string name = c.Param("name");
  // Searches this provider alone, so an outbound hidden in the merged table by another of the same
  // name can still be reached. The first match wins.
  for (const auto& px : p->Proxies()) {
    if (px->Name() == name) {
      c.proxy = px;
      co_return true;
    }
  }
  co_await ReplyError(c, 404, kNotFound);
  co_return false;
}

Task<void> getProviderProxy(Ctx& c) {
  const bool found = co_await FindProviderProxy(c);
  if (!found) co_return;
  co_await ReplyJSON(c, 200, ProxyJSON(c.proxy));
}

// Takes the same url, timeout and expected parameters as getProxyDelay, since both end in
// ProxyDelay.
Task<void> getProviderProxyDelay(Ctx& c) {
  const bool found = co_await FindProviderProxy(c);
  if (!found) co_return;
  co_await ProxyDelay(c);
}

Task<void> getRuleProviders(Ctx& c) {
  Json all = Json::object();
  const auto ruleProviders = tunnel::Default()->RuleProviders();
  for (const auto& [name, p] : ruleProviders) all[name] = RuleProviderJSON(p);
  {
    const Json reply = Json{{"providers", all}};
    co_await ReplyJSON(c, 200, reply);
  }
}

Task<void> updateRuleProvider(Ctx& c) {
  // A local copy of the table, so the entry that the iterator points to stays valid while the
  // update is awaited.
  auto all = tunnel::Default()->RuleProviders();
  auto it = all.find(c.Param("name"));
  if (it == all.end()) {
    co_await ReplyError(c, 404, kNotFound);
    co_return;
  }
  if (Error e = co_await it->second->UpdateAsync()) {
    co_await ReplyError(c, 503, e.Text());
    co_return;
  }
  co_await ReplyNoContent(c);
}

}  // namespace ostrel::hub::route
