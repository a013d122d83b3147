// Plain requests that ask for keep-alive ("Proxy-Connection: Keep-Alive", as
// curl and browsers send it) through each HTTP entry the manager opens: the
// mixed port, the HTTP port and a named `http` listener. Whenever the client
// leaves, the core closes its side at once and its descriptors come back.
#include <gtest/gtest.h>

#include <thread>

#include "core/kernel/common/structure/yaml.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "testsupport/descriptors.hpp"

namespace ostrel::listener::keepalive {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

int OwnCloseWait() { return testsupport::OwnTcpSocketsIn("08"); }
using testsupport::OpenDescriptors;

template <class Pred>
bool Within(std::chrono::milliseconds limit, Pred pred) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

structure::Value Yaml(const std::string& text) {
  auto [v, e] = structure::ParseYAML(text);
  EXPECT_FALSE(e) << text;
  return v;
}

enum class Entry { MixedPort, HttpPort, NamedHttp };

// When the client goes away.
enum class Leave { AfterBody, AfterResponseHead, AfterRequest };

class KeepAliveClose : public ::testing::TestWithParam<Entry> {
 protected:
  void SetUp() override {
    ClassicPortDefaults(manager_);
    tunnel_ = std::make_shared<DirectTunnel>();
    port_ = FreePort();
    switch (GetParam()) {
      case Entry::MixedPort: (void)manager_.ReCreateMixed(port_, tunnel_); break;
      case Entry::HttpPort: (void)manager_.ReCreateHTTP(port_, tunnel_); break;
      case Entry::NamedHttp: {
        auto [l, err] = ParseListener(
            Yaml("{name: web, type: http, listen: 127.0.0.1, port: " + std::to_string(port_) + "}"));
        ASSERT_FALSE(err) << err.Text();
        (void)manager_.PatchInboundListeners({{"web", l}}, tunnel_, true);
        break;
      }
    }
    ASSERT_TRUE(RawClient(static_cast<std::uint16_t>(port_)).Connected());
  }
  void TearDown() override {
    manager_.StopListener();
    (void)manager_.PatchInboundListeners({}, tunnel_, true);
  }

  std::string Request(std::size_t size) const {
    std::string host = "127.0.0.1:" + std::to_string(origin_.Port());
    return "GET http://" + host + "/size/" + std::to_string(size) + " HTTP/1.1\r\nHost: " + host +
           "\r\nProxy-Connection: Keep-Alive\r\n\r\n";
  }
  // A body large enough that the core is still copying it when a client
  // that read only the head goes.
  static std::size_t BodyFor(Leave leave) { return leave == Leave::AfterResponseHead ? 256 * 1024 : 1000; }

  // Reads as far as `leave` says; true when what came was right.
  static bool Finish(RawClient& c, Leave leave, std::size_t size) {
    switch (leave) {
      case Leave::AfterRequest: return true;
      case Leave::AfterResponseHead: return c.RecvUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0) == 0;
      case Leave::AfterBody: {
        std::string head = c.RecvUntil("\r\n\r\n");
        std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos || head.find("Keep-Alive: timeout=4") == std::string::npos) return false;
        std::size_t have = head.size() - end - 4;
        return have + c.Recv(size - have).size() == size;
      }
    }
    return false;
  }

  // No socket of ours lingers in CLOSE-WAIT and the descriptors are back.
  // The bound stays under the 4 s keep-alive timeout, so sockets closed only
  // by that timeout still fail, and leaves room for a loaded 2-core machine.
  void ExpectClean(int baseline, const char* what) {
    EXPECT_TRUE(Within(3000ms, [] { return OwnCloseWait() == 0; })) << what << ": " << OwnCloseWait()
                                                                       << " sockets in CLOSE-WAIT";
    EXPECT_TRUE(Within(2000ms, [&] { return OpenDescriptors() <= baseline; }))
        << what << ": " << OpenDescriptors() << " descriptors, " << baseline << " before";
  }

  OriginServer origin_;
  PortManager manager_;
  std::shared_ptr<DirectTunnel> tunnel_;
  int port_ = 0;
};

TEST_P(KeepAliveClose, EveryClientEndIsNoticedAtOnce) {
  const int baseline = OpenDescriptors();
  const auto port = static_cast<std::uint16_t>(port_);
  for (Leave leave : {Leave::AfterBody, Leave::AfterResponseHead, Leave::AfterRequest}) {
    const std::size_t size = BodyFor(leave);
    const std::string req = Request(size);
    int bad = 0;
    for (int i = 0; i < 500; ++i) {
      RawClient c(port);
      if (!c.Send(req) || !Finish(c, leave, size)) ++bad;
    }
    EXPECT_EQ(bad, 0) << static_cast<int>(leave);
    ExpectClean(baseline, "500 one after another");

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 200; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      if (!clients.back()->Send(req)) ++bad;
    }
    for (auto& c : clients)
      if (!Finish(*c, leave, size)) ++bad;
    clients.clear();
    EXPECT_EQ(bad, 0) << static_cast<int>(leave);
    ExpectClean(baseline, "200 at once");
  }
}

TEST_P(KeepAliveClose, CurlAlone) {
  ASSERT_TRUE(HaveProgram("curl")) << "curl is needed (Debian package curl)";
  const int baseline = OpenDescriptors();
  std::string url = "http://127.0.0.1:" + std::to_string(origin_.Port()) + "/size/1000";
  std::string urls;
  for (int i = 0; i < 50; ++i) urls += " " + url;
  std::string proxy = " -x http://127.0.0.1:" + std::to_string(port_);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Shell("curl -s -m 10" + proxy + " " + url).out.size(), 1000u);
  // One connection kept for many requests, then many connections at once.
  EXPECT_EQ(Shell("curl -s -m 20" + proxy + urls).out.size(), 50000u);
  EXPECT_EQ(Shell("curl -s -m 20 --parallel --parallel-max 50" + proxy + urls).out.size(), 50000u);
  ExpectClean(baseline, "curl");
}

INSTANTIATE_TEST_SUITE_P(Entries, KeepAliveClose,
                         ::testing::Values(Entry::MixedPort, Entry::HttpPort, Entry::NamedHttp),
                         [](const ::testing::TestParamInfo<Entry>& i) {
                           switch (i.param) {
                             case Entry::MixedPort: return std::string("MixedPort");
                             case Entry::HttpPort: return std::string("HttpPort");
                             case Entry::NamedHttp: return std::string("NamedHttp");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace ostrel::listener::keepalive
