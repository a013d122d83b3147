// A route that leads back into the core itself: a Shadowsocks listener whose
// traffic the rules send to an outbound whose server is that same listener.
// The built core refuses the second hop as a loopback connection instead of
// dialling itself until it runs out of descriptors.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/pipe_client.hpp"
#include "core/kernel/component/tests/http_peers.hpp"

namespace host_test {
namespace {

int OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

struct Loop {
  const char* name;
  // The outbounds and rules that bring the listener's traffic back to it.
  std::string proxies;
  std::string rules;
};

TEST(RouteLoop, ThroughOurOwnListenerIsRefusedAsLoopback) {
  if (::system("curl --version >/dev/null 2>&1") != 0) FAIL() << "curl is needed for this test";
  const Loop loops[] = {
      {"one outbound", "  - {name: self, type: ss, server: 127.0.0.1, port: SS, cipher: aes-128-gcm, password: pw}\n",
       "  - MATCH,self\n"},
      // In at the mixed port, out to the listener, on to the mixed port.
      {"two outbounds",
       "  - {name: a, type: ss, server: 127.0.0.1, port: SS, cipher: aes-128-gcm, password: pw}\n"
       "  - {name: b, type: socks5, server: 127.0.0.1, port: MIXED}\n",
       "  - IN-NAME,ss-in,b\n  - MATCH,a\n"},
  };
  WebServer web;
  for (const Loop& loop : loops) {
    SCOPED_TRACE(loop.name);
    PipeServer pipe;
    ASSERT_TRUE(pipe.StartCore(kCore));
    ASSERT_TRUE(pipe.Accept()) << pipe.Stderr();
    const std::uint16_t mixed = FreePort(), ss = FreePort();
    auto ports = [&](std::string s) {
      for (auto [key, port] : {std::pair{"MIXED", mixed}, std::pair{"SS", ss}}) {
        for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, std::strlen(key), std::to_string(port));
      }
      return s;
    };
    pipe.dir().Write("config.yaml", ports("mixed-port: MIXED\nmode: rule\nlog-level: warning\n"
                                          "listeners:\n"
                                          "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: SS, "
                                          "cipher: aes-128-gcm, password: pw}\n"
                                          "proxies:\n" +
                                          loop.proxies + "rules:\n" + loop.rules));
    ASSERT_EQ(pipe.Call("initVorta", Json{{"home-dir", pipe.dir().path()}, {"version", 10}}.dump()), true);
    ASSERT_EQ(pipe.Call("startLog"), true);
    ASSERT_EQ(pipe.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump()), "");
    ASSERT_EQ(pipe.Call("startListener"), true);
    const int before = OpenDescriptors(pipe.pid());
    ASSERT_GT(before, 0);
    int most = before;
    for (int i = 0; i < 5; ++i) {
      CurlResult r = Curl("--max-time 5 --socks5-hostname 127.0.0.1:" + std::to_string(mixed),
                          "http://127.0.0.1:" + std::to_string(web.Port()) + "/loop");
      EXPECT_NE(r.out, "web /loop") << "the loop reached the server";
      most = std::max(most, OpenDescriptors(pipe.pid()));
    }
    // A loop left running would keep opening descriptors after curl gave up.
    for (int i = 0; i < 20; ++i) {
      most = std::max(most, OpenDescriptors(pipe.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_LT(most, before + 64) << "descriptors went from " << before << " to " << most;
    auto refused = pipe.WaitEvent(
        [](const Json& e) {
          return e.is_object() && e["type"] == "log" &&
                 e["data"].value("Payload", "").find("reject loopback connection") != std::string::npos;
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(refused) << pipe.Stderr();
  }
}

}  // namespace
}  // namespace host_test
