// The settings items: which field each row writes and what follows, the
// input validators, the ports dialog, the hosts masking, the DNS reset, and
// the pages loaded offscreen.
#include <gtest/gtest.h>

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtCore/QPointer>
#include <QtTest/QSignalSpy>

#include <functional>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/providers/setup_providers.hpp"
#include "client/views/config/setting_field.hpp"
#include "client/views/config/settings_model.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"

namespace talvane::views::config {
namespace {

using namespace std::chrono_literals;
using views::testing::FakeActions;
using views::testing::FindNamed;
using views::testing::LocalServices;
using views::testing::Spin;
using views::testing::SpinUntil;
using views::testing::TopItem;

// Reads the bytes as UTF-8 whatever the platform's local encoding is, so texts built here compare
// equal to those built by the fromUtf8 calls elsewhere in the tests.
QString S(const char* s) { return QString::fromUtf8(s); }
// Keeps the order given and does not drop duplicates. The ports tests rely on both: {"7892", "0",
// "0", "0", "0"} stays five texts, each at the index of its port.
QStringList L(std::initializer_list<const char*> items) {
  QStringList out;
  for (const char* i : items) out << S(i);
  return out;
}

// Each effect is a bit of its own, so several can be collected in one mask and compared at once. A
// mixed port change sets all four and gives 1 + 2 + 4 + 8 = 15. Because the whole mask is
// compared, an effect too many fails a row just as a missing one does.
enum Effect : unsigned {
  kSaved = 1,       // the stored Config changes
  kCoreUpdate = 2,  // the live-update parameters change
  kSystemProxy = 4,
  kTray = 8,
};

// What a settings write sets off, seen from the providers the effects
// watch. The tray is rebuilt from these settings: mode, mixed port, TUN,
// launch at log-on, language, tray title and system proxy.
struct Effects {
  // The listeners keep a pointer to this object, so it must stay where it was built while they are
  // subscribed; copying or moving it would leave them writing to the old place. Bits are only ever
  // added, so a test that wants to observe a second write has to clear seen itself.
  explicit Effects(state::Container& c) {
    subs.push_back(c.Listen(providers::configProvider, [this](const Config&, const Config&) { seen |= kSaved; }));
    subs.push_back(c.Listen(providers::updateParamsProvider,
                            [this](const providers::UpdateParams&, const providers::UpdateParams&) { seen |= kCoreUpdate; }));
    subs.push_back(c.Listen(providers::proxyStateProvider, [this](const ProxyState&, const ProxyState&) { seen |= kSystemProxy; }));
    // Listens to the same provider as kSaved but adds kTray only when one of the seven compared
    // fields differs between the old and the new record. Turning on autoRun therefore gives kSaved
    // alone, while autoLaunch gives kSaved and kTray. A setting newly shown in the tray has to be
    // added to this tuple.
    subs.push_back(c.Listen(providers::configProvider, [this](const Config& a, const Config& b) {
      auto tray = [](const Config& x) {
        return std::make_tuple(x.patchVortaConfig.mode, x.patchVortaConfig.mixedPort, x.patchVortaConfig.tun.enable,
                               x.appSettingProps.autoLaunch, x.appSettingProps.locale, x.appSettingProps.showTrayTitle,
                               x.networkProps.systemProxy);
      };
      if (tray(a) != tray(b)) seen |= kTray;
    }));
  }
  unsigned seen = 0;
  // Holds the subscriptions for the life of the object. Declared after seen, it is destroyed
  // before it, as members go in reverse order.
  std::vector<state::Subscription> subs;
};

// Builds a map value as a list of key and value pairs rather than as one QVariantMap, because a
// QVariantMap sorts its keys and would lose the order that hosts and nameserver policies must
// keep.
QVariantList Entries(std::initializer_list<std::pair<const char*, const char*>> kv) {
  QVariantList out;
  for (const auto& [k, v] : kv) out << QVariantMap{{QStringLiteral("key"), QString::fromUtf8(k)}, {QStringLiteral("value"), QString::fromUtf8(v)}};
  return out;
}

// A row of the pages, the field it writes, a value, the record it then
// holds and what follows.
struct RowCase {
  // The object name of the row in the pages. A name with a space in it, such as "PortItem socks",
  // marks a further field of the same row: it takes part in the write test but is passed over
  // where rows are looked up by name.
  const char* row;
  const char* record;
  // The keys inside the record, separated by slashes, as in "dns/fallback-filter/geoip". An empty
  // path means the record is itself the value, as for overrideDns.
  const char* path;
  QVariant value;
  // Makes the same change directly on a Config read before the write. The test then compares whole
  // records, so a write that touches a neighbouring field shows up too.
  std::function<void(Config&)> expect;
  // The exact mask of Effect bits, not a minimum.
  unsigned effects;
};

// Two tests share this table: one writes each value, the other checks that the page rows are bound
// to the same record and path. Each value must differ from the default, since writing an equal
// value sets off nothing and the mask would stay 0. A new row whose name has no space also raises
// the row count expected by the binding test.
std::vector<RowCase> RowCases() {
  // Has the same value as kSaved, so the two names say different things to the reader but are
  // checked alike.
  const unsigned next = kSaved;  // taken up at the next apply
  return {
      // basic configuration
      {"KeepAliveIntervalItem", "patchVortaConfig", "keep-alive-interval", -5,
       [](Config& c) { c.patchVortaConfig.keepAliveInterval = -5; }, next},
      {"TestUrlItem", "appSettingProps", "testUrl", S("ftp://x"), [](Config& c) { c.appSettingProps.testUrl = "ftp://x"; }, next},
      {"PortItem", "patchVortaConfig", "mixed-port", 9000, [](Config& c) { c.patchVortaConfig.mixedPort = 9000; },
       kSaved | kCoreUpdate | kSystemProxy | kTray},
      {"PortItem socks", "patchVortaConfig", "socks-port", 9001, [](Config& c) { c.patchVortaConfig.socksPort = 9001; }, next},
      {"HostsItem", "patchVortaConfig", "hosts", Entries({{"b.example", "10.0.0.2"}, {"a.example", "10.0.0.1"}}),
       [](Config& c) { c.patchVortaConfig.hosts = {{"b.example", "10.0.0.2"}, {"a.example", "10.0.0.1"}}; }, next},
      {"Ipv6Item", "patchVortaConfig", "ipv6", false, [](Config& c) { c.patchVortaConfig.ipv6 = false; }, kSaved | kCoreUpdate},
      {"AllowLanItem", "patchVortaConfig", "allow-lan", true, [](Config& c) { c.patchVortaConfig.allowLan = true; },
       kSaved | kCoreUpdate},
      {"UnifiedDelayItem", "patchVortaConfig", "unified-delay", false,
       [](Config& c) { c.patchVortaConfig.unifiedDelay = false; }, kSaved | kCoreUpdate},
      {"AppendSystemDNSItem", "networkProps", "appendSystemDns", true,
       [](Config& c) { c.networkProps.appendSystemDns = true; }, next},
      {"FindProcessItem", "patchVortaConfig", "find-process-mode", S("always"),
       [](Config& c) { c.patchVortaConfig.findProcessMode = FindProcessMode::kAlways; }, kSaved | kCoreUpdate},
      {"TcpConcurrentItem", "patchVortaConfig", "tcp-concurrent", false,
       [](Config& c) { c.patchVortaConfig.tcpConcurrent = false; }, kSaved | kCoreUpdate},
      {"GeodataLoaderItem", "patchVortaConfig", "geodata-loader", S("standard"),
       [](Config& c) { c.patchVortaConfig.geodataLoader = GeodataLoader::kStandard; }, next},
      {"OverrideItem", "overrideDns", "", true, [](Config& c) { c.overrideDns = true; }, next},
      // network
      {"SystemProxyItem", "networkProps", "systemProxy", false, [](Config& c) { c.networkProps.systemProxy = false; },
       kSaved | kSystemProxy | kTray},
      {"ProxyGuardItem", "networkProps", "enableProxyGuard", true,
       [](Config& c) { c.networkProps.enableProxyGuard = true; }, next},
      {"BypassDomainItem", "networkProps", "bypassDomain", L({"*.lan"}),
       [](Config& c) { c.networkProps.bypassDomain = {"*.lan"}; }, kSaved | kSystemProxy},
      {"TUNItem", "patchVortaConfig", "tun/enable", true, [](Config& c) { c.patchVortaConfig.tun.enable = true; },
       kSaved | kCoreUpdate | kTray},
      {"TunStackItem", "patchVortaConfig", "tun/stack", S("system"),
       [](Config& c) { c.patchVortaConfig.tun.stack = TunStack::kSystem; }, kSaved | kCoreUpdate},
      {"VPNItem", "vpnProps", "enable", false, [](Config& c) { c.vpnProps.enable = false; }, kSaved},
      {"VpnSystemProxyItem", "vpnProps", "systemProxy", false, [](Config& c) { c.vpnProps.systemProxy = false; }, kSaved},
      // application
      {"MinimizeItem", "appSettingProps", "minimizeOnExit", false,
       [](Config& c) { c.appSettingProps.minimizeOnExit = false; }, kSaved},
      {"AutoLaunchItem", "appSettingProps", "autoLaunch", true, [](Config& c) { c.appSettingProps.autoLaunch = true; },
       kSaved | kTray},
      {"SilentLaunchItem", "appSettingProps", "silentLaunch", true,
       [](Config& c) { c.appSettingProps.silentLaunch = true; }, kSaved},
      {"AutoRunItem", "appSettingProps", "autoRun", true, [](Config& c) { c.appSettingProps.autoRun = true; }, kSaved},
      {"AnimateTabItem", "appSettingProps", "isAnimateToPage", false,
       [](Config& c) { c.appSettingProps.isAnimateToPage = false; }, kSaved},
      {"CloseConnectionsItem", "appSettingProps", "closeConnections", false,
       [](Config& c) { c.appSettingProps.closeConnections = false; }, kSaved},
      {"UsageItem", "appSettingProps", "onlyStatisticsProxy", true,
       [](Config& c) { c.appSettingProps.onlyStatisticsProxy = true; }, kSaved},
      {"AutoCheckUpdateItem", "appSettingProps", "autoCheckUpdate", false,
       [](Config& c) { c.appSettingProps.autoCheckUpdate = false; }, kSaved},
      // DNS: saved, taken up at the next apply
      {"StatusItem", "patchVortaConfig", "dns/enable", false, [](Config& c) { c.patchVortaConfig.dns.enable = false; }, next},
      {"ListenItem", "patchVortaConfig", "dns/listen", S("   "), [](Config& c) { c.patchVortaConfig.dns.listen = "   "; }, next},
      {"IPv6Item", "patchVortaConfig", "dns/ipv6", false, [](Config& c) { c.patchVortaConfig.dns.ipv6 = false; }, next},
      {"DnsModeItem", "patchVortaConfig", "dns/enhanced-mode", S("redir-host"),
       [](Config& c) { c.patchVortaConfig.dns.enhancedMode = DnsMode::kRedirHost; }, next},
      {"NameserverItem", "patchVortaConfig", "dns/nameserver", QStringList{},
       [](Config& c) { c.patchVortaConfig.dns.nameserver = {}; }, next},
      {"NameserverPolicyItem", "patchVortaConfig", "dns/nameserver-policy", Entries({{"+.lan", "10.0.0.1, 10.0.0.2"}}),
       [](Config& c) { c.patchVortaConfig.dns.nameserverPolicy = {{"+.lan", "10.0.0.1, 10.0.0.2"}}; }, next},
      {"GeoipItem", "patchVortaConfig", "dns/fallback-filter/geoip", false,
       [](Config& c) { c.patchVortaConfig.dns.fallbackFilter.geoip = false; }, next},
      {"GeoipCodeItem", "patchVortaConfig", "dns/fallback-filter/geoip-code", S("US"),
       [](Config& c) { c.patchVortaConfig.dns.fallbackFilter.geoipCode = "US"; }, next},
      {"DomainItem", "patchVortaConfig", "dns/fallback-filter/domain", L({"+.example.org"}),
       [](Config& c) { c.patchVortaConfig.dns.fallbackFilter.domain = {"+.example.org"}; }, next},
  };
}

TEST(SettingsRows, EachRowWritesItsOneFieldAndSetsOffItsEffects) {
  for (const auto& tc : RowCases()) {
    SCOPED_TRACE(tc.row);
    // A new container for each row, so that the value one row wrote can neither hide nor cause a
    // change in the next.
    state::Container c;
    // The fields no DNS row shows must survive every DNS write.
    c.NotifierOf(providers::patchVortaConfigProvider).Update([](const VortaConfig& p) {
      VortaConfig copy = p;
      copy.dns.directNameserver = {"223.5.5.5"};
      copy.dns.directNameserverFollowPolicy = true;
      return std::optional<VortaConfig>(copy);
    });
    // Taken after the preparation above and before the write, so the direct nameserver fields are
    // part of what must still be there afterwards.
    Config expected = c.Read(providers::configProvider);
    tc.expect(expected);
    // Subscribed only now; created any earlier, it would count the preparation as an effect of the
    // row.
    Effects effects(c);
    SettingField field(c, QString::fromUtf8(tc.record), QString::fromUtf8(tc.path));
    ASSERT_TRUE(field.write(tc.value));
    // Compares the entire configuration, which is what proves that a path such as "tun/stack"
    // rewrote one field and copied the rest of its record unchanged.
    EXPECT_EQ(c.Read(providers::configProvider), expected);
    EXPECT_EQ(effects.seen, tc.effects);

    // Writing the same value again is an equal record: nothing follows.
    effects.seen = 0;
    ASSERT_TRUE(field.write(tc.value));
    EXPECT_EQ(effects.seen, 0u);
  }
}

// Covers both sides of a refused or cleared value: an invalid QVariant is accepted for the
// optional global-ua and empties it, while a value that does not fit its field makes write return
// false and leaves the record as it was.
TEST(SettingsRows, TheUaIsOnlyResetAndValuesOfAnotherFormWriteNothing) {
  state::Container c;
  c.NotifierOf(providers::patchVortaConfigProvider).Update([](const VortaConfig& p) {
    VortaConfig copy = p;
    copy.globalUa = "custom/1.0";
    return std::optional<VortaConfig>(copy);
  });
  SettingField ua(c, QStringLiteral("patchVortaConfig"), QStringLiteral("global-ua"));
  EXPECT_EQ(ua.value().toString(), QStringLiteral("custom/1.0"));
  ASSERT_TRUE(ua.write(QVariant()));  // a dismissed dialog writes the absent value too
  EXPECT_FALSE(c.Read(providers::patchVortaConfigProvider).globalUa.has_value());
  // The absent value reads back as an invalid QVariant, not as an empty string, so a row can tell
  // "not set" from a text.
  EXPECT_FALSE(ua.value().isValid());

  const VortaConfig before = c.Read(providers::patchVortaConfigProvider);
  struct Bad {
    const char* record;
    const char* path;
    QVariant value;
  };
  // One case for each way to miss: text for a number, a fraction for a switch, an unknown member
  // name, an unknown key, a path that goes on below a plain value, and an unknown record.
  const Bad bad[] = {
      {"patchVortaConfig", "mixed-port", S("abc")},
      {"patchVortaConfig", "ipv6", 1.5},
      {"patchVortaConfig", "tun/stack", S("fast")},
      {"patchVortaConfig", "dns/no-such-key", true},
      {"patchVortaConfig", "ipv6/deeper", true},
      {"noSuchRecord", "ipv6", true},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.record) + "/" + b.path);
    SettingField f(c, QString::fromUtf8(b.record), QString::fromUtf8(b.path));
    EXPECT_FALSE(f.write(b.value));
  }
  // One comparison after the loop is enough, because none of the cases may have changed anything.
  EXPECT_EQ(c.Read(providers::patchVortaConfigProvider), before);

  // The text form of a write, as an input dialog hands it over. It trims blanks, so " -5 " becomes
  // -5, and returns false for text that is not a number. Range is not its concern: a negative
  // interval goes through.
  SettingField keepAlive(c, QStringLiteral("patchVortaConfig"), QStringLiteral("keep-alive-interval"));
  EXPECT_FALSE(keepAlive.writeNumber(QStringLiteral("abc")));
  EXPECT_TRUE(keepAlive.writeNumber(QStringLiteral(" -5 ")));
  EXPECT_EQ(c.Read(providers::patchVortaConfigProvider).keepAliveInterval, -5);
}

// Several SettingField objects may look at one container. Each write here goes through a temporary
// field that is gone at the end of its statement, so what the long-lived one reports can only have
// come through the container.
TEST(SettingsRows, AFieldIsToldOnlyOfItsOwnValueAndKeepsAMapsOrder) {
  state::Container c;
  SettingField listen(c, QStringLiteral("patchVortaConfig"), QStringLiteral("dns/listen"));
  SettingField policy(c, QStringLiteral("patchVortaConfig"), QStringLiteral("dns/nameserver-policy"));
  QSignalSpy listenSpy(&listen, &SettingField::valueChanged);
  // This changes the same patchVortaConfig record that the listen field belongs to. The field has
  // to compare its own value and stay quiet; a signal here would mean that rows refresh on each
  // unrelated change.
  SettingField(c, QStringLiteral("patchVortaConfig"), QStringLiteral("dns/ipv6")).write(false);
  EXPECT_EQ(listenSpy.count(), 0);
  SettingField(c, QStringLiteral("patchVortaConfig"), QStringLiteral("dns/listen")).write(QStringLiteral("127.0.0.1:53"));
  EXPECT_EQ(listenSpy.count(), 1);
  EXPECT_EQ(listen.value().toString(), QStringLiteral("127.0.0.1:53"));

  // The keys are deliberately out of alphabetical order: a sorted map anywhere on the way would
  // give back a, m, z instead of z, a, m.
  const QVariantList order = Entries({{"z", "1"}, {"a", "2"}, {"m", "3"}});
  ASSERT_TRUE(policy.write(order));
  EXPECT_EQ(policy.entries(), order);
  // Every entry removed is an empty map, not the default one.
  ASSERT_TRUE(policy.write(QVariantList{}));
  EXPECT_TRUE(c.Read(providers::patchVortaConfigProvider).dns.nameserverPolicy.empty());
}

// The validators return the message to show, or an empty text when the input is fine. The table
// also fixes the order of their checks: empty comes first, then not a number, then out of range,
// then a conflict with another port.
TEST(SettingsValidation, InputFieldsGiveTheirLabelledMessages) {
  const QString interval = T().interval();
  const QString url = T().testUrl();
  const QString mixed = T().mixedPort();
  const QString guard = T().proxyGuardInterval();
  struct Case {
    const char* name;
    QString got;
    QString want;
  };
  // Stands for "no error". Qt treats a null and an empty QString as equal, so a validator may
  // return either.
  const QString ok;
  // The texts of the other four ports. They must not clash with the value being checked, so that
  // only the range decides in these cases.
  const QStringList zeros = {QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0")};
  auto port = [&](const char* text, const QStringList& others) { return PortError(mixed, S(text), others); };
  auto num = [&](const char* text) { return NumberError(interval, S(text)); };
  auto empty = [&](const char* text) { return EmptyError(T().listen(), S(text)); };
  auto link = [&](const char* text) { return UrlError(url, S(text)); };
  auto guardOf = [&](const char* text) { return GuardIntervalError(S(text)); };
  const Case cases[] = {
      {"interval empty", num(""), T().emptyTip(interval)},
      {"interval word", num("abc"), T().numberTip(interval)},
      {"interval negative", num("-5"), ok},
      {"blanks are text", empty("   "), ok},
      {"empty listen", empty(""), T().emptyTip(T().listen())},
      {"url empty", link(""), T().emptyTip(url)},
      {"url upper-case scheme", link("HTTP://x"), T().urlTip(url)},
      {"url ftp", link("ftp://x"), ok},
      {"url https", link("https://example.com/204"), ok},
      {"url without scheme", link("example.com"), T().urlTip(url)},
      {"port empty", port("", zeros), T().emptyTip(mixed)},
      {"port word", port("80a", zeros), T().numberTip(mixed)},
      {"port 1023", port("1023", zeros), T().portTip(mixed)},
      {"port 1024", port("1024", zeros), ok},
      {"port 49151", port("49151", zeros), ok},
      {"port 49152", port("49152", zeros), T().portTip(mixed)},
      {"port trimmed conflict", port("8000", L({" 8000", "0", "0", "0"})), T().portConflictTip()},
      {"port texts not numbers", port("8000", L({"08000", "0", "0", "0"})), ok},
      {"guard 4", guardOf("4"), T().proxyGuardIntervalDesc()},
      {"guard 601", guardOf("601"), T().proxyGuardIntervalDesc()},
      {"guard 5", guardOf("5"), ok},
      {"guard 600", guardOf("600"), ok},
      {"guard empty", guardOf(""), T().emptyTip(guard)},
      {"guard word", guardOf("x"), T().numberTip(guard)},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.got, tc.want) << tc.name;
  // Spells one message out, since the cases above compare the texts only with themselves and would
  // not notice a wrong bound in the wording.
  EXPECT_EQ(T().portTip(mixed), mixed + QStringLiteral(" must be between 1024 and 49151"));
}

// Walks the five ports through submit and reset. The texts are positional: mixed, port, socks,
// redir, tproxy. The second argument of submitPorts tells whether the extra section is open, and
// that decides whether the last four are held to the port range.
TEST(SettingsModelRules, PortsDialogSubmitAndReset) {
  state::Container c;
  FakeActions actions{c};
  SettingsModel m(LocalServices(c, actions));
  // Kept as the reference for the reset at the end, which must bring all five back and not the
  // mixed port alone.
  const QStringList fresh = m.portTexts();
  EXPECT_EQ(fresh, L({"7892", "0", "0", "0", "0"}));
  // With the extra section open the zeros fail the range until changed.
  EXPECT_FALSE(m.submitPorts(fresh, true));
  EXPECT_EQ(m.portError(1, fresh), T().portTip(T().port()));
  // Closed, a valid mixed port goes with the other four unchanged.
  ASSERT_TRUE(m.submitPorts(L({"9000", "0", "0", "0", "0"}), false));
  auto p = c.Read(providers::patchVortaConfigProvider);
  EXPECT_EQ(std::vector<int64_t>({p.mixedPort, p.port, p.socksPort, p.redirPort, p.tproxyPort}),
            std::vector<int64_t>({9000, 0, 0, 0, 0}));
  // A hidden field that holds no number stops the submit.
  EXPECT_FALSE(m.submitPorts(L({"9100", "x", "0", "0", "0"}), false));
  EXPECT_EQ(c.Read(providers::patchVortaConfigProvider).mixedPort, 9000);
  ASSERT_TRUE(m.submitPorts(L({"9100", "9101", "9102", "9103", "9104"}), true));
  p = c.Read(providers::patchVortaConfigProvider);
  EXPECT_EQ(std::vector<int64_t>({p.mixedPort, p.port, p.socksPort, p.redirPort, p.tproxyPort}),
            std::vector<int64_t>({9100, 9101, 9102, 9103, 9104}));
  m.resetPorts();
  EXPECT_EQ(m.portTexts(), fresh);
}

TEST(SettingsModelRules, GuardIntervalHostsMaskingTestUrlAndDnsReset) {
  state::Container c;
  FakeActions actions{c};
  SettingsModel m(LocalServices(c, actions));

  // Writing is more lenient than GuardIntervalError: a number outside 5 to 600 is moved to the
  // nearer limit instead of being refused, so "3" is stored as 5 and "1000" as 600. Only text that
  // is no number makes it return false.
  for (auto [text, want] : {std::pair{"30", 30}, {"5", 5}, {"600", 600}, {"3", 5}, {"1000", 600}}) {
    ASSERT_TRUE(m.writeGuardInterval(QString::fromUtf8(text)));
    EXPECT_EQ(c.Read(providers::networkSettingProvider).proxyGuardDuration, want) << text;
  }
  EXPECT_FALSE(m.writeGuardInterval(QStringLiteral("x")));

  // Each part between dots becomes four stars whatever its length, so the mask shows how many
  // labels there are and nothing of their size. Empty parts count: "a..b" has three, and the empty
  // text has one.
  const std::pair<const char*, const char*> domains[] = {{"", "****"}, {"a.b", "****.****"}, {"x.y.z", "****.****.****"},
                                                         {"a..b", "****.****.****"}, {"local", "****"}};
  for (auto [in, out] : domains) EXPECT_EQ(MaskDomain(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
  // The form of the address picks a fixed mask here: a dotted one gives four groups of three
  // stars, one with colons four groups of four. "::1" would split into three parts at its colons,
  // yet four groups are shown. Text of neither form gets a single group.
  const std::pair<const char*, const char*> ips[] = {{"", "***"}, {"10.0.0.1", "***.***.***.***"}, {"::1", "****:****:****:****"}};
  for (auto [in, out] : ips) EXPECT_EQ(MaskIp(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;

  // Hosts are masked only while the DNS override and the use-hosts flag are both on. Each flag
  // lives in a provider of its own, so the model has to follow both.
  QSignalSpy masked(&m, &SettingsModel::hostsMaskedChanged);
  EXPECT_FALSE(m.hostsMasked());
  c.NotifierOf(providers::overrideDnsProvider).Set(true);
  EXPECT_TRUE(m.hostsMasked());  // the DNS use-hosts flag is on by default
  SettingField(c, QStringLiteral("patchVortaConfig"), QStringLiteral("dns/use-hosts")).write(false);
  EXPECT_FALSE(m.hostsMasked());
  // One signal for going on and one for going off again; reading the value sends none.
  EXPECT_EQ(masked.count(), 2);

  // A remote test URL of blanks leaves the row editable.
  c.NotifierOf(providers::remoteTestUrlProvider).Set(std::string("   "));
  EXPECT_EQ(m.remoteTestUrl(), QString());
  c.NotifierOf(providers::remoteTestUrlProvider).Set(std::string(" http://remote.test/204 "));
  EXPECT_EQ(m.remoteTestUrl(), QStringLiteral("http://remote.test/204"));
  // The remote URL, once trimmed and not empty, takes the place of the user's own setting in the
  // URL that is actually used.
  EXPECT_EQ(m.effectiveTestUrl(), QStringLiteral("http://remote.test/204"));

  // The DNS reset: every DNS field back, the rest of the patch and the
  // override switch kept.
  c.NotifierOf(providers::patchVortaConfigProvider).Update([](const VortaConfig& p) {
    VortaConfig copy = p;
    copy.ipv6 = false;
    copy.mixedPort = 9000;
    copy.dns.listen = "127.0.0.1:53";
    copy.dns.directNameserver = {"1.1.1.1"};
    copy.dns.directNameserverFollowPolicy = true;
    copy.dns.fallbackFilter.geoip = false;
    return std::optional<VortaConfig>(copy);
  });
  m.resetDns();
  const auto& p = c.Read(providers::patchVortaConfigProvider);
  EXPECT_EQ(p.dns, Dns{});
  EXPECT_FALSE(p.ipv6);
  EXPECT_EQ(p.mixedPort, 9000);
  EXPECT_TRUE(c.Read(providers::overrideDnsProvider));
}

// ---- the pages, offscreen -------------------------------------------------

struct SettingsScreen : ::testing::Test {
  // The joined text is a temporary, but it lives until the full call expression ends, which is as
  // long as LoadBody needs the pointer.
  void Load(const char* page) { LoadBody((QByteArray(page) + " { anchors.fill: parent }").constData()); }
  // Builds a window around the given QML. A width of 380 instead of the usual 1000 brings up the
  // mobile layout. An ASSERT in here ends only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test itself, and the same goes for Tap.
  void LoadBody(const char* body, int width = 1000) {
    // Has to come before loadData, which creates the pages at once and needs the services they
    // work with in place.
    root = Register(engine, LocalServices(c, actions));
    engine.loadData(QByteArrayLiteral("import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
                                      "ThemedWindow { height: 700; visible: true; width: ") +
                    QByteArray::number(width) + QByteArrayLiteral("; ") +
                    QByteArray(body) + QByteArrayLiteral(" }\n"));
    // For QML that did not load, value(0) gives a null pointer instead of reading past the end of
    // an empty list, and the assertion below then reports it.
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    ASSERT_NE(window, nullptr);
    top = TopItem(window);
  }
  QObject* Named(const char* name) { return FindNamed(top, QString::fromUtf8(name)); }
  void Tap(const char* row) {
    QObject* o = Named(row);
    ASSERT_NE(o, nullptr) << row;
    // Calls the row's tap handler directly instead of sending a mouse event, so a row works even
    // when it is scrolled out of view. invokeMethod returns false if the object has no such
    // method, which catches a name that belongs to something other than a row.
    ASSERT_TRUE(QMetaObject::invokeMethod(o, "handleTap"));
  }
  // The open dialog (Modal) or side sheet (Sheets), or none: popups live
  // as children of the row that opened them.
  QObject* Last(const char* kind) {
    // Compares the characters; comparing the two const char pointers would depend on how the
    // literals are stored.
    const bool sheet = std::string_view(kind) == "Sheets";
    QObject* found = nullptr;
    for (QObject* o : window->findChildren<QObject*>()) {
      // The popup class is matched by its name, as Qt does not offer it in its public C++ headers.
      // A closed popup may still exist as an object, hence the check of visible.
      if (!o->inherits("QQuickPopup") || !o->property("visible").toBool()) continue;
      // Only the side sheets have a contentComponent property, so its presence tells the two kinds
      // apart. The loop goes on after a match, which makes a later popup win: with a confirmation
      // opened over the ports dialog, the confirmation is returned.
      if (o->property("contentComponent").isValid() == sheet) found = o;
    }
    return found;
  }
  bool SheetOpen() { return Last("Sheets") != nullptr; }
  // The same, once it is fully open.
  QObject* Shown(const char* kind) {
    // Waits for opened, not just visible: Qt sets visible when the enter transition starts and
    // opened when it has finished, and a dialog used in between could still be on the move.
    QObject* found = nullptr;
    SpinUntil([&] {
      found = Last(kind);
      return found && found->property("opened").toBool();
    }, 5s);
    return found;
  }
  // An object of a dialog or sheet by name.
  static QObject* In(QObject* popup, const char* name) {
    const QString n = QString::fromUtf8(name);
    // Two searches, because an object may hang in either of two trees: findChild follows QObject
    // parents, while FindNamed starts at the popup's content item.
    if (QObject* o = popup->findChild<QObject*>(n)) return o;
    return FindNamed(popup->property("contentItem").value<QQuickItem*>(), n);
  }
  // Reads the container afresh on each call. That is why the waiting lambdas call it inside their
  // condition rather than keep a result from before the change.
  const VortaConfig& Patch() { return c.Read(providers::patchVortaConfigProvider); }

  // The order of these members matters. The actions are built from the container, and the engine,
  // declared after both, is destroyed first, so the QML objects are gone before the state they are
  // bound to. The window belongs to the engine, and the raw pointers own nothing.
  state::Container c;
  FakeActions actions{c};
  QQmlApplicationEngine engine;
  ViewsRoot* root = nullptr;
  QQuickWindow* window = nullptr;
  QQuickItem* top = nullptr;
};

// Goes through the rows one after another on the same page and container, so later steps start
// from what earlier ones stored. It needs the default settings at the start, as with the mixed
// port 7892 and the interval of 30 seconds.
TEST_F(SettingsScreen, TheBasicViewsRowsWriteTheirFieldsThroughTheirDialogs) {
  ASSERT_NO_FATAL_FAILURE(Load("ConfigView"));
  for (const char* row : {"UaItem", "KeepAliveIntervalItem", "TestUrlItem", "PortItem", "HostsItem", "Ipv6Item",
                          "AllowLanItem", "UnifiedDelayItem", "AppendSystemDNSItem", "FindProcessItem",
                          "TcpConcurrentItem", "GeodataLoaderItem"})
    EXPECT_NE(Named(row), nullptr) << row;
  EXPECT_EQ(Named("PortItem")->property("subtitle").toString(), QStringLiteral("7892"));
  EXPECT_EQ(Named("KeepAliveIntervalItem")->property("subtitle").toString(), QStringLiteral("30 ") + T().seconds());
  EXPECT_EQ(Named("UaItem")->property("subtitle").toString(), T().defaultText());

  // A switch row toggles its field; an enumerated one writes its members.
  ASSERT_NO_FATAL_FAILURE(Tap("Ipv6Item"));
  EXPECT_FALSE(Patch().ipv6);
  ASSERT_NO_FATAL_FAILURE(Tap("FindProcessItem"));
  EXPECT_EQ(Patch().findProcessMode, FindProcessMode::kAlways);
  ASSERT_NO_FATAL_FAILURE(Tap("GeodataLoaderItem"));
  EXPECT_EQ(Patch().geodataLoader, GeodataLoader::kStandard);

  // Keep-alive: a word is refused under the field, then -5 is written.
  ASSERT_NO_FATAL_FAILURE(Tap("KeepAliveIntervalItem"));
  QObject* input = Shown("Modal");
  ASSERT_NE(input, nullptr);
  QObject* field = In(input, "inputField");
  ASSERT_NE(field, nullptr);
  field->setProperty("text", QStringLiteral("abc"));
  // A refused submit sets the error text within the call, so it can be checked at once. An
  // accepted one reaches the setting only after the dialog has handed back its result, which is
  // why the write is waited for.
  QMetaObject::invokeMethod(input, "submit");
  EXPECT_EQ(input->property("errorText").toString(), T().numberTip(T().interval()));
  EXPECT_TRUE(input->property("opened").toBool());
  field->setProperty("text", QStringLiteral("-5"));
  QMetaObject::invokeMethod(input, "submit");
  ASSERT_TRUE(SpinUntil([&] { return Patch().keepAliveInterval == -5; }, 5s));
  // Reset hands back "30" without validating it.
  ASSERT_TRUE(SpinUntil([&] { return Last("Modal") == nullptr; }, 5s));
  ASSERT_NO_FATAL_FAILURE(Tap("KeepAliveIntervalItem"));
  input = Shown("Modal");
  ASSERT_NE(input, nullptr);
  EXPECT_TRUE(input->property("showReset").toBool());
  QMetaObject::invokeMethod(input, "reset");
  ASSERT_TRUE(SpinUntil([&] { return Patch().keepAliveInterval == 30; }, 5s));

  // A remote test URL makes the row a plain one showing the URL in use.
  QObject* testUrl = Named("TestUrlItem");
  EXPECT_EQ(testUrl->property("kind").toString(), QStringLiteral("input"));
  c.NotifierOf(providers::remoteTestUrlProvider).Set(std::string("http://remote.test/204"));
  // The row changes its kind while it is on screen: a remote URL cannot be edited here, so the tap
  // no longer leads to an input dialog.
  ASSERT_TRUE(SpinUntil([&] { return testUrl->property("kind").toString() == QStringLiteral("plain"); }, 5s));
  EXPECT_EQ(testUrl->property("subtitle").toString(), QStringLiteral("http://remote.test/204"));

  // The ports dialog: a valid mixed port goes with the other four as they
  // were, and the dialog closes.
  ASSERT_NO_FATAL_FAILURE(Tap("PortItem"));
  // A QPointer turns null when the dialog is destroyed. The wait for its closing accepts both a
  // deleted and a merely hidden dialog, and with a plain pointer it could read freed memory.
  QPointer<QObject> ports = Shown("Modal");
  ASSERT_NE(ports, nullptr);
  EXPECT_EQ(ports->objectName(), QStringLiteral("portDialog"));
  // Index 0 is the mixed port, and 49152 is one above the highest port allowed. The dialog has to
  // stay open and show the message under that same field, portError0.
  QMetaObject::invokeMethod(ports, "setText", Q_ARG(QVariant, 0), Q_ARG(QVariant, QStringLiteral("49152")));
  QMetaObject::invokeMethod(ports, "_handleUpdate");
  EXPECT_TRUE(ports->property("opened").toBool());
  QObject* error = In(ports, "portError0");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->property("text").toString(), T().portTip(T().mixedPort()));
  QMetaObject::invokeMethod(ports, "setText", Q_ARG(QVariant, 0), Q_ARG(QVariant, QStringLiteral("9000")));
  QMetaObject::invokeMethod(ports, "_handleUpdate");
  ASSERT_TRUE(SpinUntil([&] { return Patch().mixedPort == 9000; }, 5s));
  EXPECT_EQ(Patch().socksPort, 0);
  ASSERT_TRUE(SpinUntil([&] { return !ports || !ports->property("visible").toBool(); }, 5s));
  EXPECT_EQ(Named("PortItem")->property("subtitle").toString(), QStringLiteral("9000"));

  // The UA dialog offers the default only; a dismissal writes it as well.
  c.NotifierOf(providers::patchVortaConfigProvider).Update([](const VortaConfig& p) {
    VortaConfig copy = p;
    copy.globalUa = "custom/1.0";
    return std::optional<VortaConfig>(copy);
  });
  // Waits for the row to follow the new value, so that the dialog opens on the custom text and its
  // loss can be told from the default state.
  ASSERT_TRUE(SpinUntil([&] { return Named("UaItem")->property("subtitle").toString() == QStringLiteral("custom/1.0"); }, 5s));
  ASSERT_NO_FATAL_FAILURE(Tap("UaItem"));
  QObject* options = Shown("Modal");
  ASSERT_NE(options, nullptr);
  // Closes without a choice. The row still gets a result, the absent value, and writes it, so the
  // custom text is dropped just as if the default had been picked.
  QMetaObject::invokeMethod(options, "close");
  ASSERT_TRUE(SpinUntil([&] { return !Patch().globalUa.has_value(); }, 5s));
}

// Opens the same row in both states of the masking. The hosts editor works on its own copy of the
// list and hands it back on closing, so the read-only case must show that a changed copy is not
// written.
TEST_F(SettingsScreen, HostsAreEditedPlainlyAndShownMaskedReadOnly) {
  c.NotifierOf(providers::patchVortaConfigProvider).Update([](const VortaConfig& p) {
    VortaConfig copy = p;
    copy.hosts = {{"nas.home", "192.168.1.5"}};
    return std::optional<VortaConfig>(copy);
  });
  ASSERT_NO_FATAL_FAILURE(Load("ConfigView"));

  // Override on but use-hosts off: plain and editable.
  c.NotifierOf(providers::overrideDnsProvider).Set(true);
  // Needed because use-hosts is on by default: with the override switched on as well, the sheet
  // would open masked.
  SettingField(c, QStringLiteral("patchVortaConfig"), QStringLiteral("dns/use-hosts")).write(false);
  ASSERT_NO_FATAL_FAILURE(Tap("HostsItem"));
  QObject* sheet = Shown("Sheets");
  ASSERT_NE(sheet, nullptr);
  QObject* editor = sheet->property("content").value<QObject*>();
  ASSERT_NE(editor, nullptr);
  // Replaces the editor's list as an edit by the user would. Nothing is stored until back closes
  // the editor.
  QMetaObject::invokeMethod(editor, "_set", Q_ARG(QVariant, Entries({{"nas.home", "192.168.1.5"}, {"tv.home", "192.168.1.6"}})));
  QMetaObject::invokeMethod(editor, "back");
  ASSERT_TRUE(SpinUntil([&] { return Patch().hosts.size() == 2; }, 5s));

  // Both on: masked, read-only, and closing writes nothing.
  SettingField(c, QStringLiteral("patchVortaConfig"), QStringLiteral("dns/use-hosts")).write(true);
  // Waits for the editable sheet to go, so that the next Shown finds the masked one.
  ASSERT_TRUE(SpinUntil([&] { return !SheetOpen(); }, 5s));
  ASSERT_NO_FATAL_FAILURE(Tap("HostsItem"));
  sheet = Shown("Sheets");
  ASSERT_NE(sheet, nullptr);
  editor = sheet->property("content").value<QObject*>();
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(editor->property("readOnly").toBool());
  QQuickItem* row = nullptr;
  auto* editorItem = qobject_cast<QQuickItem*>(editor);
  // The entries of the list may be created only after the sheet has opened, so the first one is
  // looked up again until it is there.
  const bool shown = SpinUntil([&] {
    row = qobject_cast<QQuickItem*>(FindNamed(editorItem, QStringLiteral("entry_0")));
    return row != nullptr;
  }, 5s);
  ASSERT_TRUE(shown);
  // "nas.home" has two labels and so gives two groups of stars, and its dotted address gives four
  // groups of three.
  EXPECT_EQ(row->property("title").toString(), QStringLiteral("****.****"));
  EXPECT_EQ(row->property("subtitle").toString(), QStringLiteral("***.***.***.***"));
  const StringMap before = Patch().hosts;
  // Empties the editor's copy in spite of readOnly. Were closing to write it back, the stored
  // hosts would be empty and the comparison below would fail.
  QMetaObject::invokeMethod(editor, "_set", Q_ARG(QVariant, QVariantList{}));
  QMetaObject::invokeMethod(sheet, "close");
  ASSERT_TRUE(SpinUntil([&] { return !SheetOpen(); }, 5s));
  EXPECT_EQ(Patch().hosts, before);
}

TEST_F(SettingsScreen, TheGuardIntervalRowIsDrawnOnlyWhileTheGuardIsOn) {
  ASSERT_NO_FATAL_FAILURE(Load("NetworkView"));
  for (const char* row : {"SystemProxyItem", "ProxyGuardItem", "ProxyGuardIntervalItem", "BypassDomainItem", "TUNItem",
                          "TunStackItem"})
    EXPECT_NE(Named(row), nullptr) << row;
  QObject* interval = Named("ProxyGuardIntervalItem");
  // The row exists from the start and is only hidden, so it can be found by name. Its height must
  // be 0 as well, or a gap would remain in the list.
  EXPECT_FALSE(interval->property("visible").toBool());
  EXPECT_EQ(interval->property("height").toReal(), 0);
  ASSERT_NO_FATAL_FAILURE(Tap("ProxyGuardItem"));
  EXPECT_TRUE(c.Read(providers::networkSettingProvider).enableProxyGuard);
  // The setting is changed by the tap itself; the row's visibility follows through its binding and
  // is therefore waited for.
  ASSERT_TRUE(SpinUntil([&] { return interval->property("visible").toBool(); }, 5s));
  EXPECT_EQ(interval->property("subtitle").toString(), QStringLiteral("30 ") + T().seconds());
  EXPECT_EQ(Named("TunStackItem")->property("subtitle").toString(), QStringLiteral("mixed"));

  // The stack dialog writes the stack alone.
  ASSERT_NO_FATAL_FAILURE(Tap("TunStackItem"));
  QObject* options = Shown("Modal");
  ASSERT_NE(options, nullptr);
  QMetaObject::invokeMethod(options, "closeWith", Q_ARG(QVariant, QStringLiteral("system")));
  ASSERT_TRUE(SpinUntil([&] { return Patch().tun.stack == TunStack::kSystem; }, 5s));
  // Compares the whole TUN record with a default one that differs in the stack only, so a dialog
  // that also switched TUN on would be noticed.
  EXPECT_EQ(Patch().tun, With(Tun{}, &Tun::stack, TunStack::kSystem));
}

TEST_F(SettingsScreen, TheDnsPageShowsItsTwentyItemsAndResetsOnlyAfterConfirming) {
  ASSERT_NO_FATAL_FAILURE(Load("DnsView"));
  for (const char* row : {"OverrideItem", "StatusItem", "ListenItem", "UseHostsItem", "UseSystemHostsItem", "IPv6Item",
                          "RespectRulesItem", "PreferH3Item", "DnsModeItem", "FakeIpRangeItem", "FakeIpFilterItem",
                          "DefaultNameserverItem", "NameserverPolicyItem", "NameserverItem", "FallbackItem",
                          "ProxyServerNameserverItem", "GeoipItem", "GeoipCodeItem", "GeositeItem", "IpcidrItem",
                          "DomainItem"})
    EXPECT_NE(Named(row), nullptr) << row;
  EXPECT_EQ(Named("DnsModeItem")->property("subtitle").toString(), QStringLiteral("fakeIp"));
  EXPECT_EQ(Named("ListenItem")->property("subtitle").toString(), QStringLiteral("0.0.0.0:1053"));

  // Puts two DNS fields and the override switch away from their defaults. The reset later has to
  // undo the first two and leave the third.
  ASSERT_NO_FATAL_FAILURE(Tap("StatusItem"));
  ASSERT_NO_FATAL_FAILURE(Tap("GeoipItem"));
  ASSERT_NO_FATAL_FAILURE(Tap("OverrideItem"));
  EXPECT_FALSE(Patch().dns.enable);
  EXPECT_FALSE(Patch().dns.fallbackFilter.geoip);
  EXPECT_TRUE(c.Read(providers::overrideDnsProvider));
  // Status off hides nothing.
  EXPECT_TRUE(Named("ListenItem")->property("visible").toBool());

  QObject* page = Named("dnsView");
  ASSERT_NE(page, nullptr);
  // Cancels first, then confirms. StatusItem was switched off above and its default is on, so
  // after each answer dns.enable must equal that answer: still false after cancelling, true after
  // the reset.
  for (bool confirm : {false, true}) {
    QMetaObject::invokeMethod(page, "resetDns");
    QObject* ask = Shown("Modal");
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->property("title").toString(), T().reset());
    EXPECT_EQ(ask->property("message").toString(), T().resetTip());
    QMetaObject::invokeMethod(ask, "closeWith", Q_ARG(QVariant, confirm));
    ASSERT_TRUE(SpinUntil([&] { return Last("Modal") == nullptr; }, 5s));
    // Gives a reset that was wrongly set off by the cancel time to happen; without the pause the
    // check could pass before it.
    Spin(50ms);
    EXPECT_EQ(Patch().dns.enable, confirm) << confirm;
  }
  EXPECT_EQ(Patch().dns, Dns{});
  EXPECT_TRUE(c.Read(providers::overrideDnsProvider));
  ASSERT_TRUE(SpinUntil([&] { return Named("StatusItem")->property("isOn").toBool(); }, 5s));
}

TEST_F(SettingsScreen, TheApplicationAndAdvancedPagesHoldTheirRows) {
  // Puts both pages side by side in one window, so a single load is enough to look for the rows of
  // either.
  ASSERT_NO_FATAL_FAILURE(LoadBody("Row { anchors.fill: parent; ApplicationSettingView { width: 500; height: 700 } "
                                   "AdvancedConfigView { width: 500; height: 700 } }"));
  for (const char* row : {"MinimizeItem", "AutoLaunchItem", "SilentLaunchItem", "AutoRunItem", "AnimateTabItem",
                          "CloseConnectionsItem", "UsageItem", "AutoCheckUpdateItem", "networkEntry", "dnsEntry",
                          "addedRulesEntry", "scriptEntry"})
    EXPECT_NE(Named(row), nullptr) << row;
  ASSERT_NO_FATAL_FAILURE(Tap("AutoLaunchItem"));
  EXPECT_TRUE(c.Read(providers::appSettingProvider).autoLaunch);
  ASSERT_NO_FATAL_FAILURE(Tap("dnsEntry"));
  // In the wide layout the entry opens its page in a side sheet. The sheet's content is the page
  // object itself, which is why its object name identifies it.
  QObject* sheet = Shown("Sheets");
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->property("maxWidth").toReal(), 400);
  EXPECT_FALSE(sheet->property("blur").toBool());
  QObject* content = sheet->property("content").value<QObject*>();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->objectName(), QStringLiteral("dnsView"));
}

TEST_F(SettingsScreen, TheListEditorRefusesADuplicateAndAnEmptiedListIsWritten) {
  ASSERT_NO_FATAL_FAILURE(Load("NetworkView"));
  ASSERT_NO_FATAL_FAILURE(Tap("BypassDomainItem"));
  QObject* sheet = Shown("Sheets");
  ASSERT_NE(sheet, nullptr);
  QObject* editor = sheet->property("content").value<QObject*>();
  ASSERT_NE(editor, nullptr);

  // The index -1 asks for a new entry instead of changing an existing one.
  QMetaObject::invokeMethod(editor, "openEditor", Q_ARG(QVariant, -1));
  QPointer<QObject> add = Shown("Modal");
  ASSERT_NE(add, nullptr);
  QObject* value = In(add, "valueField");
  ASSERT_NE(value, nullptr);
  // Already in the default bypass list, so it must be refused with a message in the dialog, which
  // stays open for another try.
  value->setProperty("text", QStringLiteral("localhost"));
  QMetaObject::invokeMethod(add, "submit");
  EXPECT_EQ(add->property("valueError").toString(), T().existsTip(T().value()));
  EXPECT_TRUE(add->property("opened").toBool());
  value->setProperty("text", QStringLiteral("*.corp"));
  QMetaObject::invokeMethod(add, "submit");
  ASSERT_TRUE(SpinUntil([&] { return !add || !add->property("visible").toBool(); }, 5s));
  // The 17 default entries and "*.corp" make 18. Had the refused duplicate been added as well,
  // there would be 19.
  ASSERT_TRUE(SpinUntil([&] { return editor->property("current").toList().size() == 18; }, 5s));

  // A back request with a selection only clears it; the next one closes
  // the page with the emptied list.
  QMetaObject::invokeMethod(editor, "selectAll");
  QMetaObject::invokeMethod(editor, "deleteSelected");
  // Starts a selection again after the deletion has emptied the list. The key need not be an
  // entry: any selected key puts the editor in selecting mode.
  QMetaObject::invokeMethod(editor, "toggleSelect", Q_ARG(QVariant, QStringLiteral("x")));
  EXPECT_TRUE(editor->property("selecting").toBool());
  QMetaObject::invokeMethod(editor, "back");
  EXPECT_FALSE(editor->property("selecting").toBool());
  // The deletion has so far touched only the editor's copy; the stored list is still full until
  // the page closes.
  EXPECT_FALSE(c.Read(providers::networkSettingProvider).bypassDomain.empty());
  QMetaObject::invokeMethod(editor, "back");
  // An empty list must be stored as empty and not be taken for "no change" or replaced by the
  // defaults.
  ASSERT_TRUE(SpinUntil([&] { return c.Read(providers::networkSettingProvider).bypassDomain.empty(); }, 5s));
}

TEST_F(SettingsScreen, ThePortsResetAsksFirstAndKeepsTheDialogWhenCancelled) {
  // Stores two ports that differ from the defaults before the page is loaded. The extra section
  // counts as closed, otherwise the three zeros would fail the range and nothing would be written.
  ASSERT_TRUE(SettingsModel(LocalServices(c, actions)).submitPorts(L({"9100", "9101", "0", "0", "0"}), false));
  ASSERT_NO_FATAL_FAILURE(Load("ConfigView"));
  ASSERT_NO_FATAL_FAILURE(Tap("PortItem"));
  QPointer<QObject> ports = Shown("Modal");
  ASSERT_NE(ports, nullptr);
  EXPECT_EQ(ports->property("texts").toStringList(), L({"9100", "9101", "0", "0", "0"}));
  // Typed but not submitted, so the dialog shows 9200 while 9100 is stored. After the cancelled
  // reset both must be as they are now.
  QMetaObject::invokeMethod(ports, "setText", Q_ARG(QVariant, 0), Q_ARG(QVariant, QStringLiteral("9200")));
  for (bool confirm : {false, true}) {
    QMetaObject::invokeMethod(ports, "_handleReset");
    QObject* ask = nullptr;
    ASSERT_TRUE(SpinUntil([&] {
      // The ports dialog stays open underneath and would satisfy the other conditions itself, so
      // it has to be ruled out before the confirmation counts as found.
      ask = Last("Modal");
      return ask && ask != ports && ask->property("opened").toBool();
    }, 5s));
    EXPECT_EQ(ask->property("message").toString(), T().resetTip());
    QMetaObject::invokeMethod(ask, "closeWith", Q_ARG(QVariant, confirm));
    if (!confirm) {
      // Once the confirmation is gone, the ports dialog is the last one again. This also keeps the
      // next round from picking up the old confirmation.
      ASSERT_TRUE(SpinUntil([&] { return Last("Modal") == ports; }, 5s));
      Spin(50ms);
      EXPECT_TRUE(ports->property("visible").toBool());
      EXPECT_EQ(ports->property("texts").toStringList().value(0), QStringLiteral("9200"));
      EXPECT_EQ(Patch().mixedPort, 9100);
    }
  }
  // The confirmed reset stores the defaults at once, with no further submit, and closes the ports
  // dialog as well.
  ASSERT_TRUE(SpinUntil([&] { return Patch().mixedPort == 7892 && Patch().port == 0; }, 5s));
  ASSERT_TRUE(SpinUntil([&] { return !ports || !ports->property("visible").toBool(); }, 5s));
}

TEST_F(SettingsScreen, EveryRowOfThePagesIsBoundToTheFieldOfItsTable) {
  // The two VPN rows are placed next to the four pages, so that the table's entries for them can
  // be found in the same window.
  ASSERT_NO_FATAL_FAILURE(LoadBody("Row { anchors.fill: parent; ConfigView { width: 250; height: 700 } "
                                   "NetworkView { width: 250; height: 700 } ApplicationSettingView { width: 250; height: 700 } "
                                   "DnsView { width: 250; height: 700 } VPNItem {} VpnSystemProxyItem {} }"));
  int rows = 0;
  for (const auto& tc : RowCases()) {
    // "PortItem socks" is not an object name, and PortItem itself is bound to its first field, the
    // mixed port.
    if (std::string_view(tc.row).find(' ') != std::string_view::npos) continue;  // a second field of one row
    SCOPED_TRACE(tc.row);
    QObject* row = Named(tc.row);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->property("record").toString(), S(tc.record));
    EXPECT_EQ(row->property("path").toString(), S(tc.path));
    ++rows;
  }
  // The table has 37 entries, one of them with a space in its name. The fixed number makes sure
  // that the loop did not pass over rows unnoticed.
  EXPECT_EQ(rows, 36);
}

// Follows an editor opened as a page of the navigator instead of in a sheet. The result has to
// reach the row by this way too, and the order of the nameservers is part of it.
TEST_F(SettingsScreen, InTheMobileLayoutAnEditorIsAFullPageThatHandsBackItsList) {
  ASSERT_NO_FATAL_FAILURE(
      LoadBody("Navigator { objectName: \"navigator\"; anchors.fill: parent; initialItem: DnsView {} }", 380));
  ASSERT_NO_FATAL_FAILURE(Tap("NameserverItem"));
  QObject* editor = nullptr;
  // The editor is a page once the container transform has handed it to the navigator.
  QObject* nav = Named("navigator");
  ASSERT_NE(nav, nullptr);
  // All parts of the condition are needed: the editor can be found while it is still in the
  // opening sheet, so the test waits until no sheet is left, the navigator holds two pages and its
  // transition is over. Calling back any earlier could close the wrong thing.
  ASSERT_TRUE(SpinUntil(
      [&] {
        editor = Named("inputListEditor");
        return editor && !SheetOpen() && nav->property("depth").toInt() == 2 && !nav->property("busy").toBool();
      },
      5s));
  EXPECT_EQ(editor->property("current").toStringList(), L({"https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"}));
  // Moves the second entry to the front. The set of servers stays the same, so only a list written
  // back in order passes the last check.
  QMetaObject::invokeMethod(editor, "move", Q_ARG(QVariant, 1), Q_ARG(QVariant, 0));
  QMetaObject::invokeMethod(editor, "back");
  ASSERT_TRUE(SpinUntil([&] { return Patch().dns.nameserver == StringList{"https://dns.alidns.com/dns-query", "https://doh.pub/dns-query"}; }, 5s));
}

}  // namespace
}  // namespace talvane::views::config
