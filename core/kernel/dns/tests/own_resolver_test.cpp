#include <gtest/gtest.h>

#include <atomic>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/resolver/own_dns.hpp"
#include "core/kernel/config/dns_config.hpp"
#include "core/kernel/dns/tests/fake_dns.hpp"
#include "core/kernel/dns/tests/runtime_env.hpp"
#include "core/kernel/tunnel/tests/fakes.hpp"

namespace ostrel::dns {
namespace {

using namespace dnstest;
using ostrel::testing::RunTask;

// An outbound's own servers: built by the DNS layer's builder, asked
// through the outbound, with the parser's errors as they are.
TEST(OwnResolver, AsksItsServersThroughTheOutbound) {
  FakeDnsServer server([](const dnsmsg::Msg& q, bool) -> std::optional<dnsmsg::Msg> { return ReplyA(q, {"192.0.2.9"}); });
  auto via = std::make_shared<tunnel::testing::LoopbackProxy>("tunnel");
  auto r = resolver::BuildOwnResolver({"127.0.0.1:" + std::to_string(server.Port())}, via);
  ASSERT_FALSE(r.err()) << r.err().Text();
  auto ips = RunTask(r.value()->LookupIPv4(Context::Background(), "web.test"));
  ASSERT_FALSE(ips.err()) << ips.err().Text();
  ASSERT_EQ(ips.value().size(), 1u);
  EXPECT_EQ(ips.value()[0].to_string(), "192.0.2.9");
  EXPECT_GE(via->listens.load() + via->dials.load(), 1);
  EXPECT_GE(server.Queries(), 1);

  const std::vector<std::string> bad = {"tls://[::1"};
  auto parsed = config::ParseNameServerList(bad);
  ASSERT_TRUE(parsed.err());
  auto failed = resolver::BuildOwnResolver(bad, via);
  ASSERT_TRUE(failed.err());
  EXPECT_EQ(failed.err().Text(), parsed.err().Text());
}

// A lost datagram inside the tunnel is asked for again well within the
// exchange's 5 s: the first query goes unanswered, the lookup still works.
TEST(OwnResolver, AQueryWhoseAnswerIsLostIsAskedAgain) {
  std::atomic<int> seen{0};
  FakeDnsServer server([&](const dnsmsg::Msg& q, bool) -> std::optional<dnsmsg::Msg> {
    if (seen++ == 0) return std::nullopt;
    return ReplyA(q, {"192.0.2.7"});
  });
  auto via = std::make_shared<tunnel::testing::LoopbackProxy>("tunnel");
  auto r = resolver::BuildOwnResolver({"127.0.0.1:" + std::to_string(server.Port())}, via);
  ASSERT_FALSE(r.err()) << r.err().Text();
  auto t0 = Clock::now();
  auto ips = RunTask(r.value()->LookupIPv4(Context::Background(), "lossy.test"));
  ASSERT_FALSE(ips.err()) << ips.err().Text();
  ASSERT_EQ(ips.value().size(), 1u);
  EXPECT_EQ(ips.value()[0].to_string(), "192.0.2.7");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(server.UdpQueries(), 2);
}

}  // namespace
}  // namespace ostrel::dns
