// A datagram sent straight to a transparent-proxy port (not diverted by the
// packet filter) is addressed to that port itself: routed DIRECT it comes
// back in and must be refused there, not relayed again and again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/kernel/config/config.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/hub/hub.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/log/tests/recorder.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "testsupport/descriptors.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::hub::executor {
namespace {

// The runtime starts threads, each with descriptors of its own, as work
// comes; a relay shows as sockets.
int OpenSockets() { return static_cast<int>(testsupport::OwnSocketInodes().size()); }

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
  hub::Listeners().SetAllowLan(false);
  hub::Listeners().SetBindAddress("127.0.0.1");
  (void)hub::Listeners().PatchInboundListeners(cfg.Listeners, t, true);
  (void)hub::Listeners().ReCreateTProxy(static_cast<int>(cfg.General.TProxyPort), t);
  struct Closer {
    std::shared_ptr<tunnel::Tunnel> t;
    ~Closer() {
      (void)hub::Listeners().ReCreateTProxy(0, t);
      (void)hub::Listeners().PatchInboundListeners({}, t, true);
    }
  } closer{t};
  ASSERT_TRUE(hub::Listeners().GetPorts().TProxyPort == port || hub::Listeners().GetInboundListeners().count("tp"))
      << "the transparent port did not start (it needs CAP_NET_ADMIN)";

  log::testing::Recorder rec;
  const int before = OpenSockets();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  auto send = [&](const char* text) {
    return ::sendto(fd, text, 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // The relayed datagram comes back from the relay's own socket and is
  // refused there: the relay and its socket exist by then.
  ASSERT_EQ(send("ping"), 4);
  ASSERT_TRUE(rec.WaitFor("reject loopback", std::chrono::seconds(20))) << "the datagram never came back refused";
  const int soon = OpenSockets();
  // A second datagram takes the same relay and is refused the same way;
  // once it has been, the first one's round is long over. It is sent again
  // should it meet the first refused flow still closing.
  int sent = 1;
  bool again = false;
  for (int i = 0; i < 20 && !again; ++i) {
    ASSERT_EQ(send("pong"), 4);
    ++sent;
    again = testsupport::WaitUntil([&] { return rec.Count("reject loopback") >= 2; }, std::chrono::seconds(1));
  }
  ASSERT_TRUE(again) << "the second datagram never came back refused";
  const int later = OpenSockets();
  ::close(fd);
  // The client's socket, and one relay holding a socket or two until its
  // idle time-out; a loop takes thousands within the second.
  EXPECT_LE(soon, before + 4) << before << " before";
  EXPECT_LE(later, soon) << before << " before";
  EXPECT_LE(rec.Count("reject loopback"), sent) << "a datagram went round more than once";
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
