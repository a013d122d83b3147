// The HTTP mask tunnels end to end inside one process: our tunnel server in
// front of the Sudoku server handshake, our client in each mode, an echo
// behind; and the session table's bounds.
#include <gtest/gtest.h>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/sudoku/early.hpp"

namespace ostrel::sudoku {
namespace {

using testing::RunTask;
using namespace std::chrono_literals;

ProtocolConfig Config(bool server, const std::string& mode) {
  ProtocolConfig c;
  c.Key = "tunnel test key";
  c.AEADMethod = "chacha20-poly1305";
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  c.EnablePureDownlink = true;
  c.HTTPMaskMode = mode;
  c.HandshakeTimeoutSeconds = 5;
  auto seed = server ? ServerAEADSeed(c.Key) : ClientAEADSeed(c.Key);
  auto [tables, err] = server ? NewServerTablesWithCustomPatterns(seed, "prefer_entropy", "", {})
                              : NewTablesWithCustomPatterns(seed, "prefer_entropy", "", {});
  EXPECT_FALSE(err) << err.Text();
  c.Table = tables.at(0);
  if (!server) c.TargetAddress = "example.com:80";
  return c;
}

// Accepts until closed: the tunnel server, the handshake, then an echo of
// the session's bytes.
struct EchoServer {
  net::ListenerPtr ln;
  std::shared_ptr<HTTPMaskTunnelServer> tunnels;
  std::atomic<int> sessions{0};
  int port = 0;
};

Task<void> Serve(std::shared_ptr<EchoServer> s, net::ConnPtr c) {
  auto w = co_await s->tunnels->WrapConn(c);
  if (w.handled) co_return;
  auto hs = co_await ServerHandshake(w.conn, w.cfg);
  if (hs.err) {
    w.conn->Close();
    co_return;
  }
  auto [sess, err] = co_await ReadServerSession(hs.conn, hs.meta);
  if (err) {
    hs.conn->Close();
    co_return;
  }
  ++s->sessions;
  std::vector<std::byte> buf(32768);
  for (;;) {
    auto [n, rerr] = co_await sess.Conn->Read(buf);
    if (n > 0 && (co_await sess.Conn->Write(std::span(buf.data(), n))).err()) break;
    if (rerr) break;
  }
  sess.Conn->Close();
}

Task<void> AcceptLoop(std::shared_ptr<EchoServer> s) {
  for (;;) {
    auto [c, err] = co_await s->ln->Accept();
    if (err) co_return;
    rt::Spawn(c->GetExecutor(), Serve(s, c), "test tunnel serve");
  }
}

std::shared_ptr<EchoServer> StartEcho(const std::string& mode) {
  auto s = std::make_shared<EchoServer>();
  auto [ln, err] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(err);
  s->ln = ln;
  s->port = ln->LocalAddr().Port();
  s->tunnels = std::make_shared<HTTPMaskTunnelServer>(Config(true, mode), false);
  rt::Spawn(rt::NextIoContext().get_executor(), AcceptLoop(s), "test tunnel accept");
  return s;
}

Task<errors::Result<net::ConnPtr>> DialLoopback(ContextPtr, std::string address) {
  auto [hp, err] = net::SplitHostPort(address);
  if (err) co_return err;
  auto d = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address(hp.host),
                                                         static_cast<std::uint16_t>(std::stoi(hp.port))));
  if (d.err()) co_return d.err();
  co_return errors::Result<net::ConnPtr>(d.value(), Error{});
}

Task<errors::Result<net::ConnPtr>> InBand(net::ConnPtr c, ProtocolConfig cfg) {
  cfg.DisableHTTPMask = true;
  co_return co_await ClientHandshake(std::move(c), cfg);
}

struct EchoOut {
  Error err;
  std::string got;
};

// Dials, names the target, sends payload and reads it back.
Task<EchoOut> EchoThrough(int port, ProtocolConfig cfg, std::string payload, bool early) {
  EchoOut out;
  httpmask::DialContextFunc dial = [](ContextPtr ctx, std::string a) { return DialLoopback(std::move(ctx), std::move(a)); };
  httpmask::UpgradeFunc up;
  if (early) up = [cfg](net::ConnPtr c) { return InBand(std::move(c), cfg); };
  net::ConnPtr conn;
  if (early) {
    auto [c, err] = co_await DialHTTPMaskTunnel(Context::Background(), "127.0.0.1:" + std::to_string(port), cfg, dial, up);
    if (err) co_return EchoOut{err, {}};
    conn = c;
  } else {
    // No early handshake: the tunnel carries the in-band one.
    auto [o, oerr] = co_await TunnelDialOptionsFor(cfg, dial, {}, {});
    if (oerr) co_return EchoOut{oerr, {}};
    auto [c, err] = co_await httpmask::DialTunnel(Context::Background(), "127.0.0.1:" + std::to_string(port), o);
    if (err) co_return EchoOut{err, {}};
    auto [h, herr] = co_await InBand(c, cfg);
    if (herr) co_return EchoOut{herr, {}};
    conn = h;
  }
  auto [addr, aerr] = EncodeAddress(cfg.TargetAddress);
  if (Error e = co_await WriteKIPMessage(*conn, kKipOpenTCP, addr)) co_return EchoOut{e, {}};
  auto w = co_await conn->Write(std::as_bytes(std::span(payload.data(), payload.size())));
  if (w.err()) co_return EchoOut{w.err(), {}};
  auto r = co_await testing::ReadN(conn, payload.size());
  conn->Close();
  co_return EchoOut{r.err, r.data};
}

TEST(HTTPMaskTunnel, EveryModeEchoesWithAndWithoutEarlyHandshake) {
  std::string payload(300000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + (i >> 9));
  struct Case {
    std::string server, client;
    bool early;
  } cases[] = {{"stream", "stream", true}, {"poll", "poll", true},  {"ws", "ws", true},     {"auto", "auto", true},
               {"stream", "stream", false}, {"poll", "poll", false}, {"ws", "ws", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " <- " + c.client + (c.early ? " early" : " in-band"));
    auto s = StartEcho(c.server);
    auto out = RunTask(EchoThrough(s->port, Config(false, c.client), payload, c.early));
    EXPECT_FALSE(out.err) << out.err.Text();
    EXPECT_TRUE(out.got == payload) << out.got.size();
    s->ln->Close();
  }
}

}  // namespace
}  // namespace ostrel::sudoku
