/*
 * Checks the v2ray-plugin option of the Shadowsocks outbound in its two forms, muxed and bare,
 * each with and without TLS. In both, a process that speaks WebSocket listens in front of
 * ss-server, and the proxy entry names that process's port. The servers are therefore started from
 * the back to the front, ss-server first, as each one needs the port of the one behind it. The
 * last test only parses entries and looks for the expected error text.
 */
#include <gtest/gtest.h>

#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/ss_peers.hpp"
#include "core/kernel/adapter/tests/v2ray_peer.hpp"
#include "testsupport/cert.hpp"

namespace ostrel::outbound {
namespace {

using testing::RunTask;

// ss-server behind Debian's v2ray-plugin server, over WebSocket, with TLS
// when asked. That server reads every stream as Mux.Cool, so only muxed
// clients can talk to it.
struct PluginServer {
  testing::Peer ss;
  testing::Peer plugin;
  // If ss-server did not start, the plug-in is not started either, as it would have no port to
  // forward to. The test checks both flags and prints both errors.
  PluginServer(bool tls) : ss(testing::StartSsServer("aes-128-gcm", "test-password")) {
    if (!ss.ok) return;
    // The plug-in is told its port on the command line, so one has to be picked before it starts.
    plugin.port = testing::FreePort();
    // When the search finds nothing, the usual install path is tried, and a failure then shows up
    // as a failed start.
    std::string bin = testing::FindProgram("ss-v2ray-plugin");
    std::vector<std::string> argv = {bin.empty() ? "/usr/bin/ss-v2ray-plugin" : bin, "-server", "-localAddr",
                                     "127.0.0.1", "-localPort", std::to_string(plugin.port), "-remoteAddr",
                                     "127.0.0.1", "-remotePort", std::to_string(ss.port), "-path", "/ws",
                                     "-host", "localhost", "-loglevel", "none"};
    if (tls) {
      const auto& cert = testsupport::LocalhostCert();
      argv.insert(argv.end(), {"-tls", "-cert", cert.cert, "-key", cert.key});
    }
    plugin.ok = plugin.daemon->Start(argv, plugin.port, plugin.dir->Path() + "/plugin.out");
  }
};


TEST(ShadowsocksOutboundPeers, V2rayPluginServer) {
  if (!testsupport::HaveProgram("ss-v2ray-plugin")) GTEST_SKIP() << "ss-v2ray-plugin is not installed";
  struct Case {
    bool tls, mux;
  };
  // Only TLS varies; mux stays on because this server accepts nothing else.
  for (const Case c : {Case{false, true}, Case{true, true}}) {
    std::string what = std::string(c.tls ? "tls" : "plain") + (c.mux ? " mux" : "");
    PluginServer s(c.tls);
    ASSERT_TRUE(s.ss.ok && s.plugin.ok) << what << ": " << s.ss.Error() << s.plugin.Error();
    std::string yaml = "name: ss\ntype: ss\nserver: 127.0.0.1\nport: " + std::to_string(s.plugin.port) +
                       "\ncipher: aes-128-gcm\npassword: test-password\nudp: true\nplugin: v2ray-plugin\n"
                       "plugin-opts: {mode: websocket, host: localhost, path: /ws, tls: " +
                       (c.tls ? "true" : "false") + ", skip-cert-verify: true, mux: " + (c.mux ? "true" : "false") +
                       "}\n";
    auto [p, err] = adapter::ParseProxy(testing::Yaml(yaml));
    ASSERT_FALSE(err) << err.Text();
    // Each round has a page server of its own, so the second fetch asks the same proxy object for
    // a new destination.
    for (int i = 0; i < 2; ++i) {
      testing::HttpServer page;
      auto got = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(page.Port())));
      ASSERT_FALSE(got.err()) << what << ": " << got.err().Text();
      EXPECT_NE(got.value().find("hello from the test page"), std::string::npos) << what;
    }
  }
}

// Without mux the plug-in is a bare WebSocket stream: v2ray's WebSocket
// inbound forwards it to ss-server unchanged.
TEST(ShadowsocksOutboundPeers, V2rayPluginWithoutMux) {
  if (!testsupport::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  for (bool tls : {false, true}) {
    auto ss = testing::StartSsServer("aes-128-gcm", "test-password");
    ASSERT_TRUE(ss.ok) << ss.Error();
    // The certificate is made inside this directory. Locals are destroyed in reverse order, so
    // declaring dir before v2 keeps the files in place for as long as the v2ray peer exists.
    testing::TempDir dir;
    testing::TestCert cert = testing::MakeCert(dir);
    ASSERT_TRUE(cert.error.empty()) << cert.error;
    // The dokodemo-door inbound sends whatever arrives to one fixed address, here ss-server. The
    // port is written as 0 in this text, and the client entry uses the one StartV2ray reports in
    // v2.port.
    std::string inbound = R"({"listen":"127.0.0.1","port":0,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
                          std::to_string(ss.port) + R"(,"network":"tcp"},"streamSettings":)" +
                          testing::V2rayStream("ws", tls, &cert, "/ws") + "}";
    auto v2 = testing::StartV2ray(inbound);
    ASSERT_TRUE(v2.ok) << v2.Error();
    // The path and the TLS setting repeat those given to V2rayStream, since the WebSocket upgrade
    // must ask for the path the inbound serves. The certificate check is skipped because the
    // certificate was made for this test.
    std::string yaml = "name: ss\ntype: ss\nserver: 127.0.0.1\nport: " + std::to_string(v2.port) +
                       "\ncipher: aes-128-gcm\npassword: test-password\nplugin: v2ray-plugin\n"
                       "plugin-opts: {mode: websocket, host: localhost, path: /ws, mux: false, skip-cert-verify: true, tls: " +
                       (tls ? "true" : "false") + "}\n";
    auto [p, err] = adapter::ParseProxy(testing::Yaml(yaml));
    ASSERT_FALSE(err) << err.Text();
    testing::HttpServer page;
    auto got = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(page.Port())));
    ASSERT_FALSE(got.err()) << tls << ": " << got.err().Text();
    EXPECT_NE(got.value().find("hello from the test page"), std::string::npos) << tls;
  }
}

TEST(ShadowsocksOutbound, V2rayPluginOptionErrors) {
  struct Case {
    std::string opts, err;
  };
  // An unknown mode and an absent mode fail at different steps and so read differently. The ECH
  // config '!!' uses a character outside the base64 alphabet, which makes the decode fail.
  const Case cases[] = {
      {"{mode: quic}", "ss 127.0.0.1:1 obfs mode error: quic"},
      {"{host: a}", "ss 127.0.0.1:1 initialize v2ray-plugin error: '' has unset fields: mode"},
      {"{mode: websocket, tls: true, ech-opts: {enable: true, config: '!!'}}",
       "ss 127.0.0.1:1 initialize v2ray-plugin error: base64 decode ech config string failed"},
  };
  for (const Case& c : cases) {
    auto [p, err] = adapter::ParseProxy(testing::Yaml(
        "{name: ss, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x, plugin: v2ray-plugin, "
        "plugin-opts: " + c.opts + "}"));
    // A search and not a comparison, so text may follow the expected part. An entry that parsed
    // without error would still fail, as no expected text is found in an empty one.
    EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace ostrel::outbound
