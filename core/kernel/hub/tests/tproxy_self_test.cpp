// A datagram sent straight to a transparent-proxy port (not diverted by the
// packet filter) is addressed to that port itself: routed DIRECT it comes
// back in and must be refused there, not relayed again and again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/kernel/config/config.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "testsupport/descriptors.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::hub::executor {
namespace {

using testsupport::OpenDescriptors;

struct SelfRelayCase {
  const char* name;
  std::string (*config)(int port);
};

class TProxyToItself : public ::testing::TestWithParam<SelfRelayCase> {};

TEST_P(TProxyToItself, OneDatagramIsRelayedOnceAtMost) {
  testsupport::TempDir tmp("hub-tproxy-self");
  const int port = testsupport::FreePort();
  std::string text = "mode: rule\nrouting-mark: 0\nallow-lan: false\nbind-address: 127.0.0.1\n" +
                     GetParam().config(port) + "rules:\n  - MATCH,DIRECT\n";
  config::Config cfg;
  ASSERT_FALSE(ParseWithPath(tmp.Write("config.yaml", text), cfg));
  ApplyConfig(cfg);
  // What the host does after an apply.
  auto t = tunnel::Default();
  listener::SetAllowLan(false);
  listener::SetBindAddress("127.0.0.1");
  listener::PatchInboundListeners(cfg.Listeners, t, true);
  listener::ReCreateTProxy(static_cast<int>(cfg.General.TProxyPort), t);
  struct Closer {
    std::shared_ptr<tunnel::Tunnel> t;
    ~Closer() {
      listener::ReCreateTProxy(0, t);
      listener::PatchInboundListeners({}, t, true);
    }
  } closer{t};
  ASSERT_TRUE(listener::GetPorts().TProxyPort == port || listener::GetInboundListeners().count("tp"))
      << "the transparent port did not start (it needs CAP_NET_ADMIN)";

  const int before = OpenDescriptors();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int soon = OpenDescriptors();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const int later = OpenDescriptors();
  ::close(fd);
  // One relay holds a socket or two until its idle time-out; a loop takes
  // thousands within the second.
  EXPECT_LE(soon, before + 16) << before << " before";
  EXPECT_LE(later, soon) << before << " before";
}

INSTANTIATE_TEST_SUITE_P(
    Ports, TProxyToItself,
    ::testing::Values(SelfRelayCase{"NamedListener",
                           [](int port) {
                             return "listeners:\n  - {name: tp, type: tproxy, listen: 127.0.0.1, port: " +
                                    std::to_string(port) + ", udp: true}\n";
                           }},
                      SelfRelayCase{"ClassicPort", [](int port) { return "tproxy-port: " + std::to_string(port) + "\n"; }}),
    [](const ::testing::TestParamInfo<SelfRelayCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ostrel::hub::executor
