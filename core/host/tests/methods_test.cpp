// Methods of the host in this process, on a pipe the test serves: groups
// whose providers hold nothing yet, the provider methods over real file
// providers, and the country lookup over a small database the test writes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/host/action.hpp"
#include "core/host/config_methods.hpp"
#include "core/host/server.hpp"
#include "core/host/tests/pipe_client.hpp"
#include "core/kernel/component/tests/geo_fixtures.hpp"
#include "core/kernel/config/config.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/hub/selector.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace talvane::core {
namespace {

using host_test::Json;
using namespace std::chrono_literals;

// The host serving the test's pipe, initialised with the pipe's folder as
// its home.
class InProcessCore {
 public:
  InProcessCore() {
    static std::once_flag once;
    std::call_once(once, [] {
      ostrel::hub::executor::InstallServices();
      InstallEventHooks();
    });
    server_ = std::thread([this] { (void)startServer(pipe_.path(), Dispatch); });
    accepted_ = pipe_.Accept();
    if (accepted_) inited_ = pipe_.Call("initVorta", Json{{"home-dir", pipe_.dir().path()}, {"version", 10}}.dump()) == true;
  }
  ~InProcessCore() {
    pipe_.Close();
    server_.join();
  }
  bool Ready() const { return accepted_ && inited_; }
  host_test::PipeServer& pipe() { return pipe_; }
  const host_test::TempDir& dir() { return pipe_.dir(); }
  Json Call(const std::string& method, const Json& data = nullptr) {
    auto r = pipe_.WaitReply(pipe_.Send(method, data), 30s);
    return r ? (*r)["data"] : Json();
  }
  Json Setup() { return Call("setupConfig", Json{{"selected-map", Json::object()}}.dump()); }
  // Waits for count "loaded" events of the name (a proxy and a rule
  // provider may share one).
  bool WaitLoaded(const std::string& name, int count = 1) {
    for (int i = 0; i < 2000; ++i) {
      int n = 0;
      for (const auto& e : pipe_.Events()) n += e.is_object() && e["type"] == "loaded" && e["data"] == name;
      if (n >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  host_test::PipeServer pipe_;
  std::thread server_;
  bool accepted_ = false;
  bool inited_ = false;
};

Json ParseText(const Json& reply) {
  if (!reply.is_string() || reply.get<std::string>().empty()) return nullptr;
  return Json::parse(reply.get<std::string>(), nullptr, false);
}

// A client asks for the groups right after applying a profile, while the
// providers under them are empty, missing or still downloading; every group
// then has only its stand-in member, made afresh on each call.
TEST(GroupsOverProviders, ProxiesAndChoicesRightAfterSetup) {
  // Its download stays under way until the test ends.
  host_test::WebServer slow(host_test::WebServer::Replies::Held);
  InProcessCore core;
  ASSERT_TRUE(core.Ready());
  core.dir().Write("providers/empty.yaml", "proxies: []\n");
  core.dir().Write("config.yaml",
                   "proxy-providers:\n"
                   "  empty: {type: file, path: ./providers/empty.yaml, health-check: {enable: false}}\n"
                   "  missing: {type: file, path: ./providers/missing.yaml, health-check: {enable: false}}\n"
                   "  slow: {type: http, url: 'http://127.0.0.1:" +
                       std::to_string(slow.Port()) +
                       "/sub', path: ./providers/slow.yaml, interval: 0, health-check: {enable: false}}\n"
                       "proxy-groups:\n"
                       "  - {name: Empty, type: select, use: [empty]}\n"
                       "  - {name: Missing, type: select, use: [missing]}\n"
                       "  - {name: Slow, type: select, use: [slow]}\n"
                       "  - {name: Fast, type: url-test, use: [slow, empty], url: 'http://127.0.0.1:1/'}\n"
                       "  - {name: Back, type: fallback, use: [missing, slow], url: 'http://127.0.0.1:1/'}\n"
                       "rules:\n"
                       "  - MATCH,DIRECT\n");
  struct Change {
    const char* group;
    const char* proxy;
    const char* reply;
  };
  const Change changes[] = {
      {"Empty", "p1", "proxy not exist"},
      {"Missing", "p1", "proxy not exist"},
      {"Slow", "p1", "proxy not exist"},
      {"Slow", "", ""},
      {"Fast", "p1", "Group is not selectable"},
      {"Back", "p1", "Group is not selectable"},
  };
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(core.Setup(), "");
    Json proxies = core.Call("getProxies");
    ASSERT_TRUE(proxies.is_object()) << proxies.dump();
    EXPECT_EQ(proxies["all"], Json::array({"GLOBAL", "Empty", "Missing", "Slow", "Fast", "Back"}));
    for (const char* g : {"Empty", "Missing", "Slow", "Fast", "Back"}) {
      const Json& members = proxies["proxies"][g]["all"];
      ASSERT_TRUE(members.is_array() && members.size() == 1) << g << ": " << proxies["proxies"][g].dump();
    }
    for (const auto& c : changes) {
      EXPECT_EQ(core.Call("changeProxy", Json{{"group-name", c.group}, {"proxy-name", c.proxy}}.dump()), c.reply)
          << c.group << " / " << c.proxy;
    }
  }
}

// The reply of getProxies, byte for byte, as one JSON tree of every proxy
// would encode it: names that need escapes, non-ASCII names, a group over
// them and one over a provider.
TEST(GetProxies, RepliesTheBytesOfTheWholeTree) {
  InProcessCore core;
  ASSERT_TRUE(core.Ready());
  core.dir().Write("providers/p.yaml",
                   "proxies:\n  - {name: \"from \\\"provider\\\"\", type: socks5, server: 127.0.0.1, port: 1081}\n");
  core.dir().Write("config.yaml",
                   "proxies:\n"
                   "  - {name: \"quote \\\" and back\\\\slash\", type: socks5, server: 127.0.0.1, port: 1080}\n"
                   "  - {name: \"tab\\there\", type: http, server: 127.0.0.1, port: 8080}\n"
                   "  - {name: \"香港 ünïcode 🚀\", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, "
                   "password: pw}\n"
                   "  - {name: plain, type: trojan, server: 127.0.0.1, port: 443, password: pw, sni: a.example}\n"
                   "proxy-providers:\n"
                   "  prov: {type: file, path: ./providers/p.yaml, health-check: {enable: false}}\n"
                   "proxy-groups:\n"
                   "  - {name: \"Grüppe\", type: select, include-all-proxies: true}\n"
                   "  - {name: Used, type: url-test, use: [prov], url: 'http://127.0.0.1:1/'}\n"
                   "rules:\n"
                   "  - MATCH,DIRECT\n");
  ASSERT_EQ(core.Setup(), "");
  ASSERT_TRUE(core.WaitLoaded("prov"));
  const std::string id = core.pipe().Send("getProxies");
  ASSERT_TRUE(core.pipe().WaitReply(id, 30s));
  // The tree, built here from what the kernel holds.
  Json proxies = Json::object();
  for (const auto& [name, p] : ostrel::tunnel::Default()->AllProxies()) {
    auto [text, e] = p->AsJSON();
    ASSERT_FALSE(e) << name;
    proxies[name] = Json::parse(text);
  }
  Json groups = Json::array({"GLOBAL"});
  for (const auto& n : *ostrel::config::GetProxyNameList()) {
    if (proxies.contains(n) && ostrel::hub::IsGroup(ostrel::tunnel::Default()->AllProxies().at(n)->Type()))
      groups.push_back(n);
  }
  EXPECT_EQ(groups, Json::array({"GLOBAL", "Grüppe", "Used"}));
  ASSERT_TRUE(proxies.contains("from \"provider\""));
  ASSERT_TRUE(proxies.contains("tab\there"));
  Json data = Json::object();
  data["proxies"] = std::move(proxies);
  data["all"] = std::move(groups);
  EXPECT_EQ(core.pipe().RawReply(id), talvane::pipe::EncodeReply(id, "getProxies", data, 0));
}

// getExternalProviders lists the set providers only, by name; the single
// provider methods work on that list.
TEST(ExternalProviders, ListedUpdatedAndSideLoaded) {
  InProcessCore core;
  ASSERT_TRUE(core.Ready());
  const std::string twoProxies =
      "proxies:\n"
      "  - {name: p1, type: socks5, server: 127.0.0.1, port: 1}\n"
      "  - {name: p2, type: socks5, server: 127.0.0.1, port: 2}\n";
  core.dir().Write("providers/local.yaml", twoProxies);
  core.dir().Write("providers/shared.yaml", twoProxies);
  core.dir().Write("rules/blocked.txt", "blocked.test\n");
  core.dir().Write("rules/shared.txt", "a.test\nb.test\nc.test\n");
  core.dir().Write("config.yaml",
                   "proxy-providers:\n"
                   "  local: {type: file, path: ./providers/local.yaml, health-check: {enable: false}}\n"
                   "  shared: {type: file, path: ./providers/shared.yaml, health-check: {enable: false}}\n"
                   "rule-providers:\n"
                   "  blocked: {type: file, behavior: domain, format: text, path: ./rules/blocked.txt}\n"
                   "  shared: {type: file, behavior: domain, format: text, path: ./rules/shared.txt}\n"
                   "proxy-groups:\n"
                   "  - {name: FromFile, type: select, use: [local]}\n"
                   "  - {name: Own, type: select, proxies: [DIRECT, REJECT]}\n"
                   "rules:\n"
                   "  - RULE-SET,blocked,REJECT\n"
                   "  - MATCH,DIRECT\n");
  ASSERT_EQ(core.Setup(), "");
  for (const char* name : {"local", "blocked"}) ASSERT_TRUE(core.WaitLoaded(name)) << name;
  ASSERT_TRUE(core.WaitLoaded("shared", 2));

  // Nothing is listed before the first getExternalProviders.
  EXPECT_EQ(core.Call("getExternalProvider", "local"), "");
  EXPECT_EQ(core.Call("updateExternalProvider", "local"), "external provider is not exist");
  EXPECT_EQ(core.Call("sideLoadExternalProvider", Json{{"providerName", "local"}, {"data", twoProxies}}.dump()),
            "external provider is not exist");

  Json list = ParseText(core.Call("getExternalProviders"));
  ASSERT_TRUE(list.is_array()) << list.dump();
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "local", "shared"}))
      << "by name, no group's own list, one entry for a shared name";
  Json local = list[1];
  std::vector<std::string> keys;
  for (const auto& [k, v] : local.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicle-type", "count", "path", "update-at",
                                            "subscription-info"}));
  EXPECT_EQ(local["type"], "Proxy");
  EXPECT_EQ(local["vehicle-type"], "File");
  EXPECT_EQ(local["count"], 2);
  EXPECT_EQ(local["path"], core.dir().Join("providers/local.yaml"));
  EXPECT_EQ(local["subscription-info"], nullptr);
  EXPECT_EQ(local["update-at"].get<std::string>().substr(0, 2), "20") << local["update-at"];
  EXPECT_EQ(list[2]["type"], "Rule") << "the rule provider wins a shared name";
  EXPECT_EQ(list[2]["count"], 3);
  EXPECT_EQ(list[0]["count"], 1);
  EXPECT_EQ(list[0]["subscription-info"], nullptr);
  EXPECT_EQ(ParseText(core.Call("getExternalProvider", "local")), local);
  EXPECT_EQ(core.Call("getExternalProvider", "nobody"), "");

  // Side loads: new content is parsed, stored and used; content that does
  // not parse changes nothing.
  const std::string threeProxies = twoProxies + "  - {name: p3, type: socks5, server: 127.0.0.1, port: 3}\n";
  EXPECT_EQ(core.Call("sideLoadExternalProvider", Json{{"providerName", "local"}, {"data", threeProxies}}.dump()), "");
  EXPECT_EQ(ParseText(core.Call("getExternalProvider", "local"))["count"], 3);
  EXPECT_EQ(ostrel::testing::geo::ReadFile(core.dir().Join("providers/local.yaml")), threeProxies);
  EXPECT_EQ(core.Call("changeProxy", Json{{"group-name", "FromFile"}, {"proxy-name", "p3"}}.dump()), "")
      << "the group sees the side-loaded proxy";
  Json bad = core.Call("sideLoadExternalProvider", Json{{"providerName", "local"}, {"data", "proxies: 5\n"}}.dump());
  ASSERT_TRUE(bad.is_string());
  EXPECT_NE(bad.get<std::string>(), "");
  EXPECT_EQ(ParseText(core.Call("getExternalProvider", "local"))["count"], 3);
  EXPECT_EQ(core.Call("sideLoadExternalProvider",
                      Json{{"providerName", "blocked"}, {"data", "x.test\ny.test\n"}}.dump()),
            "");
  EXPECT_EQ(ParseText(core.Call("getExternalProvider", "blocked"))["count"], 2);
  EXPECT_EQ(core.Call("sideLoadExternalProvider", Json{{"providerName", "nobody"}, {"data", ""}}.dump()),
            "external provider is not exist");
  Json undecodable = core.Call("sideLoadExternalProvider", "{\"providerName\": 5}");
  ASSERT_TRUE(undecodable.is_string());
  EXPECT_NE(undecodable.get<std::string>(), "");

  // An update reads the source again.
  core.dir().Write("providers/local.yaml", "proxies:\n  - {name: only, type: socks5, server: 127.0.0.1, port: 4}\n");
  EXPECT_EQ(core.Call("updateExternalProvider", "local"), "");
  EXPECT_EQ(ParseText(core.Call("getExternalProvider", "local"))["count"], 1);
  EXPECT_EQ(core.Call("updateExternalProvider", "nobody"), "external provider is not exist");
}

TEST(CountryCode, LooksTheAddressUpInTheIPDatabase) {
  InProcessCore core;
  ASSERT_TRUE(core.Ready());
  core.dir().Write("config.yaml", "rules:\n  - MATCH,DIRECT\n");
  ASSERT_EQ(core.Setup(), "");
  EXPECT_EQ(core.Call("getCountryCode", "1.2.3.4"), "") << "no database: no country, and the core keeps running";

  ostrel::testing::geo::MmdbWriter w("GeoLite2-Country");
  w.Insert("1.2.0.0/16", ostrel::testing::geo::CountryRecord("HK"));
  w.Insert("1.2.3.0/24", ostrel::testing::geo::CountryRecord("CN"));
  ostrel::testing::geo::WriteFile(core.dir().Join("Country.mmdb"), w.Build());
  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"1.2.3.4", "cn"}, {"1.2.200.1", "hk"}, {"9.9.9.9", ""}, {"not an address", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core.Call("getCountryCode", c.text), c.code) << c.text;
  EXPECT_EQ(core.Call("getIsInit"), true);
}

TEST(GeoData, TypesOutsideTheFourUpdateNothing) {
  InProcessCore core;
  ASSERT_TRUE(core.Ready());
  for (const char* type : {"mmdb", "GeoIP", "", "COUNTRY"}) {
    EXPECT_EQ(core.Call("updateGeoData", Json{{"geo-type", type}, {"geo-name", "x.dat"}}.dump()), "") << type;
  }
  Json undecodable = core.Call("updateGeoData", "[1]");
  ASSERT_TRUE(undecodable.is_string());
  EXPECT_NE(undecodable.get<std::string>(), "");
  EXPECT_FALSE(std::filesystem::exists(core.dir().Join("x.dat")));
}

struct SocketOptions {
  int keepAlive = -1, idle = -1, interval = -1;
};

// The options of this process's socket whose peer is the given address:
// the core's end of a connection the test opened.
std::optional<SocketOptions> AcceptedEnd(const sockaddr_in& peer) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return std::nullopt;
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      sockaddr_in a{};
      socklen_t len = sizeof a;
      if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
          a.sin_port != peer.sin_port || a.sin_addr.s_addr != peer.sin_addr.s_addr) {
        continue;
      }
      SocketOptions o;
      socklen_t n = sizeof(int);
      ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &o.keepAlive, &n);
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.idle, &n);
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.interval, &n);
      ::closedir(d);
      return o;
    }
    ::closedir(d);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The keep-alive keys reach the sockets the local listeners accept; a
// listener opened after a change takes the new settings.
TEST(ListenerKeepAlive, AcceptedConnectionsCarryTheConfiguredOptions) {
  InProcessCore core;
  ASSERT_TRUE(core.Ready());
  struct Case {
    std::string keys;
    SocketOptions want;
  };
  const Case cases[] = {
      {"keep-alive-idle: 7\nkeep-alive-interval: 3\n", {1, 7, 3}},
      {"keep-alive-idle: 40\nkeep-alive-interval: 11\n", {1, 40, 11}},
      {"", {1, 15, 15}},  // unset: 15 seconds each
      {"disable-keep-alive: true\nkeep-alive-idle: 7\n", {0, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::uint16_t port = host_test::FreePort();
    core.dir().Write("config.yaml", "mixed-port: " + std::to_string(port) + "\n" + c.keys + "rules:\n  - MATCH,DIRECT\n");
    ASSERT_EQ(core.Setup(), "");
    ASSERT_EQ(core.Call("startListener"), true);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    auto got = AcceptedEnd(self);
    ::close(fd);
    ASSERT_TRUE(got) << "no accepted socket found";
    EXPECT_EQ(got->keepAlive, c.want.keepAlive);
    if (c.want.keepAlive == 1) {
      EXPECT_EQ(got->idle, c.want.idle);
      EXPECT_EQ(got->interval, c.want.interval);
    }
  }
  EXPECT_EQ(core.Call("stopListener"), true);
}

// While an apply holds the core lock, the actions queued behind it (more
// than there are request threads) leave the others answering: the
// initialisation flag, traffic and memory.
TEST(CoreLock, ActionsWithoutTheLockAnswerWhileItIsHeld) {
  InProcessCore core;
  ASSERT_TRUE(core.Ready());
  std::vector<std::string> queued;
  {
    std::lock_guard lk(CoreMutex());
    // First one that replies from a task of its own, which takes the lock
    // there.
    for (int i = 0; i < 20; ++i) queued.push_back(core.pipe().Send("getCountryCode", "1.1.1.1"));
    for (int i = 0; i < 40; ++i) queued.push_back(core.pipe().Send(i % 2 ? "getProxies" : "getConnections"));
    for (const char* m : {"getIsInit", "getTraffic", "getMemory"}) {
      SCOPED_TRACE(m);
      EXPECT_TRUE(core.pipe().WaitReply(core.pipe().Send(m), 10s)) << "no answer while the lock is held";
    }
  }
  for (const std::string& id : queued) EXPECT_TRUE(core.pipe().WaitReply(id, 20s)) << id;
}

}  // namespace
}  // namespace talvane::core

// The kernel's tasks (downloads still under way, health checks) outlive the
// tests as they outlive the core's own main: end the process the way the
// core does, without running static destructors beneath them.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
