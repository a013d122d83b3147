// Row records: one field per column of a table, in column order, holding the
// column's converted value; a NULL column is a missing value. The DAOs read
// rows into these and convert them to the client's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/common/record.hpp"
#include "client/models/profile.hpp"
#include "client/models/rule.hpp"
#include "client/models/script.hpp"

namespace talvane::db {

// A forward declaration is enough because the readers below take the statement by reference.
class Statement;

// Mirrors ProfilesTable. The optional fields are those whose columns are nullable there; a change
// to one side has to be made on the other.
struct RawProfile {
  int64_t id = 0;
  std::string label;
  std::optional<std::string> currentGroupName;
  std::string url;
  std::optional<Instant> lastUpdateDate;
  OverwriteType overwriteType = OverwriteType::kStandard;
  // A plain number in the schema, with no foreign key, so the database does not check that the
  // script exists.
  std::optional<int64_t> scriptId;
  // Stays an integer as stored; ToProfile turns it into a duration.
  int64_t autoUpdateDurationMillis = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  StringMap selectedMap;
  StringSet unfoldSet;
  std::optional<int64_t> order;

  static constexpr std::string_view kName = "RawProfile";
  // Pairs each field's name with its member pointer, in the order of the table's columns. A new
  // field has to be added here as well as above, or code that walks the fields will not see it.
  static constexpr auto Fields() {
    using P = RawProfile;
    return std::make_tuple(Field("id", &P::id), Field("label", &P::label),
                           Field("currentGroupName", &P::currentGroupName), Field("url", &P::url),
                           Field("lastUpdateDate", &P::lastUpdateDate), Field("overwriteType", &P::overwriteType),
                           Field("scriptId", &P::scriptId),
                           Field("autoUpdateDurationMillis", &P::autoUpdateDurationMillis),
                           Field("subscriptionInfo", &P::subscriptionInfo), Field("autoUpdate", &P::autoUpdate),
                           Field("selectedMap", &P::selectedMap), Field("unfoldSet", &P::unfoldSet),
                           Field("order", &P::order));
  }
  TALVANE_RECORD(RawProfile)
};

// Mirrors ScriptsTable, where no column is nullable, so no field is optional.
struct RawScript {
  int64_t id = 0;
  std::string label;
  Instant lastUpdateTime;

  static constexpr std::string_view kName = "RawScript";
  static constexpr auto Fields() {
    return std::make_tuple(Field("id", &RawScript::id), Field("label", &RawScript::label),
                           Field("lastUpdateTime", &RawScript::lastUpdateTime));
  }
  TALVANE_RECORD(RawScript)
};

// Mirrors RulesTable. It carries no order, because one rule can be linked from several places with
// a different key in each; ToRule takes the key separately.
struct RawRule {
  int64_t id = 0;
  // The braces give the field a defined value before a row is read into it.
  RuleAction ruleAction{};
  std::optional<std::string> content;
  std::optional<std::string> ruleTarget;
  std::optional<std::string> ruleProvider;
  std::optional<std::string> subRule;
  // Matches the column default of 0, as does src below.
  bool noResolve = false;
  bool src = false;

  static constexpr std::string_view kName = "RawRule";
  static constexpr auto Fields() {
    using R = RawRule;
    return std::make_tuple(Field("id", &R::id), Field("ruleAction", &R::ruleAction), Field("content", &R::content),
                           Field("ruleTarget", &R::ruleTarget), Field("ruleProvider", &R::ruleProvider),
                           Field("subRule", &R::subRule), Field("noResolve", &R::noResolve), Field("src", &R::src));
  }
  TALVANE_RECORD(RawRule)
};

// Mirrors ProfileRuleLinksTable, which ties a rule to a profile and a scene.
struct RawProfileRuleLink {
  // A text key, unlike the integer ids of profiles, rules and scripts. ToLink leaves it out.
  std::string id;
  // The column allows NULL, and SQLite does not check a NULL foreign key, so a link can stand
  // without a profile. The rule id below is mandatory.
  std::optional<int64_t> profileId;
  int64_t ruleId = 0;
  std::optional<RuleScene> scene;
  // A text sort key, whereas a profile's order is an integer.
  std::optional<std::string> order;

  static constexpr std::string_view kName = "RawProfileRuleLink";
  static constexpr auto Fields() {
    using L = RawProfileRuleLink;
    return std::make_tuple(Field("id", &L::id), Field("profileId", &L::profileId), Field("ruleId", &L::ruleId),
                           Field("scene", &L::scene), Field("order", &L::order));
  }
  TALVANE_RECORD(RawProfileRuleLink)
};

// Mirrors ProxyGroupsTable, where only the id, name and type are NOT NULL. The other fields are
// optional so that an unset option stays distinct from one set to zero, false or an empty list.
struct RawProxyGroup {
  int64_t id = 0;
  std::optional<int64_t> profileId;
  std::string name;
  // Kept as raw text, unlike ruleAction in RawRule; ToProxyGroup parses it and throws on an
  // unknown word.
  std::string type;
  // A missing value means the column is NULL, which is not the same as a list without entries.
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::vector<std::string>> use;
  std::optional<std::string> url;
  std::optional<int64_t> interval;
  std::optional<int64_t> timeout;
  std::optional<int64_t> maxFailedTimes;
  // Three states: NULL reads as no value, 0 as false and 1 as true. The CHECK on the column admits
  // no other number.
  std::optional<bool> lazy;
  // The column is spelled disable_u_d_p in the schema, with an underscore before each capital.
  std::optional<bool> disableUDP;
  std::optional<std::string> filter;
  std::optional<std::string> excludeFilter;
  std::optional<std::string> excludeType;
  std::optional<std::string> expectedStatus;
  std::optional<bool> includeAll;
  std::optional<bool> includeAllProxies;
  std::optional<bool> includeAllProviders;
  std::optional<bool> hidden;
  std::optional<std::string> icon;
  std::optional<std::string> order;

  static constexpr std::string_view kName = "RawProxyGroup";
  static constexpr auto Fields() {
    using G = RawProxyGroup;
    return std::make_tuple(
        Field("id", &G::id), Field("profileId", &G::profileId), Field("name", &G::name), Field("type", &G::type),
        Field("proxies", &G::proxies), Field("use", &G::use), Field("url", &G::url), Field("interval", &G::interval),
        Field("timeout", &G::timeout), Field("maxFailedTimes", &G::maxFailedTimes), Field("lazy", &G::lazy),
        Field("disableUDP", &G::disableUDP), Field("filter", &G::filter), Field("excludeFilter", &G::excludeFilter),
        Field("excludeType", &G::excludeType), Field("expectedStatus", &G::expectedStatus),
        Field("includeAll", &G::includeAll), Field("includeAllProxies", &G::includeAllProxies),
        Field("includeAllProviders", &G::includeAllProviders), Field("hidden", &G::hidden), Field("icon", &G::icon),
        Field("order", &G::order));
  }
  TALVANE_RECORD(RawProxyGroup)
};

// Mirrors IconRecordsTable, whose primary key is the url, so there is one record for each url. It
// has no conversion function below.
struct IconRecord {
  std::string url;
  int64_t lastAccessed = 0;

  static constexpr std::string_view kName = "IconRecord";
  static constexpr auto Fields() {
    return std::make_tuple(Field("url", &IconRecord::url), Field("lastAccessed", &IconRecord::lastAccessed));
  }
  TALVANE_RECORD(IconRecord)
};

Profile ToProfile(const RawProfile& r);
// The order comes from the link row, not from the rule row.
Rule ToRule(const RawRule& r, std::optional<std::string> order);
Script ToScript(const RawScript& r);
// Fails on a type text that names no group type.
ProxyGroup ToProxyGroup(const RawProxyGroup& r);
// A link as the rest of the client sees it has no stored id.
ProfileRuleLink ToLink(const RawProfileRuleLink& r);

// Reading the current row of a statement; a wrong value fails with SqlError.
RawProfile ReadRawProfile(const Statement& s);
// These readers use the statement's current row, so Step must have returned true beforehand.
RawRule ReadRawRule(const Statement& s);
RawScript ReadRawScript(const Statement& s);
RawProfileRuleLink ReadRawLink(const Statement& s);
RawProxyGroup ReadRawProxyGroup(const Statement& s);

}  // namespace talvane::db
