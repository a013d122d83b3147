// Outbounds, groups and proxy providers: built-ins first, then proxies in
// file order, providers, and groups after every group they list.
#include <algorithm>
#include <deque>
#include <set>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/config/parse_internal.hpp"

namespace ostrel::config {

namespace {

using constant::AdapterType;
using constant::ProxyPtr;

struct GraphNode {
  // How often groups list this name; a group that lists it twice counts twice.
  int indegree = 0;
  // Used only to report a loop: the members that have not been peeled off yet.
  int outdegree = 0;
  // Index of the group's mapping in the list; -1 for names that are no group.
  int data = -1;
  bool isGroup = false;
  std::vector<std::string> proxies;  // the group's members
  // The groups that list this name, filled in only when a loop has to be reported.
  std::vector<std::string> from;
};

// The names of a bracketed list "[a b c]".
std::string BracketList(const std::vector<std::string>& names) {
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ' ';
    s += names[i];
  }
  return s + "]";
}

// Each name has at most one edge, so this is a walk along a single chain, and path never needs to
// be shortened. The path test must come before the visited test: names on the path are in visited
// too, and the other order would answer false for a real cycle. A chain that merely runs into a
// cycle also gives true.
bool HasCycle(const std::string& name, const std::map<std::string, std::string>& edges,
              std::set<std::string>& visited, std::vector<std::string>& path) {
  if (std::find(path.begin(), path.end(), name) != path.end()) return true;
  if (visited.contains(name)) return false;
  visited.insert(name);
  path.push_back(name);
  auto it = edges.find(name);
  if (it == edges.end()) return false;
  return HasCycle(it->second, edges, visited, path);
}

// A hook that is not set and one that returns null give the same error, with slot naming the hook;
// name is the key the proxy is stored under.
Error AddBuiltin(ProxyMap& proxies, const std::function<ProxyPtr()>& make, std::string_view slot,
                 std::string_view name) {
  if (!make) return NotAvailable(slot);
  ProxyPtr p = make();
  if (!p) return NotAvailable(slot);
  proxies.emplace(std::string(name), std::move(p));
  return {};
}

}  // namespace

// Starts with the names no group lists and fills the result from the back, so a group ends up
// behind its members. With A listing B and B listing DIRECT, A is placed last, then B before it,
// giving B, A. On an error the list keeps its order and content.
Error proxyGroupsDagSort(std::vector<Value>& groups) {
  static const structure::Decoder decoder(structure::DecoderOptions{"group", true, nullptr});

  std::map<std::string, GraphNode> graph;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    GroupCommonOption option;
    if (Error e = decoder.Decode(groups[i], option)) return Errorf("ProxyGroup %s: %s", option.Name, e.Text());
    const std::string& name = option.Name;
    auto it = graph.find(name);
    if (it != graph.end()) {
      // The name may already be known because an earlier group lists it; data is still -1 then,
      // and only a second definition is a duplicate.
      if (it->second.data >= 0) return Errorf("ProxyGroup %s: duplicate group name", name);
    } else {
      it = graph.emplace(name, GraphNode{}).first;
    }
    it->second.data = static_cast<int>(i);
    it->second.isGroup = true;
    it->second.proxies = option.Proxies;
    for (const auto& member : option.Proxies) {
      auto [m, fresh] = graph.try_emplace(member);
      ++m->second.indegree;
      (void)fresh;
    }
  }

  std::deque<std::string> queue;
  // The map is sorted by name, so the same groups always come out in the same order.
  for (const auto& [name, node] : graph)
    if (node.indegree == 0) queue.push_back(name);

  std::vector<std::size_t> order(groups.size());
  std::size_t placed = 0;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    if (it->second.isGroup) {
      ++placed;
      order[groups.size() - placed] = static_cast<std::size_t>(it->second.data);
      for (const auto& member : it->second.proxies) {
        // The member is still in the graph: it is erased only after its indegree reached 0, and
        // this mention was still counted.
        auto m = graph.find(member);
        if (--m->second.indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }

  // Every name was reached, so each slot of order has been filled. A name on a loop never gets to
  // indegree 0 and would still be here.
  if (graph.empty()) {
    std::vector<Value> sorted;
    sorted.reserve(groups.size());
    for (std::size_t i : order) sorted.push_back(std::move(groups[i]));
    groups = std::move(sorted);
    return {};
  }

  // A loop: peel off every node that leads out of it, the rest is the loop
  // and the groups stuck behind it. The group list is left as it was.
  for (auto& [name, node] : graph) {
    if (!node.isGroup) continue;
    for (const auto& member : node.proxies) {
      ++node.outdegree;
      // Creates no new node: whatever a remaining group lists was never released by it and is
      // therefore still in the graph.
      graph[member].from.push_back(name);
    }
  }
  // Names that list nothing go first, plain proxies among them. If A lists B, and B lists A and
  // DIRECT, then DIRECT is dropped, B goes from 2 to 1, and the message names A and B.
  for (const auto& [name, node] : graph)
    if (node.outdegree == 0) queue.push_back(name);
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    for (const auto& f : it->second.from) {
      auto g = graph.find(f);
      if (g != graph.end() && --g->second.outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::vector<std::string> names;
  for (const auto& [name, node] : graph) names.push_back(name);
  return Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %s", BracketList(names));
}

// The dialer may be any entry of the map, a group included, so this has to run after the groups
// are built. All names are checked for existence before the search for cycles begins.
Error validateDialerProxies(const ProxyMap& proxies) {
  std::map<std::string, std::string> edges;
  for (const auto& [name, proxy] : proxies) {
    std::string dialer = proxy->ProxyInfo().DialerProxy;
    if (dialer.empty()) continue;
    if (!proxies.contains(dialer)) return Errorf("proxy [%s] dialer-proxy [%s] not found", name, dialer);
    edges.emplace(name, std::move(dialer));
  }
  for (const auto& [name, target] : edges) {
    // Fresh for each start, since a name visited from another start says nothing about this chain.
    std::set<std::string> visited;
    std::vector<std::string> path;
    if (HasCycle(name, edges, visited, path)) return Errorf("proxy [%s] has circular dialer-proxy dependency", name);
  }
  return {};
}

// Uses up part of raw: the proxy entries are emptied as they are read and the groups are
// reordered. The two results are built locally and handed out at the end, so an error leaves the
// caller's maps alone, though not raw.
Error parseProxies(RawConfig& raw, const Services& services, ProxyMap& proxiesOut, ProxyProviderMap& providersOut) {
  ProxyMap proxies;
  ProxyProviderMap providers;

  // The built-ins go in first, so a configured proxy that takes one of their names is reported as
  // a duplicate.
  if (Error e = AddBuiltin(proxies, services.NewDirect, "NewDirect", "DIRECT")) return e;
  if (Error e = AddBuiltin(proxies, services.NewReject, "NewReject", "REJECT")) return e;
  if (Error e = AddBuiltin(proxies, services.NewRejectDrop, "NewRejectDrop", "REJECT-DROP")) return e;
  if (Error e = AddBuiltin(proxies, services.NewCompatible, "NewCompatible", "COMPATIBLE")) return e;
  if (Error e = AddBuiltin(proxies, services.NewPass, "NewPass", "PASS")) return e;
  if (Error e = AddBuiltin(proxies, services.NewPassRule, "NewPassRule", "PASS-RULE")) return e;

  // Keeps the order of the file, with the groups behind the proxies, while allProxies is sorted
  // later. Of the built-ins only these two are listed.
  std::vector<std::string> nameList{"DIRECT", "REJECT"};
  std::vector<std::string> allProxies;
  nameList.reserve(raw.Proxy.size() + raw.ProxyGroup.size() + 2);
  allProxies.reserve(raw.Proxy.size());

  for (std::size_t i = 0; i < raw.Proxy.size(); ++i) {
    if (!services.ParseProxy) return Errorf("proxy %d: %w", i, NotAvailable("ParseProxy"));
    ProxyPtr proxy;
    if (Error e = services.ParseProxy(raw.Proxy[i], proxy)) return Errorf("proxy %d: %w", i, e);
    // Its entry is not read again: freed now, a large profile does not hold
    // its proxies twice, as entries and as outbounds.
    raw.Proxy[i] = Value();
    // Copied before the pointer is moved into the map.
    std::string name = proxy->Name();
    if (proxies.contains(name)) return Errorf("proxy %s is the duplicate name", name);
    proxies.emplace(name, std::move(proxy));
    nameList.push_back(name);
    allProxies.push_back(std::move(name));
  }

  bool hasGlobal = false;
  // The names are gathered before the sort below, or nameList would show the groups in dependency
  // order.
  for (std::size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    const Value* name = raw.ProxyGroup[i].Find("name");
    if (!name || !name->IsString()) return Errorf("proxy group %d: missing name", i);
    if (name->AsString() == "GLOBAL") hasGlobal = true;
    nameList.push_back(name->AsString());
  }

  if (Error e = proxyGroupsDagSort(raw.ProxyGroup)) return e;

  std::vector<std::string> allProviders;
  for (const auto& [name, mapping] : raw.ProxyProvider) {
    // Reserved for the provider built further down, which is stored under this key.
    if (name == "default") return Errorf("can not defined a provider called `%s`", name);
    if (!services.ParseProxyProvider)
      return Errorf("parse proxy provider %s error: %w", name, NotAvailable("ParseProxyProvider"));
    constant::provider::ProxyProviderPtr provider;
    if (Error e = services.ParseProxyProvider(name, mapping, provider))
      return Errorf("parse proxy provider %s error: %w", name, e);
    providers.emplace(name, std::move(provider));
    allProviders.push_back(name);
  }

  std::sort(allProxies.begin(), allProxies.end());
  std::sort(allProviders.begin(), allProviders.end());

  for (std::size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    if (!services.ParseProxyGroup) return Errorf("proxy group[%d]: %w", i, NotAvailable("ParseProxyGroup"));
    constant::ProxyAdapterPtr group;
    // The group sees only what is in proxies so far, which is why the groups had to be sorted. The
    // index in the messages is the position after sorting.
    if (Error e = services.ParseProxyGroup(raw.ProxyGroup[i], proxies, providers, allProxies, allProviders, group))
      return Errorf("proxy group[%d]: %w", i, e);
    std::string name = group->Name();
    if (proxies.contains(name)) return Errorf("proxy group %s: the duplicate name", name);
    if (!services.NewProxy) return NotAvailable("NewProxy");
    proxies.emplace(std::move(name), services.NewProxy(std::move(group)));
  }

  std::vector<ProxyPtr> collected;
  collected.reserve(nameList.size());
  for (const auto& name : nameList) {
    auto it = proxies.find(name);
    if (it == proxies.end()) continue;
    const AdapterType t = it->second->Type();
    // Pass and PassRule outbounds are kept out of the default provider, and so out of the built-in
    // GLOBAL group.
    if (t != AdapterType::Pass && t != AdapterType::PassRule) collected.push_back(it->second);
  }

  if (!services.NewHealthCheck) return NotAvailable("NewHealthCheck");
  if (!services.NewCompatibleProvider) return NotAvailable("NewCompatibleProvider");
  HealthCheckPtr hc;
  // Must come before the provider is made, because that call moves collected away.
  if (Error e = services.NewHealthCheck(collected, "", 5000, 0, true, "", hc)) return e;
  constant::provider::ProxyProviderPtr defaultProvider;
  if (Error e = services.NewCompatibleProvider("default", std::move(collected), hc, defaultProvider)) return e;
  providers["default"] = defaultProvider;

  // Built only when the configuration has no group of that name. It offers the default provider's
  // proxies, so it has to follow that provider.
  if (!hasGlobal) {
    if (!services.NewSelector) return NotAvailable("NewSelector");
    if (!services.NewProxy) return NotAvailable("NewProxy");
    GroupCommonOption option;
    option.Name = "GLOBAL";
    constant::ProxyAdapterPtr global;
    if (Error e = services.NewSelector(option, proxies["COMPATIBLE"], {defaultProvider}, global)) return e;
    proxies["GLOBAL"] = services.NewProxy(std::move(global));
  }

  if (Error e = validateDialerProxies(proxies)) return e;

  // Changes state outside this function, so it waits until every check has passed.
  SetProxyNameList(std::move(nameList));
  proxiesOut = std::move(proxies);
  providersOut = std::move(providers);
  return {};
}

}  // namespace ostrel::config
