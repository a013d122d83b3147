// Upload throughput through our VLESS+TLS, VMess+TLS and Trojan outbounds
// to our own listeners and to v2ray's inbounds (Debian's trojan server for
// Trojan), against v2ray's own client sending to v2ray's server, all
// measured alternately in the same run into one discarding sink. The program ends with each path's ratio to the v2ray
// pair; then inner TLS 1.3 through Vision's direct copy against a bare
// loopback socket.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/kernel/adapter/outbound/trojan.hpp"
#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/adapter/outbound/vmess.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/adapter/tests/v2ray_peer.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/trojan/trojan.hpp"
#include "core/kernel/listener/vless/vless.hpp"
#include "core/kernel/listener/vmess/vmess.hpp"
#include "bench/upload_sink.hpp"

namespace ostrel {
namespace {

using benchsink::kChunk;
using benchsink::kTotal;
using benchsink::Median;
using benchsink::DialThrough;
using benchsink::Opener;
using benchsink::Sink;
using benchsink::Transfer;
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

Task<constant::DialResult> DialPlain(std::uint16_t port) {
  net::DialResult d = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  co_return constant::DialResult{d.value(), d.err()};
}

// What every client here sets: its name and the server on 127.0.0.1:port,
// whose certificate is not checked.
template <class Option>
Option ClientOption(const char* name, int port) {
  Option o;
  o.Name = name;
  o.Server = "127.0.0.1";
  o.Port = port;
  o.SkipCertVerify = true;
  return o;
}

constant::ProxyAdapterPtr VlessClient(int port, const std::string& flow = {}) {
  auto o = ClientOption<outbound::VlessOption>("v", port);
  o.UUID = kUUID;
  o.Flow = flow;
  o.TLS = true;
  o.ServerName = "localhost";
  return outbound::NewVless(o).value();
}

constant::ProxyAdapterPtr VmessClient(int port) {
  auto o = ClientOption<outbound::VmessOption>("m", port);
  o.UUID = kUUID;
  o.Cipher = "aes-128-gcm";
  o.TLS = true;
  o.ServerName = "localhost";
  return outbound::NewVmess(o).value();
}

constexpr const char* kTrojanPassword = "bench pw";

constant::ProxyAdapterPtr TrojanClient(int port) {
  auto o = ClientOption<outbound::TrojanOption>("t", port);
  o.Password = kTrojanPassword;
  o.SNI = "localhost";
  return outbound::NewTrojan(o).value();
}

// Debian's trojan server with the bench certificate.
testing::Peer StartTrojan(const std::string& crt, const std::string& key) {
  testing::Peer peer;
  peer.port = testing::FreePort();
  std::string conf = R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(peer.port) +
                     R"(,"remote_addr":"127.0.0.1","remote_port":1,"password":[")" + kTrojanPassword +
                     R"("],"log_level":2,"ssl":{"cert":")" + crt + R"(","key":")" + key + R"("}})";
  std::string path = peer.dir->File("server.json", conf);
  peer.ok = peer.daemon->Start({testing::FindProgram("trojan"), "-c", path}, peer.port, peer.dir->Path() + "/out");
  return peer;
}

std::string Inbound(const std::string& protocol, const testing::TestCert& cert) {
  std::string clients = protocol == "vless" ? R"({"clients":[{"id":")" + std::string(kUUID) + R"("}],"decryption":"none"})"
                                            : R"({"clients":[{"id":")" + std::string(kUUID) + R"(","alterId":0}]})";
  return R"({"listen":"127.0.0.1","port":0,"protocol":")" + protocol + R"(","settings":)" + clients +
         R"(,"streamSettings":)" + testing::V2rayStream("tcp", true, &cert) + "}";
}

void BM_VlessVmessOutbounds(benchmark::State& state) {
  testing::TempDir dir;
  auto cert = testing::MakeCert(dir);
  if (!cert.error.empty()) {
    state.SkipWithError(cert.error.c_str());
    return;
  }
  tlstest::CertMaker own{tlstest::CertMaker::Options().Cn("bench").Names({"DNS:localhost", "IP:127.0.0.1"})};
  std::string crt = dir.File("port.crt", own.CertPEM()), key = dir.File("port.key", own.KeyPEM());
  constant::KernelPaths().SetHomeDir(dir.Path());
  Sink sink;
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();

  listener::vless::VlessServer vc;
  vc.Listen = "127.0.0.1:0";
  vc.Users = {{"u", kUUID, ""}};
  vc.Certificate = "port.crt";
  vc.PrivateKey = "port.key";
  auto ourVless = listener::vless::Listener::New(tunnel, {}, vc).value();
  listener::vmess::VmessServer mc;
  mc.Listen = "127.0.0.1:0";
  mc.Users = {{"u", kUUID, 0}};
  mc.Certificate = "port.crt";
  mc.PrivateKey = "port.key";
  auto ourVmess = listener::vmess::Listener::New(tunnel, {}, mc).value();
  listener::trojan::TrojanServer tc;
  tc.Listen = "127.0.0.1:0";
  tc.Users = {{"u", kTrojanPassword}};
  tc.Certificate = "port.crt";
  tc.PrivateKey = "port.key";
  auto ourTrojan = listener::trojan::Listener::New(tunnel, {}, tc).value();
  testing::Peer trojanServer = StartTrojan(crt, key);
  if (!trojanServer.ok) {
    state.SkipWithError(trojanServer.Error().c_str());
    return;
  }

  auto v2Vless = testing::StartV2ray(Inbound("vless", cert));
  auto v2Vmess = testing::StartV2ray(Inbound("vmess", cert));
  if (!v2Vless.ok || !v2Vmess.ok) {
    state.SkipWithError((v2Vless.Error() + v2Vmess.Error()).c_str());
    return;
  }
  // v2ray's client: a forwarder to the sink in front of its VLESS+TLS
  // outbound to the v2ray VLESS server.
  std::string out = R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                    std::to_string(v2Vless.port) + R"(,"users":[{"id":")" + kUUID + R"(","encryption":"none"}]}]},)" +
                    R"("streamSettings":)" + testing::V2rayStream("tcp", true, nullptr) + "}";
  auto v2Client = testing::StartV2ray(testing::V2rayForwarder(sink.server.Port()), out);
  if (!v2Client.ok) {
    state.SkipWithError(v2Client.Error().c_str());
    return;
  }
  auto sinkPort = static_cast<std::uint16_t>(sink.server.Port());
  auto through = [sinkPort](constant::ProxyAdapterPtr a) -> Opener {
    return [a, sinkPort] { return DialThrough(a, sinkPort); };
  };
  std::uint16_t clientPort = static_cast<std::uint16_t>(v2Client.port);
  std::vector<benchsink::Path> paths = {
      {"v2ray client to v2ray server", [clientPort] { return DialPlain(clientPort); }, {}},
      {"VLESS+TLS to our listener", through(VlessClient(ourVless->AddrList().at(0).Port())), {}},
      {"VLESS+TLS to v2ray", through(VlessClient(v2Vless.port)), {}},
      {"VMess+TLS to our listener", through(VmessClient(ourVmess->AddrList().at(0).Port())), {}},
      {"VMess+TLS to v2ray", through(VmessClient(v2Vmess.port)), {}},
      {"Trojan to our listener", through(TrojanClient(ourTrojan->AddrList().at(0).Port())), {}},
      {"Trojan to trojan", through(TrojanClient(trojanServer.port)), {}},
  };
  for (auto _ : state)
    for (auto& p : paths) p.rates.push_back(testing::RunTask(Transfer(p.open, &sink)));
  ourVless->Close();
  ourVmess->Close();
  ourTrojan->Close();
  benchsink::Report(state, paths, "v2ray to v2ray");
}

BENCHMARK(BM_VlessVmessOutbounds)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// An inner TLS 1.3 server that reads and counts what it decrypts.
struct TlsSink {
  std::atomic<std::uint64_t> received{0};
  net::ListenerPtr ln;
  tls::ServerContextPtr ctx;
  static Task<void> Drain(TlsSink* self, net::ConnPtr c) {
    std::vector<std::byte> b(1 << 16);
    for (;;) {
      IoResult r = co_await c->Read(b);
      self->received += r.value();
      if (r.err()) break;
    }
    c->Close();
  }
  static Task<void> Accept(TlsSink* self) {
    for (;;) {
      net::AcceptResult r = co_await self->ln->Accept();
      if (r.err()) co_return;
      rt::Spawn(r.value()->GetExecutor(), Drain(self, tls::NewServerConn(r.value(), self->ctx)), "tls sink");
    }
  }
};

Task<constant::DialResult> InnerTls(constant::DialResult outer) {
  if (outer.err()) co_return outer;
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = "localhost";
  cfg->InsecureSkipVerify = true;
  tls::ClientResult t = co_await tls::Client(Context::Background(), outer.value(), cfg);
  co_return constant::DialResult{t.value(), t.err()};
}

Task<constant::DialResult> VisionInner(constant::ProxyAdapterPtr a, std::uint16_t port) {
  co_return co_await InnerTls(co_await DialThrough(a, port));
}

Task<constant::DialResult> PlainInner(std::uint16_t port) { co_return co_await InnerTls(co_await DialPlain(port)); }

// Inner TLS 1.3 uploads through VLESS+TLS with Vision (direct copy after the
// inner handshake) against the same inner TLS on a bare loopback socket.
void BM_VisionDirectCopy(benchmark::State& state) {
  testing::TempDir dir;
  tlstest::CertMaker own{tlstest::CertMaker::Options().Cn("bench").Names({"DNS:localhost", "IP:127.0.0.1"})};
  std::string crt = dir.File("port.crt", own.CertPEM()), key = dir.File("port.key", own.KeyPEM());
  constant::KernelPaths().SetHomeDir(dir.Path());
  auto scfg = std::make_shared<tls::ServerConfig>();
  scfg->Certificate = tls::NewTLSKeyPairLoader(crt, key).value();
  TlsSink sink;
  sink.ctx = tls::NewServerContext(scfg).value();
  sink.ln = listener::inbound::ListenContext(Context::Background(), "tcp", "127.0.0.1:0").value();
  rt::Spawn(rt::NewStrand(), TlsSink::Accept(&sink), "tls sink accept");
  auto sinkPort = sink.ln->LocalAddr().Port();

  listener::vless::VlessServer vc;
  vc.Listen = "127.0.0.1:0";
  vc.Users = {{"u", kUUID, "xtls-rprx-vision"}};
  vc.Certificate = "port.crt";
  vc.PrivateKey = "port.key";
  auto ours = listener::vless::Listener::New(std::make_shared<listener::testutil::DirectTunnel>(), {}, vc).value();
  constant::ProxyAdapterPtr vision = VlessClient(ours->AddrList().at(0).Port(), "xtls-rprx-vision");

  auto run = [&sink](Opener open) -> double {
    return testing::RunTask(Transfer(std::move(open), &sink, false));
  };
  std::vector<double> a, b;
  for (auto _ : state) {
    a.push_back(run([vision, sinkPort] { return VisionInner(vision, sinkPort); }));
    b.push_back(run([sinkPort] { return PlainInner(sinkPort); }));
  }
  ours->Close();
  sink.ln->Close();
  double x = Median(a), y = Median(b);
  state.counters["vision_MBps"] = x / 1e6;
  state.counters["loopback_MBps"] = y / 1e6;
  std::printf("inner TLS 1.3 through Vision: %.0f MB/s, on a bare loopback socket: %.0f MB/s, ratio %.0f %%\n",
              x / 1e6, y / 1e6, y > 0 ? 100 * x / y : 0);
}

BENCHMARK(BM_VisionDirectCopy)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
