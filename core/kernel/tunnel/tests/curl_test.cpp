// curl fetches through a loopback inbound and the tunnel from test HTTP
// servers, with stand-in rules and outbounds.
#include <gtest/gtest.h>

#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/tests/fakes.hpp"
#include "core/kernel/tunnel/tests/http_peers.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::tunnel {
namespace {

using constant::AdapterType;
using namespace ostrel::tunnel::testing;

// Three requests take the three rules in turn: ok.test goes to DIRECT, ads.blocked.test to REJECT
// and rest.test to PROXY. Each is checked by curl's result, by its log line and by the dial count
// of its outbound.
TEST(CurlTest, RequestsAreRelayedOrRefusedAsTheRulesSay) {
  REQUIRE_CURL();
  // The recorder must still receive the match lines at this level, since the WaitFor checks below
  // depend on them.
  log::SetLevel(log::LogLevel::SILENT);
  LogRecorder rec;
  HttpServer web("web"), other("other");
  statistic::Manager manager;
  auto t = std::make_shared<Tunnel>(Options{&manager});
  auto direct = std::make_shared<LoopbackProxy>("DIRECT");
  // Dials loopback exactly as DIRECT does; the different name in its chain is what makes its bytes
  // count as proxied.
  auto proxy = std::make_shared<LoopbackProxy>("PROXY", AdapterType::Socks5);
  auto reject = std::make_shared<RejectProxy>();
  t->UpdateProxies(ProxyMap{{"DIRECT", direct}, {"PROXY", proxy}, {"REJECT", reject}}, {});
  // Every *.test name lives on this machine.
  Hooks h;
  h.SearchHosts = [](std::string_view host, bool wantAlias) {
    HostSearch s;
    // Alias queries fall through to a default HostSearch, so a name is answered only when an
    // address is wanted.
    if (!wantAlias && HasSuffix(std::string(host), "test"))
      s = {HostValue{false, "", {boost::asio::ip::make_address("127.0.0.1")}}, true};
    return s;
  };
  t->SetHooks(h);
  // Order matters: ads.blocked.test is requested on the web server's port too, so with the port
  // rule first it would go DIRECT and reach the server.
  t->UpdateRules({DomainSuffix("blocked.test", "REJECT"), TcpAndPort(web.Port(), "DIRECT"), Match("PROXY")}, {}, {});
  t->OnRunning();
  ConnectInbound inbound(t);
  const std::string webPort = std::to_string(web.Port());

  CurlResult ok = Curl(inbound.Port(), "http://ok.test:" + webPort + "/hello");
  EXPECT_EQ(ok.exit, 0) << ok.out;
  EXPECT_EQ(ok.out, "web /hello");

  CurlResult blocked = Curl(inbound.Port(), "http://ads.blocked.test:" + webPort + "/ad");
  EXPECT_NE(blocked.exit, 0) << blocked.out;
  EXPECT_EQ(web.Paths(), std::vector<std::string>{"/hello"}) << "the blocked request never reached the server";

  // The other server has its own port, so the port rule misses and the request falls through to
  // Match.
  CurlResult rest = Curl(inbound.Port(), "http://rest.test:" + std::to_string(other.Port()) + "/x");
  EXPECT_EQ(rest.exit, 0) << rest.out;
  EXPECT_EQ(rest.out, "other /x");

  EXPECT_TRUE(rec.WaitFor("--> ok.test:" + webPort + " match AND((NETWORK,TCP),(DST-PORT," + webPort + ")) using DIRECT"));
  EXPECT_TRUE(rec.WaitFor("--> ads.blocked.test:" + webPort + " match DomainSuffix(blocked.test) using REJECT"));
  EXPECT_TRUE(rec.WaitFor("--> rest.test:" + std::to_string(other.Port()) + " match Match using PROXY"));
  EXPECT_EQ(direct->dials.load(), 1);
  EXPECT_EQ(reject->dials.load(), 1);
  EXPECT_EQ(proxy->dials.load(), 1);
  EXPECT_EQ(direct->dialed.Host, "") << "the hosts address is dialed";
  // The totals are final once every relay has ended: curl can have its reply
  // before the relay counts its last bytes.
  EXPECT_TRUE(WaitIdle(manager));
  EXPECT_GT(manager.TotalTraffic(true).Down, 0) << "the PROXY request counts as proxied traffic";
  // Strictly greater, because the total also holds the bytes of the DIRECT reply, which the
  // proxied figure leaves out.
  EXPECT_GT(manager.Total().Down, manager.TotalTraffic(true).Down);
}

}  // namespace
}  // namespace ostrel::tunnel
