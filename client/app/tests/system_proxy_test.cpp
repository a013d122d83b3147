/*
 * Checks that the desktop's proxy settings point at the client while it runs and return to the
 * user's own values afterwards, on GNOME and on KDE. The GNOME tests mostly run the real gsettings
 * on a private key file, while the KDE tests put shell scripts in place of the KDE config tools. A
 * start first saves the values it replaces in a backup file, and a stop writes them back and
 * empties that file. Since the file alone carries the saved values, a new object with the same
 * path can finish what an earlier one left behind. The conversions between host lists and GVariant
 * text are tested on their own.
 */
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "client/app/linux/system_proxy.hpp"
#include "client/app/managers.hpp"
#include "client/app/shell_providers.hpp"
#include "client/app/system_action.hpp"
#include "client/app/tests/support.hpp"
#include "client/common/record.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::app {
namespace {

using namespace test;
using namespace talvane::providers;

// gsettings keeps its values in a key file of the test's own folder, so that
// every gsettings process (the client's and the test's) sees the same ones.
class GnomeSettings {
 public:
  // Child processes inherit both variables. The keyfile backend stores the values under
  // XDG_CONFIG_HOME, so the desktop settings of whoever runs the tests are not touched.
  GnomeSettings() : config_("XDG_CONFIG_HOME", dir_.Path()), backend_("GSETTINGS_BACKEND", "keyfile") {}
  // Returns the value as GVariant text, so strings keep their quotes ('auto') while numbers have
  // none (3128). Expected values have to be written the same way.
  std::string Get(const std::string& schema, const std::string& key) {
    QProcess p;
    p.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QString::fromStdString(schema), QString::fromStdString(key)});
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
  }
  // The value must be GVariant text, quotes included. The function returns void because ASSERT_EQ
  // needs that, and a failed assertion leaves only this helper, not the test that called it.
  void Set(const std::string& schema, const std::string& key, const std::string& value) {
    QProcess p;
    p.start(QStringLiteral("gsettings"), {QStringLiteral("set"), QString::fromStdString(schema),
                                          QString::fromStdString(key), QString::fromStdString(value)});
    p.waitForFinished(5000);
    ASSERT_EQ(p.exitCode(), 0) << schema << " " << key;
  }
  std::string Join(const std::string& n) const { return dir_.Join(n); }

 private:
  // Comes before the variables because config_ takes its path. On destruction the variables are
  // restored first and the folder is removed last.
  testsupport::TempDir dir_{"talvane-gsettings"};
  ScopedEnv config_, backend_;
};

// Mode and ignore-hosts belong to the parent schema, host and port to one child schema per
// protocol.
constexpr const char* kProxy = "org.gnome.system.proxy";
constexpr const char* kHttp = "org.gnome.system.proxy.http";
constexpr const char* kSocks = "org.gnome.system.proxy.socks";

// The user's own settings before the client runs.
void SetUserProxy(GnomeSettings& g) {
  // The mode is neither the 'manual' of a running client nor the 'none' of a plain switch-off, so
  // only a real restore brings it back.
  g.Set(kProxy, "mode", "'auto'");
  g.Set(kHttp, "host", "'corp-proxy.internal'");
  g.Set(kHttp, "port", "3128");
  g.Set(kProxy, "ignore-hosts", "['localhost', '10.0.0.0/8']");
}

void ExpectUserProxy(GnomeSettings& g) {
  EXPECT_EQ(g.Get(kProxy, "mode"), "'auto'");
  EXPECT_EQ(g.Get(kHttp, "host"), "'corp-proxy.internal'");
  EXPECT_EQ(g.Get(kHttp, "port"), "3128");
  // SetUserProxy leaves the SOCKS host alone, so a restore also has to clear a host that the
  // client filled in where the user had none.
  EXPECT_EQ(g.Get(kSocks, "host"), "''");
  EXPECT_EQ(g.Get(kProxy, "ignore-hosts"), "['localhost', '10.0.0.0/8']");
}

TEST(GVariantText, QuotesTextsAndLists) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"plain", "'plain'"}, {"it's", "'it\\'s'"}, {"a\\b", "'a\\\\b'"}, {"", "''"}};
  for (const auto& [in, want] : texts) EXPECT_EQ(GVariantString(in), want) << in;
  // An empty list carries its type, because a bare [] does not tell the GVariant parser what its
  // elements are.
  EXPECT_EQ(GVariantStringArray({}), "@as []");
  EXPECT_EQ(GVariantStringArray({"*.lan", "o'k"}), "['*.lan', 'o\\'k']");
}

// gsettings switches to double quotes for a text with an apostrophe, so both kinds of quotes and
// the backslash escapes have to be read. Text that is not a complete list gives an empty result
// and not the part read so far.
TEST(GVariantText, StringArraysAsGsettingsPrintsThemAreRead) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V want;
  } cases[] = {
      {"@as []", {}},
      {"[]", {}},
      {"['localhost', '127.0.0.0/8', '::1']", {"localhost", "127.0.0.0/8", "::1"}},
      {"['corp.example']", {"corp.example"}},
      {"['o\\'k', \"it's\"]", {"o'k", "it's"}},
      {"['a\\\\b']", {"a\\b"}},
      {"['unended", {}},
      {"'not a list'", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGVariantStringArray(c.text), c.want) << c.text;
  // The first list keeps its place, and the second adds what is new: localhost is in both and
  // appears once, and the empty entry is dropped.
  EXPECT_EQ(MergedBypass({"corp.example", "localhost"}, {"localhost", "*.lan", ""}),
            (V{"corp.example", "localhost", "*.lan"}));
}

// "*zhihu.com" has no dot after the star and turns into two entries, the domain and "*.zhihu.com".
// "*.lan" and a lone "*" stay as they are, while the repeated and the empty entry disappear.
TEST(GnomeIgnoreHosts, NameSuffixesBecomeTheDomainAndItsSubdomains) {
  EXPECT_EQ(GnomeIgnoreHosts({"*zhihu.com", "*.lan", "localhost", "192.168.0.0/16", "*zhihu.com", "*", ""}),
            (std::vector<std::string>{"zhihu.com", "*.zhihu.com", "*.lan", "localhost", "192.168.0.0/16", "*"}));
}

// Goes through a whole life of the client: stopped, running, then the exit sequence. The system
// proxy switch is on from the beginning, so the first part shows that the switch alone changes
// nothing while the client is stopped.
TEST(GnomeSystemProxy, PointsAtTheMixedPortWhileRunningAndRestoresOnQuit) {
  GnomeSettings g;
  SetUserProxy(g);
  state::Container c(BuildConfigOverrides(Config{}));
  auto net = c.Read(networkSettingProvider);
  net.systemProxy = true;
  net.bypassDomain = {"*.lan", "*zhihu.com"};
  c.NotifierOf(networkSettingProvider).Set(net);
  auto patch = c.Read(patchVortaConfigProvider);
  patch.mixedPort = 17890;
  c.NotifierOf(patchVortaConfigProvider).Set(patch);

  GnomeSystemProxy proxy(g.Join("backup.json"));
  ProxyManager manager(c, &proxy);
  // Stopped at start-up: the user's settings stay as they are.
  ASSERT_TRUE(WaitUntil([&] { return manager.Queued() == 0; }));
  ExpectUserProxy(g);

  // The proxy starts.
  c.NotifierOf(runTimeProvider).Set(int64_t{0});
  // A run time of 0 already means running. The mode is awaited together with the queue, so that a
  // queue seen empty before the start was taken up does not end the wait.
  ASSERT_TRUE(WaitUntil([&] { return manager.Queued() == 0 && g.Get(kProxy, "mode") == "'manual'"; }));
  // HTTP, HTTPS and SOCKS all get the same port, since the mixed port serves them all.
  for (const char* schema : {kHttp, "org.gnome.system.proxy.https", kSocks}) {
    EXPECT_EQ(g.Get(schema, "host"), "'127.0.0.1'") << schema;
    EXPECT_EQ(g.Get(schema, "port"), "17890") << schema;
  }
  // The user's own exceptions first, then ours.
  EXPECT_EQ(g.Get(kProxy, "ignore-hosts"), "['localhost', '10.0.0.0/8', '*.lan', 'zhihu.com', '*.zhihu.com']");

  // Quitting: the exit sequence puts the user's settings back before the
  // process ends.
  bool ended = false;
  // forceExit only sets a flag here, so the test process survives the exit sequence and can look
  // at the settings afterwards.
  SystemAction::Deps d;
  d.proxy = &proxy;
  d.forceExit = [&] { ended = true; };
  SystemAction system(c, std::move(d));
  QElapsedTimer t;
  t.start();
  system.HandleExit();
  ASSERT_TRUE(WaitUntil([&] { return ended; }, std::chrono::seconds(3)));
  // An end before kHardExit shows that the sequence got through by itself and was not cut off by
  // that limit.
  EXPECT_LT(t.elapsed(), SystemAction::kHardExit.count());
  // On a loaded machine the gsettings processes can outlast the proxy step's
  // bound; the restore it started still runs to its end, whose last act is
  // the emptied backup, and is waited for here (a process that ended would
  // have ended it too; this one must not leave it running).
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(g.Join("backup.json")).empty(); }, std::chrono::seconds(10)));
  // The condition never holds, so this simply runs the loop for another 100 ms, and the false it
  // returns is expected.
  WaitUntil([] { return false; }, std::chrono::milliseconds(100));
  ExpectUserProxy(g);
}

// The first object is destroyed without a stop, as after a crash, so the settings still point at
// port 7890 and only the backup file knows the user's values.
TEST(GnomeSystemProxy, ABackupLeftByAnAbruptEndIsRestoredByTheNextStop) {
  GnomeSettings g;
  SetUserProxy(g);
  {
    GnomeSystemProxy first(g.Join("backup.json"));
    ASSERT_EQ(Await(first.StartProxy(7890, {})), std::optional<bool>(true));
    ASSERT_EQ(g.Get(kHttp, "port"), "7890");
  }  // ends without a stop
  GnomeSystemProxy next(g.Join("backup.json"));
  EXPECT_EQ(Await(next.StopProxy()), std::optional<bool>(true));
  ExpectUserProxy(g);
  EXPECT_TRUE(ReadAll(g.Join("backup.json")).empty());
  // With nothing to restore, a stop switches off only a setting that points
  // at this machine; the user's own proxy stays.
  g.Set(kProxy, "mode", "'manual'");
  EXPECT_EQ(Await(next.StopProxy()), std::optional<bool>(true));
  EXPECT_EQ(g.Get(kProxy, "mode"), "'manual'");
  g.Set(kHttp, "host", "'127.0.0.1'");
  EXPECT_EQ(Await(next.StopProxy()), std::optional<bool>(true));
  EXPECT_EQ(g.Get(kProxy, "mode"), "'none'");
}

// Both tools are replaced by scripts that log their arguments, so a single call would show. Ports
// 0 and -1 must make the start report false before any tool runs.
TEST(SystemProxy, AnInvalidPortNeverReachesTheDesktop) {
  FakeBin bin;
  bin.Add("gsettings", "#!/bin/sh\necho \"$@\" >> " + bin.Join("calls") + "\n");
  bin.Add("kwriteconfig5", "#!/bin/sh\necho \"$@\" >> " + bin.Join("calls") + "\n");
  GnomeSystemProxy gnome("");
  KdeSystemProxy kde;
  EXPECT_EQ(Await(gnome.StartProxy(0, {})), std::optional<bool>(false));
  EXPECT_EQ(Await(kde.StartProxy(-1, {})), std::optional<bool>(false));
  // ReadAll also returns an empty text for a file that does not exist, which is the case when
  // neither script ran.
  EXPECT_EQ(ReadAll(bin.Join("calls")), "");
}

// The script ends each argument with a bar, so the log shows where arguments begin and end even
// though "Proxy Settings" and the proxy values contain spaces.
TEST(KdeSystemProxy, WritesKioslavercThroughKwriteconfig) {
  FakeBin bin;
  bin.Add("kwriteconfig5", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> " + bin.Join("calls") +
                               "\necho >> " + bin.Join("calls") + "\n");
  KdeSystemProxy kde;
  ASSERT_EQ(Await(kde.StartProxy(7890, {"*.lan", "localhost"})), std::optional<bool>(true));
  ASSERT_EQ(Await(kde.StopProxy()), std::optional<bool>(true));
  const std::string g = "--file|kioslaverc|--group|Proxy Settings|--key|";
  // The order counts as well: the addresses and exceptions are in place before ProxyType 1
  // switches them on. The stop has no backup here and writes only ProxyType 0.
  EXPECT_EQ(ReadAll(bin.Join("calls")), g + "httpProxy|http://127.0.0.1 7890|\n" + g +
                                            "httpsProxy|http://127.0.0.1 7890|\n" + g +
                                            "socksProxy|socks://127.0.0.1 7890|\n" + g +
                                            "NoProxyFor|*.lan,localhost|\n" + g + "ProxyType|1|\n" + g +
                                            "ProxyType|0|\n");
}

// kreadconfig5 and kwriteconfig5 over one file per key of the test's folder.
class KdeSettings {
 public:
  // Both scripts rely on the argument order --file, name, --group, name, --key, key, value, which
  // makes the key $6 and the value $7. A call with other options would use the wrong file. Reading
  // a missing key prints an empty line and still succeeds, because echo comes last.
  KdeSettings() {
    const std::string store = bin_.Join("kde");
    bin_.Add("kwriteconfig5", "#!/bin/sh\nmkdir -p " + store + "\nprintf '%s' \"$7\" > " + store + "/\"$6\"\necho \"$6\" >> " +
                                  bin_.Join("writes") + "\n");
    bin_.Add("kreadconfig5", "#!/bin/sh\ncat " + store + "/\"$6\" 2>/dev/null\necho\n");
  }
  // Reads the stored file directly, so it still works when a test has replaced kreadconfig5 by a
  // failing script.
  std::string Get(const std::string& key) const { return ReadAll(bin_.Join("kde/" + key)); }
  // Bypasses the script too, so values set by the test do not appear in Writes.
  void Set(const std::string& key, const std::string& value) const {
    std::filesystem::create_directories(bin_.Join("kde"));
    std::ofstream(bin_.Join("kde/" + key), std::ios::trunc) << value;
  }
  // Holds one key name per line in the order written, without the values.
  std::string Writes() const { return ReadAll(bin_.Join("writes")); }
  std::string Join(const std::string& n) const { return bin_.Join(n); }
  FakeBin& Bin() { return bin_; }

 private:
  FakeBin bin_;
};

// The two ports differ, so a mix-up of HTTP and HTTPS would show, and the empty SOCKS entry checks
// that an empty value is put back as empty. The type is already 1, so the user's manual proxy
// looks like ours except for its address.
const std::map<std::string, std::string> kKdeUserProxy = {
    {"httpProxy", "http://corp.example 3128"}, {"httpsProxy", "http://corp.example 3129"},
    {"socksProxy", ""}, {"NoProxyFor", "intranet.example"}, {"ProxyType", "1"},
};

void SetKdeUserProxy(const KdeSettings& k) {
  for (const auto& [key, value] : kKdeUserProxy) k.Set(key, value);
}

void ExpectKdeUserProxy(const KdeSettings& k) {
  for (const auto& [key, value] : kKdeUserProxy) EXPECT_EQ(k.Get(key), value) << key;
}

TEST(KdeSystemProxy, TheReplacedValuesAreKeptAndPutBackOnStop) {
  KdeSettings k;
  SetKdeUserProxy(k);
  KdeSystemProxy kde(k.Join("backup.json"));
  ASSERT_EQ(Await(kde.StartProxy(7890, {"*.lan"})), std::optional<bool>(true));
  EXPECT_EQ(k.Get("httpProxy"), "http://127.0.0.1 7890");
  EXPECT_EQ(k.Get("ProxyType"), "1");
  // The user's own exception stays one while ours are on.
  EXPECT_EQ(k.Get("NoProxyFor"), "intranet.example,*.lan");
  const Json backup = Json::parse(ReadAll(k.Join("backup.json")));
  // The backup names each value by its file and key, separated by a space.
  EXPECT_EQ(backup["kioslaverc httpProxy"], "http://corp.example 3128");
  EXPECT_EQ(backup["kioslaverc NoProxyFor"], "intranet.example");
  // A second start keeps the first snapshot, not our own values.
  ASSERT_EQ(Await(kde.StartProxy(7891, {})), std::optional<bool>(true));
  ASSERT_EQ(Await(kde.StopProxy()), std::optional<bool>(true));
  ExpectKdeUserProxy(k);
  EXPECT_TRUE(ReadAll(k.Join("backup.json")).empty());
  // The proxy type is written last on every pass.
  const std::string writes = k.Writes();
  // The log ends with the keys the stop wrote, so its tail shows what that restore wrote last.
  EXPECT_EQ(writes.substr(writes.size() - std::string("ProxyType\n").size()), "ProxyType\n");
}

TEST(KdeSystemProxy, ABackupLeftByAnAbruptEndIsRestoredByTheNextStop) {
  KdeSettings k;
  SetKdeUserProxy(k);
  {
    KdeSystemProxy first(k.Join("backup.json"));
    ASSERT_EQ(Await(first.StartProxy(7890, {})), std::optional<bool>(true));
  }  // ends without a stop
  KdeSystemProxy next(k.Join("backup.json"));
  EXPECT_EQ(Await(next.StopProxy()), std::optional<bool>(true));
  ExpectKdeUserProxy(k);
  // Nothing to restore: the user's manual proxy stays, ours goes off.
  EXPECT_EQ(Await(next.StopProxy()), std::optional<bool>(true));
  EXPECT_EQ(k.Get("ProxyType"), "1");
  k.Set("httpProxy", "http://127.0.0.1 7890");
  EXPECT_EQ(Await(next.StopProxy()), std::optional<bool>(true));
  EXPECT_EQ(k.Get("ProxyType"), "0");
}

// Without reading the old values there is nothing to put back later, so the start gives up before
// its first write. The stop cannot tell whose proxy is set either and reports false as well.
TEST(KdeSystemProxy, AnUnreadableSettingLeavesTheDesktopAlone) {
  KdeSettings k;
  SetKdeUserProxy(k);
  k.Bin().Add("kreadconfig5", "#!/bin/sh\nexit 1\n");
  KdeSystemProxy kde(k.Join("backup.json"));
  EXPECT_EQ(Await(kde.StartProxy(7890, {})), std::optional<bool>(false));
  EXPECT_EQ(k.Writes(), "");
  EXPECT_EQ(Await(kde.StopProxy()), std::optional<bool>(false));
  ExpectKdeUserProxy(k);
}

}  // namespace
}  // namespace talvane::app
