// The TUN device end to end through the whole kernel: a name asked of the
// hijacked DNS gets a fake IP, and curl to it reaches nginx through the
// rules by that name, with each stack kind.
#include <gtest/gtest.h>

#include <string>

#include "core/kernel/config/config.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/hub/hub.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "testsupport/netns.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::hub::executor {
namespace {

bool StartPlainNginx(testsupport::Daemon& srv, const testsupport::TempDir& tmp, int port, const std::string& body) {
  std::string d = tmp.Join("nginx");
  std::string conf = "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                     "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " + d +
                     "/body;\n proxy_temp_path " + d + "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " +
                     d + "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n server {\n  listen 127.0.0.1:" +
                     std::to_string(port) + ";\n  location / { return 200 \"" + body + "\\n\"; }\n }\n}\n";
  std::string confPath = tmp.Write("nginx/nginx.conf", conf);
  return srv.Start({testsupport::FindProgram("nginx"), "-c", confPath, "-p", d}, port, d + "/out.log");
}

class TunEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(TunEndToEnd, FakeIpNameThroughTheHijackReachesNginxByItsName) {
  std::string why;
  if (!testsupport::CanMakeNetns(&why)) GTEST_SKIP() << "needs network namespaces: " << why;
  ASSERT_TRUE(testsupport::HaveProgram("nginx")) << "nginx is needed (scripts/setup.sh installs it)";
  // The runtime's threads stay in the namespace of the thread that starts
  // them: start them here, on this host, where nginx listens.
  (void)rt::IoContext();
  (void)rt::BlockingPool();
  testsupport::TempDir tmp("hub-tun-e2e");
  int port = testsupport::FreePort();
  testsupport::Daemon nginx;
  ASSERT_TRUE(StartPlainNginx(nginx, tmp, port, "site page")) << nginx.Error();
  testsupport::Netns ns("talvane-tune2e");
  ASSERT_TRUE(ns.Ok());
  std::string cfgText = std::string("mode: rule\nipv6: false\nrouting-mark: 0\n") +
                        "hosts:\n  srv.test: 127.0.0.1\n"
                        "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.19.0.1/16\n"
                        "  use-hosts: false\n  nameserver: ['127.0.0.1:1']\n"
                        "tun:\n  enable: true\n  device: tte0\n  stack: " + GetParam() + "\n"
                        "  auto-route: true\n  auto-detect-interface: false\n"
                        "  dns-hijack: ['any:53']\n"
                        "rules:\n  - DOMAIN,srv.test,DIRECT\n  - MATCH,REJECT\n";
  std::string path = tmp.Write("config.yaml", cfgText);
  config::Config cfg;
  ASSERT_FALSE(ParseWithPath(path, cfg));
  ApplyConfig(cfg);
  // The device belongs to the namespace of the thread that makes it.
  ns.Run([&] { (void)hub::Listeners().ReCreateTun(cfg.General.Tun, tunnel::Default()); });
  struct Closer {
    ~Closer() { hub::Listeners().Cleanup(); }
  } closer;
  EXPECT_TRUE(hub::Listeners().GetTunConf().Enable);
  // The device's own DNS address (the one after its address) and any other
  // port-53 destination are answered by the kernel.
  std::string fake = ns.Exec("dig +short +tries=1 +time=3 @198.19.0.2 srv.test A");
  ASSERT_EQ(fake.rfind("198.19.", 0), 0u) << fake;
  fake.pop_back();
  std::string page = ns.Exec("curl -s -m 10 --resolve srv.test:" + std::to_string(port) + ":" + fake +
                             " http://srv.test:" + std::to_string(port) + "/");
  EXPECT_EQ(page, "site page\n");
  // UDP to the same fake IP goes out DIRECT by the name, and its answer
  // comes back as from the fake IP.
  listener::testutil::UdpEcho echo;
  EXPECT_EQ(ns.Exec("echo hello | socat -t 2 - UDP:" + fake + ":" + std::to_string(echo.Port())), "hello\n");
  // A name the rules refuse gets no page.
  std::string other = ns.Exec("dig +short +tries=1 +time=3 @8.8.8.8 other.test A");
  if (!other.empty()) other.pop_back();
  EXPECT_EQ(ns.Exec("curl -s -m 5 --resolve other.test:80:" + other + " http://other.test/"), "");
  // The kernel's shutdown takes the device, its routes and rules with it.
  Shutdown();
  EXPECT_EQ(ns.Exec("ip rule show | grep -c -E \"^900[01]:\""), "0\n");
  EXPECT_EQ(ns.Exec("ip route show table 2022"), "");
  EXPECT_EQ(ns.Exec("ip link show tte0 2>/dev/null"), "");
}

INSTANTIATE_TEST_SUITE_P(Stacks, TunEndToEnd, ::testing::Values("gvisor", "system", "mixed"));

}  // namespace
}  // namespace ostrel::hub::executor
