// Small immutable state records that derived values are made of: equal
// values do not disturb what depends on them.
#pragma once

#include <algorithm>
#include <chrono>

#include "client/common/ids.hpp"
#include "client/models/config.hpp"
#include "client/models/script.hpp"

namespace talvane {

// Tuples of settings selected together; components compare deeply.
template <class A, class B>
struct VM2 {
  // The braces value-initialise, so a bool or number component starts as false or 0 and not as an
  // indeterminate value.
  A a{};
  B b{};
  static constexpr std::string_view kName = "VM2";
  static constexpr auto Fields() { return std::make_tuple(Field("a", &VM2::a), Field("b", &VM2::b)); }
  TALVANE_RECORD(VM2)
};

// Each component type must be default-constructible for a tuple to be built without values.
template <class A, class B, class C>
struct VM3 {
  A a{};
  B b{};
  C c{};
  static constexpr std::string_view kName = "VM3";
  static constexpr auto Fields() {
    return std::make_tuple(Field("a", &VM3::a), Field("b", &VM3::b), Field("c", &VM3::c));
  }
  TALVANE_RECORD(VM3)
};

template <class A, class B, class C, class D>
struct VM4 {
  A a{};
  B b{};
  C c{};
  D d{};
  static constexpr std::string_view kName = "VM4";
  static constexpr auto Fields() {
    return std::make_tuple(Field("a", &VM4::a), Field("b", &VM4::b), Field("c", &VM4::c), Field("d", &VM4::d));
  }
  TALVANE_RECORD(VM4)
};

// A further component has to be added to the members and to Fields() alike, since the record
// functions see only what Fields() lists.
template <class A, class B, class C, class D, class E>
struct VM5 {
  A a{};
  B b{};
  C c{};
  D d{};
  E e{};
  static constexpr std::string_view kName = "VM5";
  static constexpr auto Fields() {
    return std::make_tuple(Field("a", &VM5::a), Field("b", &VM5::b), Field("c", &VM5::c), Field("d", &VM5::d),
                           Field("e", &VM5::e));
  }
  TALVANE_RECORD(VM5)
};

// An in-app status message; each one gets a fresh id.
struct CommonMessage {
  // Runs for each message built without an id; a copy keeps the id of its source. Two messages
  // with the same text are therefore unequal unless they share an id.
  std::string id = UuidV4();
  std::string text;
  // The three seconds convert without loss to 3,000,000 microseconds.
  std::chrono::microseconds duration = std::chrono::seconds(3);
  std::optional<std::pair<std::string, Callback<void()>>> actionState;

  static constexpr std::string_view kName = "CommonMessage";
  static constexpr auto Fields() {
    using M = CommonMessage;
    // TALVANE_RECORD is not used for this type, since equality and the hash are written by hand
    // below.
    return std::make_tuple(Field("id", &M::id), Field("text", &M::text), Field("duration", &M::duration),
                           Field("actionState", &M::actionState));
  }
  // The duration is the same for every message, so equality and the hash
  // leave it out.
  friend bool operator==(const CommonMessage& a, const CommonMessage& b) {
    return talvane::RecordEqual(a.WithoutDuration(), b.WithoutDuration());
  }
  // Must leave out the same field as operator==, or equal messages could hash apart.
  size_t Hash() const { return talvane::RecordHash(WithoutDuration()); }
  // Prints the whole message, duration included.
  std::string ToString() const { return talvane::ToString(*this); }

 private:
  CommonMessage WithoutDuration() const {
    // Works on a full copy, so the message itself keeps its duration; zero stands on both sides of
    // a comparison and cancels out.
    CommonMessage m = *this;
    m.duration = {};
    return m;
  }
};

struct AppBarSearchState {
  Callback<void(const std::string&)> onSearch;
  bool autoAddSearch = true;
  // No query and an empty query are different values here.
  std::optional<std::string> query;

  static constexpr std::string_view kName = "AppBarSearchState";
  static constexpr auto Fields() {
    using S = AppBarSearchState;
    return std::make_tuple(Field("onSearch", &S::onSearch), Field("autoAddSearch", &S::autoAddSearch),
                           Field("query", &S::query));
  }
  TALVANE_RECORD(AppBarSearchState)
};

// What the system-proxy manager needs.
struct ProxyState {
  // ProxyGuardParams::Of needs this and systemProxy both true before it yields anything.
  bool isStart = false;
  bool systemProxy = false;
  StringList bypassDomain;
  int64_t port = 0;

  static constexpr std::string_view kName = "ProxyState";
  static constexpr auto Fields() {
    return std::make_tuple(Field("isStart", &ProxyState::isStart), Field("systemProxy", &ProxyState::systemProxy),
                           Field("bypassDomain", &ProxyState::bypassDomain), Field("port", &ProxyState::port));
  }
  TALVANE_RECORD(ProxyState)
};

// What the system-proxy guard re-applies, and how often.
struct ProxyGuardParams {
  int64_t port = 0;
  StringList bypassDomain;
  // The default holds only for a record built directly; Of passes its own value, which it clamps.
  int64_t interval = 30;  // seconds

  // std::clamp needs the lower bound to be no greater than the upper, so keep the two in that
  // order when changing them.
  static constexpr int64_t kMinInterval = 5, kMaxInterval = 600;

  static constexpr std::string_view kName = "ProxyGuardParams";
  static constexpr auto Fields() {
    using P = ProxyGuardParams;
    return std::make_tuple(Field("port", &P::port), Field("bypassDomain", &P::bypassDomain),
                           Field("interval", &P::interval));
  }
  TALVANE_RECORD(ProxyGuardParams)

  // None unless the proxy runs with the system proxy and the guard on; the
  // configured seconds are held to 5 to 600.
  static std::optional<ProxyGuardParams> Of(const ProxyState& proxy, bool enableProxyGuard, int64_t guardSeconds) {
    // One condition that does not hold is enough for no guard, and two such results are equal, so
    // a port change while the guard is off disturbs nothing.
    if (!proxy.isStart || !proxy.systemProxy || !enableProxyGuard) return std::nullopt;
    // Values go in by position and must follow the order of the members. A setting of 2 becomes 5,
    // 60 stays 60 and 900 becomes 600.
    return ProxyGuardParams{proxy.port, proxy.bypassDomain, std::clamp(guardSeconds, kMinInterval, kMaxInterval)};
  }
};

struct DashboardState {
  std::vector<DashboardWidget> dashboardWidgets;
  double contentWidth = 0;

  static constexpr std::string_view kName = "DashboardState";
  static constexpr auto Fields() {
    return std::make_tuple(Field("dashboardWidgets", &DashboardState::dashboardWidgets),
                           Field("contentWidth", &DashboardState::contentWidth));
  }
  TALVANE_RECORD(DashboardState)
};

// The end of a chain of group selections.
struct SelectedProxyState {
  std::string proxyName;
  bool group = false;
  std::optional<std::string> testUrl;

  static constexpr std::string_view kName = "SelectedProxyState";
  static constexpr auto Fields() {
    using S = SelectedProxyState;
    return std::make_tuple(Field("proxyName", &S::proxyName), Field("group", &S::group),
                           Field("testUrl", &S::testUrl));
  }
  TALVANE_RECORD(SelectedProxyState)
};

// The per-profile inputs that decide whether the core must be set up again.
struct SetupState {
  // Two states can be unequal and still need no setup: NeedSetup skips the inputs that the
  // overwrite type does not use.
  std::optional<int64_t> profileId;
  std::optional<int64_t> profileLastUpdateDate;
  OverwriteType overwriteType = OverwriteType::kStandard;
  // NeedSetup compares these and proxyGroups only when both states are kCustom.
  std::vector<Rule> rules;
  std::vector<ProxyGroup> proxyGroups;
  std::vector<Rule> addedRules;
  // Holds the record without the script's text. SaveScript renews lastUpdateTime, and that is how
  // an edited text shows up as a change here.
  std::optional<Script> script;
  bool overrideDns = false;
  // Ignored by NeedSetup unless overrideDns is on in both states.
  Dns dns;

  static constexpr std::string_view kName = "SetupState";
  static constexpr auto Fields() {
    using S = SetupState;
    return std::make_tuple(Field("profileId", &S::profileId), Field("profileLastUpdateDate", &S::profileLastUpdateDate),
                           Field("overwriteType", &S::overwriteType), Field("rules", &S::rules),
                           Field("proxyGroups", &S::proxyGroups), Field("addedRules", &S::addedRules),
                           Field("script", &S::script), Field("overrideDns", &S::overrideDns), Field("dns", &S::dns));
  }
  TALVANE_RECORD(SetupState)
};

// The whole input of the effective-configuration builder.
struct MakeRealProfileState {
  std::string profilesPath;
  // A plain id, unlike the optional one in SetupState, so this record cannot say that no profile
  // is set.
  int64_t profileId = 0;
  // Starts as an empty object because a default Json is null, which is another value than {}.
  Json rawConfig = Json::object();
  VortaConfig realPatchConfig;
  bool overrideDns = false;
  bool appendSystemDns = false;
  std::vector<ProxyGroup> proxyGroups;
  std::vector<Rule> rules;
  std::vector<Rule> addedRules;
  std::string defaultUA;

  static constexpr std::string_view kName = "MakeRealProfileState";
  static constexpr auto Fields() {
    using M = MakeRealProfileState;
    return std::make_tuple(Field("profilesPath", &M::profilesPath), Field("profileId", &M::profileId),
                           Field("rawConfig", &M::rawConfig), Field("realPatchConfig", &M::realPatchConfig),
                           Field("overrideDns", &M::overrideDns), Field("appendSystemDns", &M::appendSystemDns),
                           Field("proxyGroups", &M::proxyGroups), Field("rules", &M::rules),
                           Field("addedRules", &M::addedRules), Field("defaultUA", &M::defaultUA));
  }
  TALVANE_RECORD(MakeRealProfileState)
};

}  // namespace talvane
