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
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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
#include "core/kernel/rules/provider/qtb.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "testsupport/netns.hpp"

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
  const auto names = ostrel::config::GetProxyNameList();
  for (const auto& n : *names) {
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

// A server that answers every GET by the mode the test sets: good content
// for its path, or a hostile answer (an endless body, a declared 5 GiB, a
// gzip bomb, a zstd bomb).
class HostileServer {
 public:
  explicit HostileServer(std::map<std::string, std::string> good) : good_(std::move(good)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        conns_.push_back(c);
        serving_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~HostileServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : serving_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void SetMode(const std::string& mode, std::string body = {}) {
    std::lock_guard lk(mu_);
    mode_ = mode;
    body_ = std::move(body);
  }

 private:
  void Serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    std::string mode, body;
    {
      std::lock_guard lk(mu_);
      mode = mode_;
      body = body_;
    }
    if (mode == "good") {
      const std::string& doc = good_[path];
      (void)host_test::WriteAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(doc.size()) +
                                       "\r\nConnection: close\r\n\r\n" + doc);  // a client gone early is its own business
    } else if (mode == "endless") {
      const std::string chunk(64 * 1024, 'x');
      bool ok = host_test::WriteAll(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      while (ok && !stop_) ok = host_test::WriteAll(c, chunk);
    } else if (mode == "declared") {
      // Five GiB announced, nothing sent: only a client that reads the body
      // waits here, until its time-out.
      if (host_test::WriteAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\n"))
        while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
    } else {
      // "qtb": the bytes as they are; "gzip", "zstd": the body so encoded.
      const std::string encoding = mode == "qtb" ? "" : "Content-Encoding: " + mode + "\r\n";
      (void)host_test::WriteAll(c, "HTTP/1.1 200 OK\r\n" + encoding + "Content-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    ::shutdown(c, SHUT_WR);
  }

  std::map<std::string, std::string> good_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string mode_ = "good", body_;
  std::vector<int> conns_;
  std::thread accept_;
  std::vector<std::thread> serving_;
};

std::string BigEndian64(std::uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  return out;
}

// A qtb domain set whose first list claims 2^40 words, followed by frames of
// zeros that decode to 20 times 16 MiB: a few kilobytes on the wire.
std::string ZstdBomb() {
  std::string out = ostrel::rules::provider::WriteQtb(ostrel::constant::provider::RuleBehavior::Domain, 1,
                                                      "\x01" + BigEndian64(std::uint64_t{1} << 40));
  const std::string zeros(16 << 20, '\0');
  std::string frame(ZSTD_compressBound(zeros.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 1));
  for (int i = 0; i < 20; ++i) out += frame;
  return out;
}

// Every download a provider or a GEO update makes through the pipe has a
// size limit: a hostile answer fails with a clear error before it fills
// memory, and the content in force stays.
TEST(ExternalProviders, HostileDownloadsAreRefusedAndTheContentInForceStays) {
  InProcessCore core;
  ASSERT_TRUE(core.Ready());
  const std::string proxies = "proxies:\n  - {name: p1, type: socks5, server: 127.0.0.1, port: 1}\n"
                              "  - {name: p2, type: socks5, server: 127.0.0.1, port: 2}\n";
  HostileServer server({{"/proxies.yaml", proxies}, {"/rules.txt", "a.test\nb.test\nc.test\n"}});
  core.dir().Write("config.yaml",
                   "proxy-providers:\n"
                   "  sub: {type: http, url: '" + server.Url("/proxies.yaml") + "', health-check: {enable: false}}\n"
                   "rule-providers:\n"
                   "  text: {type: http, behavior: domain, format: text, url: '" + server.Url("/rules.txt") + "'}\n"
                   "  packed: {type: http, behavior: domain, format: qtb, url: '" + server.Url("/rules.qtb") +
                   "', payload: [kept.test]}\n"
                   "geox-url: {geosite: '" + server.Url("/geosite.dat") + "'}\n"
                   "proxy-groups:\n  - {name: Sub, type: select, use: [sub]}\n"
                   "rules:\n  - RULE-SET,text,REJECT\n  - MATCH,DIRECT\n");
  ASSERT_EQ(core.Setup(), "");
  for (const char* name : {"sub", "text"}) ASSERT_TRUE(core.WaitLoaded(name)) << name;
  ASSERT_TRUE(ParseText(core.Call("getExternalProviders")).is_array());
  auto count = [&](const char* name) { return ParseText(core.Call("getExternalProvider", name))["count"]; };
  ASSERT_EQ(count("sub"), 2);
  ASSERT_EQ(count("text"), 3);
  ASSERT_EQ(count("packed"), 1) << "the payload until a load succeeds";

  std::string gzipBomb = testsupport::Shell("head -c 100M /dev/zero | gzip -1 -c");
  ASSERT_GT(gzipBomb.size(), 1000u);
  const std::string zstdBomb = ZstdBomb();
  const std::string limit = " (the default)";
  struct Case {
    std::string mode, body, provider, reply;
  };
  const Case cases[] = {
      {"endless", "", "sub", "response body too large: longer than size-limit 67108864" + limit},
      {"endless", "", "text", "response body too large: longer than size-limit 67108864" + limit},
      {"declared", "", "sub", "response body too large: 5368709120 bytes declared, more than size-limit 67108864" + limit},
      {"declared", "", "text", "response body too large: 5368709120 bytes declared, more than size-limit 67108864" + limit},
      // Nothing is decoded on the way, and a body encoded unasked is no
      // document: it is refused as it comes.
      {"gzip", gzipBomb, "sub", "http: the server sent a gzip-encoded body, which was not asked for"},
      {"gzip", gzipBomb, "text", "http: the server sent a gzip-encoded body, which was not asked for"},
      {"zstd", zstdBomb, "text", "http: the server sent a zstd-encoded body, which was not asked for"},
      // A qtb rule set is a zstd stream: decoded, it is bounded.
      {"qtb", zstdBomb, "packed", "zstd: the stream decodes to more than 268435456 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.provider);
    server.SetMode(c.mode, c.body);
    const Json reply = core.Call("updateExternalProvider", c.provider);
    ASSERT_TRUE(reply.is_string()) << reply.dump().substr(0, 300);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(count("sub"), 2);
    EXPECT_EQ(count("text"), 3);
    EXPECT_EQ(count("packed"), 1);
  }
  const Json members = core.Call("getProxies")["proxies"]["Sub"]["all"];
  EXPECT_EQ(members, (Json{"p1", "p2"})) << "the group keeps the proxies in force";

  // The GEO data: its own limit, the file in force untouched.
  core.dir().Write("GeoSite.dat", "old data");
  for (const char* mode : {"endless", "declared"}) {
    server.SetMode(mode);
    const Json reply = core.Call("updateGeoData", Json{{"geo-type", "GEOSITE"}, {"geo-name", "GeoSite.dat"}}.dump());
    EXPECT_EQ(reply, std::string("can't download GeoSite database file: response body too large: ") +
                         (mode == std::string("endless") ? "more than 134217728 bytes"
                                                         : "5368709120 bytes declared, more than 134217728"))
        << mode;
    EXPECT_EQ(ostrel::testing::geo::ReadFile(core.dir().Join("GeoSite.dat")), "old data") << mode;
  }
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
