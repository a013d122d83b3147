// The carriers against v2ray: VMess and VLESS through its inbounds over
// HTTP/2 with and without TLS, WebSocket with early data in a header (also
// with python3-websockets as the WebSocket server, for a v2ray without
// it), the HTTP header disguise and browser TLS hellos, each with a large
// page and UDP.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/adapter/outbound/vmess.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/v2ray_peer.hpp"
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"
#include "core/kernel/transport/tests/py_websocket.hpp"
#include "testsupport/process.hpp"

namespace ostrel::outbound {
namespace {

using testing::Dest;
using testing::RunTask;

using testing::kV2rayUUID;

struct Carrier {
  std::string network;
  bool tls;
  bool earlyData;
  std::string fingerprint = "";  // a browser's TLS hello
};

std::string Name(const Carrier& c) {
  return c.network + (c.tls ? "+tls" : "") + (c.earlyData ? " early data" : "") +
         (c.fingerprint.empty() ? "" : " as " + c.fingerprint);
}

// The carrier's settings, the same on both outbounds.
template <class Option>
void Configure(Option& o, int port, const Carrier& c) {
  testing::AimAtLocalPeer(o, port, kV2rayUUID);
  o.TLS = c.tls;
  o.ClientFingerprint = c.fingerprint;
  o.Network = c.network;
  o.WSOpts.Path = "/ray";
  if (c.earlyData) {
    o.WSOpts.MaxEarlyData = 2048;
    o.WSOpts.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  }
  o.HTTP2Opts.Host = {"localhost"};
  o.HTTP2Opts.Path = "/ray";
  o.HTTPOpts.Method = "GET";
  o.HTTPOpts.Path = {"/ray"};
}

std::string Inbound(const std::string& protocol, const Carrier& c, const testing::TestCert& cert) {
  std::string clients = protocol == "vless"
                            ? R"({"clients":[{"id":")" + std::string(kV2rayUUID) + R"("}],"decryption":"none"})"
                            : R"({"clients":[{"id":")" + std::string(kV2rayUUID) + R"(","alterId":0}]})";
  std::string ws = c.earlyData ? R"(,"maxEarlyData":2048,"earlyDataHeaderName":"Sec-WebSocket-Protocol")" : "";
  return R"({"listen":"127.0.0.1","port":0,"protocol":")" + protocol + R"(","settings":)" + clients +
         R"(,"streamSettings":)" + testing::V2rayStream(c.network, c.tls, &cert, "/ray", ws) + "}";
}

errors::Result<ProxyAdapterPtr> Outbound(const std::string& protocol, int port, const Carrier& c) {
  if (protocol == "vless") {
    VlessOption o;
    o.Name = "v";
    Configure(o, port, c);
    auto [v, err] = NewVless(o);
    return {v, err};
  }
  VmessOption o;
  o.Name = "m";
  o.Cipher = "auto";
  Configure(o, port, c);
  auto [m, err] = NewVmess(o);
  return {m, err};
}

Task<net::PacketReadResult> ReadWithDeadline(net::PacketConnPtr pc, std::span<std::byte> b) {
  (void)pc->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
  co_return co_await pc->ReadFrom(b);
}

// A large page twice and one datagram through v2ray's inbound over c; or,
// with wsFront, through v2ray's plain TCP inbound behind python3-websockets
// as the WebSocket server of c (TLS included).
void ThroughV2ray(const std::string& protocol, const Carrier& c, bool wsFront = false) {
  testing::TempDir dir;
  auto cert = testing::MakeCert(dir);
  ASSERT_TRUE(cert.error.empty()) << cert.error;
  testing::HttpServerOptions po;
  po.body = std::string(200000, 'c') + "through the carrier";
  testing::HttpServer page(po);
  testing::UdpEcho echo;
  auto peer = testing::StartV2ray(Inbound(protocol, wsFront ? Carrier{"tcp", false, false} : c, cert));
  ASSERT_TRUE(peer.ok) << peer.Error();
  testing::PyWebSocketBridge front;
  if (wsFront) {
    const std::string why = c.tls ? front.Start(peer.port, cert.certPath, cert.keyPath) : front.Start(peer.port);
    ASSERT_EQ(why, "");
  }
  auto [p, err] = Outbound(protocol, wsFront ? front.Port() : peer.port, c);
  ASSERT_FALSE(err) << err.Text();
  for (int i = 0; i < 2; ++i) {
    auto f = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(page.Port())));
    ASSERT_FALSE(f.err()) << f.err().Text() << testing::ReadFileText(peer.dir->Path() + "/v2ray.out")
                          << (wsFront ? front.Log() : "");
    EXPECT_NE(f.value().find("through the carrier"), std::string::npos) << f.value().size();
  }
  // The request rode in the header, not in the first message.
  if (wsFront) {
    EXPECT_NE(front.Log().find("early data "), std::string::npos) << front.Log();
  }
  auto m = Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
  auto l = RunTask(p->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << l.err().Text();
  std::vector<std::byte> b(65536);
  std::string msg(1200, 'u');
  IoResult w = RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr()));
  ASSERT_FALSE(w.err()) << w.err().Text();
  auto r = RunTask(ReadWithDeadline(l.value(), b));
  ASSERT_FALSE(r.err) << r.err.Text() << testing::ReadFileText(peer.dir->Path() + "/v2ray.out");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r.n), msg);
  l.value()->Close();
  EXPECT_FALSE(p->Close());
}

// The first line of "v2ray version", e.g. "V2Ray 4.34.0 (user) ...".
std::string V2rayVersion() {
  std::string bin = testsupport::FindProgram("v2ray");
  if (bin.empty()) return {};
  std::FILE* f = ::popen((bin + " version 2>/dev/null").c_str(), "r");
  if (!f) return {};
  char line[256] = {};
  std::string out = std::fgets(line, sizeof line, f) ? line : "";
  ::pclose(f);
  return out;
}

void OverEachCarrier(const std::string& protocol) {
  // Browser hellos go through the kernel's own TLS engine.
  transport::vmess::RegisterTLSEngine(transport::vmess::KernelTLSEngine());
  const Carrier carriers[] = {
      {"h2", true, false},           {"h2", false, false},           {"http", false, false},
      {"http", true, false},         {"tcp", true, false, "chrome"}, {"ws", true, false, "firefox"},
      {"h2", true, false, "safari"},
  };
  for (const auto& c : carriers) {
    SCOPED_TRACE(protocol + " " + Name(c));
    ThroughV2ray(protocol, c);
  }
  transport::vmess::RegisterTLSEngine({});
}

TEST(V2rayCarriers, VmessOverEachCarrier) { OverEachCarrier("vmess"); }
TEST(V2rayCarriers, VlessOverEachCarrier) { OverEachCarrier("vless"); }

// v2ray answers a carrier request for a host or path it does not serve
// with 404: that reply fails the dial and never reaches the tunnel as data.
TEST(V2rayCarriers, RefusedCarrierReplyIsAFailure) {
  testing::TempDir dir;
  auto cert = testing::MakeCert(dir);
  ASSERT_TRUE(cert.error.empty()) << cert.error;
  testing::HttpServer page;
  struct Case {
    Carrier c;
    std::string wantTail;
  } cases[] = {
      {{"h2", true, false}, " connect error: unexpected status: 404"},
      {{"h2", false, false}, " connect error: unexpected status: 404"},
      {{"ws", false, false}, " connect error: unexpected status: 404 Not Found"},
      {{"ws", true, false}, " connect error: unexpected status: 404 Not Found"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Name(k.c));
    auto peer = testing::StartV2ray(Inbound("vmess", k.c, cert));
    ASSERT_TRUE(peer.ok) << peer.Error();
    VmessOption o;
    o.Name = "m";
    o.Cipher = "auto";
    Configure(o, peer.port, k.c);
    o.HTTP2Opts.Host = {"elsewhere.test"};
    o.WSOpts.Path = "/elsewhere";
    auto [p, err] = NewVmess(o);
    ASSERT_FALSE(err) << err.Text();
    auto f = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(page.Port())));
    EXPECT_EQ(f.err().Text(), "127.0.0.1:" + std::to_string(peer.port) + k.wantTail);
    EXPECT_EQ(f.value(), "");
    EXPECT_FALSE(p->Close());
  }
}

// WebSocket early data in the Sec-WebSocket-Protocol header. Up to 4.34
// (Debian's) v2ray ignores maxEarlyData and waits for data that never comes.
TEST(V2rayCarriers, WebsocketEarlyDataInAHeader) {
  std::string version = V2rayVersion();
  int major = 0, minor = 0;
  if (std::sscanf(version.c_str(), "V2Ray %d.%d", &major, &minor) == 2 && (major < 4 || (major == 4 && minor <= 34)))
    GTEST_SKIP() << "v2ray " << major << "." << minor
                 << " has no WebSocket early data; WebsocketEarlyDataInAHeaderToPythonWebsockets runs it with "
                    "python3-websockets as the WebSocket server";
  for (const std::string protocol : {"vmess", "vless"}) {
    for (bool tls : {false, true}) {
      Carrier c{"ws", tls, true};
      SCOPED_TRACE(protocol + " " + Name(c));
      ThroughV2ray(protocol, c);
    }
  }
}

// The same early data against an independent WebSocket server on every
// machine: python3-websockets takes the header's bytes and the messages to
// v2ray's plain TCP inbound, which answers VMess and VLESS.
TEST(V2rayCarriers, WebsocketEarlyDataInAHeaderToPythonWebsockets) {
  for (const std::string protocol : {"vmess", "vless"}) {
    for (bool tls : {false, true}) {
      Carrier c{"ws", tls, true};
      SCOPED_TRACE(protocol + " " + Name(c));
      ThroughV2ray(protocol, c, true);
    }
  }
}

}  // namespace
}  // namespace ostrel::outbound
