/*
 * Copies row records into the client's own records, field by field. Most values pass unchanged;
 * the work lies in the exceptions, such as a duration built from a count, a group type parsed from
 * text and a rule's order handed in by the caller.
 */
#include "client/database/raw.hpp"

#include <chrono>

#include "client/database/sqlite.hpp"

namespace talvane::db {

Profile ToProfile(const RawProfile& r) {
  Profile p;
  p.id = r.id;
  p.label = r.label;
  p.currentGroupName = r.currentGroupName;
  p.url = r.url;
  p.lastUpdateDate = r.lastUpdateDate;
  p.overwriteType = r.overwriteType;
  p.scriptId = r.scriptId;
  // The column holds a bare integer; here it gets its unit, so 90000 becomes 90 seconds.
  p.autoUpdateDuration = std::chrono::milliseconds(r.autoUpdateDurationMillis);
  p.subscriptionInfo = r.subscriptionInfo;
  p.autoUpdate = r.autoUpdate;
  p.selectedMap = r.selectedMap;
  p.unfoldSet = r.unfoldSet;
  p.order = r.order;
  return p;
}

// The rules table has no order column. The key belongs to the link between a profile and a rule,
// so the caller passes it, or passes none.
Rule ToRule(const RawRule& r, std::optional<std::string> order) {
  Rule out;
  out.id = r.id;
  out.ruleAction = r.ruleAction;
  out.content = r.content;
  out.ruleTarget = r.ruleTarget;
  out.ruleProvider = r.ruleProvider;
  out.subRule = r.subRule;
  out.noResolve = r.noResolve;
  out.src = r.src;
  out.order = std::move(order);
  return out;
}

Script ToScript(const RawScript& r) { return Script{r.id, r.label, r.lastUpdateTime}; }

ProxyGroup ToProxyGroup(const RawProxyGroup& r) {
  ProxyGroup g;
  g.id = r.id;
  g.profileId = r.profileId;
  g.name = r.name;
  // The type is stored as free text without a CHECK, so an unknown word is first noticed here and
  // fails the conversion instead of falling back to a default.
  auto t = ParseGroupType(r.type);
  if (!t) throw SqlError("cannot read column type: unknown group type " + r.type);
  g.type = *t;
  g.proxies = r.proxies;
  g.use = r.use;
  g.url = r.url;
  g.interval = r.interval;
  g.timeout = r.timeout;
  g.maxFailedTimes = r.maxFailedTimes;
  g.lazy = r.lazy;
  g.disableUDP = r.disableUDP;
  g.filter = r.filter;
  g.excludeFilter = r.excludeFilter;
  g.excludeType = r.excludeType;
  g.expectedStatus = r.expectedStatus;
  g.includeAll = r.includeAll;
  g.includeAllProxies = r.includeAllProxies;
  g.includeAllProviders = r.includeAllProviders;
  g.hidden = r.hidden;
  g.icon = r.icon;
  g.order = r.order;
  return g;
}

ProfileRuleLink ToLink(const RawProfileRuleLink& r) { return ProfileRuleLink{r.profileId, r.ruleId, r.scene, r.order}; }

}  // namespace talvane::db
