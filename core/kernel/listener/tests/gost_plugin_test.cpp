// The Shadowsocks outbound's GOST plug-in against a server half of our own:
// WebSocket, then (with mux) one smux stream, then the Shadowsocks stream.
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/shadowsocks.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/listener/inbound/ws_carrier.hpp"
#include "core/kernel/transport/http/h1.hpp"
#include "core/kernel/transport/mux/mux.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener {
namespace {

namespace ip = boost::asio::ip;
using testing::RunTask;

// How the server half takes the carrier: WebSocket, or a plain HTTP upgrade
// after which the bytes flow unframed.
enum class Carrier { Websocket, HttpUpgrade };

// The raw upgrade's server side: the request must be a bare upgrade on the
// path, without WebSocket's key.
Task<net::ConnPtr> AcceptHttpUpgrade(net::ConnPtr c, std::string path) {
  transport::http::ReadRequestResult r = co_await transport::http::ReadRequest(c);
  // The null result tells Serve to stop, and the closed connection makes the client's fetch fail.
  if (r.err || r.head.target != path || r.head.fields.Get("Upgrade") != "websocket" ||
      !r.head.fields.Get("Sec-WebSocket-Key").empty()) {
    c->Close();
    co_return nullptr;
  }
  // No Sec-WebSocket-Accept here, since that header is computed from a key and the request carried
  // none.
  std::string ok = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  // From here on r.conn is used, not c: with fast open the client's first bytes may come right
  // behind the request.
  IoResult w = co_await r.conn->Write(std::as_bytes(std::span(ok)));
  if (w.err()) co_return nullptr;
  co_return r.conn;
}

// Undoes the client's layers from the outside in: carrier, optional smux, Shadowsocks, then the
// target address, and relays to that target. The cipher and password here must match those in the
// proxy configurations of the test.
class GostPluginServer {
 public:
  explicit GostPluginServer(bool mux, Carrier carrier = Carrier::Websocket) : mux_(mux) {
    method_ = transport::shadowsocks::NewMethod("aes-128-gcm", "pw").value();
    // Port 0 lets the system choose; Port() reads the choice back. The socket listens before the
    // constructor returns, so a client may dial at once.
    auto [ln, err] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(err) << err.Text();
    ln_ = ln;
    // Accept is static and gets its own copies, so it doesn't touch the object and may outlive it.
    rt::Spawn(rt::NewStrand(), Accept(ln_, mux_, carrier, method_), "gost plugin server");
  }
  // Closing makes the pending Accept return an error, which ends the loop.
  ~GostPluginServer() { ln_->Close(); }
  std::uint16_t Port() const { return ln_->LocalAddr().Port(); }

 private:
  static Task<void> Accept(net::ListenerPtr ln, bool mux, Carrier carrier, transport::shadowsocks::MethodPtr method) {
    for (;;) {
      net::AcceptResult r = co_await ln->Accept();
      if (r.err()) co_return;
      // A task for each connection, so that a long relay doesn't hold up the next accept.
      rt::Spawn(r.value()->GetExecutor(), Serve(r.value(), mux, carrier, method), "gost plugin conn");
    }
  }
  static Task<void> Serve(net::ConnPtr c, bool mux, Carrier carrier, transport::shadowsocks::MethodPtr method) {
    net::ConnPtr ws;
    if (carrier == Carrier::Websocket) ws = co_await inbound::AcceptWebsocket(c, "/ws");
    else ws = co_await AcceptHttpUpgrade(c, "/ws");
    if (!ws) co_return;
    // Declared outside the branch so that the session lives as long as the relay over its stream.
    transport::mux::SessionPtr session;
    net::ConnPtr s = ws;
    if (mux) {
      transport::mux::Options o;
      o.protocol = transport::mux::Protocol::SmuxV1;
      o.client = false;
      session = transport::mux::NewSession(ws, o);
      // Just one stream is accepted for each carrier connection, enough for the single fetch each
      // test pass makes.
      transport::mux::AcceptStreamResult a = co_await session->Accept();
      if (a.err) co_return;
      s = a.stream;
    }
    // The salt filter is new for each connection, so salts are not compared between connections.
    net::ConnPtr ss = transport::shadowsocks::NewServerConn(s, method, std::make_shared<transport::shadowsocks::SaltFilter>());
    std::uint8_t buf[transport::socks5::MaxAddrLen];
    transport::socks5::ReadAddrResult a = co_await transport::socks5::ReadAddr(*ss, buf);
    if (a.err()) co_return;
    // Used only to get an IP address and port; the target is dialled over TCP. An address that
    // yields none ends the connection.
    auto to = transport::socks5::UDPAddrOf(a.value());
    if (!to) co_return;
    net::DialResult d = co_await net::DialTcp(ip::tcp::endpoint(to->IpAddr(), to->Port()));
    if (d.err()) co_return;
    co_await net::Relay(ss, d.value());
    // The session is closed only after the relay is done, as its stream carries the relayed bytes.
    if (session) session->Close();
  }

  bool mux_;
  transport::shadowsocks::MethodPtr method_;
  net::ListenerPtr ln_;
};

TEST(GostPlugin, ShadowsocksOverWebsocketWithAndWithoutMux) {
  testing::HttpServer origin;
  // Each pass has its own server, since both ends must agree on mux. "hello" arrives only if every
  // layer was undone correctly.
  for (bool mux : {false, true}) {
    GostPluginServer server(mux);
    auto [p, err] = adapter::ParseProxy(testing::Yaml(
        "name: g\ntype: ss\nserver: 127.0.0.1\nport: " + std::to_string(server.Port()) +
        "\ncipher: aes-128-gcm\npassword: pw\nplugin: gost-plugin\nplugin-opts: {mode: websocket, path: /ws, "
        "host: localhost, mux: " + (mux ? "true" : "false") + "}\n"));
    ASSERT_FALSE(err) << err.Text();
    auto f = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_FALSE(f.err()) << mux << ": " << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos) << mux;
  }
  // The v2ray-http-upgrade keys: a bare HTTP upgrade, optionally sent
  // without waiting for its answer.
  for (bool mux : {false, true})
    for (bool fastOpen : {false, true}) {
      // Names the combination in any failure, as the checks below print only the error or nothing.
      SCOPED_TRACE(std::string(mux ? "mux" : "no mux") + (fastOpen ? ", fast open" : ""));
      GostPluginServer server(mux, Carrier::HttpUpgrade);
      auto [p, err] = adapter::ParseProxy(testing::Yaml(
          "name: g\ntype: ss\nserver: 127.0.0.1\nport: " + std::to_string(server.Port()) +
          "\ncipher: aes-128-gcm\npassword: pw\nplugin: gost-plugin\nplugin-opts: {mode: websocket, path: /ws, "
          "host: localhost, v2ray-http-upgrade: true, v2ray-http-upgrade-fast-open: " +
          (fastOpen ? "true" : "false") + ", mux: " + (mux ? "true" : "false") + "}\n"));
      ASSERT_FALSE(err) << err.Text();
      auto f = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(origin.Port())));
      ASSERT_FALSE(f.err()) << f.err().Text();
      EXPECT_NE(f.value().find("hello"), std::string::npos);
    }
  // Parsing itself must refuse the mode, so no server runs; port 1 matters only as part of the
  // error text.
  auto [p, err] = adapter::ParseProxy(testing::Yaml(
      "name: g\ntype: ss\nserver: 127.0.0.1\nport: 1\ncipher: aes-128-gcm\npassword: pw\nplugin: gost-plugin\n"
      "plugin-opts: {mode: tls}\n"));
  EXPECT_EQ(err.Text(), "ss 127.0.0.1:1 obfs mode error: tls");
}

}  // namespace
}  // namespace ostrel::listener
