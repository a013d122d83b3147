// The Hysteria (v1) outbound against our own server half on loopback: TCP
// and a fragmented UDP datagram through each carrier; the option rules.
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/hysteria.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/hysteria/obfs.hpp"
#include "core/kernel/transport/hysteria/server.hpp"
#include "core/kernel/transport/hysteria/tests/hysteria_fixture.hpp"
#include "core/kernel/transport/tls13/ech.hpp"

namespace ostrel::outbound {
namespace {

using testing::RunTask;

struct Server {
  std::shared_ptr<transport::quic::QuicListener> l;
  std::shared_ptr<transport::hysteria::ServerConfig> cfg = std::make_shared<transport::hysteria::ServerConfig>();
  // Guards lastAddress and lastAuth, which the server callbacks write and the tests read.
  std::mutex mu;
  std::string lastAddress, lastAuth;
  std::uint64_t clientSend = 0;

  explicit Server(transport::hysteria::ObfuscatorPtr obfs, net::PacketConnPtr socket = nullptr,
                  std::vector<transport::tls13::EchKey> echKeys = {}) {
    // Accepts any auth string and records it, so a test can check what the client sent without
    // depending on a refusal.
    cfg->authenticate = [this](std::string_view a) -> std::optional<std::string> {
      std::lock_guard lk(mu);
      lastAuth = std::string(a);
      return "user";
    };
    // The address is stored before the echo starts, so it is already set when a client has its
    // data back.
    cfg->onStream = [this](net::ConnPtr s, std::string addr, std::string) {
      {
        std::lock_guard lk(mu);
        lastAddress = addr;
      }
      rt::Spawn(s->GetExecutor(), transport::hysteria::test::EchoStream(s), "echo");
    };
    cfg->onUdp = [](net::PacketConnPtr pc, std::string) {
      rt::Spawn(rt::NewStrand(), transport::hysteria::test::EchoPackets(pc), "echo udp");
    };
    l = transport::hysteria::test::Listen({"hysteria"}, std::move(obfs), std::move(socket), std::move(echKeys));
    // The callbacks are in place before Serve starts, so even the first client meets a complete
    // configuration.
    rt::Spawn(rt::NewStrand(), transport::hysteria::Serve(l, cfg), "hysteria server");
  }
  ~Server() { l->Close(); }
};

// A complete, valid set of options. The option tests change a field at a time, so an error can be
// traced to that change.
HysteriaOption HysteriaOptionFor(std::uint16_t port) {
  HysteriaOption o;
  o.Name = "hy";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Up = "100 Mbps";
  o.Down = "200 Mbps";
  o.AuthString = "secret";
  o.SkipCertVerify = true;
  return o;
}

// The outbound and the data are taken by value so that they live in the coroutine frame across
// each suspension. A reference to a caller's temporary could dangle.
Task<errors::Result<std::vector<std::uint8_t>>> EchoOverHysteria(std::shared_ptr<Hysteria> h,
                                                                 std::vector<std::uint8_t> d) {
  auto [c, err] = co_await h->DialContext(Context::Background(), testing::Dest("example.com:8080"));
  if (err) co_return err;
  co_return co_await transport::hysteria::test::RoundTrip(c, std::move(d));
}

Task<errors::Result<std::vector<std::uint8_t>>> EchoUdp(std::shared_ptr<Hysteria> h, std::vector<std::uint8_t> d) {
  auto m = testing::Dest("192.0.2.1:53", true);
  auto [pc, err] = co_await h->ListenPacketContext(Context::Background(), m);
  if (err) co_return err;
  auto w = co_await pc->WriteTo(std::as_bytes(std::span(d)), *m->UDPAddr());
  if (w.err()) co_return w.err();
  // The buffer is larger than the biggest UDP payload, so a joined datagram is never cut short.
  std::vector<std::byte> buf(65536);
  auto r = co_await pc->ReadFrom(buf);
  // Closed before the read result is checked, so the failing path closes it as well.
  pc->Close();
  if (r.err) co_return r.err;
  auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
  co_return errors::Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(b, b + r.n), Error{});
}

class HysteriaOutbound : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running when the certificate could not be made. The
  // option checks use plain TEST because they only construct outbounds and need no server.
  void SetUp() override {
    if (!transport::quic::test::TestCert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  }
};

TEST_F(HysteriaOutbound, TcpAndUdpThroughEachCarrier) {
  struct Case {
    const char* name;
    const char* protocol;
    const char* obfs;
    bool hop;
  } cases[] = {
      {"udp", "", "", false},
      {"xplus", "udp", "k3y", false},
      {"wechat-video", "wechat-video", "", false},
      {"hopping", "udp", "k3y", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport::hysteria::ObfuscatorPtr obfs;
    if (*c.obfs) obfs = std::make_shared<transport::hysteria::XPlusObfuscator>(c.obfs);
    net::PacketConnPtr socket;
    // For this carrier the server's UDP socket itself is wrapped, while the client chooses the
    // matching wrapper through ObfsProtocol.
    if (std::string(c.protocol) == "wechat-video") socket = std::make_shared<transport::hysteria::WeChatPacketConn>(transport::hysteria::test::Udp(), nullptr);
    Server srv(obfs, socket);
    auto o = HysteriaOptionFor(srv.l->LocalAddr().Port());
    o.ObfsProtocol = c.protocol;
    o.Obfs = c.obfs;
    // Lists the listening port twice, for example "4000,4000". That turns port hopping on while
    // each hop still lands on the only port the server has.
    if (c.hop) o.Ports = std::to_string(o.Port) + "," + std::to_string(o.Port);
    auto [h, err] = NewHysteria(o);
    ASSERT_FALSE(err) << err.Text();
    auto data = transport::hysteria::test::Pattern(50000);
    auto [got, terr] = RunTask(EchoOverHysteria(h, data));
    ASSERT_FALSE(terr) << terr.Text();
    EXPECT_EQ(got, data);
    {
      std::lock_guard lk(srv.mu);
      EXPECT_EQ(srv.lastAddress, "example.com:8080");
      EXPECT_EQ(srv.lastAuth, "secret");
    }
    // 3000 bytes exceed a usual 1500-byte packet, so the datagram has to be split on the way out
    // and joined again on both sides.
    auto [echo, uerr] = RunTask(EchoUdp(h, transport::hysteria::test::Pattern(3000)));
    ASSERT_FALSE(uerr) << uerr.Text();
    EXPECT_EQ(echo, transport::hysteria::test::Pattern(3000));
    // Close returns an error value, so false means it closed without one.
    EXPECT_FALSE(h->Close());
  }
}

// The receive windows the proxy entry gives are the ones its QUIC connection
// runs with: a configured window is fixed, an absent one grows from its
// start size to its ceiling.
TEST_F(HysteriaOutbound, ReceiveWindowsFromTheEntry) {
  struct Case {
    const char* keys;
    // Mind the key names: recv-window sets the connection window and recv-window-conn the stream
    // window, as the third case shows. The default start sizes are a tenth of their ceilings:
    // 15,728,640 / 10 = 1,572,864, and 67,108,864 / 10 = 6,710,886 after rounding down.
    std::uint64_t stream, streamMax, conn, connMax;
  } cases[] = {
      {"", 1'572'864, 15'728'640, 6'710'886, 67'108'864},
      {", recv-window: 1000000", 1'572'864, 15'728'640, 1'000'000, 1'000'000},
      {", recv-window-conn: 2000000, recv-window: 3000000", 2'000'000, 2'000'000, 3'000'000, 3'000'000},
  };
  // One server is enough for all cases, since the windows under test belong to the client's side
  // of the connection.
  Server srv(nullptr);
  for (const auto& c : cases) {
    auto [p, err] = adapter::ParseProxy(testing::Yaml(
        "{name: hy, type: hysteria, server: 127.0.0.1, port: " + std::to_string(srv.l->LocalAddr().Port()) +
        ", up: 100 Mbps, down: 200 Mbps, auth-str: secret, skip-cert-verify: true" + c.keys + "}"));
    ASSERT_FALSE(err) << err.Text();
    auto d = RunTask(p->Adapter()->DialContext(Context::Background(), testing::Dest("example.com:8080")));
    ASSERT_FALSE(d.err()) << d.err().Text();
    // Finds the QUIC stream beneath the returned connection. The pointer is borrowed from d, so it
    // is used only before the Close below.
    auto* s = net::FindCapability<transport::quic::QuicStream>(d.value().get());
    ASSERT_NE(s, nullptr);
    const auto& cfg = s->Connection().core().config();
    EXPECT_EQ(cfg.initialMaxStreamData, c.stream) << c.keys;
    EXPECT_EQ(cfg.maxStreamReceiveWindow, c.streamMax) << c.keys;
    EXPECT_EQ(cfg.initialMaxData, c.conn) << c.keys;
    EXPECT_EQ(cfg.maxConnectionReceiveWindow, c.connMax) << c.keys;
    d.value()->Close();
    EXPECT_FALSE(p->Adapter()->Close());
  }
}

TEST(HysteriaOptions, SpeedsAndChecks) {
  struct Speed {
    const char* up;
    // Bytes per second, despite the name. "100" without a unit counts as Mbps: 100 * 1,000,000 / 8
    // = 12,500,000. "10 MBps" has a capital B for bytes and is not divided by 8.
    std::uint64_t bps;
  } speeds[] = {{"100", 12'500'000}, {"100 Mbps", 12'500'000}, {"10 MBps", 10'000'000}, {"1 Gbps", 125'000'000}};
  for (auto& s : speeds) {
    auto o = HysteriaOptionFor(443);
    o.Up = s.up;
    auto [h, err] = NewHysteria(o);
    ASSERT_FALSE(err) << s.up << ": " << err.Text();
    EXPECT_EQ(h->SendBps(), s.bps) << s.up;
  }
  auto o = HysteriaOptionFor(443);
  // Units are case-sensitive: "Mbps" is accepted above, "mbps" is refused.
  o.Up = "100 mbps";
  EXPECT_EQ(NewHysteria(o).err().Text(), "invaild upload speed: 100 mbps");
  o = HysteriaOptionFor(443);
  o.Down = "";
  EXPECT_EQ(NewHysteria(o).err().Text(), "invaild download speed: ");
  o = HysteriaOptionFor(443);
  // The numeric field wins over the "100 Mbps" already in Up: 50 * 1,000,000 / 8 = 6,250,000.
  o.UpSpeed = 50;
  EXPECT_EQ(NewHysteria(o).value()->SendBps(), 6'250'000u);
  o = HysteriaOptionFor(443);
  // AuthString is still set, yet a malformed Auth is refused and not passed over in its favour.
  o.Auth = "not base64!";
  EXPECT_TRUE(NewHysteria(o).err());
}

// ech-opts over QUIC: with the server's configuration the hello goes through
// encrypted; with a stale one the refusing server's certificate would have to
// prove the public name, which this one cannot, so skip-verify or not the
// dial fails.
TEST_F(HysteriaOutbound, EncryptedClientHello) {
  transport::tls13::Bytes priv(32);
  transport::tls13::RandomBytes(priv);
  // Builds a configuration from a private key. Both cases share the remaining arguments, so the
  // stale configuration differs from the current one only in its key.
  auto keyOf = [](const transport::tls13::Bytes& p) {
    return transport::tls13::MarshalECHConfig(4, transport::tls13::X25519PublicFromPrivate(p), {{1, 1}}, 0, "public.example");
  };
  transport::tls13::EchKey key{keyOf(priv), priv, false};
  Server srv(nullptr, nullptr, {key});
  // A fixed private key that the server is not given, so it cannot open a hello encrypted to the
  // matching public key.
  transport::tls13::Bytes other(32, 7);
  struct Case {
    const char* name;
    transport::tls13::Bytes config;
    bool ok;
  };
  const Case cases[] = {{"current", key.config, true}, {"stale", keyOf(other), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = HysteriaOptionFor(srv.l->LocalAddr().Port());
    o.SNI = "localhost";
    o.ECHOpts.Enable = true;
    // The server holds a single configuration, but the client option expects a Base64
    // configuration list, so the one entry is wrapped in a list first.
    transport::tls13::Bytes list = transport::tls13::MarshalECHConfigList({c.config});
    o.ECHOpts.Config = convert::Base64Encode(std::string(list.begin(), list.end()));
    auto [h, err] = NewHysteria(o);
    // The stale configuration is well formed, so construction succeeds in both cases and only the
    // dial tells them apart.
    ASSERT_FALSE(err) << err.Text();
    auto r = RunTask(EchoOverHysteria(h, {1, 2, 3}));
    EXPECT_EQ(!r.err(), c.ok) << r.err().Text();
    EXPECT_FALSE(h->Close());
  }
}

TEST_F(HysteriaOutbound, PortListErrorsShowAtTheFirstDial) {
  // "443," has an empty second entry and "1-2-3" has one dash too many for a range. Construction
  // accepts both, and no server is needed because the expected error is about the list itself.
  for (auto [ports, want] : {std::pair{"443,", "invalid port"}, std::pair{"1-2-3", "invalid port range"}}) {
    auto o = HysteriaOptionFor(443);
    o.Ports = ports;
    auto [h, err] = NewHysteria(o);
    ASSERT_FALSE(err) << err.Text();
    auto [c, derr] = RunTask(h->DialContext(Context::Background(), testing::Dest("example.com:80")));
    EXPECT_EQ(derr.Text(), want) << ports;
  }
}

}  // namespace
}  // namespace ostrel::outbound
