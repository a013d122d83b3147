// A dial that fails is logged once, by the layer that gives up on it, not
// once per retry: the log page shows one line per failed request.
#include <gtest/gtest.h>

#include <string>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/pipe_client.hpp"
#include "core/host/tests/socks_udp.hpp"

namespace host_test {
namespace {

bool LogNames(const Json& e, const std::string& text) {
  return e.is_object() && e["type"] == "log" && e["data"].value("Payload", "").find(text) != std::string::npos;
}

TEST(DialLog, AFailedDialIsLoggedOnce) {
  if (::system("curl --version >/dev/null 2>&1") != 0) FAIL() << "curl is needed for this test";
  struct Case {
    const char* name;
    std::string curlProxy;  // curl's proxy option, MIXED for the port; "": a datagram
    std::string rules;
  };
  const Case cases[] = {
      {"HTTP proxy, DIRECT", "-x http://127.0.0.1:MIXED", "  - MATCH,DIRECT\n"},
      {"SOCKS5, DIRECT", "--socks5-hostname 127.0.0.1:MIXED", "  - MATCH,DIRECT\n"},
      // The proxy's own server refuses.
      {"HTTP proxy, a socks5 outbound", "-x http://127.0.0.1:MIXED", "  - MATCH,gone\n"},
      {"a SOCKS5 datagram, a socks5 outbound", "", "  - MATCH,gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeServer pipe;
    ASSERT_TRUE(pipe.StartCore(kCore));
    ASSERT_TRUE(pipe.Accept()) << pipe.Stderr();
    // Ports nothing listens on: every dial to them is refused at once.
    const std::uint16_t mixed = FreePort(), refused = FreePort(), gone = FreePort();
    pipe.dir().Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                        "\nmode: rule\nlog-level: info\n"
                                        "hosts: {refused.test: 127.0.0.1, last.test: 127.0.0.1}\n"
                                        "proxies:\n  - {name: gone, type: socks5, udp: true, server: 127.0.0.1, port: " +
                                        std::to_string(gone) + "}\nrules:\n" + c.rules);
    ASSERT_EQ(pipe.Call("initVorta", Json{{"home-dir", pipe.dir().path()}, {"version", 10}}.dump()), true);
    ASSERT_EQ(pipe.Call("startLog"), true);
    ASSERT_EQ(pipe.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump()), "");
    ASSERT_EQ(pipe.Call("startListener"), true);
    const std::string port = std::to_string(refused), lastPort = std::to_string(FreePort());
    // A second failing request after the first: once its line is in, every
    // line of the first one is too.
    std::string first = "refused.test:" + port, last = "last.test:" + port;
    if (c.curlProxy.empty()) {
      first = "--> 127.0.0.1:" + port;
      last = "--> 127.0.0.1:" + lastPort;
      SocksUdp one, two;
      ASSERT_TRUE(one.Open(mixed));
      ASSERT_TRUE(one.Send(refused, "ping"));
      ASSERT_TRUE(pipe.WaitEvent([&](const Json& e) { return LogNames(e, first); })) << pipe.Stderr();
      ASSERT_TRUE(two.Open(mixed));
      ASSERT_TRUE(two.Send(static_cast<std::uint16_t>(std::stoi(lastPort)), "ping"));
      ASSERT_TRUE(pipe.WaitEvent([&](const Json& e) { return LogNames(e, last); })) << pipe.Stderr();
    } else {
      std::string proxy = c.curlProxy;
      proxy.replace(proxy.find("MIXED"), 5, std::to_string(mixed));
      CurlResult r = Curl("--max-time 20 " + proxy, "http://" + first + "/");
      EXPECT_EQ(r.out.find("refused.test"), std::string::npos) << r.out;
      Curl("--max-time 20 " + proxy, "http://" + last + "/");
      ASSERT_TRUE(pipe.WaitEvent([&](const Json& e) { return LogNames(e, last); })) << pipe.Stderr();
    }
    int lines = 0;
    std::string seen;
    for (const Json& e : pipe.Events()) {
      if (!LogNames(e, first)) continue;
      ++lines;
      seen += e["data"].value("Payload", "") + "\n";
    }
    EXPECT_EQ(lines, 1) << seen;
    EXPECT_NE(seen.find("error"), std::string::npos) << "the line says the dial failed: " << seen;
  }
}

}  // namespace
}  // namespace host_test
