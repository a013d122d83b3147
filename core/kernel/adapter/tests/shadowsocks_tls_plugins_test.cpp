/*
 * Checks the shadow-tls and restls plug-ins of the Shadowsocks outbound end to end. A client
 * connection reaches ShadowServer, whose handshake dialer points at a real TLS server and whose
 * data dialer points at ss-server, which in turn reaches the test page. Peers starts those outer
 * servers once per test, while each case builds its own ShadowServer so that its version, password
 * and counter stand alone. Two further tests parse entries without dialling and compare the errors
 * and the log warning they give.
 */
#include <gtest/gtest.h>

#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/ss_peers.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/shadowtls/server.hpp"
#include "testsupport/cert.hpp"

namespace ostrel::outbound {
namespace {

using asio::ip::tcp;
using testing::RunTask;

// Port 0 asks the system for a free port; ShadowServer listens that way and reports the result
// through Port().
tcp::endpoint Loopback(int port) { return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

using testing::TLSServer;

// Our ShadowTLS server in front of ss-server.
struct ShadowServer {
  net::ListenerPtr ln;
  // Shared with the accept loop, which holds its own reference and may still be running when this
  // struct is gone. The tests read the counter through it.
  std::shared_ptr<transport::shadowtls::Server> srv;
  // The handshake port belongs to one of the TLS servers and the data port to ss-server. Swapping
  // them would send the client's hello to ss-server.
  ShadowServer(int version, std::string password, int hsPort, int dataPort, bool restls = false) {
    transport::shadowtls::ServerConfig c;
    c.Version = version;
    c.Restls = restls;
    c.Strict = !restls;  // the Restls server takes TLS 1.2 as well
    c.Password = std::move(password);
    c.DialHandshake = transport::shadowtls::DialerTo(Loopback(hsPort));
    c.DialData = transport::shadowtls::DialerTo(Loopback(dataPort));
    srv = std::make_shared<transport::shadowtls::Server>(std::move(c));
    auto [l, err] = net::ListenTcp(Loopback(0));
    EXPECT_FALSE(err);
    ln = l;
    // The listener exists before the loop is spawned, so Port() is valid as soon as the
    // constructor returns, whether or not the loop has run yet.
    rt::Spawn(rt::NewStrand(), transport::shadowtls::ServeListener(ln, srv), "test shadow-tls server");
  }
  ~ShadowServer() { ln->Close(); }
  int Port() const { return ln->LocalAddr().Port(); }
};

// The lines of pluginOpts nest under plugin-opts and need two spaces of indent; extra follows them
// at the top level and starts at column zero. That is why client-fingerprint goes into extra.
// Cipher and password are fixed to match the ss-server in Peers.
std::string PluginEntry(int port, const std::string& pluginOpts, const std::string& extra = {},
                        const std::string& plugin = "shadow-tls") {
  return "name: ss\ntype: ss\nserver: 127.0.0.1\nport: " + std::to_string(port) +
         "\ncipher: aes-256-gcm\npassword: test-password\nplugin: " + plugin + "\nplugin-opts:\n" + pluginOpts + extra;
}

// The real TLS servers, ss-server and the page behind it.
struct Peers {
  // Each server is held to one TLS version by its flag, so a case picks the handshake version just
  // by picking a port.
  TLSServer tls13{"-tls1_3"}, tls12{"-tls1_2"};
  testing::Peer ss = testing::StartSsServer("aes-256-gcm", "test-password");
  testing::HttpServer page;
  // Members are initialised in the order they are declared, so page has to stay above this line.
  std::string dest = "127.0.0.1:" + std::to_string(page.Port());
  bool Ok() const { return tls13.ok && tls12.ok && ss.ok; }
  std::string Error() const { return tls13.d.Error() + tls12.d.Error() + ss.Error(); }
};

// The outbound through our ShadowTLS server to Debian's ss-server, for each
// version and with and without a browser hello.
TEST(ShadowsocksShadowTLS, EachVersionThroughSsServer) {
  Peers peers;
  ASSERT_TRUE(peers.Ok()) << peers.Error();
  // Version 1 is paired with the TLS 1.2 server, versions 2 and 3 with the TLS 1.3 one. A
  // fingerprint is tried with versions 2 and 3.
  struct Case {
    int version;
    std::string fingerprint;
    int hsPort;
    std::string password;  // empty: the default, left out
  } cases[] = {
      {1, "", peers.tls12.port, "stls-pass"},
      {2, "", peers.tls13.port, "stls-pass"},
      {2, "chrome", peers.tls13.port, "stls-pass"},
      {3, "", peers.tls13.port, "stls-pass"},
      {3, "chrome", peers.tls13.port, "stls-pass"},
      {2, "", peers.tls13.port, ""},
      {3, "", peers.tls13.port, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " " + c.fingerprint + " " + c.password);
    ShadowServer srv(c.version, c.password, c.hsPort, peers.ss.port);
    std::string opts = "  host: localhost\n  skip-cert-verify: true\n  version: " + std::to_string(c.version) + "\n";
    // For an empty password the key is dropped from the YAML altogether, so the outbound takes the
    // path for an option that was not set.
    if (!c.password.empty()) opts += "  password: " + c.password + "\n";
    auto [p, err] = adapter::ParseProxy(testing::Yaml(
        PluginEntry(srv.Port(), opts, c.fingerprint.empty() ? "" : "client-fingerprint: " + c.fingerprint + "\n")));
    ASSERT_FALSE(err) << err.Text();
    for (int i = 0; i < 2; ++i) {
      auto got = RunTask(testing::DialAndFetch(p, peers.dest));
      ASSERT_FALSE(got.err()) << got.err().Text();
      EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);
    }
    // The server is new for each case, so its count starts afresh and two fetches must bring it to
    // exactly 2. The count also shows that the page came by way of this server.
    EXPECT_EQ(srv.srv->switched.load(), 2);
  }
}

TEST(ShadowsocksShadowTLS, OptionsAndDefaultPasswordWarning) {
  // The warning is tied to versions that use a password: leaving it out with no version given
  // warns, while version 1, which has no password, stays quiet.
  struct Case {
    std::string opts;
    std::string err;
    bool warned;
  } cases[] = {
      {"  host: a.example\n  password: x\n", "", false},
      {"  host: a.example\n", "", true},
      {"  host: a.example\n  version: 1\n", "", false},
      {"  host: a.example\n  password: x\n  version: 4\n",
       "ss 127.0.0.1:1 initialize shadow-tls-plugin error: shadow-tls: unknown version 4", false},
      {"  password: x\n", "ss 127.0.0.1:1 initialize shadow-tls-plugin error: '' has unset fields: host", false},
  };
  for (const auto& c : cases) {
    // The subscription must be open before the parse, or the warning would be logged with nobody
    // listening.
    auto sub = log::Subscribe();
    auto [p, err] = adapter::ParseProxy(testing::Yaml(PluginEntry(1, c.opts)));
    bool warned = false;
    // TryReceive does not wait, so this loop takes what is queued and ends. It relies on the
    // warning being queued by the time ParseProxy returns.
    while (auto e = sub.TryReceive())
      warned |= e->LogLevel == log::LogLevel::WARNING && e->Payload.find("default") != std::string::npos;
    log::UnSubscribe(sub);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.opts;
    EXPECT_EQ(warned, c.warned) << c.opts;
  }
}

// Restls through our server half to ss-server, over TLS 1.3 and 1.2; a
// wrong password fails the dial with the plug-in's context.
TEST(ShadowsocksRestls, ThroughSsServer) {
  Peers peers;
  ASSERT_TRUE(peers.Ok()) << peers.Error();
  // The client's password is "rpass" in each case; the last case differs on the server's side
  // alone.
  struct Case {
    std::string hint, fingerprint, serverPassword;
    int hsPort;
    bool ok;
  } cases[] = {
      {"tls13", "", "rpass", peers.tls13.port, true},
      {"tls13", "chrome", "rpass", peers.tls13.port, true},
      {"tls12", "", "rpass", peers.tls12.port, true},
      {"tls13", "", "other", peers.tls13.port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint + " " + c.fingerprint + " " + c.serverPassword);
    ShadowServer srv(3, c.serverPassword, c.hsPort, peers.ss.port, true);
    std::string opts =
        "  host: localhost\n  password: rpass\n  version-hint: " + c.hint + "\n  restls-script: 300?100<1,400~100\n";
    auto [p, err] = adapter::ParseProxy(testing::Yaml(PluginEntry(
        srv.Port(), opts, c.fingerprint.empty() ? "" : "client-fingerprint: " + c.fingerprint + "\n", "restls")));
    // A wrong password cannot show here, since parsing contacts no server. It comes out at the
    // dial below.
    ASSERT_FALSE(err) << err.Text();
    auto got = RunTask(testing::DialAndFetch(p, peers.dest));
    if (!c.ok) {
      // Just the front of the message is matched: the server's address, the plug-in's name and the
      // stage. What follows depends on how the handshake broke.
      std::string want = "127.0.0.1:" + std::to_string(srv.Port()) + " (restls) connect error: ";
      EXPECT_NE(got.err().Text().find(want), std::string::npos) << got.err().Text();
      continue;
    }
    ASSERT_FALSE(got.err()) << got.err().Text();
    EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);
    // One fetch per case here, hence 1.
    EXPECT_EQ(srv.srv->switched.load(), 1);
  }
}

TEST(ShadowsocksRestls, OptionErrors) {
  struct Case {
    std::string opts, err;
  } cases[] = {
      {"  host: a\n  password: p\n  version-hint: tls13\n", ""},
      {"  host: a\n  password: p\n  version-hint: tls11\n",
       "ss 127.0.0.1:1 initialize restls-plugin error: restls: unknown version hint: tls11"},
      {"  host: a\n  password: p\n  version-hint: tls13\n  restls-script: 12x\n",
       "ss 127.0.0.1:1 initialize restls-plugin error: restls: bad script line: 12x"},
      {"  host: a\n  version-hint: tls13\n",
       "ss 127.0.0.1:1 initialize restls-plugin error: '' has unset fields: password"},
  };
  for (const auto& c : cases) {
    // The empty extra is passed just to reach the last parameter, which swaps the default
    // shadow-tls for restls. The first case has no restls-script and must parse without error.
    auto [p, err] = adapter::ParseProxy(testing::Yaml(PluginEntry(1, c.opts, "", "restls")));
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.opts;
  }
}

}  // namespace
}  // namespace ostrel::outbound
