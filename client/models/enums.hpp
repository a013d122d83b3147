// The client's enumerations with their member names (stored in the database
// and printed) and their wire texts (JSON and the core's configuration).
#pragma once

#include "client/common/record.hpp"

// Fills in the EnumInfo specialization of E. Each entry is a braced triple: member, member name,
// wire text. The preprocessor splits such a triple at its commas, since braces do not group macro
// arguments, and __VA_ARGS__ puts it together again; that is why the entries must come last. It
// has to be used inside namespace talvane, after E is declared and before anything reads
// EnumInfo<E>. The macro stays defined, as enums_client.hpp builds its own tables with it.
#define TALVANE_ENUM_INFO(E, N, ...)                              \
  template <>                                                     \
  struct EnumInfo<E> {                                            \
    static constexpr std::string_view kName = N;                  \
    static constexpr EnumEntry<E> kEntries[] = {__VA_ARGS__};     \
  };

namespace talvane {

enum class Mode { kRule, kGlobal, kDirect };
// Both texts are equal here, yet they serve different readers: changing the second one cuts the
// link to stored rows, changing the third one alters what the core's configuration carries.
// Renaming only the C++ enumerator touches neither.
TALVANE_ENUM_INFO(Mode, "Mode", {Mode::kRule, "rule", "rule"}, {Mode::kGlobal, "global", "global"},
                  {Mode::kDirect, "direct", "direct"})

enum class LogLevel { kDebug, kInfo, kWarning, kError, kSilent };
// Members run from the most talkative level to none at all, so comparing two of them with < ranks
// them by severity; a new level belongs at its place in that order.
TALVANE_ENUM_INFO(LogLevel, "LogLevel", {LogLevel::kDebug, "debug", "debug"}, {LogLevel::kInfo, "info", "info"},
                  {LogLevel::kWarning, "warning", "warning"}, {LogLevel::kError, "error", "error"},
                  {LogLevel::kSilent, "silent", "silent"})

enum class FindProcessMode { kAlways, kOff };
// Any other text reads as off.
template <>
struct EnumInfo<FindProcessMode> {
  // Written out by hand because the macro has no place for kFallback; the name and the entries
  // have the same form as the macro would give them.
  static constexpr std::string_view kName = "FindProcessMode";
  static constexpr EnumEntry<FindProcessMode> kEntries[] = {{FindProcessMode::kAlways, "always", "always"},
                                                            {FindProcessMode::kOff, "off", "off"}};
  // Tables made with the macro lack this member, so generic code may name it only after testing
  // that EnumInfo<E> has it.
  static constexpr FindProcessMode kFallback = FindProcessMode::kOff;
};

enum class TunStack { kGvisor, kSystem, kMixed };
TALVANE_ENUM_INFO(TunStack, "TunStack", {TunStack::kGvisor, "gvisor", "gvisor"},
                  {TunStack::kSystem, "system", "system"}, {TunStack::kMixed, "mixed", "mixed"})

enum class DnsMode { kNormal, kFakeIp, kRedirHost, kHosts };
// Name and wire text differ for two members: kFakeIp is stored as fakeIp but written to the core
// as fake-ip, and kRedirHost as redirHost and redir-host. Swapping the columns would still
// compile, because both are plain text.
TALVANE_ENUM_INFO(DnsMode, "DnsMode", {DnsMode::kNormal, "normal", "normal"}, {DnsMode::kFakeIp, "fakeIp", "fake-ip"},
                  {DnsMode::kRedirHost, "redirHost", "redir-host"}, {DnsMode::kHosts, "hosts", "hosts"})

enum class GeodataLoader { kStandard, kMemconservative };
TALVANE_ENUM_INFO(GeodataLoader, "GeodataLoader", {GeodataLoader::kStandard, "standard", "standard"},
                  {GeodataLoader::kMemconservative, "memconservative", "memconservative"})

enum class ExternalControllerStatus { kClose, kOpen };
// The wire text is not a word for the state but the setting's own value: open carries a loopback
// address with its port. A change of port therefore belongs in the third column, while the stored
// names close and open stay as they are.
TALVANE_ENUM_INFO(ExternalControllerStatus, "ExternalControllerStatus",
                  {ExternalControllerStatus::kClose, "close", ""},
                  {ExternalControllerStatus::kOpen, "open", "127.0.0.1:9090"})

enum class GroupType { kSelector, kURLTest, kFallback, kLoadBalance, kRelay };
// Name and wire text differ in every row. The name, such as URLTest, is what GetGroupType compares
// exactly and GroupTypeValueList returns; the wire text, such as url-test, is the configuration's
// spelling. So GetGroupType finds URLTest and returns nothing for url-test.
TALVANE_ENUM_INFO(GroupType, "GroupType", {GroupType::kSelector, "Selector", "select"},
                  {GroupType::kURLTest, "URLTest", "url-test"}, {GroupType::kFallback, "Fallback", "fallback"},
                  {GroupType::kLoadBalance, "LoadBalance", "load-balance"}, {GroupType::kRelay, "Relay", "relay"})

// The lenient group-type parser of stored rows: case-insensitive, with the
// kernel's alternative spellings; nothing for any other text.
std::optional<GroupType> ParseGroupType(std::string_view text);

// Each member needs its row in the table below: AddedRuleActions walks the rows, not the
// enumerators, so a member without a row would be missing from its list.
enum class RuleAction {
  kDomain, kDomainSuffix, kDomainKeyword, kDomainRegex, kGeosite, kIpCidr, kIpCidr6, kIpSuffix, kIpAsn, kGeoip,
  kSrcGeoip, kSrcIpAsn, kSrcIpCidr, kSrcIpSuffix, kDstPort, kSrcPort, kInPort, kInType, kInUser, kInName,
  kProcessPath, kProcessPathRegex, kProcessName, kProcessNameRegex, kUid, kNetwork, kDscp, kRuleSet, kAnd, kOr,
  kNot, kSubRule, kMatch
};
// Writes one text into both columns: TALVANE_RA(kUid, "UID") becomes {RuleAction::kUid, "UID",
// "UID"}. It is undefined right after the table, so the name does not reach including files.
#define TALVANE_RA(m, n) {RuleAction::m, n, n}
// The texts use underscores and are not yet the kernel's words: DOMAIN_SUFFIX has to pass through
// RuleActionWord to become DOMAIN-SUFFIX. The order of the rows is also the order in which
// AddedRuleActions lists the actions.
TALVANE_ENUM_INFO(RuleAction, "RuleAction", TALVANE_RA(kDomain, "DOMAIN"), TALVANE_RA(kDomainSuffix, "DOMAIN_SUFFIX"),
                  TALVANE_RA(kDomainKeyword, "DOMAIN_KEYWORD"), TALVANE_RA(kDomainRegex, "DOMAIN_REGEX"),
                  TALVANE_RA(kGeosite, "GEOSITE"), TALVANE_RA(kIpCidr, "IP_CIDR"), TALVANE_RA(kIpCidr6, "IP_CIDR6"),
                  TALVANE_RA(kIpSuffix, "IP_SUFFIX"), TALVANE_RA(kIpAsn, "IP_ASN"), TALVANE_RA(kGeoip, "GEOIP"),
                  TALVANE_RA(kSrcGeoip, "SRC_GEOIP"), TALVANE_RA(kSrcIpAsn, "SRC_IP_ASN"),
                  TALVANE_RA(kSrcIpCidr, "SRC_IP_CIDR"), TALVANE_RA(kSrcIpSuffix, "SRC_IP_SUFFIX"),
                  TALVANE_RA(kDstPort, "DST_PORT"), TALVANE_RA(kSrcPort, "SRC_PORT"), TALVANE_RA(kInPort, "IN_PORT"),
                  TALVANE_RA(kInType, "IN_TYPE"), TALVANE_RA(kInUser, "IN_USER"), TALVANE_RA(kInName, "IN_NAME"),
                  TALVANE_RA(kProcessPath, "PROCESS_PATH"), TALVANE_RA(kProcessPathRegex, "PROCESS_PATH_REGEX"),
                  TALVANE_RA(kProcessName, "PROCESS_NAME"), TALVANE_RA(kProcessNameRegex, "PROCESS_NAME_REGEX"),
                  TALVANE_RA(kUid, "UID"), TALVANE_RA(kNetwork, "NETWORK"), TALVANE_RA(kDscp, "DSCP"),
                  TALVANE_RA(kRuleSet, "RULE_SET"), TALVANE_RA(kAnd, "AND"), TALVANE_RA(kOr, "OR"),
                  TALVANE_RA(kNot, "NOT"), TALVANE_RA(kSubRule, "SUB_RULE"), TALVANE_RA(kMatch, "MATCH"))
#undef TALVANE_RA

// The kernel's rule word: the name with dashes for underscores.
std::string RuleActionWord(RuleAction a);
// Actions after whose target "src" and "no-resolve" may follow.
bool RuleActionHasOptions(RuleAction a);

enum class RuleScene { kAdded, kDisabled, kCustom };
TALVANE_ENUM_INFO(RuleScene, "RuleScene", {RuleScene::kAdded, "added", "added"},
                  {RuleScene::kDisabled, "disabled", "disabled"}, {RuleScene::kCustom, "custom", "custom"})

enum class OverwriteType { kStandard, kScript, kCustom };
// The text standard also names members of GeodataLoader, ProxiesLayout and ProxiesIconStyle. That
// is no clash, because a text has to be unique only within the table of its own enumeration.
TALVANE_ENUM_INFO(OverwriteType, "OverwriteType", {OverwriteType::kStandard, "standard", "standard"},
                  {OverwriteType::kScript, "script", "script"}, {OverwriteType::kCustom, "custom", "custom"})

enum class DashboardWidget {
  kOutboundMode, kTrafficUsage, kTunButton, kVpnButton, kSystemProxyButton, kIntranetIp, kCampusNetwork,
  kLandingProxyButton
};
TALVANE_ENUM_INFO(DashboardWidget, "DashboardWidget", {DashboardWidget::kOutboundMode, "outboundMode", "outboundMode"},
                  {DashboardWidget::kTrafficUsage, "trafficUsage", "trafficUsage"},
                  {DashboardWidget::kTunButton, "tunButton", "tunButton"},
                  {DashboardWidget::kVpnButton, "vpnButton", "vpnButton"},
                  {DashboardWidget::kSystemProxyButton, "systemProxyButton", "systemProxyButton"},
                  {DashboardWidget::kIntranetIp, "intranetIp", "intranetIp"},
                  {DashboardWidget::kCampusNetwork, "campusNetwork", "campusNetwork"},
                  {DashboardWidget::kLandingProxyButton, "landingProxyButton", "landingProxyButton"})

enum class RouteMode { kBypassPrivate, kConfig };
TALVANE_ENUM_INFO(RouteMode, "RouteMode", {RouteMode::kBypassPrivate, "bypassPrivate", "bypassPrivate"},
                  {RouteMode::kConfig, "config", "config"})

enum class AccessControlMode { kAcceptSelected, kRejectSelected };
TALVANE_ENUM_INFO(AccessControlMode, "AccessControlMode",
                  {AccessControlMode::kAcceptSelected, "acceptSelected", "acceptSelected"},
                  {AccessControlMode::kRejectSelected, "rejectSelected", "rejectSelected"})

enum class AccessSortType { kNone, kName, kTime };
TALVANE_ENUM_INFO(AccessSortType, "AccessSortType", {AccessSortType::kNone, "none", "none"},
                  {AccessSortType::kName, "name", "name"}, {AccessSortType::kTime, "time", "time"})

enum class ThemeMode { kSystem, kLight, kDark };
TALVANE_ENUM_INFO(ThemeMode, "ThemeMode", {ThemeMode::kSystem, "system", "system"},
                  {ThemeMode::kLight, "light", "light"}, {ThemeMode::kDark, "dark", "dark"})

enum class SchemeVariant {
  kTonalSpot, kFidelity, kMonochrome, kNeutral, kVibrant, kExpressive, kContent, kRainbow, kFruitSalad
};
// The table's name is DynamicSchemeVariant, not the C++ type's name, so
// EnumToString(SchemeVariant::kTonalSpot) gives DynamicSchemeVariant.tonalSpot.
TALVANE_ENUM_INFO(SchemeVariant, "DynamicSchemeVariant", {SchemeVariant::kTonalSpot, "tonalSpot", "tonalSpot"},
                  {SchemeVariant::kFidelity, "fidelity", "fidelity"},
                  {SchemeVariant::kMonochrome, "monochrome", "monochrome"},
                  {SchemeVariant::kNeutral, "neutral", "neutral"}, {SchemeVariant::kVibrant, "vibrant", "vibrant"},
                  {SchemeVariant::kExpressive, "expressive", "expressive"},
                  {SchemeVariant::kContent, "content", "content"}, {SchemeVariant::kRainbow, "rainbow", "rainbow"},
                  {SchemeVariant::kFruitSalad, "fruitSalad", "fruitSalad"})

enum class ProxiesType { kTab, kList };
TALVANE_ENUM_INFO(ProxiesType, "ProxiesType", {ProxiesType::kTab, "tab", "tab"}, {ProxiesType::kList, "list", "list"})

enum class ProxiesSortType { kNone, kDelay, kName };
// ComputeSort acts on these: kName orders a group's members by name, kDelay by measured delay, and
// kNone leaves them as listed.
TALVANE_ENUM_INFO(ProxiesSortType, "ProxiesSortType", {ProxiesSortType::kNone, "none", "none"},
                  {ProxiesSortType::kDelay, "delay", "delay"}, {ProxiesSortType::kName, "name", "name"})

enum class ProxiesLayout { kLoose, kStandard, kTight };
TALVANE_ENUM_INFO(ProxiesLayout, "ProxiesLayout", {ProxiesLayout::kLoose, "loose", "loose"},
                  {ProxiesLayout::kStandard, "standard", "standard"}, {ProxiesLayout::kTight, "tight", "tight"})

enum class ProxiesIconStyle { kNone, kStandard, kIcon };
TALVANE_ENUM_INFO(ProxiesIconStyle, "ProxiesIconStyle", {ProxiesIconStyle::kNone, "none", "none"},
                  {ProxiesIconStyle::kStandard, "standard", "standard"}, {ProxiesIconStyle::kIcon, "icon", "icon"})

enum class ProxyCardType { kExpand, kShrink, kMin };
TALVANE_ENUM_INFO(ProxyCardType, "ProxyCardType", {ProxyCardType::kExpand, "expand", "expand"},
                  {ProxyCardType::kShrink, "shrink", "shrink"}, {ProxyCardType::kMin, "min", "min"})

}  // namespace talvane
