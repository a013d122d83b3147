// The parsed sniffer section builds a working dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/sniffer/dispatcher.hpp"
#include "core/kernel/component/tests/sniffer_util.hpp"
#include "core/kernel/component/trie/domain_trie.hpp"
#include "core/kernel/config/config.hpp"

namespace ostrel::sniffer {
namespace {

using namespace testing;
using constant::MetadataPtr;
using constant::NetWork;

// One TCPSniff over a loopback pair; the server end is sniffed and read out.
Task<bool> SniffAndRead(DispatcherPtr d, MetadataPtr m, std::string data, std::string& rest) {
  ostrel::testing::Pair p = co_await ostrel::testing::MakePair();
  // Sniffing has to look at bytes before the reader does. The later read goes through this same
  // wrapper, which holds what was read ahead.
  net::BufferedConnPtr server = net::NewBufferedConn(p.server);
  // Written before sniffing starts, so the request is already on its way when TCPSniff waits for
  // data.
  co_await p.client->Write(B(data));
  bool found = co_await d->TCPSniff(server, m);
  (void)server->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
  // Asks for exactly the bytes sent. If sniffing swallowed some, the deadline set above ends the
  // wait instead of hanging the test.
  ostrel::testing::ReadOut r = co_await ostrel::testing::ReadN(server, data.size());
  rest = r.data;
  p.client->Close();
  server->Close();
  co_return found;
}

TEST(NewDispatcher, FromTheParsedSection) {
  config::Sniffer section;
  section.Enable = true;
  section.ParsePureIp = true;
  // The false is the override flag, and the port must match the 8080 in the metadata below for
  // this sniffer to apply.
  section.Sniffers[Type::HTTP] = config::SnifferConfig{false, PortsOf({8080})};
  section.SkipDomain = {Domains({"skip.me"})};
  NewDispatcherResult r = NewDispatcher(section);
  ASSERT_FALSE(r.err());
  EXPECT_TRUE(r.value()->Enable());
  EXPECT_EQ(r.value()->SnifferCount(), 1u);
  EXPECT_FALSE(r.value()->domainCanReplace("skip.me"));
  // The flow has an address but no host name, the case that ParsePureIp turns on.
  MetadataPtr m = PureIPMetadata(NetWork::TCP, "203.0.113.1", 8080);
  const std::string request = "GET / HTTP/1.1\r\nHost: parsed.example\r\n\r\n";
  std::string rest;
  EXPECT_TRUE(ostrel::testing::RunTask(SniffAndRead(r.value(), m, request, rest)));
  EXPECT_EQ(rest, request);  // nothing read ahead is lost
  EXPECT_EQ(m->SniffHost, "parsed.example");
  EXPECT_TRUE(m->Host.empty());  // the section's override flag was off
}

}  // namespace
}  // namespace ostrel::sniffer
