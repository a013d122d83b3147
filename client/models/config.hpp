// The client's persisted settings: one JSON document under the preference key
// "config".
#pragma once

#include "client/models/vorta_config.hpp"

namespace talvane {

// Settings of the application itself. The initialisers are the values used when nothing is stored,
// and Fields ties each member to its key; a new member needs an entry there as well, or it has no
// key in the document.
struct AppSettingProps {
  std::optional<std::string> locale;
  std::vector<DashboardWidget> dashboardWidgets = {DashboardWidget::kOutboundMode, DashboardWidget::kTrafficUsage,
                                                   DashboardWidget::kSystemProxyButton, DashboardWidget::kTunButton,
                                                   DashboardWidget::kLandingProxyButton};
  bool onlyStatisticsProxy = false;
  bool autoLaunch = false;
  bool silentLaunch = false;
  bool autoRun = false;
  // RealFromJson turns this off at every load, so a stored true lasts only until the next start.
  bool openLogs = false;
  bool closeConnections = true;
  // This address answers with an empty 204 response, so a request to it tests the connection and
  // downloads no body.
  std::string testUrl = "http://www.gstatic.com/generate_204";
  bool isAnimateToPage = true;
  bool autoCheckUpdate = true;
  bool disclaimerAccepted = false;
  bool crashlyticsTip = false;
  bool crashlytics = false;
  bool minimizeOnExit = true;
  bool hidden = false;
  bool developerMode = false;
  bool showTrayTitle = false;

  static constexpr std::string_view kName = "AppSettingProps";
  static constexpr auto Fields() {
    using A = AppSettingProps;
    // The strings are the keys of documents already on disk. Renaming a member is free, but
    // changing its string cuts it off from values stored under the old key.
    return std::make_tuple(
        Field("locale", &A::locale), Field("dashboardWidgets", &A::dashboardWidgets, kSafeItems),
        Field("onlyStatisticsProxy", &A::onlyStatisticsProxy), Field("autoLaunch", &A::autoLaunch),
        Field("silentLaunch", &A::silentLaunch), Field("autoRun", &A::autoRun), Field("openLogs", &A::openLogs),
        Field("closeConnections", &A::closeConnections), Field("testUrl", &A::testUrl),
        Field("isAnimateToPage", &A::isAnimateToPage), Field("autoCheckUpdate", &A::autoCheckUpdate),
        Field("disclaimerAccepted", &A::disclaimerAccepted), Field("crashlyticsTip", &A::crashlyticsTip),
        Field("crashlytics", &A::crashlytics), Field("minimizeOnExit", &A::minimizeOnExit),
        Field("hidden", &A::hidden), Field("developerMode", &A::developerMode),
        Field("showTrayTitle", &A::showTrayTitle));
  }
  TALVANE_RECORD(AppSettingProps)
};

struct NetworkProps {
  bool systemProxy = true;
  bool enableProxyGuard = false;
  int64_t proxyGuardDuration = 30;
  StringList bypassDomain = {"*zhihu.com", "*zhimg.com", "*jd.com", "100ime-iat-api.xfyun.cn", "*360buyimg.com",
                             "localhost", "*.local", "127.*", "10.*", "172.16.*", "172.17.*", "172.18.*",
                             "172.19.*", "172.2*", "172.30.*", "172.31.*", "192.168.*"};
  RouteMode routeMode = RouteMode::kConfig;
  bool autoSetSystemDns = true;
  bool appendSystemDns = false;

  static constexpr std::string_view kName = "NetworkProps";
  static constexpr auto Fields() {
    using N = NetworkProps;
    return std::make_tuple(Field("systemProxy", &N::systemProxy), Field("enableProxyGuard", &N::enableProxyGuard),
                           Field("proxyGuardDuration", &N::proxyGuardDuration),
                           Field("bypassDomain", &N::bypassDomain), Field("routeMode", &N::routeMode),
                           Field("autoSetSystemDns", &N::autoSetSystemDns),
                           Field("appendSystemDns", &N::appendSystemDns));
  }
  TALVANE_RECORD(NetworkProps)
};

// Keeps separate accept and reject lists. Both are stored whatever the mode is, so changing the
// mode need not clear or convert either.
struct AccessControlProps {
  bool enable = false;
  AccessControlMode mode = AccessControlMode::kRejectSelected;
  StringList acceptList;
  StringList rejectList;
  AccessSortType sort = AccessSortType::kNone;
  bool isFilterSystemApp = true;
  bool isFilterNonInternetApp = true;

  static constexpr std::string_view kName = "AccessControlProps";
  static constexpr auto Fields() {
    using A = AccessControlProps;
    return std::make_tuple(Field("enable", &A::enable), Field("mode", &A::mode), Field("acceptList", &A::acceptList),
                           Field("rejectList", &A::rejectList), Field("sort", &A::sort),
                           Field("isFilterSystemApp", &A::isFilterSystemApp),
                           Field("isFilterNonInternetApp", &A::isFilterNonInternetApp));
  }
  TALVANE_RECORD(AccessControlProps)
};

struct VpnProps {
  bool enable = true;
  // Independent of NetworkProps::systemProxy: the two share a key name but sit in different
  // objects of the document, so setting one leaves the other as it was.
  bool systemProxy = true;
  bool ipv6 = true;
  bool allowBypass = true;
  bool dnsHijacking = true;
  // Has an enable of its own, off by default although the enable above starts on.
  AccessControlProps accessControlProps;

  static constexpr std::string_view kName = "VpnProps";
  static constexpr auto Fields() {
    using V = VpnProps;
    return std::make_tuple(Field("enable", &V::enable), Field("systemProxy", &V::systemProxy), Field("ipv6", &V::ipv6),
                           Field("allowBypass", &V::allowBypass), Field("dnsHijacking", &V::dnsHijacking),
                           Field("accessControlProps", &V::accessControlProps));
  }
  TALVANE_RECORD(VpnProps)
};

// The factor is kept apart from the switch, so turning scaling off does not forget the chosen
// scale.
struct TextScale {
  bool enable = false;
  double scale = 1.0;

  static constexpr std::string_view kName = "TextScale";
  static constexpr auto Fields() {
    return std::make_tuple(Field("enable", &TextScale::enable), Field("scale", &TextScale::scale));
  }
  TALVANE_RECORD(TextScale)
};

// Held in 64 bits because the top byte is FF: the value is 4279858898, above the 2147483647 a
// signed 32-bit integer can hold.
inline constexpr int64_t kDefaultPrimaryColor = 0xFF1976D2;

// The two ways to get one differ in primaryColor: a default-constructed ThemeProps has
// kDefaultPrimaryColor, while ReadDefaults leaves it unset.
struct ThemeProps {
  std::optional<int64_t> primaryColor = kDefaultPrimaryColor;
  // The sixth entry repeats kDefaultPrimaryColor as a literal, so a change to the constant must be
  // made here too if the default is to stay in the list.
  std::vector<int64_t> primaryColors = {0xFF795548, 0xFFD8C0C3, 0xFFFFFF00, 0xFFBBC9CC,
                                        0xFFABD397, 0xFF1976D2, 0xFF665390};
  ThemeMode themeMode = ThemeMode::kSystem;
  SchemeVariant schemeVariant = SchemeVariant::kContent;
  bool pureBlack = false;
  TextScale textScale;

  static constexpr std::string_view kName = "ThemeProps";
  static constexpr auto Fields() {
    using T = ThemeProps;
    return std::make_tuple(Field("primaryColor", &T::primaryColor), Field("primaryColors", &T::primaryColors),
                           Field("themeMode", &T::themeMode), Field("schemeVariant", &T::schemeVariant),
                           Field("pureBlack", &T::pureBlack), Field("textScale", &T::textScale));
  }
  // A stored object without primaryColor follows the system accent colour.
  static ThemeProps ReadDefaults() {
    ThemeProps t;
    t.primaryColor.reset();
    return t;
  }
  TALVANE_RECORD(ThemeProps)
};

// Enum choices only, each with a default, so a style is complete before anything is stored.
struct ProxiesStyleProps {
  ProxiesType type = ProxiesType::kTab;
  ProxiesSortType sortType = ProxiesSortType::kNone;
  ProxiesLayout layout = ProxiesLayout::kStandard;
  ProxiesIconStyle iconStyle = ProxiesIconStyle::kStandard;
  ProxyCardType cardType = ProxyCardType::kExpand;

  static constexpr std::string_view kName = "ProxiesStyleProps";
  static constexpr auto Fields() {
    using P = ProxiesStyleProps;
    return std::make_tuple(Field("type", &P::type), Field("sortType", &P::sortType), Field("layout", &P::layout),
                           Field("iconStyle", &P::iconStyle), Field("cardType", &P::cardType));
  }
  TALVANE_RECORD(ProxiesStyleProps)
};

// Zero width or height means no size is known yet; take the size from Size(), not from the raw
// members.
struct WindowProps {
  double width = 0;
  double height = 0;
  // Optional where the size uses 0, because 0 is a real position at the screen edge and cannot
  // also mean unknown.
  std::optional<double> top;
  std::optional<double> left;

  static constexpr std::string_view kName = "WindowProps";
  static constexpr auto Fields() {
    return std::make_tuple(Field("width", &WindowProps::width), Field("height", &WindowProps::height),
                           Field("top", &WindowProps::top), Field("left", &WindowProps::left));
  }
  TALVANE_RECORD(WindowProps)

  // 750 by 600 until a size with both sides positive is known.
  std::pair<double, double> Size() const;
};

// Root of the stored document: each group below is an object under its member's key. Load it
// through RealFromJson at start, since a plain FromJson<Config> would keep openLogs, developerMode
// and the external controller as stored.
struct Config {
  // Unset, not 0, when no profile is current, so no id has to be reserved.
  std::optional<int64_t> currentProfileId;
  bool overrideDns = false;
  AppSettingProps appSettingProps;
  NetworkProps networkProps;
  VpnProps vpnProps;
  ThemeProps themeProps;
  ProxiesStyleProps proxiesStyleProps;
  WindowProps windowProps;
  VortaConfig patchVortaConfig;
  StringList excludeSSIDs;

  static constexpr std::string_view kName = "Config";
  static constexpr auto Fields() {
    using C = Config;
    return std::make_tuple(Field("currentProfileId", &C::currentProfileId), Field("overrideDns", &C::overrideDns),
                           Field("appSettingProps", &C::appSettingProps), Field("networkProps", &C::networkProps),
                           Field("vpnProps", &C::vpnProps), Field("themeProps", &C::themeProps, kSafe),
                           Field("proxiesStyleProps", &C::proxiesStyleProps), Field("windowProps", &C::windowProps),
                           Field("patchVortaConfig", &C::patchVortaConfig), Field("excludeSSIDs", &C::excludeSSIDs));
  }
  TALVANE_RECORD(Config)

  // The stored document (or null) as the settings to start with: every load
  // starts with the log view and developer mode off and the core's control
  // interface closed. Fails (ReadError) on a document the reader refuses.
  static Config RealFromJson(const Json* document);
};

}  // namespace talvane
