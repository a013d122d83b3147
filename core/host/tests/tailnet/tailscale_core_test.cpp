// TalvaneCore as a node of a real tailnet: the core runs in the tailnet's
// client namespace with a `tailscale` outbound in its profile, and curl and
// a SOCKS5 UDP client reach the second node, the subnet it routes and the
// hosts behind it through the core's mixed port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/pipe_client.hpp"
#include "testsupport/tailnet.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/wait.hpp"

namespace host_test {
namespace {

using testsupport::NsCurl;
using testsupport::NsCurlResult;
using testsupport::NsWebServer;
using testsupport::Tailnet;
using testsupport::TailnetNodeInfo;

// Ports inside the client namespace, which has them all to itself.
constexpr std::uint16_t kMixed = 7890;
constexpr std::uint16_t kDnsPort = 1053;
// The system's folder of programs' state, as the core sees it.
constexpr const char* kSystemState = "/var/lib";
// Where the second node sends what it relays as exit node from.
const std::string kFromExit = " from 10.91.2.1\n";

std::string Http(const std::string& host, const std::string& path) { return "http://" + host + path; }
std::string Quoted(const std::string& s) { return Json(s).dump(); }

// One `tailscale` entry of the profile's proxies; extra holds further keys
// as YAML flow text (", key: value" each).
struct TsOutbound {
  std::string name = "ts";
  std::string hostname = "core";
  std::string controlUrl, authKey, stateDir;
  std::string extra;
  std::string Yaml() const {
    std::string y = "  - {name: " + Quoted(name) + ", type: tailscale, hostname: " + Quoted(hostname) +
                    ", control-url: " + Quoted(controlUrl) + ", auth-key: " + Quoted(authKey) + ", udp: true";
    if (!stateDir.empty()) y += ", state-dir: " + Quoted(stateDir);
    return y + extra + "}\n";
  }
};

// A DNS query for name and type, id 0x7a7a.
std::string DnsQuery(const std::string& name, std::uint16_t type) {
  std::string q("\x7a\x7a\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - at);
    q += name.substr(at, dot - at);
    at = dot + 1;
  }
  q += '\0';
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xff);
  q += std::string("\x00\x01", 2);
  return q;
}

class TailscaleCore : public ::testing::Test {
 protected:
  // The tailnet, and the core started in its client namespace, initialised,
  // with log events; false (with a failure recorded) when either is not.
  bool Start(Tailnet::Options options = {}) {
    if (std::string why = testsupport::TailnetUnavailable(); !why.empty()) {
      ADD_FAILURE() << why << " (the tailnet tests need their peers; they are not skipped)";
      return false;
    }
    net_ = std::make_unique<Tailnet>(options);
    if (!net_->Ok()) {
      ADD_FAILURE() << net_->Why() << net_->Logs();
      return false;
    }
    const std::string ns = net_->ClientNs().Name(), resolv = net_->ResolvConf();
    // The system's folder of programs' state is an empty one of the core's
    // own, so that what the core makes there shows (and stays there).
    if (!pipe_.StartCore(kCore, {}, {}, [ns, resolv] {
          if (!testsupport::EnterNetnsForExec(ns, resolv.c_str()) ||
              ::mount("tmpfs", kSystemState, "tmpfs", 0, "mode=0755") != 0)
            ::_exit(126);
        }) ||
        !pipe_.Accept()) {
      ADD_FAILURE() << "the core did not start: " << pipe_.Stderr();
      return false;
    }
    Json init = {{"home-dir", pipe_.dir().path()}, {"version", 10}};
    if (pipe_.Call("initVorta", init.dump()) != true || pipe_.Call("startLog") != true) {
      ADD_FAILURE() << "the core was not initialised: " << pipe_.Stderr();
      return false;
    }
    return true;
  }

  // The profile's tls section that adds the tailnet's private CA to the
  // kernel's roots.
  std::string CaYaml() const {
    std::string yaml = "tls:\n  custom-certifactes:\n    - |\n";
    std::istringstream pem(net_->CaPem());
    for (std::string line; std::getline(pem, line);) yaml += "      " + line + "\n";
    return yaml;
  }

  TsOutbound Outbound(const std::string& hostname, const std::string& extra = {}) const {
    TsOutbound o;
    o.hostname = hostname;
    o.controlUrl = net_->ControlUrl();
    o.authKey = net_->PreAuthKey(true, false);
    o.stateDir = "state-" + hostname;
    o.extra = extra;
    return o;
  }

  // Applies a profile whose every connection goes to the first outbound;
  // the reply of setupConfig ("" when it applied).
  // otherProxies: further entries of proxies, as YAML lines.
  Json Apply(const std::vector<TsOutbound>& outbounds, const std::string& more = {},
             const std::string& otherProxies = {}) {
    std::string yaml = "mixed-port: " + std::to_string(kMixed) + "\nlog-level: debug\n" + more + "proxies:\n";
    for (const auto& o : outbounds) yaml += o.Yaml();
    yaml += otherProxies;
    yaml += "rules:\n  - MATCH," + (outbounds.empty() ? std::string("DIRECT") : outbounds[0].name) + "\n";
    pipe_.dir().Write("config.yaml", yaml);
    Json reply = pipe_.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump());
    if (!started_ && reply == "") started_ = pipe_.Call("startListener") == true;
    return reply;
  }

  NsCurlResult Get(const std::string& url, bool socks = false, int maxSeconds = 30, const std::string& more = {}) {
    const std::string proxy = socks ? "--socks5-hostname 127.0.0.1:" + std::to_string(kMixed)
                                    : "-x http://127.0.0.1:" + std::to_string(kMixed);
    return NsCurl(net_->ClientNs(), proxy + more, url, maxSeconds);
  }

  // Waits until a GET of url through the mixed port succeeds; its result.
  // Used where the node's first stream is not what the test is about.
  NsCurlResult WaitServed(const std::string& url, bool socks = false) {
    NsCurlResult r;
    testsupport::WaitUntil([&] { return (r = Get(url, socks, 5)).exit == 0; }, std::chrono::seconds(40),
                           std::chrono::milliseconds(50));
    return r;
  }

  // One datagram over a SOCKS5 UDP association of the mixed port to
  // host:port (an IPv4 address or a name); the first answer, or "" when
  // none came within limit.
  std::string SocksUdp(const std::string& host, std::uint16_t port, const std::string& payload,
                       std::chrono::seconds limit = std::chrono::seconds(20));

  // The payloads of the core's log lines so far, one text.
  std::string LogText() {
    std::string all;
    for (const auto& e : pipe_.Events())
      if (e.is_object() && e.value("type", "") == "log" && e.contains("data"))
        all += e["data"].value("Payload", "") + "\n";
    return all;
  }
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return testsupport::WaitUntil([&] { return LogText().find(text) != std::string::npos; }, limit, std::chrono::milliseconds(20));
  }

  // The library's lines about preference edits of the outbound's node, in
  // order ("EditPrefs: MaskedPrefs{...}", only the fields set).
  std::vector<std::string> PrefEdits(const std::string& outbound) {
    std::vector<std::string> out;
    std::istringstream in(LogText());
    const std::string tag = "[Tailscale](" + outbound + ") EditPrefs: ";
    for (std::string line; std::getline(in, line);)
      if (line.find(tag) != std::string::npos) out.push_back(line.substr(line.find(tag) + tag.size()));
    return out;
  }

  std::unique_ptr<Tailnet> net_;
  PipeServer pipe_;
  bool started_ = false;
};

std::string TailscaleCore::SocksUdp(const std::string& host, std::uint16_t port, const std::string& payload,
                                    std::chrono::seconds limit) {
  std::string got;
  net_->ClientNs().Run([&] {
    int fd = ConnectLoopback(kMixed);
    if (fd < 0) return;
    auto readN = [fd](std::size_t n, std::string& out) {
      char c;
      while (out.size() < n) {
        if (::recv(fd, &c, 1, 0) != 1) return false;
        out += c;
      }
      return true;
    };
    std::string hello, rep;
    bool ok = WriteAll(fd, std::string("\x05\x01\x00", 3)) && readN(2, hello) &&
              WriteAll(fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)) && readN(10, rep) &&
              rep[1] == '\x00' && rep[3] == '\x01';
    int u = ok ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    if (u >= 0) {
      sockaddr_in relay{};
      relay.sin_family = AF_INET;
      std::memcpy(&relay.sin_addr, rep.data() + 4, 4);
      std::memcpy(&relay.sin_port, rep.data() + 8, 2);
      std::string head("\x00\x00\x00", 3);
      in_addr ip{};
      if (::inet_pton(AF_INET, host.c_str(), &ip) == 1) {
        head += '\x01';
        head.append(reinterpret_cast<const char*>(&ip), 4);
      } else {
        head += '\x03';
        head += static_cast<char>(host.size());
        head += host;
      }
      head += static_cast<char>(port >> 8);
      head += static_cast<char>(port & 0xff);
      const std::string dgram = head + payload;
      timeval tv{1, 0};
      ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const auto end = std::chrono::steady_clock::now() + limit;
      char buf[4096];
      // Sent again each second: the first datagram may go while the node
      // still finds its way to the peer.
      while (got.empty() && std::chrono::steady_clock::now() < end) {
        ::sendto(u, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
        ssize_t n = ::recv(u, buf, sizeof buf, 0);
        if (n > 10) got.assign(buf + 10, static_cast<std::size_t>(n) - 10);
      }
      ::close(u);
    }
    ::close(fd);
  });
  return got;
}

TEST_F(TailscaleCore, PagesAndTheTenMegabyteFileByTailnetAddressAndByMagicDnsName) {
  ASSERT_TRUE(Start());
  TsOutbound ts = Outbound("core");
  ts.stateDir.clear();
  ASSERT_EQ(Apply({ts}), "");
  EXPECT_EQ(net_->Node("core").id, 0u) << "the node starts only at the first dial";
  EXPECT_FALSE(std::filesystem::exists(pipe_.dir().Join("tailscale")));

  const std::string ip = net_->ExitNodeIp();
  ASSERT_FALSE(ip.empty());
  // The first dial starts the node; on a loaded machine it may not run
  // within that dial's time-out.
  NsCurlResult first = WaitServed(Http(ip, "/first"));
  ASSERT_EQ(first.exit, 0) << first.out << LogText();
  struct Case {
    const char* what;
    std::string host;
    bool socks;
  };
  const std::vector<Case> cases = {
      {"by address over HTTP", ip, false},
      {"by address over SOCKS5", ip, true},
      {"by MagicDNS name over HTTP", Tailnet::ExitNodeFqdn(), false},
      {"by MagicDNS name over SOCKS5", Tailnet::ExitNodeFqdn(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NsCurlResult page = Get(Http(c.host, "/page"), c.socks);
    EXPECT_EQ(page.exit, 0) << page.out << LogText();
    EXPECT_EQ(page.out, "exit /page from 127.0.0.1\n");
    NsCurlResult big = Get(Http(c.host, "/big"), c.socks, 30, " -o /dev/stdout");
    EXPECT_EQ(big.exit, 0) << big.out.substr(0, 300);
    EXPECT_EQ(big.out.size(), NsWebServer::kBigSize);
    EXPECT_TRUE(big.out == NsWebServer::BigBody()) << "the 10 MB file arrived changed";
  }
  const TailnetNodeInfo node = net_->Node("core");
  EXPECT_NE(node.id, 0u) << "the outbound's host name in the tailnet";
  EXPECT_TRUE(node.online);
  EXPECT_TRUE(std::filesystem::is_directory(pipe_.dir().Join("tailscale")))
      << "without state-dir the node's state is in the home folder's tailscale folder";
  // The node's own traffic to the coordination server went through the
  // outbound's dialer.
  const std::string control = std::string(Tailnet::kHubIp) + ":8080";
  EXPECT_NE(LogText().find("[Tailscale](ts) SystemDialer: start dial tcp " + control), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("[Tailscale](ts) SystemDialer: finish dial tcp " + control + ", err: <nil>"),
            std::string::npos);
  for (const auto& edit : PrefEdits("ts")) {
    for (const char* field : {"RouteAll", "ExitNode", "AutoExitNode"})
      EXPECT_EQ(edit.find(field), std::string::npos) << "nothing to set, no edit: " << edit;
  }
}

TEST_F(TailscaleCore, UdpReachesTheResolverBehindTheSecondNode) {
  ASSERT_TRUE(Start());
  ASSERT_EQ(Apply({Outbound("core", ", accept-routes: true, exit-node: " + Quoted(net_->ExitNodeIp()))}), "");
  struct Case {
    const char* what;
    std::string host;
  };
  // The name is resolved by the tailnet's DNS (a record of the coordination
  // server) before the datagram goes.
  const std::vector<Case> cases = {
      {"by address in the routed subnet", Tailnet::kSubnetHost},
      {"by MagicDNS name", Tailnet::kResolverName},
      {"through the exit node", Tailnet::kInternetHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = SocksUdp(c.host, 53, DnsQuery(Tailnet::kUdpName, 16));
    ASSERT_GE(answer.size(), 12u) << LogText();
    EXPECT_EQ(answer.substr(0, 2), "\x7a\x7a");
    EXPECT_NE(answer.find(Tailnet::kUdpText), std::string::npos);
  }
}

TEST_F(TailscaleCore, ExitNodeByAddressByNameAndAutomatic) {
  ASSERT_TRUE(Start());
  const std::string ip = net_->ExitNodeIp();
  ASSERT_FALSE(ip.empty());
  struct Case {
    const char* what;
    std::string exitNode;  // empty: none
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"no exit node", "", false},
      {"by tailnet address", ip, true},
      {"by host name", Tailnet::kExitNodeName, true},
      {"by MagicDNS name", Tailnet::ExitNodeFqdn(), true},
      {"automatic, any", "auto:any", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string host = "core" + std::to_string(n++);
    ASSERT_EQ(Apply({Outbound(host, c.exitNode.empty() ? "" : ", exit-node: " + Quoted(c.exitNode))}), "");
    const std::string url = Http(Tailnet::kInternetHost, "/" + host);
    NsCurlResult r;
    if (c.reaches) {
      // The exit node is set once the node runs: the first requests may go
      // before it is.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return (r = Get(url, false, 5)).exit == 0; }, std::chrono::seconds(40),
                                         std::chrono::milliseconds(50)))
          << r.out << LogText();
      EXPECT_EQ(r.out, "behind /" + host + kFromExit);
      const std::vector<std::string> edits = PrefEdits("ts");
      ASSERT_FALSE(edits.empty()) << LogText();
      if (c.exitNode == "auto:any") {
        EXPECT_NE(edits.back().find("AutoExitNode=\"any\""), std::string::npos) << edits.back();
        EXPECT_EQ(edits.back().find("ExitNodeIP="), std::string::npos) << "no exit node read from the status";
      } else {
        EXPECT_NE(edits.back().find("ExitNodeIP=" + ip), std::string::npos) << edits.back();
      }
    } else {
      r = Get(url, false, 10);
      EXPECT_NE(r.exit, 0) << r.out;
      EXPECT_TRUE(net_->Node(host).online) << "the node runs, but no exit node takes the stream";
    }
  }
}

TEST_F(TailscaleCore, AnAutoExitNodeWithoutExpressionOnlyWarns) {
  ASSERT_TRUE(Start());
  ASSERT_EQ(Apply({Outbound("core", ", exit-node: \"auto:\"")}), "");
  NsCurlResult page = WaitServed(Http(net_->ExitNodeIp(), "/page"));
  EXPECT_EQ(page.out, "exit /page from 127.0.0.1\n") << LogText();
  EXPECT_TRUE(WaitLog("[Tailscale](ts) set exit node failed: invalid value \"auto:\" for exit node")) << LogText();
  EXPECT_NE(Get(Http(Tailnet::kInternetHost, "/none"), false, 5).exit, 0) << "no exit node was set";
}

TEST_F(TailscaleCore, AllowLanAccessIsSetWithTheExitNode) {
  ASSERT_TRUE(Start());
  const std::string ip = net_->ExitNodeIp();
  struct Case {
    const char* what;
    std::string extra;
    bool lan;  // whether the node lets the client's LAN prefix bypass the exit node
  };
  const std::vector<Case> cases = {
      {"allowed", ", exit-node-allow-lan-access: true", true},
      {"not allowed", ", exit-node-allow-lan-access: false", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string host = "lan" + std::to_string(n++);
    TsOutbound o = Outbound(host, ", exit-node: " + Quoted(ip) + c.extra);
    o.name = host;
    ASSERT_EQ(Apply({o}), "");
    NsCurlResult r;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return (r = Get(Http(Tailnet::kInternetHost, "/" + host), false, 5)).exit == 0; },
        std::chrono::seconds(40), std::chrono::milliseconds(50)))
        << r.out << LogText();
    // The library names the local prefixes it keeps out of the exit node.
    const std::string line = "[Tailscale](" + host + ") allowing exit node access to local IPs: ";
    ASSERT_TRUE(WaitLog(line)) << LogText();
    std::string text = LogText();
    std::string last = text.substr(text.rfind(line));
    last = last.substr(0, last.find('\n'));
    EXPECT_EQ(last.find(Tailnet::kClientLanPrefix) != std::string::npos, c.lan) << last;
    // The exit node needs the status, so the allow-LAN preference is not
    // edited at start but together with the exit node once the node runs.
    const std::vector<std::string> edits = PrefEdits(host);
    ASSERT_EQ(edits.size(), 1u) << LogText();
    EXPECT_NE(edits[0].find("ExitNodeIP=" + ip), std::string::npos) << edits[0];
    EXPECT_NE(edits[0].find(std::string("ExitNodeAllowLANAccess=") + (c.lan ? "true" : "false")), std::string::npos)
        << edits[0];
  }
}

TEST_F(TailscaleCore, AcceptRoutesDecidesWhetherTheRoutedSubnetIsReached) {
  ASSERT_TRUE(Start());
  struct Case {
    const char* what;
    std::string extra;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"left to the library, which does not accept them", "", false},
      {"not accepted", ", accept-routes: false", false},
      {"accepted", ", accept-routes: true", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string host = "routes" + std::to_string(n++);
    ASSERT_EQ(Apply({Outbound(host, c.extra)}), "");
    // The node is up once its own peer answers.
    NsCurlResult page = WaitServed(Http(net_->ExitNodeIp(), "/" + host));
    ASSERT_EQ(page.exit, 0) << page.out << LogText();
    NsCurlResult r = Get(Http(Tailnet::kSubnetHost, "/" + host), false, c.reaches ? 30 : 5);
    if (c.reaches) {
      EXPECT_EQ(r.exit, 0) << r.out << LogText();
      EXPECT_EQ(r.out, "behind /" + host + kFromExit);
    } else {
      EXPECT_NE(r.exit, 0) << r.out;
    }
  }
}

// An outbound that carried a connection is closed once the profile drops it
// and the connection is gone; an ephemeral node leaves the tailnet then.
TEST_F(TailscaleCore, AnEphemeralNodeLeavesTheTailnetWhenItsOutboundCloses) {
  ASSERT_TRUE(Start());
  struct Case {
    const char* what;
    bool ephemeral;
  };
  const std::vector<Case> cases = {{"ephemeral", true}, {"not ephemeral", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string host = c.ephemeral ? "eph" : "kept";
    TsOutbound o = Outbound(host, c.ephemeral ? ", ephemeral: true" : ", ephemeral: false");
    o.authKey = net_->PreAuthKey(false, c.ephemeral);
    ASSERT_EQ(Apply({o}), "");
    NsCurlResult page = WaitServed(Http(net_->ExitNodeIp(), "/" + host));
    ASSERT_EQ(page.exit, 0) << page.out << LogText();
    ASSERT_NE(net_->Node(host).id, 0u);
    // A profile without it closes the outbound once its last connection is
    // gone.
    ASSERT_EQ(Apply({}), "");
    EXPECT_TRUE(WaitLog("Closing outdated proxy [ts]", std::chrono::seconds(10)));
    if (c.ephemeral) {
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] {
            const TailnetNodeInfo n = net_->Node(host);
            return n.id == 0 || n.expired;
          },
          std::chrono::seconds(15), std::chrono::milliseconds(50)))
          << net_->Headscale("nodes list -o json") << LogText();
    } else {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return !net_->Node(host).online; }, std::chrono::seconds(15),
                                         std::chrono::milliseconds(50)));
      const TailnetNodeInfo n = net_->Node(host);
      EXPECT_NE(n.id, 0u) << "a node that is not ephemeral stays registered";
      EXPECT_FALSE(n.expired);
    }
  }
}

// A profile that drops a started outbound closes its node once the last
// connection is gone, and the kernel's log tells when that close failed: a
// node whose coordination server does not answer cannot log its ephemeral
// registration out, and the close is not waited for longer than a second.
TEST_F(TailscaleCore, TheCloseOfADroppedNodeLogsItsErrorOrNothing) {
  ASSERT_TRUE(Start());
  struct Case {
    const char* what;
    std::string host;
    bool ephemeral;
    bool controlFrozen;
    std::string warning;  // "" for none
  };
  const std::vector<Case> cases = {
      {"a node that closes at once", "quick", false, false, ""},
      {"an ephemeral node whose coordination server does not answer", "stuck", true, true,
       "Closing outdated proxy [ts] failed: tailscale outbound close timed out after 1000ms; the node goes on closing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = LogText().size();
    auto logged = [&](const std::string& text, std::chrono::milliseconds limit) {
      return testsupport::WaitUntil([&] { return LogText().find(text, before) != std::string::npos; }, limit,
                                    std::chrono::milliseconds(20));
    };
    TsOutbound o = Outbound(c.host, c.ephemeral ? ", ephemeral: true" : "");
    o.authKey = net_->PreAuthKey(false, c.ephemeral);
    ASSERT_EQ(Apply({o}), "");
    NsCurlResult page = WaitServed(Http(net_->ExitNodeIp(), "/" + c.host));
    ASSERT_EQ(page.exit, 0) << page.out << LogText();
    if (c.controlFrozen) net_->PauseControl(true);
    ASSERT_EQ(Apply({}), "");
    EXPECT_TRUE(logged("Closing outdated proxy [ts]", std::chrono::seconds(10))) << LogText();
    if (c.warning.empty()) {
      // The close returns within its bound: a warning would be there by now.
      EXPECT_FALSE(logged("Closing outdated proxy [ts] failed", std::chrono::seconds(2))) << LogText();
    } else {
      EXPECT_TRUE(logged(c.warning, std::chrono::seconds(5))) << LogText();
    }
    net_->PauseControl(false);
  }
}

TEST_F(TailscaleCore, TheDnsTransportServesTheKernelsNameServer) {
  ASSERT_TRUE(Start());
  const std::string dns = "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(kDnsPort) +
                          "\n  nameserver:\n    - tailscale://ts\n";
  ASSERT_EQ(Apply({Outbound("core", ", accept-routes: true")}, dns), "");
  struct Case {
    const char* what;
    std::string name, type, want;
  };
  const std::vector<Case> cases = {
      {"a MagicDNS name", Tailnet::ExitNodeFqdn(), "A", net_->ExitNodeIp()},
      {"a record of the coordination server", Tailnet::kResolverName, "A", Tailnet::kSubnetHost},
      {"a name the resolver behind the second node answers", Tailnet::kBehindName, "A", Tailnet::kInternetHost},
      {"a TXT record from there", Tailnet::kUdpName, "TXT", std::string("\"") + Tailnet::kUdpText + "\""},
  };
  auto dig = [&](const Case& c) {
    std::string out = testsupport::Shell("ip netns exec " + net_->ClientNs().Name() + " dig +short +time=10 +tries=1 -p " +
                                         std::to_string(kDnsPort) + " @127.0.0.1 " + c.name + " " + c.type + " 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  // The first query starts the node and waits until it runs, which on a
  // loaded machine may take longer than dig waits.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dig(cases[0]) == cases[0].want; }, std::chrono::seconds(30),
                                     std::chrono::milliseconds(50)))
      << LogText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dig(c), c.want) << LogText();
  }
  // A type number without a standard name is refused before the node is
  // asked.
  EXPECT_EQ(dig({"an unnamed type", Tailnet::kUdpName, "TYPE65280", ""}), "");
  EXPECT_TRUE(WaitLog("unsupported query type: 65280", std::chrono::seconds(5))) << LogText();
}

TEST_F(TailscaleCore, ABadKeyOrAnUnreachableControlServerFailsEveryDialWithTheLibrarysError) {
  ASSERT_TRUE(Start(Tailnet::Options{.exitNode = false}));
  TsOutbound bad;
  bad.name = "bad";
  bad.hostname = "bad";
  bad.controlUrl = net_->ControlUrl();
  bad.authKey = Tailnet::BadAuthKey();
  bad.stateDir = "state-bad";
  TsOutbound down = bad;
  down.name = "down";
  down.hostname = "down";
  down.controlUrl = net_->UnreachableControlUrl();
  down.authKey = net_->PreAuthKey(true, false);
  down.stateDir = "state-down";
  const std::string listeners = "listeners:\n  - {name: in-bad, type: mixed, port: 7891, listen: 127.0.0.1, proxy: bad}\n"
                                "  - {name: in-down, type: mixed, port: 7892, listen: 127.0.0.1, proxy: down}\n";
  const std::string dns = "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(kDnsPort) +
                          "\n  nameserver:\n    - tailscale://bad\n";
  ASSERT_EQ(Apply({bad, down}, listeners + dns), "");
  // The core's lines that hold marker and tell of a failure.
  auto failures = [&](const std::string& marker) {
    std::vector<std::string> lines;
    std::istringstream in(LogText());
    for (std::string line; std::getline(in, line);)
      if (line.find(marker) != std::string::npos &&
          (line.find(" error: ") != std::string::npos || line.find(" failed: ") != std::string::npos))
        lines.push_back(line);
    return lines;
  };
  auto dial = [&](std::uint16_t port, int i) {
    const auto began = std::chrono::steady_clock::now();
    NsCurlResult r = NsCurl(net_->ClientNs(), "-x http://127.0.0.1:" + std::to_string(port),
                            Http("100.64.0.1", "/" + std::to_string(i)), 50);
    EXPECT_NE(r.exit, 0);
    EXPECT_NE(r.exit, 28) << "the dial must fail, not hang until curl gives up";
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  };
  // Each use of the node whose key the server refused fails with the
  // library's login error, also where a use needs no stream: not with what
  // follows from the addresses and the DNS the node never got.
  struct Op {
    const char* what;
    std::function<void(int)> use;
    std::string marker;  // in the core's line about each failed use
  };
  const std::vector<Op> ops = {
      {"a stream", [&](int i) { dial(7891, i); }, "] dial bad "},
      {"a datagram",
       [&](int i) { EXPECT_EQ(SocksUdp("100.64.0." + std::to_string(i + 1), 53, DnsQuery("x.test", 1), std::chrono::seconds(2)), ""); },
       "[UDP] dial bad "},
      {"a query of the kernel's name server",
       [&](int i) {
         const auto began = std::chrono::steady_clock::now();
         testsupport::Shell("ip netns exec " + net_->ClientNs().Name() + " dig +short +time=10 +tries=1 -p " +
                            std::to_string(kDnsPort) + " @127.0.0.1 n" + std::to_string(i) + ".test A 2>&1");
         EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
       },
       "[DNS Server] Exchange n"},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.what);
    for (int i = 0; i < 2; ++i) op.use(i);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return failures(op.marker).size() >= 2; }, std::chrono::seconds(10),
                                       std::chrono::milliseconds(20)))
        << "every use fails with its error\n" << LogText();
    for (const auto& line : failures(op.marker)) EXPECT_NE(line.find("invalid pre auth key"), std::string::npos) << line;
  }
  EXPECT_NE(LogText().find("[Tailscale](bad) "), std::string::npos) << "the library's own lines";
  // The library keeps trying a coordination server it cannot reach: the
  // dial ends with the caller's time-out, and the library's own lines say
  // why.
  for (int i = 0; i < 2; ++i) dial(7892, i);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return failures("] dial down ").size() >= 2; }, std::chrono::seconds(5),
                                     std::chrono::milliseconds(20)))
      << "every dial fails with its error\n" << LogText();
  EXPECT_NE(LogText().find("[Tailscale](down) "), std::string::npos) << "the library's own lines";
  EXPECT_TRUE(WaitLog("Connection refused", std::chrono::seconds(5))) << LogText();
  EXPECT_EQ(net_->Nodes().size(), 0u) << "neither node got into the tailnet";
}

// A node that resumes its login from its state folder while the
// coordination server is down never runs: its dials end with the caller's
// time-out, and say what the library got from the server instead of a
// bare "context deadline exceeded".
TEST_F(TailscaleCore, ASavedNodeWhoseControlServerIsDownFailsWithTheLibrarysCause) {
  ASSERT_TRUE(Start());
  const TsOutbound o = Outbound("saved");
  ASSERT_EQ(Apply({o}), "");
  ASSERT_EQ(WaitServed(Http(net_->ExitNodeIp(), "/saved")).exit, 0) << LogText();
  ASSERT_EQ(Apply({}), "");
  net_->StopControl();
  ASSERT_EQ(Apply({o}), "");
  // The first dial starts the node; on a loaded machine its deadline may
  // pass before the library has heard from the server at all, so a later
  // dial may be the first that can name the cause.
  std::string line;
  int seen = 0, count = 0;
  for (int attempt = 0; attempt < 3 && line.find("context deadline exceeded: ") == std::string::npos; ++attempt) {
    NsCurlResult r = Get(Http(net_->ExitNodeIp(), "/down"), false, 20);
    EXPECT_NE(r.exit, 0) << r.out;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          count = 0;
          std::istringstream in(LogText());
          for (std::string l; std::getline(in, l);)
            if (l.find("] dial ts ") != std::string::npos && l.find(" error: ") != std::string::npos) line = l, ++count;
          return count > seen;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20)))
        << LogText();
    seen = count;
  }
  EXPECT_NE(line.find("context deadline exceeded: "), std::string::npos) << line << "\n" << LogText();
  EXPECT_NE(line.find("fetch control key"), std::string::npos) << line;
  EXPECT_NE(line.find("Connection refused"), std::string::npos) << line;
}

// What a node makes is all in its state folder: nothing in the system's
// folder of programs' state, where the library keeps its own by default
// (and makes it as root), and nothing else in the home folder.
TEST_F(TailscaleCore, ANodeMakesNothingOutsideItsStateFolder) {
  ASSERT_TRUE(Start(Tailnet::Options{.exitNode = false}));
  auto entries = [](const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    EXPECT_FALSE(ec) << dir << ": " << ec.message();
    return names;
  };
  const std::string system = "/proc/" + std::to_string(pipe_.pid()) + "/root" + kSystemState;
  ASSERT_TRUE(entries(system).empty());
  ASSERT_EQ(Apply({Outbound("kept")}), "");
  const std::set<std::string> before = entries(pipe_.dir().path());
  ASSERT_EQ(before.count("state-kept"), 0u);
  // The first dial starts the node; it fails, as nothing serves there.
  EXPECT_NE(Get(Http("100.64.0.1", "/"), false, 5).exit, 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return net_->Node("kept").online; }, std::chrono::seconds(30),
                                     std::chrono::milliseconds(50)))
      << LogText();
  EXPECT_TRUE(entries(system).empty()) << "the node made " << *entries(system).begin() << " in " << kSystemState;
  std::set<std::string> made;
  for (const auto& name : entries(pipe_.dir().path()))
    if (!before.count(name)) made.insert(name);
  EXPECT_EQ(made, std::set<std::string>{"state-kept"});
  EXPECT_FALSE(entries(pipe_.dir().Join("state-kept")).empty());
}

// The state folder is checked again when the node starts: a symbolic link
// put in its place after the profile was applied (to a folder outside the
// home) is refused, and nothing of the node lands where it points.
TEST_F(TailscaleCore, AStateFolderTurnedIntoALinkAfterTheApplyIsRefused) {
  ASSERT_TRUE(Start(Tailnet::Options{.exitNode = false}));
  testsupport::TempDir outside("ts-outside");
  TsOutbound o = Outbound("linked");
  ASSERT_EQ(Apply({o}), "");
  const std::string link = pipe_.dir().Join(o.stateDir);
  std::filesystem::remove_all(link);
  std::filesystem::create_directory_symlink(outside.Path(), link);
  EXPECT_NE(Get(Http("100.64.0.1", "/"), false, 10).exit, 0);
  std::string line;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::istringstream in(LogText());
        for (std::string l; std::getline(in, l);)
          if (l.find("] dial ts ") != std::string::npos && l.find(" error: ") != std::string::npos) line = l;
        return !line.empty();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20)))
      << LogText();
  EXPECT_NE(line.find("tailscale: state-dir " + link + " is a symbolic link"), std::string::npos) << line;
  EXPECT_TRUE(std::filesystem::is_empty(outside.Path())) << "the node wrote through the link";
  EXPECT_TRUE(net_->Nodes().empty());
}

TEST_F(TailscaleCore, AStateFolderOutsideTheHomeAndTheSafePathsIsRefused) {
  ASSERT_TRUE(Start(Tailnet::Options{.exitNode = false}));
  TsOutbound o = Outbound("outside");
  o.stateDir = "/var/lib/talvane-tailnet-test";
  const Json reply = Apply({o});
  ASSERT_TRUE(reply.is_string());
  EXPECT_NE(reply.get<std::string>().find("path is not subpath of home directory or SAFE_PATHS"), std::string::npos)
      << reply.dump();
  EXPECT_FALSE(std::filesystem::exists(o.stateDir));
}

// A megabyte of host name or control URL is refused when the profile is
// applied, by its length: neither the reply nor the log repeats it.
TEST_F(TailscaleCore, AMegabyteHostnameOrControlUrlIsRefusedByItsLength) {
  ASSERT_TRUE(Start(Tailnet::Options{.exitNode = false}));
  const std::string mb(1 << 20, 'a');
  struct Case {
    const char* key;
    std::function<void(TsOutbound&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hostname", [&](TsOutbound& o) { o.hostname = mb; }, "tailscale: hostname is 1048576 bytes long, more than 255"},
      {"control-url", [&](TsOutbound& o) { o.controlUrl = "http://" + mb; },
       "tailscale: control-url is 1048583 bytes long, more than 2048"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TsOutbound o = Outbound("long");
    c.set(o);
    const Json reply = Apply({o});
    ASSERT_TRUE(reply.is_string()) << reply.dump().substr(0, 200);
    EXPECT_NE(reply.get<std::string>().find(c.want), std::string::npos) << reply.get<std::string>().substr(0, 300);
    EXPECT_LT(reply.get<std::string>().size(), 4096u);
    EXPECT_EQ(LogText().find(std::string(4096, 'a')), std::string::npos) << "the value was logged";
  }
  EXPECT_TRUE(net_->Nodes().empty());
}

TEST_F(TailscaleCore, AnOutboundClosedBeforeUseNeverStartsItsNode) {
  ASSERT_TRUE(Start(Tailnet::Options{.exitNode = false}));
  ASSERT_EQ(Apply({Outbound("unused")}), "");
  // Replaced before anything used it: closed unused.
  ASSERT_EQ(Apply({Outbound("other")}), "");
  ASSERT_EQ(Apply({}), "");
  // Polled for a while: proves that no node registers.
  EXPECT_FALSE(testsupport::WaitUntil([&] { return !net_->Nodes().empty(); }, std::chrono::seconds(3),
                                      std::chrono::milliseconds(50)))
      << net_->Headscale("nodes list -o json");
}

// The very first request of a node that has just started must be served
// within the kernel's dial time-out, whatever the node starts as: new to
// the tailnet (the peer may hear of it only after its first WireGuard
// handshake went), resumed from its state folder, ephemeral, or with an
// exit node set once it runs. One round of each kind here;
// bench/tailscale_first_request.sh runs many (TALVANE_TS_FIRST_ROUNDS) and
// counts the failures.
TEST_F(TailscaleCore, TheFirstRequestAfterTheNodeStartsIsServed) {
  ASSERT_TRUE(Start());
  const char* env = std::getenv("TALVANE_TS_FIRST_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 1;
  struct Kind {
    const char* what;
    std::string extra;  // more keys of the entry
    bool keepsState;    // starts again on the state folder of the kind before
    bool behindExit;    // the request goes to a host behind the exit node
  };
  const std::string ip = net_->ExitNodeIp();
  ASSERT_FALSE(ip.empty());
  const std::vector<Kind> kinds = {
      {"new", "", false, false},
      {"resumed", "", true, false},
      {"ephemeral", ", ephemeral: true", false, false},
      {"exit node by address", ", exit-node: " + Quoted(ip), false, true},
      {"exit node auto:any", ", exit-node: \"auto:any\"", false, true},
  };
  int tries = 0, failed = 0;
  std::string last;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(k.what) + ", round " + std::to_string(round));
      const std::string host = k.keepsState ? last : "first" + std::to_string(tries);
      last = host;
      TsOutbound o = Outbound(host, k.extra);
      o.name = "first" + std::to_string(tries);
      // The node before goes first, so that a resumed one starts anew.
      if (k.keepsState) {
        ASSERT_EQ(Apply({}), "");
      }
      ASSERT_EQ(Apply({o}), "");
      const bool socks = tries % 2 == 1;
      const std::string path = "/" + o.name;
      const auto began = std::chrono::steady_clock::now();
      NsCurlResult page = Get(Http(k.behindExit ? Tailnet::kInternetHost : ip, path), socks, 20);
      const auto took = std::chrono::steady_clock::now() - began;
      std::printf("first request, %s: %lld ms\n", k.what,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      ++tries;
      const std::string want = k.behindExit ? "behind " + path + kFromExit : "exit " + path + " from 127.0.0.1\n";
      if (page.exit != 0 || page.out != want) ++failed;
      EXPECT_EQ(page.exit, 0) << page.out << LogText();
      EXPECT_EQ(page.out, want);
    }
  }
  std::printf("first requests: %d of %d failed\n", failed, tries);
}

// The counters of an nftables table the test loads into the client
// namespace's output path: name -> packets.
std::map<std::string, long> NftCounters(const testsupport::Netns& ns, const std::string& table) {
  std::map<std::string, long> out;
  std::istringstream in(ns.Exec("nft list counters table inet " + table));
  std::string name;
  for (std::string line; std::getline(in, line);) {
    std::size_t c = line.find("counter ");
    if (c != std::string::npos && line.find('{') != std::string::npos) {
      std::istringstream w(line.substr(c + 8));
      w >> name;
      continue;
    }
    std::size_t p = line.find("packets ");
    if (p != std::string::npos && !name.empty()) out[name] = std::stol(line.substr(p + 8));
  }
  return out;
}

// Loads rules (the body of an output chain, with the counters named)
// into the namespace through a file in dir; the error text, "" when loaded.
// Loopback traffic passes first.
std::string LoadNft(const testsupport::Netns& ns, const testsupport::TempDir& dir, const std::string& table,
                    const std::vector<std::string>& counters, const std::string& rules) {
  std::string text = "table inet " + table + " {\n";
  for (const auto& c : counters) text += "  counter " + c + " {}\n";
  // The kernel's own IPv6 link upkeep (router and neighbour solicitation,
  // multicast listener reports) passes: it is no program's traffic.
  text += "  chain out {\n    type filter hook output priority 0; policy accept;\n    oifname \"lo\" accept\n"
          "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, "
          "mld2-listener-report } accept\n" +
          rules + "  }\n}\n";
  int status = -1;
  std::string out = ns.Exec("nft -f " + dir.Write(table + ".nft", text) + " 2>&1", &status);
  return status == 0 ? std::string() : out;
}

// The node reaches the coordination server, the relay and the peers only
// through a Shadowsocks proxy on the hub: every other packet of the client
// namespace is dropped and counted. Pages and UDP are served all the same,
// the node's UDP sockets were opened through the outbound's dialer, and
// nothing went the direct way.
TEST_F(TailscaleCore, TheNodesOwnTrafficTakesTheDialerProxy) {
  ASSERT_TRUE(Start());
  const std::string log = pipe_.dir().Join("ss-server.log");
  testsupport::NsProcess ss(net_->HubNs(),
                            {testsupport::FindProgram("ss-server"), "-s", Tailnet::kHubIp, "-p", "8388", "-k", "tailnet-pass", "-m",
                             "aes-128-gcm", "-u"},
                            {}, log);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::NsTcpAccepts(net_->HubNs(), Tailnet::kHubIp, 8388); },
                                     std::chrono::seconds(10), std::chrono::milliseconds(20)))
      << ss.LogTail();
  ASSERT_EQ(LoadNft(net_->ClientNs(), pipe_.dir(), "viaproxy", {"directtcp", "directudp", "directother"},
                    "    ip daddr " + std::string(Tailnet::kHubIp) + " th dport 8388 accept\n"
                    "    meta l4proto tcp counter name directtcp drop\n"
                    "    meta l4proto udp counter name directudp drop\n"
                    "    counter name directother drop\n"),
            "");
  TsOutbound ts = Outbound("viaproxy", ", accept-routes: true, dialer-proxy: ss");
  ASSERT_EQ(Apply({ts}, {},
                  "  - {name: ss, type: ss, server: " + std::string(Tailnet::kHubIp) +
                      ", port: 8388, cipher: aes-128-gcm, password: tailnet-pass, udp: true}\n"),
            "");
  NsCurlResult page = WaitServed(Http(net_->ExitNodeIp(), "/viaproxy"));
  ASSERT_EQ(page.exit, 0) << page.out << LogText() << ss.LogTail() << pipe_.Stderr();
  EXPECT_EQ(page.out, "exit /viaproxy from 127.0.0.1\n");
  const std::string answer = SocksUdp(Tailnet::kSubnetHost, 53, DnsQuery(Tailnet::kUdpName, 16));
  EXPECT_NE(answer.find(Tailnet::kUdpText), std::string::npos) << LogText();

  const std::string text = LogText();
  EXPECT_NE(text.find("[Tailscale](ts) SystemPacketListener: start listen udp4 "), std::string::npos) << text;
  EXPECT_NE(text.find("[Tailscale](ts) SystemPacketListener: finish listen udp4 :0, err: <nil>"), std::string::npos);
  EXPECT_NE(text.find("[Tailscale](ts) SystemDialer: finish dial tcp " + std::string(Tailnet::kHubIp) + ":8080, err: <nil>"),
            std::string::npos);
  const std::map<std::string, long> counters = NftCounters(net_->ClientNs(), "viaproxy");
  const std::string rules = net_->ClientNs().Exec("nft list ruleset");
  ASSERT_EQ(counters.size(), 3u) << rules;
  for (const auto& [name, packets] : counters)
    EXPECT_EQ(packets, 0) << name << ": packets of the node went past the proxy: " << rules;
}

// With a routing mark every packet the node sends over the host network
// carries it: its TCP to the coordination server and relay and its UDP
// sockets alike (unmarked ones are dropped and counted).
TEST_F(TailscaleCore, EveryPacketOfTheNodeCarriesTheRoutingMark) {
  ASSERT_TRUE(Start());
  ASSERT_EQ(LoadNft(net_->ClientNs(), pipe_.dir(), "marked", {"markedudp", "markedtcp", "unmarked"},
                    "    meta mark 0x1234 meta l4proto udp counter name markedudp accept\n"
                    "    meta mark 0x1234 meta l4proto tcp counter name markedtcp accept\n"
                    "    counter name unmarked drop\n"),
            "");
  ASSERT_EQ(Apply({Outbound("marked", ", routing-mark: 4660")}), "");
  NsCurlResult page = WaitServed(Http(net_->ExitNodeIp(), "/marked"));
  ASSERT_EQ(page.exit, 0) << page.out << LogText();
  std::map<std::string, long> counters = NftCounters(net_->ClientNs(), "marked");
  const std::string rules = net_->ClientNs().Exec("nft list ruleset");
  EXPECT_GT(counters["markedtcp"], 0) << rules;
  EXPECT_GT(counters["markedudp"], 0) << "the node's UDP sockets carry the mark: " << rules;
  EXPECT_EQ(counters["unmarked"], 0) << rules;
}

// Bound to an interface, the node's sockets leave by it even where the
// routes say otherwise: a more specific route sends the hub's half of its
// subnet down the client's dead LAN link, where every packet is dropped and
// counted.
TEST_F(TailscaleCore, EveryPacketOfTheNodeLeavesByItsInterface) {
  ASSERT_TRUE(Start());
  int status = -1;
  const std::string out = net_->ClientNs().Exec("ip route add 198.18.0.0/25 dev lan0 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_EQ(LoadNft(net_->ClientNs(), pipe_.dir(), "bound", {"boundudp", "boundtcp", "elsewhere"},
                    "    oifname \"eth0\" meta l4proto udp counter name boundudp accept\n"
                    "    oifname \"eth0\" meta l4proto tcp counter name boundtcp accept\n"
                    "    counter name elsewhere drop\n"),
            "");
  ASSERT_EQ(Apply({Outbound("bound", ", interface-name: eth0")}), "");
  NsCurlResult page = WaitServed(Http(net_->ExitNodeIp(), "/bound"));
  ASSERT_EQ(page.exit, 0) << page.out << LogText();
  std::map<std::string, long> counters = NftCounters(net_->ClientNs(), "bound");
  const std::string rules = net_->ClientNs().Exec("nft list ruleset");
  EXPECT_GT(counters["boundtcp"], 0) << rules;
  EXPECT_GT(counters["boundudp"], 0) << "the node's UDP sockets are bound too: " << rules;
  EXPECT_EQ(counters["elsewhere"], 0) << rules;
}

// A control server's host name that only the kernel's hosts table knows:
// the library's lookup goes to the kernel's resolver and the node logs in.
TEST_F(TailscaleCore, AControlServerNameOnlyTheKernelsHostsKnowLogsIn) {
  ASSERT_TRUE(Start());
  const std::string name = "control.hub.test";
  TsOutbound ts = Outbound("byname");
  ts.controlUrl = "http://" + name + ":8080";
  ASSERT_EQ(Apply({ts}, "hosts:\n  " + Quoted(name) + ": " + Tailnet::kHubIp + "\n"), "");
  NsCurlResult page = WaitServed(Http(net_->ExitNodeIp(), "/byname"));
  ASSERT_EQ(page.exit, 0) << page.out << LogText();
  EXPECT_NE(net_->Node("byname").id, 0u);
  const std::string text = LogText();
  EXPECT_NE(text.find("[Tailscale](ts) LookupHook: start lookup " + name), std::string::npos) << text;
  EXPECT_NE(text.find("[Tailscale](ts) LookupHook: finish lookup " + name + ", ips: [" + Tailnet::kHubIp + "], err: <nil>"),
            std::string::npos)
      << text;
}

// A relay's host name that only the kernel's hosts table knows (the map
// gives no address): the library's lookups of it go to the kernel's
// resolver, and its certificate, of the kernel's private CA, is checked
// against that name.
TEST_F(TailscaleCore, ARelayNameOnlyTheKernelsHostsKnowIsLookedUpThroughThem) {
  const std::string name = "derp.hub.test";
  ASSERT_TRUE(Start(Tailnet::Options{.privateCa = true, .derpName = name}));
  ASSERT_EQ(Apply({Outbound("relayname")}, CaYaml() + "hosts:\n  " + Quoted(name) + ": " + Tailnet::kHubIp + "\n"), "");
  NsCurlResult page = WaitServed(Http(net_->ExitNodeIp(), "/relayname"));
  ASSERT_EQ(page.exit, 0) << page.out << LogText();
  EXPECT_TRUE(WaitLog("[Tailscale](ts) magicsock: derp-900 connected")) << LogText();
  const std::string text = LogText();
  EXPECT_NE(text.find("[Tailscale](ts) LookupHook: start lookup " + name), std::string::npos) << text;
  EXPECT_NE(text.find("[Tailscale](ts) LookupHook: finish lookup " + name + ", ips: [" + Tailnet::kHubIp + "], err: <nil>"),
            std::string::npos)
      << text;
}

// The coordination server and the relay serve certificates of a CA only the
// kernel's extra roots (tls.custom-certifactes) hold. A node trusts the
// roots of the profile it was made by: each reload's node its own, so one
// made after the CA is added logs in and reaches its relay, and one made
// after it is taken away again is refused, whatever an earlier node had.
TEST_F(TailscaleCore, EachNodeVerifiesTheControlServerAndRelayWithTheKernelsRootsOfItsProfile) {
  ASSERT_TRUE(Start(Tailnet::Options{.privateCa = true}));
  const std::string caYaml = CaYaml();
  struct Case {
    const char* what;
    bool withCa;
  };
  const std::vector<Case> cases = {
      {"the kernel's roots without the private CA", false},
      {"a reload that adds it", true},
      {"a reload that takes it away again", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string host = "roots" + std::to_string(n++);
    TsOutbound o = Outbound(host);
    o.name = host;
    ASSERT_EQ(Apply({o}, c.withCa ? caYaml : std::string()), "");
    // The library's lines of this node that name a refused certificate.
    const std::string tag = "[Tailscale](" + host + ") ";
    auto refusals = [&] {
      std::vector<std::string> lines;
      std::istringstream in(LogText());
      for (std::string line; std::getline(in, line);)
        if (line.find(tag) != std::string::npos && line.find("certificate signed by unknown authority") != std::string::npos)
          lines.push_back(line);
      return lines;
    };
    if (c.withCa) {
      NsCurlResult page = WaitServed(Http(net_->ExitNodeIp(), "/" + host));
      ASSERT_EQ(page.exit, 0) << page.out << LogText();
      EXPECT_EQ(page.out, "exit /" + host + " from 127.0.0.1\n");
      EXPECT_TRUE(net_->Node(host).online);
      EXPECT_TRUE(WaitLog(tag + "magicsock: derp-900 connected")) << "the relay's TLS was verified\n" << LogText();
      EXPECT_EQ(refusals(), std::vector<std::string>{});
      EXPECT_EQ(LogText().find(tag + "warning: TLS cert verificication"), std::string::npos) << LogText();
    } else {
      // The first dial starts the node; it cannot run.
      EXPECT_NE(Get(Http(net_->ExitNodeIp(), "/" + host), false, 3).exit, 0);
      EXPECT_TRUE(testsupport::WaitUntil([&] { return !refusals().empty(); }, std::chrono::seconds(15),
                                         std::chrono::milliseconds(20)))
          << LogText();
      EXPECT_EQ(net_->Node(host).id, 0u) << "the node never got to the coordination server";
    }
  }
}

}  // namespace
}  // namespace host_test
