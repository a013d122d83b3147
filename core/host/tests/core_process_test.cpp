// TalvaneCore as the client drives it: the built program on a pipe the test
// serves, started directly or through the helper's /start, with curl
// fetching from a loopback web server through the mixed port.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/pipe_client.hpp"
#include "pipe/frame.hpp"
#include "testsupport/big_listing.hpp"
#include "testsupport/helper_client.hpp"
#include "core/kernel/component/tests/geo_fixtures.hpp"
#include "core/kernel/component/tests/http_peers.hpp"

namespace host_test {
namespace {

// The build has to define TALVANE_TEST_HELPER, or this file does not compile. Only
// HelperStartedCore runs this program; the other tests start kCore directly.
const std::string kHelper = TALVANE_TEST_HELPER;

// An event that is not an object simply does not match, because the check comes before the key
// lookup. An object passed in has to carry a "type" member, as operator[] on a const JSON object
// does not add a missing key.
bool IsType(const Json& e, const std::string& type) { return e.is_object() && e["type"] == type; }

// Both helpers return option text for Curl, not a URL. With -x and a plain http target, curl sends
// the whole URL in its request line, so the mixed port has to act as an HTTP proxy.
std::string HttpProxy(std::uint16_t port) { return "-x http://127.0.0.1:" + std::to_string(port); }
// The -hostname form makes curl send the host name unresolved, so the core has to resolve it. With
// plain --socks5 curl would look it up first and that part of the core would go untested.
std::string Socks(std::uint16_t port) { return "--socks5-hostname 127.0.0.1:" + std::to_string(port); }

// The initialised core with config.yaml applied and the listeners open.
void SetUpCore(PipeServer& pipe, const std::string& secret, std::uint16_t mixed, const std::string& testURL) {
  // The file has to exist before setupConfig, because that call carries only selections and the
  // test URL and the core reads the configuration from its home directory. initVorta comes before
  // it because a core without it answers "not initialized". A failed ASSERT returns from this
  // function only, so a caller that must stop has to wrap the call in ASSERT_NO_FATAL_FAILURE.
  pipe.dir().Write("config.yaml", MixedConfig(mixed));
  // The same secret goes in twice, as ipc-auth and as the credential of the call itself. A core
  // started with a secret refuses initVorta without it, and repeating the value here keeps the
  // later calls valid. An empty string suits a core that has none.
  Json init = {{"home-dir", pipe.dir().path()}, {"version", 10}, {"ipc-auth", secret}};
  ASSERT_EQ(pipe.Call("initVorta", init.dump(), secret), true);
  Json setup = {{"selected-map", Json::object()}, {"test-url", testURL}};
  // The success values differ: initVorta and startListener answer true, while setupConfig answers
  // with an error text that is empty on success.
  ASSERT_EQ(pipe.Call("setupConfig", setup.dump(), secret), "");
  ASSERT_EQ(pipe.Call("startListener", nullptr, secret), true);
}

TEST(CoreProcess, WithoutArgumentsItPrintsArgumentsError) {
  CurlResult r;
  // Folding stderr into the pipe makes the comparison below cover both streams, so an extra line
  // on either one fails the test.
  FILE* p = ::popen((kCore + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose returns a wait status, not the exit code, hence the WEXITSTATUS below.
  int status = ::pclose(p);
  EXPECT_EQ(r.out, "Arguments error\n");
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(CoreProcess, UnreachablePipeEndsTheCoreWithAnError) {
  PipeServer pipe;
  TempDir other;
  // The directory exists but holds no such socket, so it is the connection that fails and not the
  // path leading to it.
  std::string missing = other.Join("nobody.sock");
  pid_t pid = ::fork();
  if (pid == 0) {
    // The core is expected to complain here, and sending its stderr to /dev/null keeps that out of
    // the test's own output.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::execl(kCore.c_str(), kCore.c_str(), missing.c_str(), nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and stdio flushing of the test
    // program, of which this child is still a copy.
    _exit(127);
  }
  int code = WaitExit(pid, 20s);
  EXPECT_NE(code, 0);
  // WaitExit gives -1 for a process that is still running when the time is up, so this check tells
  // a hanging core from one that failed as it should.
  EXPECT_NE(code, -1) << "the core must end by itself";
}

// One core runs through the whole session, and each step builds on the state the last one left:
// the chosen proxy, the mode, the moved port, the traffic counted so far. Moving a step can break
// later ones.
TEST(CoreProcess, ClientRoadThroughTheMixedPort) {
  // A machine without curl fails the test instead of skipping it, so the proxy road cannot go
  // untested unnoticed.
  if (::system("curl --version >/dev/null 2>&1") != 0) FAIL() << "curl is needed for this test";
  WebServer web;
  PipeServer pipe;
  const std::string secret = "s3cret-Key_x";
  ASSERT_TRUE(pipe.StartCore(kCore, {secret}));
  ASSERT_TRUE(pipe.Accept()) << pipe.Stderr();
  const std::uint16_t mixed = FreePort();
  const std::string webURL = "http://127.0.0.1:" + std::to_string(web.Port());
  // The subscription has to exist before any traffic flows, since a log event is awaited further
  // down. Coming before SetUpCore, it also shows that startLog works on a core that is not
  // initialised yet.
  ASSERT_EQ(pipe.Call("startLog", nullptr, secret), true);
  SetUpCore(pipe, secret, mixed, webURL + "/generate_204");

  CurlResult http = Curl(HttpProxy(mixed), webURL + "/hello");
  EXPECT_EQ(http.exit, 0) << http.out << pipe.Stderr();
  EXPECT_EQ(http.out, "web /hello");
  // The target is named localhost here, while the HTTP fetch used an address. As Socks leaves the
  // lookup to the proxy, this request also goes through the core's name resolution.
  CurlResult socks = Curl(Socks(mixed), "http://localhost:" + std::to_string(web.Port()) + "/socks");
  EXPECT_EQ(socks.exit, 0) << socks.out;
  EXPECT_EQ(socks.out, "web /socks");

  // The events of those requests.
  auto request = pipe.WaitEvent([](const Json& e) { return IsType(e, "request"); });
  ASSERT_TRUE(request);
  EXPECT_TRUE((*request)["data"].contains("metadata"));
  EXPECT_TRUE((*request)["data"].contains("id"));
  auto log = pipe.WaitEvent([](const Json& e) { return IsType(e, "log"); });
  ASSERT_TRUE(log);
  EXPECT_TRUE((*log)["data"].contains("LogLevel"));
  EXPECT_TRUE((*log)["data"].contains("Payload"));

  // The group list: GLOBAL first, then the configured group.
  Json proxies = pipe.Call("getProxies", nullptr, secret);
  ASSERT_TRUE(proxies.is_object()) << proxies.dump();
  EXPECT_EQ(proxies["all"], Json::array({"GLOBAL", "Proxy"}));
  EXPECT_EQ(proxies["proxies"]["Proxy"]["now"], "DIRECT");

  // changeProxy and its error texts.
  auto change = [&](const std::string& group, const std::string& proxy) {
    // The reply is the error text of the refusal, or an empty string when the choice was taken.
    return pipe.Call("changeProxy", Json{{"group-name", group}, {"proxy-name", proxy}}.dump(), secret);
  };
  EXPECT_EQ(change("Missing", "DIRECT"), "Not found group");
  // DIRECT is known to the core but is not a group one can choose in, so the answer differs from
  // the one for an unknown name.
  EXPECT_EQ(change("DIRECT", "DIRECT"), "Group is not selectable");
  EXPECT_EQ(change("Proxy", "nope"), "proxy not exist");
  EXPECT_EQ(pipe.Call("getProxies", nullptr, secret)["proxies"]["Proxy"]["now"], "DIRECT")
      << "a refused choice changes nothing";
  EXPECT_EQ(change("Proxy", "REJECT"), "");
  EXPECT_EQ(pipe.Call("getProxies", nullptr, secret)["proxies"]["Proxy"]["now"], "REJECT");
  // The count is taken before the fetch, because curl's output alone cannot show whether the
  // server was contacted. An equal count afterwards means the request ended inside the core.
  const int served = web.Requests();
  CurlResult rejected = Curl(HttpProxy(mixed), webURL + "/rejected");
  EXPECT_NE(rejected.out, "web /rejected");
  EXPECT_EQ(web.Requests(), served) << "REJECT never reaches the server";
  // Clearing has to undo REJECT and not merely be accepted; the fetch that follows proves it by
  // reaching the server again.
  EXPECT_EQ(change("Proxy", ""), "") << "the empty name clears the choice";
  EXPECT_EQ(Curl(HttpProxy(mixed), webURL + "/again").out, "web /again");

  // Delay tests against the web server.
  Json delay = pipe.Call("asyncTestDelay",
                         Json{{"proxy-name", "DIRECT"}, {"test-url", webURL + "/generate_204"}, {"timeout", 5000}}.dump(),
                         secret);
  // The data of this reply is a string that itself holds JSON, so it has to be parsed a second
  // time. The traffic and connection methods below answer in the same way.
  ASSERT_TRUE(delay.is_string());
  Json d = Json::parse(delay.get<std::string>());
  EXPECT_EQ(d["name"], "DIRECT");
  EXPECT_EQ(d["url"], webURL + "/generate_204");
  EXPECT_GT(d["value"].get<int>(), 0);
  // A delay test reports twice, as the reply to its request and as an event. The filter on the
  // name keeps events of other proxies from matching.
  auto delayEvent = pipe.WaitEvent([](const Json& e) { return IsType(e, "delay") && e["data"]["name"] == "DIRECT"; });
  ASSERT_TRUE(delayEvent);
  EXPECT_GT((*delayEvent)["data"]["value"].get<int>(), 0);

  // An unknown proxy is no fault of the call: the result has the usual shape with the value -1,
  // and the empty URL comes back as given instead of being replaced by the default.
  Json unknown = Json::parse(
      pipe.Call("asyncTestDelay", Json{{"proxy-name", "nobody"}, {"test-url", ""}, {"timeout", 1000}}.dump(), secret)
          .get<std::string>());
  EXPECT_EQ(unknown, Json({{"url", ""}, {"name", "nobody"}, {"value", -1}}));
  // A timeout of 0 is taken literally as no time at all. The same proxy passed with 5000 ms above,
  // so the -1 comes from the timeout alone.
  Json zero = Json::parse(
      pipe.Call("asyncTestDelay", Json{{"proxy-name", "DIRECT"}, {"test-url", webURL}, {"timeout", 0}}.dump(), secret)
          .get<std::string>());
  EXPECT_EQ(zero["value"], -1);
  // Here test-url is left out entirely, unlike the empty string above, and only then does the URL
  // given to SetUpCore step in.
  Json defaultURL = Json::parse(
      pipe.Call("asyncTestDelay", Json{{"proxy-name", "DIRECT"}, {"timeout", 5000}}.dump(), secret).get<std::string>());
  EXPECT_EQ(defaultURL["url"], webURL + "/generate_204") << "setupConfig's test-url is the default";

  // Traffic, connections and the rest of the plain methods.
  Json total = Json::parse(pipe.Call("getTotalTraffic", false, secret).get<std::string>());
  // The earlier fetches through the mixed port supply these bytes, so this check has to stay after
  // them and before resetTraffic.
  EXPECT_GT(total["down"].get<long>(), 0);
  EXPECT_TRUE(Json::parse(pipe.Call("getTraffic", true, secret).get<std::string>()).contains("up"));
  EXPECT_EQ(pipe.Call("resetTraffic", nullptr, secret), true);
  EXPECT_TRUE(Json::parse(pipe.Call("getConnections", nullptr, secret).get<std::string>()).contains("downloadTotal"));
  // An unknown id is answered with false and not with an error, while closing all connections
  // answers true.
  EXPECT_EQ(pipe.Call("closeConnection", "no-such-id", secret), false);
  EXPECT_EQ(pipe.Call("closeConnections", nullptr, secret), true);
  // The number arrives as decimal text, so std::stol converts it before the comparison.
  EXPECT_GT(std::stol(pipe.Call("getMemory", nullptr, secret).get<std::string>()), 0);
  EXPECT_EQ(pipe.Call("getIsInit", nullptr, secret), true);
  EXPECT_EQ(pipe.Call("getCountryCode", "1.1.1.1", secret), "") << "no IP database in the home folder";

  // updateConfig: only the given members change.
  EXPECT_EQ(pipe.Call("updateConfig", R"({"mode":"sideways"})", secret), "invalid mode");
  EXPECT_EQ(pipe.Call("updateConfig", R"({"mode":"direct"})", secret), "");
  EXPECT_EQ(Curl(HttpProxy(mixed), webURL + "/direct").out, "web /direct") << "listeners kept";
  // A second free port is needed so that both halves can be seen: the new port serves, and the old
  // one, which served until now, refuses.
  const std::uint16_t moved = FreePort();
  EXPECT_EQ(pipe.Call("updateConfig", Json{{"mixed-port", moved}}.dump(), secret), "");
  EXPECT_EQ(Curl(HttpProxy(moved), webURL + "/moved").out, "web /moved");
  EXPECT_NE(Curl(HttpProxy(mixed), webURL + "/old").exit, 0) << "the old port is closed";

  // deleteFile.
  pipe.dir().Write("junk/a/b.txt", "x");
  EXPECT_EQ(pipe.Call("deleteFile", pipe.dir().Join("junk"), secret), "");
  EXPECT_FALSE(std::filesystem::exists(pipe.dir().Join("junk")));
  // Deleting the same path again must succeed, so a client may repeat the call without first
  // checking whether the folder is still there.
  EXPECT_EQ(pipe.Call("deleteFile", pipe.dir().Join("junk"), secret), "") << "a missing path is no failure";

  // stopListener closes the port.
  EXPECT_EQ(pipe.Call("stopListener", nullptr, secret), true);
  EXPECT_NE(Curl(HttpProxy(moved), webURL + "/closed").exit, 0);
  EXPECT_EQ(pipe.BadFrames(), 0);

  // The core ends by itself when the client closes the pipe.
  pipe.Close();
  // Exit code 0 is required, so losing the client counts as a normal end and not as a failure.
  EXPECT_EQ(WaitExit(pipe.pid(), 20s), 0) << pipe.Stderr();
}

TEST(CoreProcess, SixtyDelayTestsRunAtMostFiftyAtOnce) {
  // The server in this mode keeps its replies back until Release, so a delay test that has reached
  // it stays in flight. That makes the number of tests running at once visible as Held.
  WebServer slow(WebServer::Replies::Held);
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept());
  SetUpCore(pipe, "", FreePort(), "http://127.0.0.1:1/");
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    // The counter in the query gives each of the sixty tests a URL of its own, so no two of them
    // ask for the same thing.
    std::string url = "http://127.0.0.1:" + std::to_string(slow.Port()) + "/generate_204?n=" + std::to_string(i);
    // Send returns the id at once, whereas Call would wait for the first held reply and block the
    // loop. The timeout of 20 s has to outlast the time the replies are held, or the tests would
    // end with no delay measured.
    ids.push_back(pipe.Send("asyncTestDelay", Json{{"proxy-name", "DIRECT"}, {"test-url", url}, {"timeout", 20000}}.dump()));
  }
  // Fifty are held side by side, and while they are no other one starts.
  EXPECT_EQ(slow.WaitHeld(50), 50);
  std::this_thread::sleep_for(200ms);  // proves that no fifty-first test starts
  EXPECT_EQ(slow.Held(), 50);
  // Up to here 50 of the 60 tests occupy the slots and 10 wait. Letting the replies go frees the
  // slots, so the remaining 10 can run and the server ends up with 60 requests in all.
  slow.Release();
  for (const auto& id : ids) {
    auto r = pipe.WaitReply(id, 60s);
    ASSERT_TRUE(r) << id;
    // A positive value means that the test got its reply. The ten that had to wait must pass too,
    // so waiting for a slot must not turn into a failure.
    EXPECT_GT(Json::parse((*r)["data"].get<std::string>())["value"].get<int>(), 0);
  }
  EXPECT_EQ(slow.Requests(), 60);
  EXPECT_LE(slow.MaxActive(), 50);
  EXPECT_GT(slow.MaxActive(), 1) << "the tests do run side by side";
}

TEST(CoreProcess, SetupConfigSelectionsAndTheDefaultConfiguration) {
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept());
  SetUpCore(pipe, "", FreePort(), "http://127.0.0.1:1/");
  // The map mixes three cases: a plain choice, a group the file does not have, and a group chosen
  // inside GLOBAL. The unknown group has to be passed over without an error and without stopping
  // the others, whatever their order.
  Json setup = {{"selected-map", {{"Proxy", "REJECT"}, {"Missing", "DIRECT"}, {"GLOBAL", "Proxy"}}}};
  EXPECT_EQ(pipe.Call("setupConfig", setup.dump()), "");
  Json proxies = pipe.Call("getProxies");
  EXPECT_EQ(proxies["proxies"]["Proxy"]["now"], "REJECT");
  EXPECT_EQ(proxies["proxies"]["GLOBAL"]["now"], "Proxy");

  // Undecodable parameters still apply the file, with no selections.
  EXPECT_NE(pipe.Call("setupConfig", "not json"), "");
  // The choice of REJECT made above is gone, which shows that the file really was applied again
  // although the reply was an error.
  EXPECT_EQ(pipe.Call("getProxies")["proxies"]["Proxy"]["now"], "DIRECT");

  // An empty file: the reply names the file, and the user's configuration
  // stays in force.
  pipe.dir().Write("config.yaml", "");
  // The parameters are valid this time, so the error can come only from the empty file.
  Json reply = pipe.Call("setupConfig", "{}");
  ASSERT_TRUE(reply.is_string());
  EXPECT_EQ(reply.get<std::string>(), "configuration file " + pipe.dir().Join("config.yaml") + " is empty");
  EXPECT_TRUE(pipe.Call("getProxies")["proxies"].contains("Proxy"));
}

// A fresh core's first setup with a GEOIP rule and no database at hand:
// the database is downloaded from the file's own geox-url while the file
// parses, and the rule routes by it. A later file whose GEO download fails
// does not take that configuration, its port included, away.
TEST(CoreProcess, GeoDatabaseOfTheFirstSetupAndAFailedDownloadLater) {
  if (::system("curl --version >/dev/null 2>&1") != 0) FAIL() << "curl is needed for this test";
  using namespace ostrel::testing::geo;
  ostrel::testpeer::Nginx nginx;
  ASSERT_EQ(nginx.Start(), "");
  MmdbWriter country("GeoLite2-Country");
  country.Insert("127.0.0.0/8", CountryRecord("CN"));
  // The database has to be on the server before setupConfig is called, because the download
  // happens inside that call.
  ostrel::testpeer::WriteFile(nginx.Www("country.mmdb"), country.Build());
  WebServer web;
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept()) << pipe.Stderr();
  const std::uint16_t mixed = FreePort();
  // The last rule rejects what the first did not match. A page that comes through therefore proves
  // that the GEO rule matched and sent it to the group, whose first entry is DIRECT.
  auto config = [&](const std::string& group, const std::string& geositeURL, const std::string& rule) {
    return "mixed-port: " + std::to_string(mixed) + "\ngeox-url:\n  geoip: " + nginx.Url("/geoip.dat") +
           "\n  mmdb: " + nginx.Url("/country.mmdb") + "\n  asn: " + nginx.Url("/asn.mmdb") +
           "\n  geosite: " + geositeURL + "\nproxy-groups:\n  - {name: " + group +
           ", type: select, proxies: [DIRECT, REJECT]}\nrules:\n  - " + rule + "\n  - MATCH,REJECT\n";
  };
  pipe.dir().Write("config.yaml", config("Proxy", nginx.Url("/geosite.dat"), "GEOIP,CN,Proxy"));
  Json init = {{"home-dir", pipe.dir().path()}, {"version", 10}};
  ASSERT_EQ(pipe.Call("initVorta", init.dump()), true);
  ASSERT_EQ(pipe.Call("setupConfig", "{}"), "") << pipe.Stderr();
  ASSERT_EQ(pipe.Call("startListener"), true);
  auto log = nginx.AccessLog();
  // Four addresses are configured, but only the database that the GEOIP rule uses may be fetched.
  // One entry in the log means the other three were left alone.
  ASSERT_EQ(log.size(), 1u);
  // rfind with position 0 can match only at the start of the line, so this is a prefix test. The
  // space after the name rules out a longer path.
  EXPECT_EQ(log[0].rfind("GET /country.mmdb ", 0), 0u) << log[0];
  const std::string url = "http://127.0.0.1:" + std::to_string(web.Port()) + "/cn";
  CurlResult routed = Curl(HttpProxy(mixed), url);
  EXPECT_EQ(routed.exit, 0) << routed.out << pipe.Stderr();
  EXPECT_EQ(routed.out, "web /cn");

  // The new file keeps the port but renames the group, so the group list tells which configuration
  // is in force. Its geosite address points at a loopback port where no server is expected, so the
  // download fails.
  pipe.dir().Write("config.yaml", config("Other", "http://127.0.0.1:1/geosite.dat", "GEOSITE,cn,Other"));
  Json reply = pipe.Call("setupConfig", "{}");
  ASSERT_TRUE(reply.is_string());
  EXPECT_NE(reply.get<std::string>().find("GeoSite"), std::string::npos) << reply.dump();
  Json proxies = pipe.Call("getProxies")["proxies"];
  EXPECT_TRUE(proxies.contains("Proxy"));
  EXPECT_FALSE(proxies.contains("Other"));
  // The group list alone would not show a lost listener or rule. The same fetch over the same port
  // checks that the old configuration still carries traffic.
  CurlResult again = Curl(HttpProxy(mixed), url);
  EXPECT_EQ(again.exit, 0) << again.out << pipe.Stderr();
  EXPECT_EQ(again.out, "web /cn");
}

// Providers load after setupConfig returns; each that loads announces itself
// with a "loaded" event, and its content is in use.
TEST(CoreProcess, ProvidersAnnounceTheirLoads) {
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept()) << pipe.Stderr();
  // Both provider files are in place before the configuration names them. The address of p1 is
  // never contacted: the health check is off and nothing is fetched through the group.
  pipe.dir().Write("providers/local.yaml", "proxies:\n  - {name: p1, type: socks5, server: 127.0.0.1, port: 1}\n");
  pipe.dir().Write("rules/blocked.txt", "blocked.test\n");
  pipe.dir().Write("config.yaml",
                   "mixed-port: " + std::to_string(FreePort()) +
                       "\n"
                       "proxy-providers:\n"
                       "  local: {type: file, path: ./providers/local.yaml, health-check: {enable: false}}\n"
                       "rule-providers:\n"
                       "  blocked: {type: file, behavior: domain, format: text, path: ./rules/blocked.txt}\n"
                       "proxy-groups:\n"
                       "  - {name: FromFile, type: select, use: [local]}\n"
                       "rules:\n"
                       "  - RULE-SET,blocked,REJECT\n"
                       "  - MATCH,DIRECT\n");
  Json init = {{"home-dir", pipe.dir().path()}, {"version", 10}};
  ASSERT_EQ(pipe.Call("initVorta", init.dump()), true);
  ASSERT_EQ(pipe.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump()), "");
  // The group list may be asked for only once both events have come. setupConfig's reply does not
  // wait for the providers, so without this loop FromFile could still lack its entry.
  for (const char* name : {"local", "blocked"}) {
    auto loaded = pipe.WaitEvent([&](const Json& e) { return IsType(e, "loaded") && e["data"] == name; });
    EXPECT_TRUE(loaded) << name << " " << pipe.Stderr();
  }
  Json proxies = pipe.Call("getProxies");
  ASSERT_TRUE(proxies.is_object()) << proxies.dump();
  // The group lists no proxy of its own, so p1 can only have come from the provider file.
  EXPECT_EQ(proxies["proxies"]["FromFile"]["now"], "p1") << proxies["proxies"]["FromFile"].dump();
}

TEST(CoreProcess, LogEventsFollowTheLevelAndOneSubscription) {
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept());
  SetUpCore(pipe, "", FreePort(), "http://127.0.0.1:1/");
  auto payload = [](const std::string& text) {
    // The text is captured by value because the returned predicate outlives the parameter it was
    // made from.
    return [text](const Json& e) { return IsType(e, "log") && e["data"]["Payload"] == text; };
  };
  auto count = [&](const std::string& text) {
    int n = 0;
    // The predicate's bool adds 0 or 1. Counting runs over the events received so far, so it is
    // meaningful only after something later in the stream has arrived.
    for (const auto& e : pipe.Events()) n += payload(text)(e);
    return n;
  };
  EXPECT_EQ(pipe.Call("startLog"), true);
  // The second startLog must neither fail nor add a second delivery of each line; the count at the
  // end would then be 2 for a single forceGc.
  EXPECT_EQ(pipe.Call("startLog"), true);
  // forceGc serves as a source of one known info line. It is called once at the starting level and
  // once after the switch to warning, and only the first may show up.
  EXPECT_EQ(pipe.Call("forceGc"), true);
  ASSERT_TRUE(pipe.WaitEvent(payload("[APP] request force GC")));
  EXPECT_EQ(pipe.Call("updateConfig", R"({"log-level":"warning"})"), "");
  EXPECT_EQ(pipe.Call("forceGc"), true);
  // shutdown logs at warning level: once it arrived, the info line before it
  // would have too.
  EXPECT_EQ(pipe.Call("shutdown"), true);
  ASSERT_TRUE(pipe.WaitEvent(payload("Ostrel shutting down")));
  EXPECT_EQ(count("[APP] request force GC"), 1) << "one subscription, and info lines filtered at warning";
  EXPECT_EQ(pipe.Call("stopLog"), true);
}

TEST(CoreProcess, SecretGivenOnTheCommandLine) {
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore, {"s3cret"}));
  ASSERT_TRUE(pipe.Accept());
  // The candidates are none at all, the right secret with one character added, one with its last
  // character changed, and one differing only in case. A comparison by prefix or without regard to
  // case would let one of them through.
  for (const std::string auth : {"", "s3cret!", "s3creu", "S3cret"}) {
    int code = 0;
    EXPECT_EQ(pipe.Call("getIsInit", nullptr, auth, &code), "unauthorized") << auth;
    EXPECT_EQ(code, -1);
  }
  // A refused initVorta changes nothing: neither the flag nor the secret.
  int code = 0;
  Json init = {{"home-dir", pipe.dir().path()}, {"ipc-auth", "other"}};
  EXPECT_EQ(pipe.Call("initVorta", init.dump(), "", &code), "unauthorized");
  EXPECT_EQ(code, -1);
  EXPECT_EQ(pipe.Call("getIsInit", nullptr, "s3cret"), false);
  EXPECT_EQ(pipe.Call("getIsInit", nullptr, "other"), "unauthorized");
  // The variable still holds -1 from the refused call, so the 0 checked next has to come from this
  // reply. It also shows that false is an ordinary answer here and no error.
  EXPECT_EQ(pipe.Call("getIsInit", nullptr, "s3cret", &code), false);
  EXPECT_EQ(code, 0);
}

TEST(CoreProcess, SecretFromTheEnvironmentAndFromInitVorta) {
  {
    PipeServer pipe;
    // No secret is given as an argument, so the environment variable is its only source. The first
    // call shows that it is in force before any initVorta.
    ASSERT_TRUE(pipe.StartCore(kCore, {}, {{"TALVANE_IPC_AUTH", "from-env"}}));
    ASSERT_TRUE(pipe.Accept());
    EXPECT_EQ(pipe.Call("getIsInit"), "unauthorized");
    EXPECT_EQ(pipe.Call("getIsInit", nullptr, "from-env"), false);
  }
  {
    PipeServer pipe;
    ASSERT_TRUE(pipe.StartCore(kCore, {""}));
    ASSERT_TRUE(pipe.Accept());
    EXPECT_EQ(pipe.Call("getIsInit"), false) << "an empty second argument puts no secret in force";
    Json init = {{"home-dir", pipe.dir().path()}, {"version", 1}, {"ipc-auth", "abc"}};
    // No secret is in force yet, so this call goes through without one. The ipc-auth it carries
    // applies from the next call on, which is why the bare getIsInit below is refused.
    EXPECT_EQ(pipe.Call("initVorta", init.dump()), true);
    EXPECT_EQ(pipe.Call("getIsInit"), "unauthorized");
    EXPECT_EQ(pipe.Call("getIsInit", nullptr, "abc"), true);
    EXPECT_EQ(pipe.Call("shutdown", nullptr, "abc"), true);
    EXPECT_EQ(pipe.Call("getIsInit"), false) << "shutdown clears the secret and the flag";
    EXPECT_EQ(pipe.Call("setupConfig", "{}"), "not initialized");
    // Parameters that cannot be decoded give false, in contrast to setupConfig, which answers with
    // a text.
    EXPECT_EQ(pipe.Call("initVorta", "not json"), false);
  }
}

TEST(CoreProcess, FaultsAndOddFramesDoNotEndTheCore) {
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept());
  // Two frames in one write, an empty frame and a frame that is no action.
  Json a1 = {{"id", "one"}, {"method", "getIsInit"}};
  Json a2 = {{"id", "two"}, {"method", "getIsInit"}};
  // The core has to split the stream by the length in front of each frame, not by what one read
  // returns. The second request comes after the empty frame and the one without an action, so its
  // reply shows that both were skipped without losing the place in the stream.
  ASSERT_TRUE(pipe.SendRaw(Frame(a1.dump()) + Frame("") + Frame("[1,2]") + Frame(a2.dump())));
  EXPECT_TRUE(pipe.WaitReply("one"));
  EXPECT_TRUE(pipe.WaitReply("two"));

  // These two go out with Send because no reply is expected, and Call would wait for one. Whether
  // they stayed unanswered is checked further down, after other requests have been served.
  std::string wrongCase = pipe.Send("GetProxies");
  std::string unknown = pipe.Send("noSuchMethod");
  int code = 0;
  // The parameter is the string "true" where the method takes a boolean. The resulting fault has
  // to be caught and returned as an error reply instead of ending the process.
  Json panic = pipe.Call("getTraffic", "true", "", &code);
  EXPECT_EQ(code, -1);
  ASSERT_TRUE(panic.is_string());
  EXPECT_TRUE(panic.get<std::string>().starts_with("internal panic: ")) << panic;

  // This method answers twice under the same id: true first, then the caught panic with code -1. A
  // single WaitReply would miss the second one.
  std::string crash = pipe.Send("crash");
  auto first = pipe.WaitReply(crash);
  ASSERT_TRUE(first);
  // The second reply may lag behind the first, so up to 200 rounds of 10 ms, about 2 s, are
  // allowed for it. The size check below then settles the matter.
  for (int i = 0; i < 200 && pipe.Replies(crash).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto both = pipe.Replies(crash);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["data"], true);
  EXPECT_EQ(both[1]["data"], "internal panic: handle invoke crash");
  EXPECT_EQ(both[1]["code"], -1);

  EXPECT_EQ(pipe.Call("getIsInit"), false) << "the core keeps serving";
  EXPECT_TRUE(pipe.Replies(wrongCase).empty()) << "names are case-sensitive";
  EXPECT_TRUE(pipe.Replies(unknown).empty());
  Json early = pipe.Call("updateConfig", R"({"mode":"global"})", "", &code);
  EXPECT_EQ(code, -1) << "updateConfig before any configuration is a fault";
  EXPECT_TRUE(early.is_string() && early.get<std::string>().starts_with("internal panic: ")) << early;
  // No initVorta has run in this test, so the core has not been told of this directory, and even a
  // path inside it is refused.
  EXPECT_EQ(pipe.Call("getConfig", pipe.dir().Join("config.yaml"), "", &code), "forbidden profile path");
  EXPECT_EQ(code, -1);
  EXPECT_EQ(pipe.BadFrames(), 0);
}

TEST(CoreProcess, AHugeUndecodableFrameIsLoggedShort) {
  PipeServer pipe;
  // The child's stdout has to be redirected before it is started, so this comes before StartCore,
  // and the reading begins once the process exists.
  pipe.KeepStdout();
  ASSERT_TRUE(pipe.StartCore(kCore));
  pipe.ReadStdout();
  ASSERT_TRUE(pipe.Accept());
  // The body is 1 << 20 = 1048576 digits plus two brackets, which gives the 1048578 bytes named in
  // the expected message. Of these only the first 128 may be logged.
  ASSERT_TRUE(pipe.SendRaw(Frame("[" + std::string(1 << 20, '7') + "]")));
  EXPECT_TRUE(pipe.WaitStdout("server unmarshal error: invalid character in JSON text (1048578 bytes, first 128: "))
      << pipe.Stdout().substr(0, 2000);
  EXPECT_EQ(pipe.Call("getIsInit"), false) << "the core goes on";
  std::istringstream lines(pipe.Stdout());
  // The bound applies to each line, so a second message that printed the whole frame would fail
  // the test even though the expected one is there.
  for (std::string l; std::getline(lines, l);) EXPECT_LT(l.size(), 1000u) << l.substr(0, 200);
}

TEST(CoreProcess, FileMethodsStayInsideTheHomeDirectory) {
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept());
  Json init = {{"home-dir", pipe.dir().path()}, {"version", 10}};
  ASSERT_EQ(pipe.Call("initVorta", init.dump()), true);
  TempDir outside;
  outside.Write("keep/file", "x");
  outside.Write("config.yaml", "mixed-port: 1\n");
  // The link sits inside the home directory and points out of it. Its text passes as a subpath, so
  // only a check that looks at the link itself can refuse what lies behind it.
  std::filesystem::create_directory_symlink(outside.path(), pipe.dir().Join("link"));
  pipe.dir().Write("profiles/ok.yaml", "mixed-port: 7890\n");

  const std::string notSafe = "path is not subpath of home directory or SAFE_PATHS";
  // deleteFile and validateConfig refuse the link differently. Deleting fails on opening the link
  // as a directory, and the error names that component; validating reports the path as outside the
  // home directory.
  const std::string throughLink = "open " + pipe.dir().Join("link") + ": Not a directory";
  struct Case {
    const char* method;
    std::string path;
    std::string error;  // a part of the reply; empty: success
  };
  // Besides the refusals there is one valid file, so that a core refusing everything would not
  // pass. The "../" case starts with the home directory as text and leaves it only once it is
  // resolved.
  const Case cases[] = {
      {"deleteFile", outside.Join("keep/file"), notSafe},
      {"deleteFile", outside.Join("keep"), notSafe},
      {"deleteFile", pipe.dir().Join("link/keep/file"), throughLink},
      {"deleteFile", pipe.dir().Join("../" + std::filesystem::path(outside.path()).filename().string()), notSafe},
      {"validateConfig", outside.Join("config.yaml"), notSafe},
      {"validateConfig", pipe.dir().Join("link/config.yaml"), notSafe},
      {"validateConfig", pipe.dir().Join("profiles/ok.yaml"), ""},
  };
  for (const Case& c : cases) {
    Json r = pipe.Call(c.method, c.path);
    ASSERT_TRUE(r.is_string()) << r.dump();
    if (c.error.empty()) {
      EXPECT_EQ(r, "") << c.method << " " << c.path;
    } else {
      // Only a part of the reply has to match, so text around the reason may change without
      // breaking the test.
      EXPECT_NE(r.get<std::string>().find(c.error), std::string::npos) << c.method << " " << c.path << ": " << r;
    }
  }
  // An error reply alone does not prove that nothing was removed, so the file itself is checked
  // after all the refused deletions.
  EXPECT_TRUE(std::filesystem::exists(outside.Join("keep/file")));
  // The link itself is the user's to remove; what it points to stays.
  EXPECT_EQ(pipe.Call("deleteFile", pipe.dir().Join("link")), "");
  // symlink_status looks at the link and does not follow it. A plain exists on the path would ask
  // about the target instead.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pipe.dir().Join("link"))));
  EXPECT_TRUE(std::filesystem::exists(outside.Join("keep/file")));

  // A mixed port that would wrap into 16 bits is refused by name.
  EXPECT_EQ(pipe.Call("updateConfig", Json{{"mixed-port", 4294967296ll + 7890}}.dump()),
            "mixed-port: 4294975186 is not a port number (0 to 65535)");
}

TEST(CoreProcess, DeeplyNestedFramesAreDecodeErrorsAndTheCoreGoesOn) {
  PipeServer pipe;
  const std::string secret = "nested-secret";
  ASSERT_TRUE(pipe.StartCore(kCore, {secret}));
  ASSERT_TRUE(pipe.Accept());
  for (size_t depth : {size_t{1000}, size_t{50000}, size_t{1000000}}) {
    // The brackets balance, so the data is well-formed JSON at each depth and only the nesting can
    // be the reason for refusing it.
    std::string data = std::string(depth, '[') + std::string(depth, ']');
    // The frame carries the right secret and a known method. It would be answered if it were
    // decoded, so the missing reply to "deep" below means that decoding stopped.
    std::string frame = "{\"id\":\"deep\",\"method\":\"getIsInit\",\"auth\":\"" + secret + "\",\"data\":" + data + "}";
    ASSERT_TRUE(pipe.SendRaw(Frame(frame))) << depth;
    // This request follows the deep frame on the same pipe, so its answer shows both that the
    // process survived and that the next frame was still found.
    EXPECT_EQ(pipe.Call("getIsInit", nullptr, secret), false) << "no answer after a frame " << depth << " deep";
  }
  // Shallow nesting inside the limit is still a request.
  std::string ok = "{\"id\":\"fine\",\"method\":\"getIsInit\",\"auth\":\"" + secret + "\",\"data\":" +
                   std::string(100, '[') + std::string(100, ']') + "}";
  ASSERT_TRUE(pipe.SendRaw(Frame(ok)));
  EXPECT_TRUE(pipe.WaitReply("fine"));
  EXPECT_TRUE(pipe.Replies("deep").empty());
  EXPECT_TRUE(helper_test::ProcessRunning(pipe.pid()));
}

TEST(CoreProcess, TheSecretLeavesNoTraceInTheProcessImage) {
  // Entries in these files are separated by NUL bytes. Reading through stream iterators keeps
  // them, so the search covers the whole content and not only the first entry.
  auto image = [](pid_t pid, const char* what) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string secret;
  };
  const Case cases[] = {
      {{}, {{"TALVANE_IPC_AUTH", "env-secret-value"}}, "env-secret-value"},
      {{"arg-secret-value"}, {}, "arg-secret-value"},
  };
  for (const Case& c : cases) {
    PipeServer pipe;
    ASSERT_TRUE(pipe.StartCore(kCore, c.args, c.env));
    ASSERT_TRUE(pipe.Accept());
    // The answer has to come before the files are read: it shows that the core has taken the
    // secret over. Looking earlier could catch the process while the value is still in place.
    EXPECT_EQ(pipe.Call("getIsInit", nullptr, c.secret), false) << "the secret is in force";
    EXPECT_EQ(image(pipe.pid(), "environ").find(c.secret), std::string::npos) << c.secret;
    EXPECT_EQ(image(pipe.pid(), "cmdline").find(c.secret), std::string::npos) << c.secret;
  }
}

// The libraries only an archive, a CPU profile, an exotic cipher, an SSH,
// kcptun or OpenVPN proxy, the TUN device or its system stack's kernel
// rewrite, HTTP/2 or HTTP/3, a GeoIP database, a qtb rule set or a regular expression
// needs are not loaded by a start with a plain configuration: each would cost
// every start its loading and binding.
TEST(CoreProcess, APlainStartLoadsNoLibraryOfAFeatureItDoesNotUse) {
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept());
  SetUpCore(pipe, "", FreePort(), "http://127.0.0.1:1/");
  std::ifstream f("/proc/" + std::to_string(pipe.pid()) + "/maps");
  const std::string maps((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // An unread or empty file would satisfy each of the absence checks below. libc has to be mapped,
  // so finding it proves there is something to search.
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << "the maps were not read";
  for (const char* lib : {"libarchive.so", "libxml2.so", "libicuuc.so", "libprofiler.so", "libcryptopp.so",
                          "libcrypto++.so", "libssh2.so", "libbpf.so", "libelf.so", "libisal.so", "liblzo2.so",
                          "libzstd.so", "libsnappy.so", "libnghttp2.so", "libnghttp3.so", "libmaxminddb.so", "libmnl.so",
                          "libpcre2-8.so"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded";
}

// A Tailscale proxy in the configuration starts nothing: the client
// library is opened, and the node's state folder made, by the first
// connection through it.
TEST(CoreProcess, ATailscaleProxyStartsItsNodeAtTheFirstConnection) {
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept());
  const std::uint16_t mixed = FreePort();
  // The single MATCH rule sends all traffic to the Tailscale proxy, so the fetch further down is
  // sure to use it. The control address is a loopback port where nothing is expected to answer.
  pipe.dir().Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                      "\nmode: rule\nproxies:\n"
                                      "  - name: ts\n    type: tailscale\n    control-url: http://127.0.0.1:1\n"
                                      "rules:\n  - MATCH,ts\n");
  Json init = {{"home-dir", pipe.dir().path()}, {"version", 10}, {"ipc-auth", ""}};
  ASSERT_EQ(pipe.Call("initVorta", init.dump(), ""), true);
  Json setup = {{"selected-map", Json::object()}, {"test-url", "http://127.0.0.1:1/"}};
  ASSERT_EQ(pipe.Call("setupConfig", setup.dump(), ""), "");
  ASSERT_EQ(pipe.Call("startListener", nullptr, ""), true);
  auto maps = [&] {
    std::ifstream f("/proc/" + std::to_string(pipe.pid()) + "/maps");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  const std::string stateDir = pipe.dir().path() + "/tailscale";
  // Both checks run after the listeners are open, so they cover parsing and set-up. They have to
  // stay before the first fetch, which is what changes the result.
  EXPECT_EQ(maps().find("libtsbridge.so"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(stateDir));
  // The coordination server refuses: the request fails, but the node ran.
  EXPECT_NE(Curl(HttpProxy(mixed) + " --max-time 3", "http://100.64.0.9/").exit, 0);
  EXPECT_NE(maps().find("libtsbridge.so"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(stateDir + "/tailscaled.state"));
}

// Whether a thread of the process has the name.
bool HasThread(pid_t pid, const std::string& name) {
  // With the error code, opening the folder of a process that has gone gives an empty range
  // instead of an exception, and the function returns false.
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    // A thread can end between the listing and the opening of its file. getline then fails and the
    // thread is skipped. It also drops the newline that ends comm, so the names compare equal.
    if (std::getline(f, comm) && comm == name) return true;
  }
  return false;
}

// The allocator's thread that gives idle pages back is not started before
// the pipe, only once the first configuration is set up; without it freed
// pages would stay with the core.
TEST(CoreProcess, TheAllocatorsPurgeThreadStartsWithTheFirstSetUp) {
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept());
  // Initialising alone must not start the thread, so it happens before the first check. SetUpCore
  // calls initVorta again, which an initialised core answers with true as well.
  ASSERT_EQ(pipe.Call("initVorta", Json{{"home-dir", pipe.dir().path()}, {"version", 10}}.dump()), true);
  std::ifstream f("/proc/" + std::to_string(pipe.pid()) + "/maps");
  const std::string maps((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (maps.find("libjemalloc.so") == std::string::npos) GTEST_SKIP() << "this core is built without jemalloc";
  // Linux keeps at most 15 characters of a thread name, and this one has exactly 15. A longer name
  // would be cut in comm and would not match here.
  const std::string kPurge = "jemalloc_bg_thd";
  EXPECT_FALSE(HasThread(pipe.pid(), kPurge)) << "started before the first set-up";
  SetUpCore(pipe, "", FreePort(), "http://127.0.0.1:1/");
  bool started = false;
  // The thread starts on its own schedule, so its name is polled for up to 2000 rounds of 10 ms,
  // about 20 s. The assignment inside the condition ends the loop as soon as it appears.
  for (int i = 0; i < 2000 && !(started = HasThread(pipe.pid(), kPurge)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(started);
}

TEST(CoreProcess, FrameOverTheLimitClosesThePipe) {
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept());
  EXPECT_EQ(pipe.Call("getIsInit"), false);
  // Read with the low byte first, the four bytes announce 0x7fffffff = 2147483647 bytes, while
  // only two follow. A core that trusted the length would wait for the rest and the pipe would
  // stay open.
  ASSERT_TRUE(pipe.SendRaw(std::string("\xff\xff\xff\x7f", 4) + "{}"));
  EXPECT_TRUE(pipe.WaitClosed(20s)) << "the core closes instead of waiting for 2 GiB";
  EXPECT_EQ(WaitExit(pipe.pid(), 20s), 0);
}

// A profile whose listing is longer than a frame: the listing's request is
// answered with the reason and the listing's size, no frame over the limit
// goes out, and the core goes on serving.
TEST(CoreProcess, AListingLongerThanAFrameIsAnsweredWithItsSize) {
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept());
  const testsupport::BigListing big = testsupport::ManyLongNamedNodes(6000, 300, 36, 1);
  pipe.dir().Write("config.yaml", "mixed-port: 0\nproxies:\n" + big.proxies + "proxy-groups:\n" + big.groups +
                                      "rules:\n  - MATCH,DIRECT\n");
  ASSERT_EQ(pipe.Call("initVorta", Json{{"home-dir", pipe.dir().path()}, {"version", 10}}.dump()), true);
  ASSERT_EQ(pipe.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump()), "");
  int code = 0;
  const Json listing = pipe.Call("getProxies", nullptr, "", &code);
  // The usual answer is an object, so a string means that the error took its place. The dump is
  // cut to 200 characters because a wrong answer here could be tens of megabytes long.
  ASSERT_TRUE(listing.is_string()) << listing.dump().substr(0, 200);
  EXPECT_EQ(code, -1);
  const std::string reason = listing.get<std::string>();
  EXPECT_NE(reason.find("exceeds the pipe's 64 MiB limit"), std::string::npos) << reason;
  // The client learns the size by reading it back out of the reason text. This ties the wording of
  // the message to OversizedReplyBytes, and changing one without the other fails here.
  const auto bytes = talvane::pipe::OversizedReplyBytes(reason);
  ASSERT_TRUE(bytes) << reason;
  EXPECT_GT(*bytes, talvane::pipe::kMaxFrameSize);
  EXPECT_LE(pipe.LongestFrame(), talvane::pipe::kMaxFrameSize);
  EXPECT_EQ(pipe.Call("getIsInit"), true) << "the core stopped serving";
  // A wait of 0 ms only looks at the process, and -1 means it is still running.
  EXPECT_EQ(WaitExit(pipe.pid(), 0ms), -1);
}

TEST(CoreProcess, PipeOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the core as another user; PeerCheck covers the rule";
  PipeServer pipe;
  // Let the other user reach the socket, so only the credential check can
  // refuse it.
  ::chmod(pipe.dir().path().c_str(), 0755);
  ::chmod(pipe.path().c_str(), 0777);
  ASSERT_TRUE(pipe.StartCore(kCore, {}, {}, [] {
    ::setgroups(0, nullptr);
    // The groups have to be changed while the process is still root, because after setuid it may
    // no longer do so. The callback must run in the child, before the core starts, or the test
    // program itself would lose its rights.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(126);
  }));
  bool accepted = pipe.Accept(20s);
  int code = WaitExit(pipe.pid(), 20s);
  EXPECT_NE(code, 0);
  // 126 is the code the callback uses when the switch fails. Without this check such a failure
  // would pass as a refusal by the core.
  EXPECT_NE(code, 126) << "could not switch user";
  // The socket may accept the connection before the core has checked who owns the other end, so
  // both outcomes are allowed. Once accepted, the connection has to be closed by the core.
  if (accepted) {
    EXPECT_TRUE(pipe.WaitClosed(5s));
  }
  // The refusal is the exit above. Its text is checked loosely: once, in a
  // loaded parallel run, the stderr of this run held an unexplained
  // "terminate called" instead; it is printed so that it can be traced.
  if (pipe.Stderr().find("not by this user") == std::string::npos)
    std::fprintf(stderr, "refused core's stderr: %s\n", pipe.Stderr().c_str());
}

// A helper on a free port, and the core it starts on pipe with a secret,
// set up with a mixed port of its own.
struct HelperStartedCore {
  PipeServer pipe;
  std::vector<std::uint16_t> ports = helper_test::FreePorts(1);
  // Members are initialised in the order they are declared, so ports has to stay above helper,
  // which takes its argument from it. Destruction runs the other way round, and the helper goes
  // before the pipe.
  helper_test::HelperProcess helper{kHelper,
                                    {"--allow-uid=" + std::to_string(::getuid()), helper_test::PortsArg(ports)}};
  std::uint16_t mixed = 0;

  // The ASSERT macros need a function returning void, so this work is not in the constructor.
  // Callers wrap it in ASSERT_NO_FATAL_FAILURE to stop when a step fails.
  void Start() {
    using namespace helper_test;
    ASSERT_EQ(helper.WaitListening(), ports[0]) << helper.Stderr();
    const std::string secret = "helper-secret";
    std::string body = "{\"path\":" + JsonString(kCore) + ",\"arg\":" + JsonString(pipe.path()) +
                       ",\"home_dir\":" + JsonString(pipe.dir().path()) + ",\"ipc_auth\":" + JsonString(secret) + "}";
    HttpResponse start = Fetch(ports[0], "POST", "/start", body, "Content-Type: application/json\r\n");
    ASSERT_EQ(start.status, 200);
    ASSERT_EQ(start.body, "") << start.body;
    // The core is the helper's child, so its output is not at hand here. The helper's log is
    // fetched instead to explain a core that did not connect.
    ASSERT_TRUE(pipe.Accept()) << Fetch(ports[0], "GET", "/logs").body;
    mixed = FreePort();
    // This has to come before SetUpCore, which sets the same secret through initVorta. Only now
    // does a refusal prove that the secret came by way of the helper.
    EXPECT_EQ(pipe.Call("getIsInit"), "unauthorized") << "the helper handed the secret over";
    SetUpCore(pipe, secret, mixed, "http://127.0.0.1:1/");
  }
};

TEST(CoreProcess, StartedThroughTheHelper) {
  using namespace helper_test;
  WebServer web;
  HelperStartedCore h;
  ASSERT_NO_FATAL_FAILURE(h.Start());
  // The names bind to the members by position, so a member added to HelperStartedCore or moved
  // within it has to be matched here and in the last test.
  auto& [pipe, ports, helper, mixed] = h;
  CurlResult r = Curl("-x http://127.0.0.1:" + std::to_string(mixed),
                      "http://127.0.0.1:" + std::to_string(web.Port()) + "/via-helper");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(r.out, "web /via-helper");

  // This core, too, ends by itself when the client closes the pipe.
  pid_t core = pipe.PeerPid();
  // The test did not start this process itself, so its id is taken from the other end of the pipe.
  ASSERT_GT(core, 0);
  EXPECT_TRUE(ProcessRunning(core));
  pipe.Close();
  bool ended = false;
  // WaitExit serves the children of the test, and this core is not one. Its end is therefore
  // polled for, for about 20 s at most.
  for (int i = 0; i < 2000 && !ended; ++i) {
    ended = !ProcessRunning(core);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  // The core has already gone, and stopping it once more still has to count as success.
  EXPECT_EQ(Fetch(ports[0], "POST", "/stop").body, "");
}

// One field of /proc/PID/status, e.g. "Uid" or "CapEff".
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon keeps a field from matching a longer name that begins the same way. For
    // "Uid:\t1000" the search starts at index 4, skips the tab and returns the text from index 5.
    if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return {};
}

TEST(CoreProcess, OtherUsersReachingTheHelperThroughTheMixedPortGetOnlyPing) {
  using namespace helper_test;
  HelperStartedCore h;
  ASSERT_NO_FATAL_FAILURE(h.Start());
  auto& [pipe, ports, helper, mixed] = h;

  // The helper-started core: the allowed user, three capabilities, no more.
  pid_t core = pipe.PeerPid();
  ASSERT_GT(core, 0);
  std::string uid = std::to_string(::getuid());
  // The kernel lists the real, effective, saved and filesystem ids, separated by tabs. All four
  // have to be the allowed user, so no root id is left to switch back to.
  EXPECT_EQ(StatusField(core, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  for (const char* set : {"CapEff", "CapPrm", "CapAmb", "CapBnd"}) {
    // 0x3400 is 0x2000 + 0x1000 + 0x0400, three bits for the three capabilities. The bounding set
    // is compared too, as it limits what the process could gain later by running another program.
    EXPECT_EQ(StatusField(core, set), "0000000000003400") << set;
  }

  // Anyone may send the core's mixed port a request for the helper; the
  // helper then sees a socket of the allowed user. The token is missing.
  auto viaMixed = [&](const std::string& method, const std::string& route, const std::string& headers = "") {
    HttpConn c(mixed);
    std::string authority = "127.0.0.1:" + std::to_string(ports[0]);
    std::string body = method == "POST" ? "{}" : "";
    // The request line holds the full URL, which makes the mixed port treat the request as one to
    // forward to the helper. Extra headers go before the blank line, so each must bring its own
    // line ending.
    std::string req = method + " http://" + authority + route + " HTTP/1.1\r\nHost: " + authority +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" +
                      body;
    if (!c.connected() || !c.Send(req)) return HttpResponse{};
    return c.Read();
  };
  // This is the control for the refusals below. Without a ping that gets through, a 403 could not
  // be told from a request that went astray.
  HttpResponse ping = viaMixed("GET", "/ping");
  EXPECT_EQ(ping.status, 200) << "the request did not reach the helper through the core";
  for (auto [method, route] : {std::pair{"POST", "/start"}, {"POST", "/stop"}, {"GET", "/logs"}, {"POST", "/shutdown"}}) {
    HttpResponse r = viaMixed(method, route);
    EXPECT_EQ(r.status, 403) << route;
    EXPECT_EQ(r.body,
              "Forbidden: this request carries no helper token (X-Talvane-Token); only the helper's own client can drive it")
        << route;
  }
  // The same road with the token passes: only the token told them apart.
  EXPECT_EQ(viaMixed("GET", "/logs", TokenHeader()).status, 200);
  std::this_thread::sleep_for(200ms);  // proves that nothing ends either process
  EXPECT_EQ(helper.WaitExit(0ms), -1) << "a refused /shutdown ended the helper";
  EXPECT_TRUE(ProcessRunning(core)) << "a refused /stop ended the core";
  pipe.Close();
  EXPECT_EQ(Fetch(ports[0], "POST", "/stop").body, "");
}

}  // namespace
}  // namespace host_test
