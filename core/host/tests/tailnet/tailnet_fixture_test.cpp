// The tailnet the Tailscale outbound's tests run in, proven with a stock
// tailscaled as the client: the second node's page and file by address and
// by MagicDNS name, the subnet behind it only with routes accepted, the
// hosts behind it only through it as exit node, a DNS query to the resolver
// behind it, and the coordination server's refusals the error cases use.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tailnet.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/wait.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

std::string Unavailable() {
  std::string why = TailnetUnavailable();
  return why.empty() ? why : why + " (the tailnet tests need their peers; they are not skipped)";
}

std::string Http(const std::string& host, const std::string& path) { return "http://" + host + path; }

TEST(TailnetFixture, AStandInNodeReachesTheSecondNodeAndWhatIsBehindIt) {
  if (std::string why = Unavailable(); !why.empty()) FAIL() << why;
  Tailnet net;
  ASSERT_TRUE(net.Ok()) << net.Why() << net.Logs();
  const std::uint16_t socksPort = 1055;
  std::string why;
  auto standIn = net.StartClientNode("standin", socksPort, &why);
  ASSERT_TRUE(standIn) << why << net.Logs();
  const std::string exitIp = net.ExitNodeIp();
  ASSERT_FALSE(exitIp.empty());
  const std::string socks = "--socks5-hostname 127.0.0.1:" + std::to_string(socksPort);

  struct Fetch {
    const char* what;
    std::string url;
    std::string want;  // empty: the fetch fails
  };
  auto check = [&](const std::vector<Fetch>& fetches) {
    for (const auto& f : fetches) {
      SCOPED_TRACE(f.what);
      NsCurlResult r = NsCurl(net.ClientNs(), socks, f.url, f.want.empty() ? 5 : 20);
      if (f.want.empty()) {
        EXPECT_NE(r.exit, 0) << r.out;
      } else {
        EXPECT_EQ(r.exit, 0) << r.out << standIn->LogTail();
        EXPECT_EQ(r.out, f.want);
      }
    }
  };
  const std::string fromExit = " from " + std::string("10.91.2.1") + "\n";
  // The second node's userspace stack hands its tailnet addresses' streams
  // to its loopback.
  check({
      {"by tailnet address", Http(exitIp, "/ip"), "exit /ip from 127.0.0.1\n"},
      {"by MagicDNS name", Http(Tailnet::ExitNodeFqdn(), "/name"), "exit /name from 127.0.0.1\n"},
      {"the routed subnet before routes are accepted", Http(Tailnet::kSubnetHost, "/subnet"), ""},
      {"a host only the exit node reaches, with no exit node", Http(Tailnet::kInternetHost, "/internet"), ""},
  });

  int st = 0;
  std::string record = standIn->Cli(std::string("dns query ") + Tailnet::kResolverName + " A", &st);
  EXPECT_NE(record.find(Tailnet::kSubnetHost), std::string::npos) << "the coordination server's own record: " << record;

  NsCurlResult big = NsCurl(net.ClientNs(), socks + " -o /dev/stdout", Http(exitIp, "/big"));
  EXPECT_EQ(big.exit, 0);
  EXPECT_EQ(big.out.size(), NsWebServer::kBigSize);
  EXPECT_TRUE(big.out == NsWebServer::BigBody()) << "the 10 MB file arrived changed";

  EXPECT_EQ(standIn->Cli("set --accept-routes", &st), "");
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return NsCurl(net.ClientNs(), socks, Http(Tailnet::kSubnetHost, "/probe"), 5).exit == 0; }, 20s, 50ms));
  check({{"the routed subnet", Http(Tailnet::kSubnetHost, "/subnet"), "behind /subnet from 10.91.2.1\n"}});
  // Over UDP through the second node to the resolver in its subnet.
  std::string txt = standIn->Cli(std::string("dns query ") + Tailnet::kUdpName + " TXT", &st);
  EXPECT_NE(txt.find(Tailnet::kUdpText), std::string::npos) << txt;

  // What an automatic choice of exit node picks from.
  std::string suggestion = standIn->Cli("exit-node suggest", &st);
  EXPECT_NE(suggestion.find(Tailnet::ExitNodeFqdn()), std::string::npos) << suggestion;
  standIn->Cli(std::string("set --exit-node=") + Tailnet::kExitNodeName, &st);
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return NsCurl(net.ClientNs(), socks, Http(Tailnet::kInternetHost, "/probe"), 5).exit == 0; }, 20s, 50ms));
  check({
      {"through the exit node", Http(Tailnet::kInternetHost, "/internet"), "behind /internet" + fromExit},
      {"the client's own LAN prefix through the exit node", Http(Tailnet::kClientLanHost, "/lan"),
       "behind /lan" + fromExit},
  });
  // Without the tailnet the client namespace reaches none of them.
  for (const char* host : {Tailnet::kSubnetHost, Tailnet::kInternetHost, Tailnet::kClientLanHost}) {
    SCOPED_TRACE(host);
    EXPECT_NE(NsCurl(net.ClientNs(), "", Http(host, "/direct"), 3).exit, 0);
  }
}

TEST(TailnetFixture, KeysAndRefusalsOfTheCoordinationServer) {
  if (std::string why = Unavailable(); !why.empty()) FAIL() << why;
  Tailnet net(Tailnet::Options{.exitNode = false});
  ASSERT_TRUE(net.Ok()) << net.Why() << net.Logs();
  TempDir dir("tailnet-standin");

  struct Case {
    const char* what;
    std::string controlUrl, key;
    std::string wantOutput;  // empty: logs in
  };
  const std::vector<Case> cases = {
      {"a control URL where nothing listens", net.UnreachableControlUrl(), net.PreAuthKey(false, false),
       "connection refused"},
      {"a key Headscale never issued", net.ControlUrl(), Tailnet::BadAuthKey(), "invalid pre auth key"},
      {"an ephemeral key", net.ControlUrl(), net.PreAuthKey(false, true), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A node of its own each: after failed dials the library dials the
    // coordination server differently for a while.
    TailscaledNode node(net.ClientNs(), dir.Join("node" + std::to_string(n++)), net.ResolvConf());
    ASSERT_TRUE(node.Ok()) << node.Why();
    int st = 0;
    std::string out = node.Cli("up --login-server=" + c.controlUrl + " --auth-key=" + c.key +
                                   " --hostname=standin --timeout=5s",
                               &st);
    if (c.wantOutput.empty()) {
      EXPECT_EQ(st, 0) << out << node.LogTail();
    } else {
      EXPECT_NE(st, 0) << out;
      EXPECT_NE((out + node.LogTail()).find(c.wantOutput), std::string::npos) << out << node.LogTail();
    }
    if (c.wantOutput.empty()) {
      TailnetNodeInfo info = net.Node("standin");
      EXPECT_NE(info.id, 0u) << net.Headscale("nodes list -o json");
      EXPECT_TRUE(info.ephemeralKey);
      EXPECT_TRUE(info.online);
      EXPECT_FALSE(info.expired);
    }
  }
  EXPECT_EQ(net.Nodes().size(), 1u) << "only the node with the good key and server registered";
}

// With a private CA the coordination server and the relay are verified: a
// node given the CA logs in and reaches its relay, one without it is
// refused at the first request to the server.
TEST(TailnetFixture, WithAPrivateCaOnlyANodeThatTrustsItLogsIn) {
  if (std::string why = Unavailable(); !why.empty()) FAIL() << why;
  Tailnet net(Tailnet::Options{.exitNode = false, .privateCa = true});
  ASSERT_TRUE(net.Ok()) << net.Why() << net.Logs();
  ASSERT_EQ(net.ControlUrl().rfind("https://", 0), 0u) << net.ControlUrl();
  ASSERT_NE(net.CaPem().find("BEGIN CERTIFICATE"), std::string::npos);
  TempDir dir("tailnet-standin");
  TailscaledNode untrusting(net.ClientNs(), dir.Join("untrusting"), net.ResolvConf());
  ASSERT_TRUE(untrusting.Ok()) << untrusting.Why();
  int st = 0;
  std::string out = untrusting.Cli("up --login-server=" + net.ControlUrl() + " --auth-key=" + net.PreAuthKey(false, false) +
                                       " --hostname=untrusting --timeout=5s",
                                   &st);
  EXPECT_NE(st, 0) << out;
  EXPECT_NE((out + untrusting.LogTail()).find("certificate signed by unknown authority"), std::string::npos)
      << out << untrusting.LogTail();
  std::string why;
  auto trusting = net.StartClientNode("trusting", 0, &why);
  ASSERT_TRUE(trusting) << why << net.Logs();
  EXPECT_TRUE(net.Node("trusting").online);
  EXPECT_EQ(net.Node("untrusting").id, 0u);
  // Its home relay, over TLS it verified.
  EXPECT_TRUE(WaitUntil([&] { return trusting->LogTail().find("derp-900 connected") != std::string::npos; }, 20s, 50ms))
      << trusting->LogTail();
}

// A test process that died leaves its namespaces and the peers in them
// whose parent-death signal went with a change of credentials (dnsmasq's):
// the next namespace of the tag ends them.
TEST(TailnetFixture, PeersLeftByATestProcessThatDiedAreEnded) {
  std::string why;
  if (!CanMakeNetns(&why)) FAIL() << why;
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(WaitExit(dead, 5s), 0);
  const std::string stale = "tnstale-" + std::to_string(dead) + "-0";
  int st = 0;
  Shell("ip netns add " + stale, &st);
  ASSERT_EQ(st, 0);
  Shell("ip netns exec " + stale + " setsid sleep 120 >/dev/null 2>&1 < /dev/null &", &st);
  ASSERT_TRUE(WaitUntil([&] { return !Shell("ip netns pids " + stale).empty(); }, 5s));
  const std::string left = Shell("ip netns pids " + stale);
  { Netns fresh("tnstale"); }
  EXPECT_TRUE(WaitUntil([&] { return ::kill(std::atoi(left.c_str()), 0) != 0; }, 5s)) << "the peer still runs";
  EXPECT_EQ(Shell("ip netns list | grep -c '^" + stale + " '"), "0\n");
}

// The second node must speak the protocol of the library the core links:
// the same tailscale.com version as the bridge's go.mod.
TEST(TailnetFixture, ThePeersAreOfTheBridgesTailscaleVersion) {
  std::ifstream mod(SourceRoot() + "/core/kernel/adapter/outbound/tsbridge/go.mod");
  std::stringstream text;
  text << mod.rdbuf();
  std::smatch m;
  const std::string body = text.str();
  ASSERT_TRUE(std::regex_search(body, m, std::regex(R"(tailscale\.com (v[0-9][^\s]*))"))) << body;
  const std::string version = m[1];
  for (const char* program : {"tailscaled", "tailscale", "derper"}) {
    SCOPED_TRACE(program);
    EXPECT_NE(TailnetPeer(program).find("/tailscale-" + version + "/bin/"), std::string::npos) << TailnetPeer(program);
  }
}

}  // namespace
}  // namespace testsupport
