// Enumerations of core events, the bridge's methods and results, and the
// client-only ones the screens switch on; plus the lookups that belong to
// an enumeration.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "client/models/enums.hpp"
#include "client/models/runtime.hpp"
#include "client/models/view_state.hpp"
#include "pipe/actions.hpp"

namespace talvane {

// Covers the common case of one text for both columns. The enumeration has to be passed in,
// because the entries need the qualified enumerator: TALVANE_E(QueryTag, kProxies, "proxies")
// becomes {QueryTag::kProxies, "proxies", "proxies"}. It is undefined once the last table is done.
#define TALVANE_E(E, m, n) {E::m, n, n}

enum class CoreEventType { kLog, kDelay, kRequest, kLoaded, kCrash };
TALVANE_ENUM_INFO(CoreEventType, "CoreEventType", TALVANE_E(CoreEventType, kLog, "log"),
                  TALVANE_E(CoreEventType, kDelay, "delay"), TALVANE_E(CoreEventType, kRequest, "request"),
                  TALVANE_E(CoreEventType, kLoaded, "loaded"), TALVANE_E(CoreEventType, kCrash, "crash"))

// On the wire as the numbers 0 and -1 ("code" of the core's replies).
enum class ResultType { kSuccess, kError };
// These texts are the members' names; the core's replies carry numbers instead. ResultCode turns a
// member into its number and ResultTypeFromCode turns it back, so the two must change together.
TALVANE_ENUM_INFO(ResultType, "ResultType", TALVANE_E(ResultType, kSuccess, "success"),
                  TALVANE_E(ResultType, kError, "error"))
inline int ResultCode(ResultType t) { return t == ResultType::kSuccess ? 0 : -1; }
// A missing or null code is success; a number other than 0 and -1 is none.
std::optional<ResultType> ResultTypeFromCode(const Json& code);

// The order is part of the contract: SentToCore asks only whether a member stands before
// kSetState. A method the core is to receive goes ahead of it, a client-only one after it.
// kDeleteFile, the last before the border, counts as sent; kSetState itself and kStartTun do not.
enum class ActionMethod {
  kMessage, kInitVorta, kGetIsInit, kForceGc, kShutdown, kValidateConfig, kUpdateConfig, kGetConfig, kGetProxies,
  kChangeProxy, kGetTraffic, kGetTotalTraffic, kResetTraffic, kAsyncTestDelay, kGetConnections, kCloseConnections,
  kResetConnections, kCloseConnection, kGetExternalProviders, kGetExternalProvider, kUpdateGeoData,
  kUpdateExternalProvider, kSideLoadExternalProvider, kStartLog, kStopLog, kStartListener, kStopListener,
  kGetCountryCode, kGetMemory, kCrash, kSetupConfig, kDeleteFile, kSetState, kStartTun, kStopTun, kGetRunTime,
  kUpdateDns, kGetAndroidVpnOptions, kGetCurrentProfileName
};
// For the methods whose name is spelled out here: kMessage and those from kSetState on.
#define TALVANE_AM(m, n) {ActionMethod::m, n, n}
// The core's methods take their names from the pipe's table.
#define TALVANE_CORE_AM(M) {ActionMethod::k##M, pipe::M::kName, pipe::M::kName}
// One word gives both the enumerator and the pipe type: TALVANE_CORE_AM(GetTraffic) becomes
// {ActionMethod::kGetTraffic, pipe::GetTraffic::kName, pipe::GetTraffic::kName}. The two must
// therefore agree apart from the k, and a name without a type in the pipe's header stops the
// build.
TALVANE_ENUM_INFO(ActionMethod, "ActionMethod", TALVANE_AM(kMessage, "message"), TALVANE_CORE_AM(InitVorta),
                  TALVANE_CORE_AM(GetIsInit), TALVANE_CORE_AM(ForceGc), TALVANE_CORE_AM(Shutdown),
                  TALVANE_CORE_AM(ValidateConfig), TALVANE_CORE_AM(UpdateConfig), TALVANE_CORE_AM(GetConfig),
                  TALVANE_CORE_AM(GetProxies), TALVANE_CORE_AM(ChangeProxy), TALVANE_CORE_AM(GetTraffic),
                  TALVANE_CORE_AM(GetTotalTraffic), TALVANE_CORE_AM(ResetTraffic), TALVANE_CORE_AM(AsyncTestDelay),
                  TALVANE_CORE_AM(GetConnections), TALVANE_CORE_AM(CloseConnections), TALVANE_CORE_AM(ResetConnections),
                  TALVANE_CORE_AM(CloseConnection), TALVANE_CORE_AM(GetExternalProviders),
                  TALVANE_CORE_AM(GetExternalProvider), TALVANE_CORE_AM(UpdateGeoData),
                  TALVANE_CORE_AM(UpdateExternalProvider), TALVANE_CORE_AM(SideLoadExternalProvider),
                  TALVANE_CORE_AM(StartLog), TALVANE_CORE_AM(StopLog), TALVANE_CORE_AM(StartListener),
                  TALVANE_CORE_AM(StopListener), TALVANE_CORE_AM(GetCountryCode), TALVANE_CORE_AM(GetMemory),
                  TALVANE_CORE_AM(Crash), TALVANE_CORE_AM(SetupConfig), TALVANE_CORE_AM(DeleteFile),
                  TALVANE_AM(kSetState, "setState"), TALVANE_AM(kStartTun, "startTun"), TALVANE_AM(kStopTun, "stopTun"),
                  TALVANE_AM(kGetRunTime, "getRunTime"), TALVANE_AM(kUpdateDns, "updateDns"),
                  TALVANE_AM(kGetAndroidVpnOptions, "getAndroidVpnOptions"),
                  TALVANE_AM(kGetCurrentProfileName, "getCurrentProfileName"))
#undef TALVANE_AM
#undef TALVANE_CORE_AM
// Methods from setState on stay inside the client.
inline bool SentToCore(ActionMethod m) { return m < ActionMethod::kSetState; }

// The enumerators keep the capitals of their texts. MATCH is also the text of a RuleAction, but as
// scoped enumerations the two do not convert into each other.
enum class RuleTarget { kDIRECT, kREJECT, kMATCH };
TALVANE_ENUM_INFO(RuleTarget, "RuleTarget", TALVANE_E(RuleTarget, kDIRECT, "DIRECT"),
                  TALVANE_E(RuleTarget, kREJECT, "REJECT"), TALVANE_E(RuleTarget, kMATCH, "MATCH"))

// The unit after i divisions by 1024.
enum class TrafficUnit { kB, kKB, kMB, kGB, kTB };
// The position counts the divisions, so the members must stay in ascending order. 1536 bytes
// divided once give 1.5 at position 1, KB; 5242880 bytes divided twice give 5 at position 2, MB.
// With TB at position 4, scaling has to stop after four divisions, however large the value.
TALVANE_ENUM_INFO(TrafficUnit, "TrafficUnit", TALVANE_E(TrafficUnit, kB, "B"), TALVANE_E(TrafficUnit, kKB, "KB"),
                  TALVANE_E(TrafficUnit, kMB, "MB"), TALVANE_E(TrafficUnit, kGB, "GB"),
                  TALVANE_E(TrafficUnit, kTB, "TB"))

enum class TrayIconColor { kDefault, kBlue, kGreen, kRed };
TALVANE_ENUM_INFO(TrayIconColor, "TrayIconColor", TALVANE_E(TrayIconColor, kDefault, "default"),
                  TALVANE_E(TrayIconColor, kBlue, "blue"), TALVANE_E(TrayIconColor, kGreen, "green"),
                  TALVANE_E(TrayIconColor, kRed, "red"))

enum class SupportPlatform { kWindows, kLinux };
TALVANE_ENUM_INFO(SupportPlatform, "SupportPlatform", TALVANE_E(SupportPlatform, kWindows, "Windows"),
                  TALVANE_E(SupportPlatform, kLinux, "Linux"))
SupportPlatform CurrentPlatform();

enum class ProfileType { kFile, kUrl };
TALVANE_ENUM_INFO(ProfileType, "ProfileType", TALVANE_E(ProfileType, kFile, "file"), TALVANE_E(ProfileType, kUrl, "url"))

enum class WindowsHelperServiceStatus { kNone, kPresence, kRunning };
TALVANE_ENUM_INFO(WindowsHelperServiceStatus, "WindowsHelperServiceStatus",
                  TALVANE_E(WindowsHelperServiceStatus, kNone, "none"),
                  TALVANE_E(WindowsHelperServiceStatus, kPresence, "presence"),
                  TALVANE_E(WindowsHelperServiceStatus, kRunning, "running"))

enum class FunctionTag {
  kApplyProfile, kAutoLaunch, kChangeProxy, kHandleWill, kLoadedProvider, kLogs, kRenderPause, kSavePreferences,
  kSuspend, kUpdateConfig, kUpdateDelay, kUpdateGroups, kUpdateLocalIp, kUpdateStatus
};
// TALVANE_E with the enumeration fixed, which saves an argument in each row of the long table
// below.
#define TALVANE_FT(m, n) {FunctionTag::m, n, n}
// kUpdateConfig and kChangeProxy also exist in ActionMethod. Scoped enumerations keep them apart:
// a tag cannot be passed where a method is expected, and EnumToString puts the enumeration's name
// in front, as in FunctionTag.updateConfig.
TALVANE_ENUM_INFO(FunctionTag, "FunctionTag", TALVANE_FT(kApplyProfile, "applyProfile"),
                  TALVANE_FT(kAutoLaunch, "autoLaunch"), TALVANE_FT(kChangeProxy, "changeProxy"),
                  TALVANE_FT(kHandleWill, "handleWill"), TALVANE_FT(kLoadedProvider, "loadedProvider"),
                  TALVANE_FT(kLogs, "logs"), TALVANE_FT(kRenderPause, "renderPause"),
                  TALVANE_FT(kSavePreferences, "savePreferences"), TALVANE_FT(kSuspend, "suspend"),
                  TALVANE_FT(kUpdateConfig, "updateConfig"), TALVANE_FT(kUpdateDelay, "updateDelay"),
                  TALVANE_FT(kUpdateGroups, "updateGroups"), TALVANE_FT(kUpdateLocalIp, "updateLocalIp"),
                  TALVANE_FT(kUpdateStatus, "updateStatus"))
#undef TALVANE_FT

enum class QueryTag { kProxies };
// QueryTag and LoadingTag have the same single member and text. As separate types, a loading tag
// cannot be handed to code that wants a query tag; in printed form only the name in front tells
// them apart.
TALVANE_ENUM_INFO(QueryTag, "QueryTag", TALVANE_E(QueryTag, kProxies, "proxies"))
enum class LoadingTag { kProxies };
TALVANE_ENUM_INFO(LoadingTag, "LoadingTag", TALVANE_E(LoadingTag, kProxies, "proxies"))
enum class ChipType { kAction, kDelete };
TALVANE_ENUM_INFO(ChipType, "ChipType", TALVANE_E(ChipType, kAction, "action"), TALVANE_E(ChipType, kDelete, "delete"))
enum class CommonCardType { kPlain, kFilled };
TALVANE_ENUM_INFO(CommonCardType, "CommonCardType", TALVANE_E(CommonCardType, kPlain, "plain"),
                  TALVANE_E(CommonCardType, kFilled, "filled"))
enum class ItemPosition { kStart, kEnd, kStartAndEnd };
// kStartAndEnd is a member of its own, not a combination of flags: with the values 0, 1 and 2,
// joining kStart and kEnd by bits would give 1, which is kEnd. An item at both ends needs this
// third member.
TALVANE_ENUM_INFO(ItemPosition, "ItemPosition", TALVANE_E(ItemPosition, kStart, "start"),
                  TALVANE_E(ItemPosition, kEnd, "end"), TALVANE_E(ItemPosition, kStartAndEnd, "startAndEnd"))
enum class SheetType { kPage, kBottomSheet, kSideSheet };
TALVANE_ENUM_INFO(SheetType, "SheetType", TALVANE_E(SheetType, kPage, "page"),
                  TALVANE_E(SheetType, kBottomSheet, "bottomSheet"), TALVANE_E(SheetType, kSideSheet, "sideSheet"))
enum class ContainerTransitionType { kFade };
// Even a single member gets a table, because EnumToString reads the enumeration's name from
// EnumInfo.
TALVANE_ENUM_INFO(ContainerTransitionType, "ContainerTransitionType", TALVANE_E(ContainerTransitionType, kFade, "fade"))
enum class CrossSlideState { kShowFirst, kShowSecond };
TALVANE_ENUM_INFO(CrossSlideState, "CrossSlideState", TALVANE_E(CrossSlideState, kShowFirst, "showFirst"),
                  TALVANE_E(CrossSlideState, kShowSecond, "showSecond"))
enum class ChatLoadingState { kInitial, kLoading, kLoaded, kError };
// Same members and order as LoadingState below, but a separate type. Neither converts to the other
// without a cast, and a state added to one does not appear in the other.
TALVANE_ENUM_INFO(ChatLoadingState, "ChatLoadingState", TALVANE_E(ChatLoadingState, kInitial, "initial"),
                  TALVANE_E(ChatLoadingState, kLoading, "loading"), TALVANE_E(ChatLoadingState, kLoaded, "loaded"),
                  TALVANE_E(ChatLoadingState, kError, "error"))
enum class LoadingState { kInitial, kLoading, kLoaded, kError };
TALVANE_ENUM_INFO(LoadingState, "LoadingState", TALVANE_E(LoadingState, kInitial, "initial"),
                  TALVANE_E(LoadingState, kLoading, "loading"), TALVANE_E(LoadingState, kLoaded, "loaded"),
                  TALVANE_E(LoadingState, kError, "error"))
enum class WifiSsidPermission { kGranted, kDenied };
TALVANE_ENUM_INFO(WifiSsidPermission, "WifiSsidPermission", TALVANE_E(WifiSsidPermission, kGranted, "granted"),
                  TALVANE_E(WifiSsidPermission, kDenied, "denied"))
enum class Language { kJavaScript, kJson, kYaml };
// The first text is javaScript with a small j, so an exact comparison with JavaScript fails.
TALVANE_ENUM_INFO(Language, "Language", TALVANE_E(Language, kJavaScript, "javaScript"),
                  TALVANE_E(Language, kJson, "json"), TALVANE_E(Language, kYaml, "yaml"))

#undef TALVANE_E

// "LogLevel.info": the enumeration's name, a dot, the member's name.
template <Enumeration E>
std::string EnumToString(E v) {
  // kName is a string_view and is copied into a string so that + can join the parts. It is the
  // table's name rather than the C++ type's, which is why a SchemeVariant prints with
  // DynamicSchemeVariant in front.
  return std::string(EnumInfo<E>::kName) + "." + std::string(EnumName(v));
}

// The core picks the member itself for these group types.
inline bool IsComputedSelected(GroupType t) { return t == GroupType::kURLTest || t == GroupType::kFallback; }
// "Selector", "URLTest", "Fallback", "LoadBalance", "Relay".
std::vector<std::string_view> GroupTypeValueList();
// The group type whose member name is exactly text (case counts).
std::optional<GroupType> GetGroupType(std::string_view text);
// Every rule action but MATCH, RULE_SET and SUB_RULE, in order.
std::vector<RuleAction> AddedRuleActions();
// mobile up to 600 logical pixels, laptop up to 840, desktop above.
ViewMode ViewModeForWidth(double width);

}  // namespace talvane
