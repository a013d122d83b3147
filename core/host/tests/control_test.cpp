// The HTTP control interface of a running TalvaneCore, driven with curl and
// a WebSocket client: reply shapes, the secret, cross-origin answers, the
// streams, the static web interface, DNS-over-HTTPS and the updaters.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/pipe_client.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/component/tests/ech_fixtures.hpp"
#include "core/kernel/component/tests/geo_fixtures.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "core/kernel/dns/tests/fake_dns.hpp"
#include "testsupport/process.hpp"
#include "testsupport/wait.hpp"

namespace host_test {
namespace {

const std::string kWsClient = TALVANE_WS_CLIENT;
const std::string kSecret = "s3cret-token";

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Reply {
  int status = 0;
  std::string head;  // status line and fields, lower-cased names kept as sent
  std::string body;
  std::string Header(const std::string& name) const {
    std::regex re("\r\n" + name + ": ([^\r]*)", std::regex::icase);
    std::smatch m;
    return std::regex_search(head, m, re) ? m[1].str() : std::string();
  }
  // A body that is not JSON fails the test that reads it, saying what came,
  // and reads as null, so the checks after it fail with their own names.
  Json JSON() const {
    Json j = Json::parse(body, nullptr, false);
    if (!j.is_discarded()) return j;
    ADD_FAILURE() << "not JSON (status " << status << "): " << body.substr(0, 200);
    return nullptr;
  }
};

class Control : public ::testing::Test {
 protected:
  void Start(const std::string& extraConfig = "", bool withSecret = true, const std::string& level = "info") {
    port_ = FreePort();
    pipe_.KeepStdout();
    ui_ = pipe_.dir().path() + "/dash";
    std::filesystem::create_directories(ui_ + "/assets");
    ostrel::testpeer::WriteFile(ui_ + "/index.html", "<html>dashboard</html>");
    ostrel::testpeer::WriteFile(ui_ + "/assets/app.js", "console.log(1)");
    ostrel::testpeer::WriteFile(pipe_.dir().path() + "/outside.txt", "secret file");
    std::string cfg = "mixed-port: " + std::to_string(FreePort()) +
                      "\nmode: rule\nlog-level: " + level + "\n"
                      "external-controller: 127.0.0.1:" + std::to_string(port_) + "\n" +
                      (withSecret ? "secret: " + kSecret + "\n" : std::string()) +
                      "external-ui: dash\n"
                      "external-doh-server: /dns-query\n"
                      "proxy-groups:\n"
                      "  - {name: Proxy, type: select, proxies: [DIRECT, REJECT]}\n"
                      "  - {name: Auto, type: fallback, proxies: [DIRECT], url: 'http://127.0.0.1:1/', interval: 0}\n"
                      "rules:\n" + rules_ + extraConfig;
    pipe_.dir().Write("config.yaml", cfg);
    ASSERT_TRUE(pipe_.StartCore(core_, {}, env_));
    pipe_.ReadStdout();
    ASSERT_TRUE(pipe_.Accept()) << pipe_.Stderr();
    Json init = {{"home-dir", pipe_.dir().path()}, {"version", 10}};
    ASSERT_EQ(pipe_.Call("initVorta", init.dump()), true);
    ASSERT_EQ(pipe_.Call("setupConfig", "{}"), "") << pipe_.Stderr();
    ASSERT_TRUE(PortBecomes(port_));
  }

  // Whether port comes to accept connections (or, with open false, to
  // refuse them), as soon as it does; a loaded machine may take seconds to
  // bring up a TLS listener.
  ::testing::AssertionResult PortBecomes(std::uint16_t port, bool open = true) {
    if (testsupport::WaitUntil([&] { return ostrel::testpeer::CanConnect(port) == open; }, std::chrono::seconds(20),
                               std::chrono::milliseconds(10)))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "port " << port << (open ? " never accepted" : " never closed")
                                         << "; core stdout:\n" << pipe_.Stdout();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Reply Http(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
             const std::optional<std::string>& body = std::nullopt, bool auth = true) {
    std::string cmd = "curl -s -S -i --path-as-is --max-time 10 --noproxy '' -X " + method;
    if (auth) cmd += " -H " + testsupport::ShellQuote("Authorization: Bearer " + kSecret);
    for (const auto& h : headers) cmd += " -H " + testsupport::ShellQuote(h);
    if (body) cmd += " --data-binary " + testsupport::ShellQuote(*body);
    cmd += " " + testsupport::ShellQuote(Base() + path);
    std::string out = Shell(cmd);
    Reply r;
    auto end = out.find("\r\n\r\n");
    if (out.rfind("HTTP/", 0) != 0 || end == std::string::npos) {
      r.body = out;
      return r;
    }
    r.head = out.substr(0, end + 2);
    r.body = out.substr(end + 4);
    r.status = std::atoi(out.c_str() + 9);
    return r;
  }

  // The first count WebSocket messages of path.
  std::vector<std::string> Ws(const std::string& path, int count, const Json& headers = Json::object()) {
    std::string out = Shell("/usr/bin/python3 " + kWsClient + " " + testsupport::ShellQuote("ws://127.0.0.1:" + std::to_string(port_) + path) +
                          " " + std::to_string(count) + " " + testsupport::ShellQuote(headers.dump()) + " 10");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "core stderr:\n" << pipe_.Stderr() << "\n";
  }

  PipeServer pipe_;
  // The program Start runs, and what its environment gets besides.
  std::string core_ = kCore;
  std::map<std::string, std::string> env_;
  std::string rules_ = "  - DOMAIN-SUFFIX,example.test,Proxy\n  - MATCH,DIRECT\n";
  std::uint16_t port_ = 0;
  std::string ui_;
};

TEST_F(Control, RoutesAnswerWithTheirShapes) {
  Start();
  EXPECT_EQ(Http("GET", "/").body, "{\"hello\":\"ostrel\"}\n");
  EXPECT_EQ(Http("GET", "/version").body, "{\"ostrel\":true,\"version\":\"1.10.0\"}\n");
  Reply configs = Http("GET", "/configs/");
  EXPECT_EQ(configs.status, 200);
  EXPECT_EQ(configs.Header("Content-Type"), "application/json");
  Json c = configs.JSON();
  EXPECT_EQ(c["mode"], "rule");
  EXPECT_TRUE(c.contains("mixed-port"));
  EXPECT_FALSE(c.contains("ss-config"));
  EXPECT_FALSE(c.contains("vmess-config"));
  ASSERT_TRUE(c["tuic-server"].is_object());
  EXPECT_FALSE(c["tuic-server"].contains("private-key"));

  Json proxies = Http("GET", "/proxies").JSON()["proxies"];
  EXPECT_TRUE(proxies.contains("DIRECT"));
  EXPECT_EQ(proxies["Proxy"]["now"], "DIRECT");
  Json groups = Http("GET", "/group").JSON()["proxies"];
  ASSERT_TRUE(groups.is_array());
  for (const auto& g : groups) EXPECT_NE(g["name"], "DIRECT") << "only groups are listed";

  // Choosing members: a selector takes a member, a plain outbound refuses.
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"PUT", "/proxies/DIRECT", R"({"name":"x"})", 400, "Must be a Selector"},
      {"PUT", "/proxies/Proxy", R"({"name":"nope"})", 400, ""},
      {"PUT", "/proxies/Proxy", "not json", 400, "Body invalid"},
      {"PUT", "/proxies/Proxy", R"({"name":"REJECT"})", 204, ""},
      {"DELETE", "/proxies/Proxy", "", 400, "Body invalid"},
      {"DELETE", "/proxies/Auto", "", 204, ""},
      {"GET", "/proxies/nosuch", "", 404, "Resource not found"},
      {"GET", "/group/DIRECT", "", 404, "Resource not found"},
      {"GET", "/proxies/DIRECT/delay?url=http://127.0.0.1:1/&timeout=40000", "", 400, "Body invalid"},
      {"GET", "/proxies/DIRECT/delay?url=http://127.0.0.1:1/", "", 400, "Body invalid"},
      {"GET", "/dns/query?name=example.test", "", 500, "DNS section is disabled"},
      {"PATCH", "/configs", R"({"mode":"none"})", 400, "Body invalid"},
      {"PATCH", "/configs", R"({"mode":"GLOBAL"})", 204, ""},
      {"PATCH", "/configs", "{}", 204, ""},
      {"PATCH", "/rules/disable", R"({"-1":true,"100000":true})", 204, ""},
      {"PATCH", "/rules/disable", R"({"a":true})", 400, "Body invalid"},
      {"PUT", "/configs", R"({"path":"relative.yaml"})", 400, "path is not a absolute path"},
      {"DELETE", "/connections/no-such-id", "", 204, ""},
      {"GET", "/providers/proxies/none", "", 404, "Resource not found"},
      {"PUT", "/providers/rules/unknown", "", 404, "Resource not found"},
  };
  for (const auto& k : cases) {
    Reply r = Http(k.method, k.path, {}, k.body.empty() ? std::nullopt : std::optional<std::string>(k.body));
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << " " << r.body;
    if (!k.message.empty()) {
      EXPECT_EQ(r.JSON()["message"], k.message) << k.method << " " << k.path;
    }
    if (k.status == 204) {
      EXPECT_EQ(r.body, "") << k.path;
    }
  }
  EXPECT_EQ(Http("GET", "/proxies/Proxy").JSON()["now"], "REJECT");
  EXPECT_EQ(Http("GET", "/configs").JSON()["mode"], "global");
  Reply outside = Http("PUT", "/configs", {}, R"({"path":"/etc/passwd"})");
  EXPECT_EQ(outside.status, 400);
  // The home directory is listed once, as the first of the allowed ones.
  EXPECT_EQ(outside.JSON()["message"],
            "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: [" +
                pipe_.dir().path() + "]")
      << outside.body;
  // An empty body object reloads config.yaml: its mode comes back.
  Reply reload = Http("PUT", "/configs", {}, "{}");
  EXPECT_EQ(reload.status, 204) << reload.body;
  EXPECT_EQ(Http("GET", "/configs").JSON()["mode"], "rule");

  Json rules = Http("GET", "/rules").JSON()["rules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["type"], "DomainSuffix");
  EXPECT_EQ(rules[0]["payload"], "example.test");
  EXPECT_EQ(rules[0]["proxy"], "Proxy");
  EXPECT_EQ(rules[0]["size"], -1);
  Json snapshot = Http("GET", "/connections").JSON();
  for (const char* k : {"downloadTotal", "uploadTotal", "connections", "memory"})
    EXPECT_TRUE(snapshot.contains(k)) << k;
  // The groups' own providers are listed too.
  Json providers = Http("GET", "/providers/proxies").JSON()["providers"];
  EXPECT_EQ(providers["Proxy"]["vehicleType"], "Compatible") << providers.dump();
  EXPECT_EQ(Http("GET", "/providers/rules").JSON(), Json::parse(R"({"providers":{}})"));

  // Unknown paths and methods.
  Reply none = Http("GET", "/nothing");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
  Reply wrong = Http("POST", "/version");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.Header("Allow"), "GET");
  EXPECT_EQ(Http("PUT", "/debug/gc").status, 404) << "no debug routes at level info";
}

TEST_F(Control, StorageKeepsDocuments) {
  Start();
  EXPECT_EQ(Http("PUT", "/storage/ui-settings", {}, R"({"a":1})").status, 204);
  Reply got = Http("GET", "/storage/ui-settings");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(Http("GET", "/storage/never").body, "null");
  EXPECT_EQ(Http("PUT", "/storage/x", {}, "not json").JSON()["message"], "Body invalid");
  const std::string big = pipe_.dir().Write("big.json", "\"" + std::string(1048575, 'a') + "\"");
  std::string out = Shell("curl -s -o /dev/null -w '%{http_code}' -X PUT -H " + testsupport::ShellQuote("Authorization: Bearer " + kSecret) +
                        " --data-binary @" + big + " " + Base() + "/storage/big");
  EXPECT_EQ(out, "413");
  EXPECT_EQ(Http("DELETE", "/storage/ui-settings").status, 204);
  EXPECT_EQ(Http("GET", "/storage/ui-settings").body, "null");
}

TEST_F(Control, SecretAndCrossOriginRules) {
  Start();
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{}, 401},
      {{"Authorization: bearer " + kSecret}, 401},
      {{"Authorization: Bearer  " + kSecret}, 401},
      {{"Authorization: Bearer " + kSecret + "x"}, 401},
      {{"Authorization: Bearer"}, 401},
      {{"Authorization: Bearer " + kSecret}, 200},
  };
  for (const auto& k : cases) {
    Reply r = Http("GET", "/version", k.headers, std::nullopt, false);
    EXPECT_EQ(r.status, k.status) << (k.headers.empty() ? "" : k.headers[0]);
    // With a secret, the secret decides, whatever name the client used.
    std::vector<std::string> named = k.headers;
    named.push_back("Host: evil.example:" + std::to_string(port_));
    EXPECT_EQ(Http("GET", "/version", named, std::nullopt, false).status, k.status);
    if (k.status == 401) {
      EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n");
    }
  }
  Reply pre = Http("OPTIONS", "/configs",
                   {"Origin: http://dash.example", "Access-Control-Request-Method: patch",
                    "Access-Control-Request-Private-Network: true", "Access-Control-Request-Headers: content-type"},
                   std::nullopt, false);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "PATCH");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "300");
  Reply badHeader = Http("OPTIONS", "/configs",
                         {"Origin: http://dash.example", "Access-Control-Request-Method: GET",
                          "Access-Control-Request-Headers: x-other"},
                         std::nullopt, false);
  EXPECT_EQ(badHeader.status, 200);
  EXPECT_EQ(badHeader.Header("Access-Control-Allow-Origin"), "");
  Reply simple = Http("GET", "/version", {"Origin: http://dash.example"});
  EXPECT_EQ(simple.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(simple.head.find("Vary: Origin"), std::string::npos);
}

TEST_F(Control, OriginListsAndLoopbackWithoutSecret) {
  Start("external-controller-cors:\n  allow-origins: ['http://*.example', 'http://exact.test']\n"
        "  allow-private-network: false\n",
        false);
  EXPECT_EQ(Http("GET", "/version", {}, std::nullopt, false).status, 200) << "no secret on loopback";
  struct Case {
    std::string origin, allowed;
  };
  const Case cases[] = {{"http://a.example", "http://a.example"},
                        {"HTTP://Exact.TEST", "HTTP://Exact.TEST"},
                        {"http://other.test", ""}};
  for (const auto& k : cases) {
    Reply r = Http("OPTIONS", "/version",
                   {"Origin: " + k.origin, "Access-Control-Request-Method: GET",
                    "Access-Control-Request-Private-Network: true"},
                   std::nullopt, false);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), k.allowed) << k.origin;
    EXPECT_EQ(r.Header("Access-Control-Allow-Private-Network"), "") << k.origin;
    Reply simple = Http("GET", "/version", {"Origin: " + k.origin}, std::nullopt, false);
    EXPECT_EQ(simple.status, k.allowed.empty() ? 403 : 200) << k.origin;
    EXPECT_EQ(simple.Header("Access-Control-Allow-Origin"), k.allowed) << k.origin;
  }
}

// Ports past 65535 would wrap to another one; they are refused with the
// configuration's own text, and nothing starts listening.
TEST_F(Control, PortsPastTheirRangeAreRefused) {
  const std::uint16_t wrapped = FreePort();
  Start();
  const Json before = Http("GET", "/configs").JSON();
  for (const char* key : {"mixed-port", "port", "socks-port"}) {
    for (const std::string& value : {std::to_string((std::uint64_t{1} << 32) + wrapped), std::string("-1"),
                                    std::string("70000")}) {
      Reply r = Http("PATCH", "/configs", {}, std::string("{\"") + key + "\":" + value + "}");
      EXPECT_EQ(r.status, 400) << key << " " << value;
      EXPECT_EQ(r.JSON()["message"], std::string(key) + ": " + value + " is not a port number (0 to 65535)");
    }
  }
  Reply huge = Http("PATCH", "/configs", {}, R"({"mixed-port":18446744073709551615})");
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.JSON()["message"], "Body invalid");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // proves that no listener opens
  EXPECT_FALSE(ostrel::testpeer::CanConnect(wrapped));
  const Json after = Http("GET", "/configs").JSON();
  for (const char* key : {"mixed-port", "port", "socks-port"}) EXPECT_EQ(after[key], before[key]) << key;
}

// The same through the client's pipe: a DNS listen port out of range is in
// setupConfig's reply beside the listeners' failures, and updateConfig
// refuses every listener port out of range as it does mixed-port's.
TEST_F(Control, PortsPastTheirRangeAreInThePipeReplies) {
  Start();
  const std::uint16_t wrapped = FreePort();
  const std::string huge = std::to_string((std::uint64_t{1} << 32) + wrapped);
  const std::string mixed = "mixed-port: " + std::to_string(FreePort()) + "\n";
  for (const std::string& port : {huge, std::to_string(65536 + wrapped), std::string("-1"), std::string("70000")}) {
    pipe_.dir().Write("config.yaml", mixed + "dns:\n  enable: true\n  listen: 127.0.0.1:" + port +
                                         "\n  nameserver: [127.0.0.1:1]\n");
    EXPECT_EQ(pipe_.Call("setupConfig", "{}"), "Start DNS server error: invalid port " + port +
                                                   "; the configuration was not applied, the one in force stays")
        << port;
    EXPECT_TRUE(pipe_.WaitStdout("Start DNS server error: invalid port " + port)) << pipe_.Stdout();
  }
  pipe_.dir().Write("config.yaml", mixed + "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(wrapped) +
                                       "\n  nameserver: [127.0.0.1:1]\n");
  EXPECT_EQ(pipe_.Call("setupConfig", "{}"), "") << "a DNS server that started is no failure";
  pipe_.dir().Write("config.yaml", mixed);
  ASSERT_EQ(pipe_.Call("setupConfig", "{}"), "");
  ASSERT_EQ(pipe_.Call("startListener"), true);
  for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"}) {
    for (const std::string& value : {huge, std::string("-1"), std::string("70000")}) {
      EXPECT_EQ(pipe_.Call("updateConfig", std::string("{\"") + key + "\":" + value + "}"),
                std::string(key) + ": " + value + " is not a port number (0 to 65535)")
          << key << " " << value;
    }
  }
  EXPECT_FALSE(ostrel::testpeer::CanConnect(wrapped));
}

// PUT /configs refuses a configuration whose DNS server could not start
// before anything changes: the ports in force stay.
TEST_F(Control, AReloadRefusedBeforeTheSwitchChangesNothing) {
  Start();
  const Json before = Http("GET", "/configs").JSON();
  const std::uint16_t next = FreePort();
  for (const std::string& listen : {std::string("127.0.0.1:70000"), std::string("dns.example:53")}) {
    Json body = {{"payload", "mixed-port: " + std::to_string(next) + "\ndns:\n  enable: true\n  listen: " + listen +
                                 "\n  nameserver: [127.0.0.1:1]\n"}};
    Reply r = Http("PUT", "/configs", {}, body.dump());
    EXPECT_EQ(r.status, 400) << listen;
    const std::string why = listen.find("70000") != std::string::npos ? "invalid port 70000"
                                                                       : "invalid listen host dns.example";
    EXPECT_EQ(r.JSON()["message"],
              "Start DNS server error: " + why + "; the configuration was not applied, the one in force stays");
    EXPECT_EQ(Http("GET", "/configs").JSON()["mixed-port"], before["mixed-port"]) << listen;
  }
  EXPECT_FALSE(ostrel::testpeer::CanConnect(next));
}

// The local addresses on which TCP sockets listen on port, as /proc shows
// them ("127.0.0.1", "0.0.0.0", "::1", "::").
std::set<std::string> ListeningOn(std::uint16_t port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st;
      in >> sl >> local >> remote >> st;
      const auto colon = local.rfind(':');
      if (st != "0A" || colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
        continue;
      const std::string hex = local.substr(0, colon);
      if (hex == "0100007F") out.insert("127.0.0.1");
      else if (hex == "00000000") out.insert("0.0.0.0");
      else if (hex == "00000000000000000000000001000000") out.insert("::1");
      else if (hex == "00000000000000000000000000000000") out.insert("::");
      else out.insert(hex);
    }
  }
  return out;
}

// A DNS server configured on every address listens on loopback while LAN
// access is off, and follows the switch when the client or the control
// interface changes it.
TEST_F(Control, TheDnsServerFollowsTheLanSwitch) {
  const std::uint16_t dns = FreePort();
  Start("allow-lan: false\ndns:\n  enable: true\n  listen: 0.0.0.0:" + std::to_string(dns) +
        "\n  nameserver: [127.0.0.1:1]\n");
  using Set = std::set<std::string>;
  EXPECT_EQ(ListeningOn(dns), (Set{"127.0.0.1"}));
  EXPECT_TRUE(pipe_.WaitStdout("allow-lan is false: the DNS server listens on 127.0.0.1:" + std::to_string(dns) +
                               " only, not on 0.0.0.0:" + std::to_string(dns)));
  EXPECT_EQ(pipe_.Call("updateConfig", R"({"allow-lan":true})"), "");
  EXPECT_EQ(ListeningOn(dns), (Set{"0.0.0.0"}));
  EXPECT_EQ(Http("PATCH", "/configs", {}, std::string(R"({"allow-lan":false})")).status, 204);
  EXPECT_EQ(ListeningOn(dns), (Set{"127.0.0.1"}));
}

// The control socket replaces only a socket: a file outside the safe
// directories is refused by the configuration, one inside stays as it is.
TEST_F(Control, ControlSocketNeverReplacesAFile) {
  pipe_.dir().Write("notes.txt", "keep me");
  Start("external-controller-unix: notes.txt\n");
  EXPECT_TRUE(pipe_.WaitStdout("External controller unix listen error: " + pipe_.dir().Join("notes.txt") +
                               " is not a socket"))
      << pipe_.Stdout();
  EXPECT_EQ(ostrel::testpeer::ReadFile(pipe_.dir().Join("notes.txt")), "keep me");

  testsupport::TempDir outside("talvane-outside");
  const std::string victim = outside.Write("victim.txt", "precious");
  Json body = {{"payload", "mixed-port: " + std::to_string(FreePort()) + "\nexternal-controller-unix: " + victim + "\n"}};
  Reply r = Http("PUT", "/configs", {}, body.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["message"].get<std::string>().rfind(
                "path is not subpath of home directory or SAFE_PATHS: " + victim + " \n allowed paths: [", 0),
            0u)
      << r.body;
  EXPECT_EQ(ostrel::testpeer::ReadFile(victim), "precious");
}

// Without a secret a browser's page must not drive the kernel: a request
// with an Origin passes only when the configuration names that origin, or
// when it comes from the built-in web interface of this very server.
TEST_F(Control, WithoutASecretOnlyNamedOriginsReachTheRoutes) {
  Start("", false);
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/version", {}, std::nullopt, 200},
      {"GET", "/version", {"Origin: http://evil.example"}, std::nullopt, 403},
      {"GET", "/version", {"Origin: null"}, std::nullopt, 403},
      {"PATCH", "/configs", {"Origin: http://evil.example"}, R"({"mode":"global"})", 403},
      {"PUT", "/configs", {"Origin: http://evil.example", "Content-Type: text/plain"}, "{}", 403},
      {"GET", "/logs", {"Origin: http://evil.example", "Upgrade: websocket", "Connection: Upgrade",
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"},
       std::nullopt, 403},
      {"GET", "/ui/index.html", {"Origin: http://evil.example"}, std::nullopt, 200},
      {"PATCH", "/configs", {"Origin: " + self}, R"({"mode":"direct"})", 204},
      {"GET", "/configs", {}, std::nullopt, 200},
  };
  for (const auto& k : cases) {
    Reply r = Http(k.method, k.path, k.headers, k.body, false);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << " " << (k.headers.empty() ? "" : k.headers[0]);
    if (k.status == 403) {
      EXPECT_EQ(r.body, "{\"message\":\"Origin not allowed\"}\n") << k.path;
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "") << k.path;
    }
  }
  EXPECT_EQ(Http("GET", "/configs", {}, std::nullopt, false).JSON()["mode"], "direct")
      << "only the web interface's own patch landed";
  Reply pre = Http("OPTIONS", "/configs",
                   {"Origin: http://evil.example", "Access-Control-Request-Method: PATCH",
                    "Access-Control-Request-Private-Network: true"},
                   std::nullopt, false);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Private-Network"), "");
}

// Without a secret, a page on a name re-pointed at this machine (DNS
// rebinding) is same-origin to the browser and sends no Origin: the Host
// tells it apart. Addresses, localhost and the names the configured origins
// list pass, so the web interface works under each of them.
TEST_F(Control, WithoutASecretOnlyLocalHostNamesReachTheRoutes) {
  Start("external-controller-cors:\n  allow-origins: ['http://dash.lan*']\n", false);
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    bool admitted;
  };
  const Case hosts[] = {
      {"evil.example:" + port, false}, {"EVIL.example", false},       {"127.0.0.1.evil.example:" + port, false},
      {"localhost:" + port, true},     {"LOCALHOST", true},           {"[::1]:" + port, true},
      {"127.0.0.1:" + port, true},     {"dash.lan:" + port, true},    {"other.lan:" + port, false},
  };
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"GET", "/configs"}, {"GET", "/proxies"},     {"GET", "/rules"},
      {"GET", "/connections"}, {"GET", "/proxies/DIRECT/delay?url=http%3A%2F%2F127.0.0.1%3A1%2F&timeout=100"},
      {"GET", "/group/Auto/delay?url=http%3A%2F%2F127.0.0.1%3A1%2F&timeout=100"}, {"GET", "/ui/index.html"},
  };
  for (const auto& k : hosts) {
    for (const auto& [method, path] : reads) {
      Reply r = Http(method, path, {"Host: " + k.host}, std::nullopt, false);
      if (k.admitted) {
        EXPECT_NE(r.status, 403) << k.host << " " << path << " " << r.body;
      } else {
        EXPECT_EQ(r.status, 403) << k.host << " " << path;
        EXPECT_EQ(r.body, "{\"message\":\"Host not allowed\"}\n") << k.host << " " << path;
      }
    }
    // The web interface's own change, from the page opened under that name.
    const std::string origin = "Origin: http://" + k.host;
    Reply patch = Http("PATCH", "/configs", {"Host: " + k.host, origin}, std::string(R"({"mode":"global"})"), false);
    EXPECT_EQ(patch.status, k.admitted ? 204 : 403) << k.host << " " << patch.body;
    EXPECT_EQ(Http("GET", "/ui/index.html", {"Host: " + k.host}, std::nullopt, false).body,
              k.admitted ? "<html>dashboard</html>" : "{\"message\":\"Host not allowed\"}\n")
        << k.host;
  }
  EXPECT_EQ(Http("GET", "/configs", {}, std::nullopt, false).status, 200) << "a program's plain request";
  // No Host at all ("Host:" makes curl leave it out) is refused as an empty
  // one ("Host;" sends it empty) is.
  for (const char* host : {"Host:", "Host;"}) {
    Reply r = Http("GET", "/configs", {host}, std::nullopt, false);
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body, "{\"message\":\"Host not allowed\"}\n") << host;
  }
  // The web interface opened under one loopback name calls the server under
  // another on the same port; a page of another port is not this server's.
  struct Call {
    std::string host, origin;
    int status;
  };
  const Call calls[] = {
      {"127.0.0.1:" + port, "http://localhost:" + port, 204},
      {"127.0.0.1:" + port, "http://[::1]:" + port, 204},
      {"localhost:" + port, "http://127.0.0.1:" + port, 204},
      {"127.0.0.1:" + port, "http://localhost:1", 403},
      {"127.0.0.1:" + port, "http://localhost", 403},
      {"127.0.0.1:" + port, "http://evil.example:" + port, 403},
      {"127.0.0.1:" + port, "http://192.0.2.1:" + port, 403},
  };
  for (const auto& k : calls) {
    Reply r = Http("PATCH", "/configs", {"Host: " + k.host, "Origin: " + k.origin}, std::string(R"({"mode":"rule"})"),
                   false);
    EXPECT_EQ(r.status, k.status) << k.host << " " << k.origin << " " << r.body;
  }
}

TEST_F(Control, EmptySecretIsRefusedOffLoopbackAndTheUnixSocketIsPrivate) {
  const std::uint16_t open = FreePort();
  const std::string sock = "ctl/api.sock";
  Start("external-controller-tls: 0.0.0.0:" + std::to_string(open) + "\nexternal-controller-unix: " + sock + "\n",
        false);
  EXPECT_TRUE(pipe_.WaitStdout("an empty secret is refused on the non-loopback address 0.0.0.0:" +
                               std::to_string(open)))
      << pipe_.Stdout();
  EXPECT_FALSE(ostrel::testpeer::CanConnect(open));
  const std::string path = pipe_.dir().path() + "/" + sock;
  // Logged once the socket is made.
  ASSERT_TRUE(pipe_.WaitStdout("RESTful API unix listening at: " + path)) << pipe_.Stdout();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u) << "nobody but the owner may connect";
  EXPECT_EQ(Shell("curl -s --max-time 5 --unix-socket " + path + " http://x/version"),
            "{\"ostrel\":true,\"version\":\"1.10.0\"}\n");
}

TEST_F(Control, StreamsOverWebSocketAndPlainHttp) {
  Start();
  // The secret as a token; the log stream delivers what the core logs,
  // here the lines of a reload.
  auto firstLog = [this](const std::string& query) {
    // Reloads until the stream has a line: on a loaded machine the stream
    // may subscribe only after a first reload has logged.
    std::atomic<bool> got{false};
    std::thread later([this, &got] {
      for (int i = 0; i < 400 && !got; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!got) Http("PUT", "/configs", {}, "{}");
      }
    });
    auto lines = Ws("/logs?token=" + kSecret + query, 1);
    got = true;
    later.join();
    return lines.empty() ? Json() : Json::parse(lines[0], nullptr, false);
  };
  Json first = firstLog("&level=info");
  EXPECT_TRUE(first.contains("type") && first.contains("payload")) << first.dump();
  Json s = firstLog("&format=structured");
  ASSERT_TRUE(s.is_object()) << s.dump();
  EXPECT_TRUE(std::regex_match(s["time"].get<std::string>(), std::regex("\\d\\d:\\d\\d:\\d\\d"))) << s.dump();
  EXPECT_EQ(s["fields"], Json::array());

  EXPECT_EQ(Ws("/logs?level=INFO", 1, {{"Authorization", "Bearer " + kSecret}}), std::vector<std::string>{"STATUS 400"});
  EXPECT_EQ(Ws("/traffic?token=wrong", 1), std::vector<std::string>{"STATUS 401"});
  EXPECT_EQ(Ws("/traffic?token=", 1), std::vector<std::string>{"STATUS 401"}) << "an empty token needs the header";

  auto traffic = Ws("/traffic?token=" + kSecret, 1);
  ASSERT_EQ(traffic.size(), 1u);
  Json t = Json::parse(traffic[0], nullptr, false);
  for (const char* k : {"up", "down", "upTotal", "downTotal"}) EXPECT_TRUE(t.contains(k)) << traffic[0];

  auto memory = Ws("/memory?token=" + kSecret, 2);
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(Json::parse(memory[0]), Json::parse(R"({"inuse":0,"oslimit":0})"));
  EXPECT_GT(Json::parse(memory[1])["inuse"].get<std::uint64_t>(), 0u);

  auto conns = Ws("/connections?token=" + kSecret + "&interval=200", 3);
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_TRUE(Json::parse(conns[2]).contains("connections"));
  EXPECT_EQ(Ws("/connections?token=" + kSecret + "&interval=abc", 1), std::vector<std::string>{"CLOSED"});

  // A plain client gets one JSON line per second on a reply that stays open.
  std::string plain = Shell("curl -s --max-time 2.5 -H " + testsupport::ShellQuote("Authorization: Bearer " + kSecret) + " " + Base() +
                          "/traffic");
  auto nl = plain.find('\n');
  ASSERT_NE(nl, std::string::npos) << plain;
  EXPECT_TRUE(Json::parse(plain.substr(0, nl)).contains("upTotal"));

  // Handshake checks.
  Reply v8 = Http("GET", "/logs",
                  {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                   "Sec-WebSocket-Version: 8"});
  EXPECT_EQ(v8.status, 426);
  EXPECT_EQ(v8.Header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(v8.body, "handshake error: bad Sec-WebSocket-Version header");
  Reply shortKey = Http("GET", "/memory",
                        {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: short",
                         "Sec-WebSocket-Version: 13"});
  EXPECT_EQ(shortKey.status, 400);
  EXPECT_EQ(shortKey.body, "handshake error: bad Sec-WebSocket-Key header");
}

TEST_F(Control, WebInterfaceStaysInsideItsFolder) {
  Start();
  Reply redirect = Http("GET", "/ui", {}, std::nullopt, false);
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.Header("Location"), "/ui/");
  Reply index = Http("GET", "/ui/", {}, std::nullopt, false);
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>dashboard</html>");
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Http("GET", "/ui/assets/app.js", {}, std::nullopt, false).body, "console.log(1)");
  for (const char* path : {"/ui/../outside.txt", "/ui/%2e%2e/outside.txt", "/ui/assets/../../outside.txt",
                           "/ui/..%2foutside.txt", "/ui/%2e%2e%2fconfig.yaml"}) {
    Reply r = Http("GET", path, {}, std::nullopt, false);
    EXPECT_NE(r.status, 200) << path;
    EXPECT_EQ(r.body.find("secret file"), std::string::npos) << path;
  }
  std::filesystem::create_symlink(pipe_.dir().path() + "/outside.txt", ui_ + "/link.txt");
  EXPECT_NE(Http("GET", "/ui/link.txt", {}, std::nullopt, false).status, 200) << "a link out of the folder";
}

TEST_F(Control, DnsQueryAndDnsOverHttps) {
  ostrel::dns::dnstest::Dnsmasq dns;
  ASSERT_TRUE(dns.Ready()) << "dnsmasq is needed for this test";
  Start("dns:\n  enable: true\n  nameserver: [" + dns.Addr() + "]\n");
  Json q = Http("GET", "/dns/query?name=example.test").JSON();
  EXPECT_EQ(q["Status"], 0);
  EXPECT_EQ(q["Question"][0]["Name"], "example.test.");
  EXPECT_EQ(q["Question"][0]["Qtype"], 1);
  ASSERT_TRUE(q["Answer"].is_array()) << q.dump();
  EXPECT_EQ(q["Answer"][0]["data"], "10.1.2.3");
  EXPECT_FALSE(q.contains("Authority"));
  EXPECT_EQ(Http("GET", "/dns/query?name=example.test&type=aaaa").JSON()["message"], "invalid query type");
  EXPECT_NE(Http("GET", "/dns/query?name=example.test&type=AAAA").status, 400);

  // The DNS-over-HTTPS path needs no secret. A query for example.test A,
  // id 0x1234, as base64url without padding.
  ostrel::dnsmsg::Msg m;
  m.SetQuestion("example.test.", 1);
  m.id = 0x1234;
  std::vector<std::uint8_t> wire;
  ASSERT_FALSE(m.Pack(wire));
  std::string b64 = ostrel::convert::Base64Encode(std::string(wire.begin(), wire.end()), false);
  for (char& ch : b64) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  Reply doh = Http("GET", "/dns-query?dns=" + b64, {}, std::nullopt, false);
  EXPECT_EQ(doh.status, 200) << doh.body;
  EXPECT_EQ(doh.Header("Content-Type"), "application/dns-message");
  ostrel::dnsmsg::Msg answer;
  ASSERT_FALSE(answer.Unpack(std::vector<std::uint8_t>(doh.body.begin(), doh.body.end())));
  EXPECT_EQ(answer.id, 0x1234);
  ASSERT_EQ(answer.answer.size(), 1u);
  EXPECT_EQ(answer.answer[0].As<ostrel::dnsmsg::A>()->addr.to_string(), "10.1.2.3");
  EXPECT_EQ(Http("GET", "/dns-query?dns=" + b64 + "=", {}, std::nullopt, false).status, 500) << "padding";
  EXPECT_EQ(Http("POST", "/dns-query", {"Content-Type: text/plain"}, "x", false).body, "invalid content-type");
}

// kdig speaks DNS-over-HTTPS over TLS only: the TLS server carries the path.
TEST_F(Control, KdigOverTheTlsServer) {
  if (!testsupport::HaveProgram("kdig")) FAIL() << "kdig (knot-dnsutils) is needed for this test";
  ostrel::dns::dnstest::Dnsmasq dns;
  ASSERT_TRUE(dns.Ready()) << "dnsmasq is needed for this test";
  const std::uint16_t tls = FreePort();
  const std::string home = pipe_.dir().path();
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + home + "/key.pem -out " +
        home + "/cert.pem");
  Start("external-controller-tls: 127.0.0.1:" + std::to_string(tls) + "\ntls:\n  certificate: " + home +
        "/cert.pem\n  private-key: " + home + "/key.pem\ndns:\n  enable: true\n  nameserver: [" + dns.Addr() + "]\n");
  ASSERT_TRUE(PortBecomes(tls));
  // POST, then GET; HTTP/2 by the TLS server's ALPN.
  for (const char* method : {"", " +https-get"}) {
    std::string out = Shell("timeout 10 kdig @127.0.0.1 -p " + std::to_string(tls) + " +https=/dns-query" + method +
                            " +short example.test A");
    EXPECT_EQ(out, "10.1.2.3\n") << method;
  }
}

// Serves a country database that puts 127.0.0.0/8 in CN as /country.mmdb;
// its bytes.
std::string ServeCountryDb(ostrel::testpeer::Nginx& nginx) {
  using namespace ostrel::testing::geo;
  MmdbWriter country("GeoLite2-Country");
  country.Insert("127.0.0.0/8", CountryRecord("CN"));
  std::string good = country.Build();
  ostrel::testpeer::WriteFile(nginx.Www("country.mmdb"), good);
  return good;
}

TEST_F(Control, GeoUpdateReplacesOnlyWithACheckedFile) {
  ostrel::testpeer::Nginx nginx;
  ASSERT_EQ(nginx.Start(), "");
  const std::string good = ServeCountryDb(nginx);
  Start("geox-url:\n  mmdb: " + nginx.Url("/country.mmdb") + "\n  geoip: " + nginx.Url("/missing.dat") +
        "\n  geosite: " + nginx.Url("/missing.dat") + "\n  asn: " + nginx.Url("/missing.mmdb") + "\n");
  const std::string db = pipe_.dir().path() + "/Country.mmdb";
  // The client's single-file update writes a checked download.
  EXPECT_EQ(pipe_.Call("updateGeoData", Json{{"geo-type", "MMDB"}, {"geo-name", "Country.mmdb"}}.dump()), "");
  EXPECT_EQ(ostrel::testpeer::ReadFile(db), good);
  // A 404 page and a damaged file never replace it.
  for (const std::string& body : {std::string("<html>404</html>"), good.substr(0, good.size() / 2)}) {
    ostrel::testpeer::WriteFile(nginx.Www("country.mmdb"), body);
    Json reply = pipe_.Call("updateGeoData", Json{{"geo-type", "MMDB"}, {"geo-name", "Country.mmdb"}}.dump());
    ASSERT_TRUE(reply.is_string());
    EXPECT_EQ(reply.get<std::string>().rfind("invalid MMDB database file: ", 0), 0u) << reply.dump();
    EXPECT_EQ(ostrel::testpeer::ReadFile(db), good);
  }
  Json outside = pipe_.Call("updateGeoData", Json{{"geo-type", "MMDB"}, {"geo-name", "/tmp/x.mmdb"}}.dump());
  EXPECT_NE(outside, "") << "nothing is written outside the home directory";
  // The database-wide update refreshes only what the run has loaded:
  // nothing here, so it succeeds without a download.
  EXPECT_EQ(Http("POST", "/configs/geo").status, 204);
  EXPECT_EQ(Http("GET", "/version").status, 200) << "the core is still there";
}

TEST_F(Control, LoadedGeoDataIsRefreshedAndPatchMovesListeners) {
  ostrel::testpeer::Nginx nginx;
  ASSERT_EQ(nginx.Start(), "");
  const std::string good = ServeCountryDb(nginx);
  rules_ = "  - GEOIP,CN,DIRECT\n  - MATCH,DIRECT\n";
  Start("geox-url:\n  mmdb: " + nginx.Url("/country.mmdb") + "\n");
  const std::string db = pipe_.dir().path() + "/geoip.ostreldb";
  ASSERT_EQ(ostrel::testpeer::ReadFile(db), good) << "the first use downloaded it";
  // The IP data is in use, so the database-wide update fetches it; a
  // damaged download is refused and the good file stays.
  ostrel::testpeer::WriteFile(nginx.Www("country.mmdb"), good.substr(0, good.size() / 3));
  Reply bad = Http("POST", "/configs/geo");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.JSON()["message"].get<std::string>().rfind("invalid MMDB database file: ", 0), 0u) << bad.body;
  EXPECT_EQ(ostrel::testpeer::ReadFile(db), good);
  ostrel::testpeer::WriteFile(nginx.Www("country.mmdb"), good);
  EXPECT_EQ(Http("POST", "/upgrade/geo").status, 204) << "the same file again changes nothing";

  // A port in the patch moves its listener; the others stay.
  const std::uint16_t mixed = FreePort();
  EXPECT_EQ(Http("PATCH", "/configs", {}, "{\"mixed-port\":" + std::to_string(mixed) + "}").status, 204);
  EXPECT_TRUE(PortBecomes(mixed));
  EXPECT_EQ(Http("GET", "/configs").JSON()["mixed-port"], mixed);
  EXPECT_EQ(Http("PATCH", "/configs", {}, R"({"tun":{"device":"x"},"tcptun-config":"x","ipv6":false})").status, 204);
  EXPECT_EQ(Http("GET", "/configs").JSON()["ipv6"], false);
  // A TUN patch lands on the last applied settings: present keys replace
  // theirs, absent ones stay, a wrong type or stack name changes nothing.
  EXPECT_EQ(Http("PATCH", "/configs", {}, R"({"tun":{"enable":false,"mtu":1400,"stack":"System"}})").status, 204);
  EXPECT_EQ(Http("GET", "/configs").JSON()["tun"]["mtu"], 1400);
  EXPECT_EQ(Http("PATCH", "/configs", {}, R"({"tun":{"mtu":"big"}})").status, 400);
  EXPECT_EQ(Http("PATCH", "/configs", {}, R"({"tun":{"stack":"bogus"}})").status, 400);
  EXPECT_EQ(Http("PATCH", "/configs", {}, R"({"tun":{"device":"y"}})").status, 204);
  Json tun = Http("GET", "/configs").JSON()["tun"];
  EXPECT_EQ(tun["mtu"], 1400);
  EXPECT_EQ(tun["device"], "y");
  EXPECT_EQ(Http("PATCH", "/configs", {}, R"({"mixed-port":"x"})").status, 400);
  EXPECT_EQ(Http("PATCH", "/configs", {}, R"({"lan-allowed-ips":["not a prefix"]})").status, 400);
}

// The classic Shadowsocks, VMess and TUIC inbounds start with the
// listeners, and a patch moves or closes only the kinds it names.
TEST_F(Control, ClassicRecordInboundsFollowTheConfigAndPatches) {
  const std::uint16_t ss = FreePort(), vmess = FreePort(), vmess2 = FreePort(), tuic = FreePort(),
                      tuic2 = FreePort();
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  Start("ss-config: ss://aes-128-gcm:pw@127.0.0.1:" + std::to_string(ss) + "\n" +
        "vmess-config: vmess://alice:" + uuid + "@127.0.0.1:" + std::to_string(vmess) + "\n" +
        "tuic-server: {enable: true, listen: '127.0.0.1:" + std::to_string(tuic) + "', users: {" + uuid + ": pw}}\n");
  EXPECT_FALSE(ostrel::testpeer::CanConnect(ss)) << "nothing before the listeners start";
  ASSERT_EQ(pipe_.Call("startListener"), true);
  ASSERT_TRUE(PortBecomes(ss));
  ASSERT_TRUE(PortBecomes(vmess));
  Json t = Http("GET", "/configs").JSON()["tuic-server"];
  EXPECT_EQ(t["enable"], true);
  EXPECT_EQ(t["listen"], "127.0.0.1:" + std::to_string(tuic));
  EXPECT_FALSE(t.contains("users"));

  // Unnamed kinds keep running; named ones move or close.
  EXPECT_EQ(Http("PATCH", "/configs", {}, R"({"mixed-port":0})").status, 204);
  EXPECT_TRUE(ostrel::testpeer::CanConnect(ss));
  EXPECT_TRUE(ostrel::testpeer::CanConnect(vmess));
  EXPECT_EQ(Http("GET", "/configs").JSON()["tuic-server"]["enable"], true);
  EXPECT_EQ(Http("PATCH", "/configs", {},
                 R"({"ss-config":"","vmess-config":"vmess://alice:)" + uuid + "@127.0.0.1:" + std::to_string(vmess2) +
                     R"(","tuic-server":{"enable":true,"listen":"127.0.0.1:)" + std::to_string(tuic2) + R"("}})")
                .status,
            204);
  EXPECT_TRUE(PortBecomes(ss, false));
  EXPECT_TRUE(PortBecomes(vmess, false));
  EXPECT_TRUE(PortBecomes(vmess2));
  t = Http("GET", "/configs").JSON()["tuic-server"];
  EXPECT_EQ(t["enable"], true) << "the users of the last settings stay";
  EXPECT_EQ(t["listen"], "127.0.0.1:" + std::to_string(tuic2));
  for (const char* bad : {R"({"tuic-server":{"listen":7}})", R"({"tuic-server":{"users":{"u":1}}})",
                          R"({"tuic-server":{"alpn":"h3"}})", R"({"tuic-server":{"cwnd":"big"}})",
                          R"({"tuic-server":{"enable":"yes"}})", R"({"tuic-server":[]})"})
    EXPECT_EQ(Http("PATCH", "/configs", {}, bad).status, 400) << bad;
  EXPECT_EQ(Http("GET", "/configs").JSON()["tuic-server"]["listen"], "127.0.0.1:" + std::to_string(tuic2));
  EXPECT_EQ(Http("PATCH", "/configs", {}, R"({"tuic-server":{}})").status, 204);
  EXPECT_EQ(Http("GET", "/configs").JSON()["tuic-server"]["enable"], false);
}

// Every general key, set away from its default in the file, reaches the
// running kernel through setupConfig; the keys the control interface and the
// pipe may change reach it the same way through PATCH /configs and
// updateConfig. GET /configs reads the kernel's settings in force.
TEST_F(Control, EveryGeneralKeyReachesTheRunningKernel) {
  Start();
  const std::string port = std::to_string(FreePort()), socks = std::to_string(FreePort()),
                    redir = std::to_string(FreePort()), mixed = std::to_string(FreePort()),
                    mixed2 = std::to_string(FreePort()), mixed3 = std::to_string(FreePort());
  struct Row {
    std::string key, yaml;
    Json applied;           // the value in force after setupConfig
    Json patch = nullptr;   // PATCH /configs sets this, when it may
    Json update = nullptr;  // the pipe's updateConfig sets this, when it may
  };
  const Json geo = {{"geo-ip", "http://g.test/ip.dat"},
                    {"mmdb", "http://g.test/c.mmdb"},
                    {"asn", "http://g.test/asn.mmdb"},
                    {"geo-site", "http://g.test/site.dat"}};
  const std::vector<Row> rows = {
      // tproxy-port is left out: its socket needs a privilege this test does not assume.
      {"port", port, std::stoi(port)},
      {"socks-port", socks, std::stoi(socks)},
      {"redir-port", redir, std::stoi(redir)},
      {"mixed-port", mixed, std::stoi(mixed), std::stoi(mixed2), std::stoi(mixed3)},
      {"inbound-tfo", "true", true},
      {"inbound-mptcp", "true", true},
      {"authentication", "['alice:pw']", Json::array({"alice"})},
      {"skip-auth-prefixes", "[10.0.0.0/8]", Json::array({"10.0.0.0/8"}), Json::array({"10.1.0.0/16"})},
      {"lan-allowed-ips", "[127.0.0.0/8]", Json::array({"127.0.0.0/8"}), Json::array({"127.0.0.1/32"})},
      {"lan-disallowed-ips", "[192.168.1.0/24]", Json::array({"192.168.1.0/24"}), Json::array({"192.168.2.0/24"})},
      {"allow-lan", "true", true, false, true},
      {"bind-address", "127.0.0.1", "127.0.0.1", "*"},
      {"mode", "Global", "global", "direct", "rule"},
      {"unified-delay", "true", true, nullptr, false},
      {"log-level", "warning", "warning", "error", "info"},
      {"ipv6", "false", false, true, false},
      {"interface-name", "lo", "lo", "lo2", "lo3"},
      {"routing-mark", "255", 255},
      {"geox-url",
       "{geoip: 'http://g.test/ip.dat', mmdb: 'http://g.test/c.mmdb', asn: 'http://g.test/asn.mmdb', geosite: "
       "'http://g.test/site.dat'}",
       geo},
      {"geo-auto-update", "true", true},
      {"geo-update-interval", "7", 7},
      {"geodata-mode", "true", true},
      {"geodata-loader", "memc", "memconservative"},
      {"geosite-matcher", "hybrid", "mph"},
      {"tcp-concurrent", "true", true, false, true},
      {"find-process-mode", "always", "always", "off", "strict"},
      {"sniffing", "", true, false, true},  // not a file key: on with the sniffer section
      {"global-ua", "test-agent/1", "test-agent/1"},
      {"etag-support", "false", false},
      {"keep-alive-idle", "30", 30},
      {"keep-alive-interval", "15", 15},
      {"disable-keep-alive", "true", true},
  };
  // The control interface moves to a port of its own: it is made anew in the
  // background after setupConfig replies, and only the new port accepting
  // shows that it is back (the old one could still answer, or be between
  // closing and listening again, when the next request comes).
  const std::uint16_t control = FreePort();
  std::string file = "external-controller: 127.0.0.1:" + std::to_string(control) + "\nsecret: " + kSecret +
                     "\nsniffer: {enable: true}\n";
  for (const Row& r : rows)
    if (!r.yaml.empty()) file += r.key + ": " + r.yaml + "\n";
  pipe_.dir().Write("config.yaml", file);
  ASSERT_EQ(pipe_.Call("setupConfig", "{}"), "") << pipe_.Stderr();
  ASSERT_EQ(pipe_.Call("startListener"), true) << pipe_.Stderr();
  ASSERT_TRUE(PortBecomes(control));
  port_ = control;
  Json live = Http("GET", "/configs").JSON();
  for (const Row& r : rows) EXPECT_EQ(live[r.key], r.applied) << r.key << " from the file";

  for (const Row& r : rows) {
    if (r.patch.is_null()) continue;
    EXPECT_EQ(Http("PATCH", "/configs", {}, Json{{r.key, r.patch}}.dump()).status, 204) << r.key;
    EXPECT_EQ(Http("GET", "/configs").JSON()[r.key], r.patch) << r.key << " from PATCH /configs";
  }
  for (const Row& r : rows) {
    if (r.update.is_null()) continue;
    EXPECT_EQ(pipe_.Call("updateConfig", Json{{r.key, r.update}}.dump()), "") << r.key;
    EXPECT_EQ(Http("GET", "/configs").JSON()[r.key], r.update) << r.key << " from updateConfig";
  }
  // The keys nobody patched kept what the file gave.
  live = Http("GET", "/configs").JSON();
  for (const Row& r : rows) {
    if (!r.patch.is_null() || !r.update.is_null()) continue;
    EXPECT_EQ(live[r.key], r.applied) << r.key << " at the end";
  }
}

// A zip archive made by Python's zipfile: entries as (name, content).
std::string MakeZip(const std::string& dir, const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
  Json j = Json::array();
  for (const auto& [n, c] : entries) j.push_back({n, c});
  const std::string path = dir + "/" + name;
  Shell("/usr/bin/python3 -c " +
      testsupport::ShellQuote("import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
            "[z.writestr(n,c) for n,c in json.loads(sys.argv[2])]\nz.close()") +
      " " + testsupport::ShellQuote(path) + " " + testsupport::ShellQuote(j.dump()));
  return path;
}

TEST_F(Control, DashboardUpdateKeepsTheOldOneOnFailure) {
  ostrel::testpeer::Nginx nginx;
  ASSERT_EQ(nginx.Start(), "");
  Start("external-ui-url: " + nginx.Url("/ui.zip") + "\n");
  // A dashboard wrapped in one top folder ends up unwrapped.
  MakeZip(nginx.Dir() + "/www", "ui.zip", {{"dist/index.html", "new board"}, {"dist/js/a.js", "a"}});
  Reply ok = Http("POST", "/upgrade/ui");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(ostrel::testpeer::ReadFile(ui_ + "/index.html"), "new board");
  EXPECT_EQ(ostrel::testpeer::ReadFile(ui_ + "/js/a.js"), "a");
  EXPECT_EQ(Http("GET", "/ui/", {}, std::nullopt, false).body, "new board");

  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string message;
  };
  const Case cases[] = {
      {{{"index.html", "evil"}, {"../escaped.txt", "x"}}, "can't extract compressed file: invalid file path: "},
  };
  for (const auto& k : cases) {
    MakeZip(nginx.Dir() + "/www", "ui.zip", k.entries);
    Reply r = Http("POST", "/upgrade/ui");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.JSON()["message"].get<std::string>().rfind(k.message, 0), 0u) << r.body;
    EXPECT_EQ(ostrel::testpeer::ReadFile(ui_ + "/index.html"), "new board");
    EXPECT_FALSE(std::filesystem::exists(pipe_.dir().path() + "/escaped.txt"));
  }
  ostrel::testpeer::WriteFile(nginx.Www("ui.zip"), "not an archive");
  Reply unknown = Http("POST", "/upgrade/ui");
  EXPECT_EQ(unknown.JSON()["message"], "can't extract compressed file: unknown or unsupported file type");
  std::filesystem::remove(nginx.Www("ui.zip"));
  EXPECT_EQ(Http("POST", "/upgrade/ui").status, 500) << "a 404 page is no archive";
  EXPECT_EQ(ostrel::testpeer::ReadFile(ui_ + "/index.html"), "new board");
}

// A build that names no release host has no self-update: the route says
// so at once, asks no host and leaves the program where it is.
// One HTTP/1.1 connection to the control interface, kept alive between
// requests.
class KeptConnection {
 public:
  explicit KeptConnection(std::uint16_t port) : fd_(ConnectLoopback(port)) {}
  ~KeptConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The status of the reply to one request, its body in body; 0 when the
  // connection ended first.
  int Ask(const std::string& method, const std::string& path, const std::string& payload, std::string* body = nullptr) {
    if (!Send(method, path, payload)) return 0;
    return Read(body);
  }
  bool Send(const std::string& method, const std::string& path, const std::string& payload) {
    const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kSecret +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                            "\r\n\r\n" + payload;
    return WriteAll(fd_, req);
  }
  // The status of the next reply, its body in body; 0 when the connection
  // ended first.
  int Read(std::string* body = nullptr) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!More()) return 0;
    const std::string head = buf_.substr(0, end);
    std::smatch m;
    std::size_t length = 0;
    if (std::regex_search(head, m, std::regex("\r\ncontent-length: *([0-9]+)", std::regex::icase)))
      length = std::stoul(m[1].str());
    while (buf_.size() < end + 4 + length)
      if (!More()) return 0;
    if (body) *body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
  }
  // Whether the server ended the connection within ten seconds, whatever
  // it sent before.
  bool Ended() {
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char chunk[4096];
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    return false;
  }
  // The status line's code of a reply whose head is all that is read (a
  // stream's), 0 when the connection ended first.
  int ReadHead() {
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!More()) return 0;
    return buf_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(buf_.c_str() + 9) : 0;
  }

 private:
  bool More() {
    char chunk[4096];
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// An apply leaves the control interface's connections alone while its
// address and secret stay: the PUT that brought the apply gets its reply on
// its connection, which goes on serving, and so does an idle connection and
// one that sent a PATCH. When the interface moves to another port, a
// request amid its reply still gets it before its connection closes.
TEST_F(Control, AnApplyKeepsTheConnectionsOfTheControlInterface) {
  Start();
  KeptConnection idle(port_), busy(port_), patching(port_);
  ASSERT_TRUE(idle.ok() && busy.ok() && patching.ok());
  ASSERT_EQ(idle.Ask("GET", "/version", ""), 200);
  ASSERT_EQ(busy.Ask("GET", "/version", ""), 200);
  ASSERT_EQ(patching.Ask("GET", "/version", ""), 200);
  const std::string config = pipe_.dir().path() + "/config.yaml";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(busy.Ask("PUT", "/configs?force=true", Json{{"path", config}}.dump()), 204);
    EXPECT_EQ(patching.Ask("PATCH", "/configs", R"({"mode":"global"})"), 204);
    EXPECT_EQ(pipe_.Call("setupConfig", "{}"), "");
    EXPECT_EQ(busy.Ask("GET", "/version", ""), 200) << "the connection of the PUT was cut";
    EXPECT_EQ(patching.Ask("PATCH", "/configs", R"({"mode":"rule"})"), 204) << "the connection of the PATCH was cut";
    EXPECT_EQ(idle.Ask("GET", "/version", ""), 200) << "the idle connection was cut";
  }
  std::string body;
  ASSERT_EQ(idle.Ask("GET", "/configs", "", &body), 200);
  EXPECT_EQ(Json::parse(body, nullptr, false).value("mode", ""), "rule");

  // The interface moves while a request is amid its reply (a delay test
  // that waits on a server that never answers): its reply comes first, then
  // its connection closes, and an idle one closes at once.
  const int blackhole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in bh = testsupport::detail::LoopbackV4(0);
  socklen_t bhLen = sizeof bh;
  ASSERT_EQ(::bind(blackhole, reinterpret_cast<sockaddr*>(&bh), sizeof bh), 0);
  ASSERT_EQ(::listen(blackhole, 4), 0);
  ::getsockname(blackhole, reinterpret_cast<sockaddr*>(&bh), &bhLen);
  const std::string silent = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(ntohs(bh.sin_port)) + "%2F";
  ASSERT_TRUE(busy.Send("GET", "/proxies/DIRECT/delay?timeout=2000&url=" + silent, ""));
  int dialled = -1;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (dialled = ::accept(blackhole, nullptr, nullptr)) >= 0; },
                                     std::chrono::seconds(10), std::chrono::milliseconds(5)))
      << "the delay test never dialled";
  const std::uint16_t next = FreePort();
  std::string moved;
  {
    std::ifstream in(config);
    moved.assign(std::istreambuf_iterator<char>(in), {});
  }
  moved = std::regex_replace(moved, std::regex("external-controller: 127.0.0.1:[0-9]+"),
                             "external-controller: 127.0.0.1:" + std::to_string(next));
  pipe_.dir().Write("config.yaml", moved);
  EXPECT_EQ(pipe_.Call("setupConfig", "{}"), "");
  ASSERT_TRUE(PortBecomes(next));
  EXPECT_TRUE(idle.Ended()) << "an idle connection of the old address stayed";
  EXPECT_NE(busy.Read(&body), 0) << "the request amid its reply was cut";
  EXPECT_TRUE(busy.Ended()) << "a connection of the old address stayed";
  ::close(dialled);
  ::close(blackhole);
  KeptConnection after(next);
  EXPECT_EQ(after.Ask("GET", "/version", ""), 200);
}

TEST_F(Control, UpgradeWithoutAReleaseHostSaysSo) {
  Start();
  const std::string exe = std::filesystem::canonical(kCore).string();
  const auto before = std::filesystem::last_write_time(exe);
  for (const char* query : {"", "?channel=alpha", "?channel=release&force=true"}) {
    Reply r = Http("POST", std::string("/upgrade") + query);
    EXPECT_EQ(r.status, 500) << query;
    EXPECT_EQ(r.JSON()["message"], "update error: no release host configured (build setting TALVANE_RELEASE_BASE)")
        << query << " " << r.body;
  }
  EXPECT_EQ(std::filesystem::last_write_time(exe), before);
  EXPECT_EQ(Http("GET", "/version").status, 200) << "the core did not keep running";
}

// An apply that changes the secret ends every connection that was let in by
// the old one, streams included, once its request is over; a request with
// the old secret on the same address is refused afterwards.
TEST_F(Control, AChangedSecretEndsTheConnectionsOfTheOldOne) {
  Start();
  KeptConnection idle(port_), stream(port_);
  ASSERT_TRUE(idle.ok() && stream.ok());
  ASSERT_EQ(idle.Ask("GET", "/version", ""), 200);
  ASSERT_TRUE(stream.Send("GET", "/traffic", ""));
  ASSERT_EQ(stream.ReadHead(), 200);
  const std::string config = pipe_.dir().path() + "/config.yaml";
  std::string text;
  {
    std::ifstream in(config);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  pipe_.dir().Write("config.yaml", std::regex_replace(text, std::regex("secret: .*"), "secret: another-one"));
  EXPECT_EQ(pipe_.Call("setupConfig", "{}"), "");
  EXPECT_TRUE(idle.Ended()) << "an idle connection of the old secret stayed";
  EXPECT_TRUE(stream.Ended()) << "a stream of the old secret went on";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Http("GET", "/version").status == 401; }, std::chrono::seconds(10)))
      << "the old secret is still taken";
}

// A zip of the files given by path, each under its name.
void ZipFiles(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  Json j = Json::array();
  for (const auto& [name, file] : entries) j.push_back({name, file});
  Shell("/usr/bin/python3 -c " +
        testsupport::ShellQuote("import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                                "[z.write(f,n) for n,f in json.loads(sys.argv[2])]\nz.close()") +
        " " + testsupport::ShellQuote(path) + " " + testsupport::ShellQuote(j.dump()));
}

// POST /upgrade from a release host of the test's own (nginx on loopback):
// the core only loads the bridge library it was built with, so an update
// installs the package's bridge with the core, or is refused with the reason
// before anything is replaced. The core runs from a copy of its own, beside
// a bridge of an older build.
TEST_F(Control, UpgradeInstallsTheBridgeTheNewCoreWasBuiltWith) {
  ostrel::testpeer::Nginx nginx;
  ASSERT_EQ(nginx.Start(), "");
  testsupport::TempDir bin("talvane-upgrade");
  const std::string exe = bin.Path() + "/TalvaneCore", bridge = bin.Path() + "/libtsbridge.so";
  std::filesystem::copy_file(kCore, exe);
  std::filesystem::permissions(exe, std::filesystem::perms(0755));
  ostrel::testpeer::WriteFile(bridge, "the bridge of an older build");
  ostrel::testpeer::WriteFile(bin.Path() + "/other.so", "a library no core was built with");
  core_ = exe;
  env_ = {{"TALVANE_RELEASE_BASE", nginx.Url("/")}};
  Start();
  const std::string built = TALVANE_TSBRIDGE_BUILD_PATH;
  const std::string stem = "ostrel-linux-amd64-v1", name = stem + "-9.9.9.zip";
  std::filesystem::create_directories(nginx.Dir() + "/www/latest");
  ostrel::testpeer::WriteFile(nginx.Dir() + "/www/latest/version.txt", "9.9.9\n");
  auto publish = [&](const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string zip = nginx.Dir() + "/www/latest/" + name;
    ZipFiles(zip, entries);
    Shell("cd " + testsupport::ShellQuote(nginx.Dir() + "/www/latest") + " && sha256sum " + name + " > " + name +
          ".sha256");
  };
  const std::string before = ostrel::testpeer::ReadFile(bridge);
  struct Refusal {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string message;
  };
  const Refusal refusals[] = {
      {"a bridge the core was not built with", {{stem, kCore}, {"libtsbridge.so", bin.Path() + "/other.so"}},
       "verifying: the package's libtsbridge.so is not the library its core was built with"},
      {"no bridge, and the installed one is older", {{stem, kCore}},
       "verifying: the package holds no libtsbridge.so, and the one beside the program is not the library the new "
       "core was built with"},
  };
  for (const auto& k : refusals) {
    SCOPED_TRACE(k.name);
    publish(k.entries);
    Reply r = Http("POST", "/upgrade");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.JSON()["message"], k.message) << r.body;
    EXPECT_EQ(ostrel::testpeer::ReadFile(bridge), before);
    EXPECT_FALSE(std::filesystem::exists(bin.Path() + "/ostrel-backup/TalvaneCore")) << "the program was moved";
    EXPECT_FALSE(std::filesystem::exists(bin.Path() + "/ostrel-update"));
    EXPECT_EQ(Http("GET", "/version").status, 200) << "the core did not keep running";
  }

  publish({{stem, kCore}, {"libtsbridge.so", built}});
  Reply ok = Http("POST", "/upgrade");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(WaitExit(pipe_.pid(), std::chrono::seconds(20)), 0) << "the old process ends with 0";
  EXPECT_TRUE(ostrel::testpeer::ReadFile(bridge) == ostrel::testpeer::ReadFile(built))
      << "the bridge the new core was built with is not installed";
  EXPECT_EQ(ostrel::testpeer::ReadFile(bin.Path() + "/ostrel-backup/libtsbridge.so"), before);
  EXPECT_TRUE(ostrel::testpeer::ReadFile(exe) == ostrel::testpeer::ReadFile(kCore));
  // The new program runs with the old one's arguments; ended here, so that
  // nothing of it outlives the test.
  pid_t restarted = 0;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
          const std::string pid = e.path().filename().string();
          if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
          std::string cmdline = ostrel::testpeer::ReadFile(e.path().string() + "/cmdline");
          std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
          if (cmdline == exe + " " + pipe_.path() + " ") restarted = static_cast<pid_t>(std::stol(pid));
        }
        return restarted != 0;
      },
      std::chrono::seconds(10)))
      << "the updated core did not start";
  if (restarted != 0) {
    ::kill(restarted, SIGKILL);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(restarted)); }));
  }
}

// The TLS server takes its ECH keys from tls.ech-key and still serves a
// client that offers no ECH.
TEST_F(Control, TlsServerWithEchKeys) {
  const std::string home = pipe_.dir().path();
  ostrel::testpeer::WriteFile(home + "/ech.pem", ostrel::tlstest::NewEchKey(3, "public.example").pem);
  const std::uint16_t good = FreePort();
  Start("external-controller-tls: 127.0.0.1:" + std::to_string(good) + "\ntls:\n  ech-key: " + home + "/ech.pem\n");
  ASSERT_TRUE(PortBecomes(good));
  EXPECT_EQ(Shell("curl -s -k --max-time 10 -H " + testsupport::ShellQuote("Authorization: Bearer " + kSecret) +
                  " https://127.0.0.1:" + std::to_string(good) + "/version"),
            "{\"ostrel\":true,\"version\":\"1.10.0\"}\n");
}

TEST_F(Control, TlsServerAndDelayTests) {
  const std::uint16_t tls = FreePort();
  WebServer web;
  WebServer slow(WebServer::Replies::Held);
  Start("external-controller-tls: 127.0.0.1:" + std::to_string(tls) + "\n", true, "debug");
  ASSERT_TRUE(PortBecomes(tls));
  // The same tree and secret over TLS with a fresh self-signed pair.
  EXPECT_EQ(Shell("curl -s -k --max-time 10 -H " + testsupport::ShellQuote("Authorization: Bearer " + kSecret) +
                  " https://127.0.0.1:" + std::to_string(tls) + "/version"),
            "{\"ostrel\":true,\"version\":\"1.10.0\"}\n");
  EXPECT_EQ(Shell("curl -s -k --max-time 10 -o /dev/null -w '%{http_code}' https://127.0.0.1:" + std::to_string(tls) +
                  "/version"),
            "401");
  // Debug level: the debug routes exist and need the secret.
  EXPECT_EQ(Http("PUT", "/debug/gc").status, 200);
  EXPECT_EQ(Http("PUT", "/debug/gc", {}, std::nullopt, false).status, 401);
  EXPECT_EQ(Http("GET", "/debug/vars", {}, std::nullopt, false).status, 401);
  Reply index = Http("GET", "/debug/pprof");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.Header("Location"), "/debug/pprof/");
  EXPECT_TRUE(Http("GET", "/debug/vars").JSON()["memstats"].is_object());

  const std::string url = "http://127.0.0.1:" + std::to_string(web.Port()) + "/generate_204";
  Reply delay = Http("GET", "/proxies/DIRECT/delay?timeout=5000&url=" + url);
  EXPECT_EQ(delay.status, 200) << delay.body;
  EXPECT_TRUE(delay.JSON()["delay"].is_number()) << delay.body;
  Reply group = Http("GET", "/group/Proxy/delay?timeout=5000&url=" + url);
  EXPECT_EQ(group.status, 200) << group.body;
  EXPECT_TRUE(group.JSON()["DIRECT"].is_number()) << group.body;
  EXPECT_EQ(Http("GET", "/group/Proxy/delay?timeout=40000&url=" + url).status, 200) << "32-bit timeouts";
  const std::string slowURL = "http://127.0.0.1:" + std::to_string(slow.Port()) + "/x";
  Reply late = Http("GET", "/proxies/DIRECT/delay?timeout=300&url=" + slowURL);
  EXPECT_EQ(late.status, 504) << late.body;
  EXPECT_EQ(late.body, "{\"message\":\"Timeout\"}\n");
  Reply refused = Http("GET", "/proxies/DIRECT/delay?timeout=2000&url=http://127.0.0.1:1/");
  EXPECT_EQ(refused.JSON()["message"], "An error occurred in the delay test") << refused.body;
}

TEST_F(Control, RestartRunsTheSameProgramWithTheSameArguments) {
  Start();
  Reply r = Http("POST", "/restart");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_TRUE(pipe_.WaitStdout("restarting: " + std::filesystem::canonical(kCore).string())) << pipe_.Stdout();
  EXPECT_EQ(WaitExit(pipe_.pid(), std::chrono::seconds(10)), 0) << "the old process ends with 0";
  // The new process has the old one's arguments, the pipe path among them;
  // it is ended here, so that it writes to no reader of this test later.
  pid_t restarted = 0;
  for (int i = 0; i < 200 && restarted == 0; ++i) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ostrel::testpeer::ReadFile(e.path().string() + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline == std::filesystem::canonical(kCore).string() + " " + pipe_.path() + " ") restarted = static_cast<pid_t>(std::stol(name));
    }
    if (restarted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(restarted, 0) << "the restarted core runs with the same arguments";
  ::kill(restarted, SIGKILL);
  // Gone from /proc once reaped, so nothing of it writes any more.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(restarted)); }));
}

}  // namespace
}  // namespace host_test
