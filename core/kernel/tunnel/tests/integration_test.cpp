// curl through the tunnel with the kernel's own rule parser and built-in
// outbounds, the hosts table of the resolver front naming the test servers.
#include <gtest/gtest.h>

#include "core/kernel/adapter/adapter.hpp"
#include "core/kernel/adapter/outbound/direct.hpp"
#include "core/kernel/adapter/outbound/reject.hpp"
#include "core/kernel/component/resolver/host.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/rules/parser.hpp"
#include "core/kernel/tunnel/front.hpp"
#include "core/kernel/tunnel/tests/fakes.hpp"
#include "core/kernel/tunnel/tests/http_peers.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::tunnel {
namespace {

using namespace ostrel::tunnel::testing;

// Parses one configuration line into a rule. A parse error is recorded as a test failure but does
// not stop the test, so the returned pointer may then be unusable.
constant::RulePtr Rule(const std::string& line) {
  rules::RuleParts p = rules::ParseRulePayload(line, true);
  auto [r, err] = rules::ParseRule(p.Type, p.Payload, p.Target, p.Params, nullptr);
  EXPECT_FALSE(err) << line << ": " << err.Text();
  return r;
}

// Covers the same three paths as the test with fake rules, but with real parsing, real outbounds
// and FrontHooks(), so that names are resolved through the process-wide hosts table.
TEST(IntegrationTest, CurlThroughParsedRulesAndBuiltInOutbounds) {
  REQUIRE_CURL();
  log::SetLevel(log::LogLevel::SILENT);
  LogRecorder rec;
  HttpServer web("web"), other("other");

  trie::DomainTrie<resolver::HostValue> hosts;
  auto [local, herr] = resolver::NewHostValue({"127.0.0.1"});
  ASSERT_FALSE(herr);
  // All three names share one value, so only the rules decide where a request goes.
  for (const char* name : {"ok.test", "ads.blocked.test", "rest.test"}) ASSERT_FALSE(hosts.Insert(name, local));
  // Kept for the end of the test, as the table installed next is seen by the whole process.
  auto saved = resolver::KernelHosts.Load();
  resolver::KernelHosts.Store(std::make_shared<const resolver::Hosts>(std::move(hosts)));

  statistic::Manager manager;
  auto t = std::make_shared<Tunnel>(Options{&manager});
  t->SetHooks(FrontHooks());
  t->UpdateProxies(ProxyMap{{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
                            {"REJECT", adapter::NewProxy(outbound::NewReject())}},
                   {});
  const std::string webPort = std::to_string(web.Port());
  // The suffix rule has to come before the port rule: ads.blocked.test is asked for on the web
  // server's port and would match both.
  t->UpdateRules({Rule("DOMAIN-SUFFIX,blocked.test,REJECT"), Rule("AND,((NETWORK,TCP),(DST-PORT," + webPort + ")),DIRECT"),
                  Rule("MATCH,DIRECT")},
                 {}, {});
  t->OnRunning();
  ConnectInbound inbound(t);

  CurlResult ok = Curl(inbound.Port(), "http://ok.test:" + webPort + "/hello");
  EXPECT_EQ(ok.exit, 0) << ok.out;
  EXPECT_EQ(ok.out, "web /hello");
  CurlResult blocked = Curl(inbound.Port(), "http://ads.blocked.test:" + webPort + "/ad");
  EXPECT_NE(blocked.exit, 0) << blocked.out;
  CurlResult rest = Curl(inbound.Port(), "http://rest.test:" + std::to_string(other.Port()) + "/x");
  EXPECT_EQ(rest.exit, 0) << rest.out;
  EXPECT_EQ(rest.out, "other /x");
  // Only the first request shows up here: the blocked one was refused, and rest.test was served by
  // the other server.
  EXPECT_EQ(web.Paths(), std::vector<std::string>{"/hello"});

  EXPECT_TRUE(rec.WaitFor("--> ok.test:" + webPort + " match AND"));
  EXPECT_TRUE(rec.WaitFor("--> ads.blocked.test:" + webPort + " match DomainSuffix(blocked.test) using REJECT"));
  EXPECT_TRUE(rec.WaitFor("--> rest.test:" + std::to_string(other.Port()) + " match Match using DIRECT"));
  // Needs just some counted bytes, so it can be checked before the relays have ended.
  EXPECT_GT(manager.Total().Down, 0);
  EXPECT_EQ(manager.TotalTraffic(true).Down, 0) << "everything went DIRECT or was refused";
  // The trackers report to this local manager when they close, so they have to be gone before it
  // is destroyed.
  EXPECT_TRUE(WaitIdle(manager));
  // Put back only once no connection is left that could still look up a name in the test's table.
  resolver::KernelHosts.Store(saved);
}

}  // namespace
}  // namespace ostrel::tunnel
