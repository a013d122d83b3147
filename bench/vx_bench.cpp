// Upload throughput through our VLESS+TLS, VMess+TLS and Trojan outbounds
// to our own listeners, to v2ray's inbounds and to Debian's trojan server,
// each against a client and server pair of v2ray's (or trojan's) own of the
// same protocol, all measured alternately in the same run into one
// discarding sink, with the CPU time per GB of every process on the path,
// and through a plain forwarding hop: the ceiling of any pair on this machine;
// our TLS pairs also against our Shadowsocks aes-128-gcm pair, one AEAD over
// the same hops. The plain hop and the bare socket it is set against run
// with their ends on fixed cores (below), the other rows as the scheduler
// places them.
// Then inner TLS 1.3 through Vision's direct copy against a bare loopback
// socket, and against the same inner TLS through a plain forwarding hop:
// the bare socket has one hop and two threads fewer than any proxy path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "core/kernel/adapter/outbound/shadowsocks.hpp"
#include "core/kernel/adapter/outbound/trojan.hpp"
#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/adapter/outbound/vmess.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/adapter/tests/v2ray_peer.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/trojan/trojan.hpp"
#include "core/kernel/listener/vless/vless.hpp"
#include "core/kernel/listener/vmess/vmess.hpp"
#include "core/kernel/transport/sscipher/crypto.hpp"
#include "core/kernel/transport/vless/vision.hpp"
#include "bench/ceiling.hpp"
#include "bench/loopback.hpp"
#include "bench/report.hpp"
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

constexpr const char* kSsPassword = "bench pw";

constant::ProxyAdapterPtr ShadowsocksClient(int port) {
  outbound::ShadowSocksOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = "aes-128-gcm";
  o.Password = kSsPassword;
  return outbound::NewShadowSocks(o).value();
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
  std::string clients = protocol == "vless"    ? R"({"clients":[{"id":")" + std::string(kUUID) + R"("}],"decryption":"none"})"
                        : protocol == "trojan" ? R"({"clients":[{"password":")" + std::string(kTrojanPassword) + R"("}]})"
                                               : R"({"clients":[{"id":")" + std::string(kUUID) + R"(","alterId":0}]})";
  return R"({"listen":"127.0.0.1","port":0,"protocol":")" + protocol + R"(","settings":)" + clients +
         R"(,"streamSettings":)" + testing::V2rayStream("tcp", true, &cert) + "}";
}

// v2ray's outbound of protocol over TLS to its server on port, the settings
// matching our clients' (VMess with aes-128-gcm).
std::string Outbound(const std::string& protocol, int port) {
  std::string at = R"("address":"127.0.0.1","port":)" + std::to_string(port);
  std::string settings =
      protocol == "trojan"
          ? R"({"servers":[{)" + at + R"(,"password":")" + kTrojanPassword + R"("}]})"
          : R"({"vnext":[{)" + at + R"(,"users":[{"id":")" + kUUID +
                (protocol == "vless" ? R"(","encryption":"none"}]}]})" : R"(","alterId":0,"security":"aes-128-gcm"}]}]})");
  return R"({"protocol":")" + protocol + R"(","settings":)" + settings + R"(,"streamSettings":)" +
         testing::V2rayStream("tcp", true, nullptr) + "}";
}

// Debian's trojan as a client: a forwarder to target through its server on
// serverPort.
testing::Peer StartTrojanForward(int serverPort, int target) {
  testing::Peer peer;
  peer.port = testing::FreePort();
  std::string conf = R"({"run_type":"forward","local_addr":"127.0.0.1","local_port":)" + std::to_string(peer.port) +
                     R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(serverPort) +
                     R"(,"target_addr":"127.0.0.1","target_port":)" + std::to_string(target) +
                     R"(,"password":[")" + kTrojanPassword +
                     R"("],"log_level":2,"ssl":{"verify":false,"verify_hostname":false,"sni":"localhost"}})";
  std::string path = peer.dir->File("forward.json", conf);
  peer.ok = peer.daemon->Start({testing::FindProgram("trojan"), "-c", path}, peer.port, peer.dir->Path() + "/out");
  return peer;
}

// CPU seconds pid has used so far; negative when it cannot be read.
double CpuSeconds(pid_t pid) {
  clockid_t id;
  timespec ts{};
  if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One way to the sink, the row it is measured against (a client and server
// pair of v2ray's or trojan's own), and the processes on it whose CPU time
// is taken: this one (the writer, the sink, and our client and listener
// where they are on the path), and a peer server and client where there are.
// A pinned row runs with the io threads each on a core of its own, the
// writer on io thread 0 and the sink's reader on io thread 1's core.
struct Row {
  Row(const char* name, Opener open, std::size_t base, pid_t server = 0, pid_t client = 0)
      : path{name, std::move(open), {}}, base(base), server(server), client(client) {}
  benchsink::Path path;
  std::size_t base;
  pid_t server, client;
  bool pinned = false;
  std::vector<double> self, srv, cli;  // CPU seconds per GB moved
};

double TransferOf(const Row& row, benchsink::Sink* sink) {
  if (!row.pinned) return testing::RunTask(benchsink::Transfer(row.path.open, sink));
  benchnet::PinIoThreads();
  sink->core = benchnet::IoThreadCore(1);
  const double rate = testing::RunTask(asio::make_strand(rt::IoContextAt(0)), benchsink::Transfer(row.path.open, sink));
  sink->core = -1;
  benchnet::UnpinIoThreads();
  return rate;
}

// The lines of rates against the bare socket's of the same rounds; a rate
// past it is a fault, for the exit code.
benchceiling::Printer& Ceilings() {
  static benchceiling::Printer printer;
  return printer;
}

// A path's rate against the bare socket's, in MB/s, with the machine's load.
void AgainstBare(const char* what, double rate, double bare) {
  Ceilings().Print(benchceiling::Compare(what, rate / 1e6, bare / 1e6, bare / 1e6, benchceiling::Better::Higher,
                                         "below 1", "the bare socket"));
  std::printf("  (%s)\n", benchceiling::Load().c_str());
}

void Measure(Row& row, benchsink::Sink* sink) {
  pid_t pids[3] = {::getpid(), row.server, row.client};
  std::vector<double>* out[3] = {&row.self, &row.srv, &row.cli};
  double before[3];
  for (int i = 0; i < 3; ++i) before[i] = pids[i] ? CpuSeconds(pids[i]) : -1;
  row.path.rates.push_back(TransferOf(row, sink));
  double gb = static_cast<double>(kTotal) / 1e9;
  for (int i = 0; i < 3; ++i) {
    double after = pids[i] ? CpuSeconds(pids[i]) : -1;
    if (before[i] >= 0 && after >= 0) out[i]->push_back((after - before[i]) / gb);
  }
}

std::string CpuText(const std::vector<double>& v) {
  if (v.empty()) return "     -";
  char b[16];
  std::snprintf(b, sizeof b, "%6.2f", Median(v));
  return b;
}

// Each row's rate, its pair's rate and the ratio, then the CPU seconds per
// GB of each process on it. "ours" is this process less what the writer and
// the sink alone cost in it (rows[0], the sink over a bare socket): our
// client, with our listener on rows to it.
void Report(benchmark::State& state, const std::vector<Row>& rows) {
  std::printf("%-28s %6s  %-20s %6s %6s   CPU s/GB: %6s %6s %6s %6s\n", "path", "MB/s", "against", "MB/s", "ratio",
              "this", "ours", "server", "client");
  for (const auto& r : rows) {
    const Row& b = rows[r.base];
    double x = Median(r.path.rates), y = Median(b.path.rates);
    std::string key = r.path.name;
    std::replace(key.begin(), key.end(), ' ', '_');
    state.counters[key + "_MBps"] = x / 1e6;
    std::string ours = "     -";
    if (&r != &b && !r.self.empty() && !rows[0].self.empty()) {
      char t[16];
      std::snprintf(t, sizeof t, "%6.2f", Median(r.self) - Median(rows[0].self));
      ours = t;
    }
    std::printf("%-28s %6.0f  %-20s %6.0f %5.0f%%             %s %s %s %s\n", r.path.name, x / 1e6,
                b.path.name, y / 1e6, y > 0 ? 100 * x / y : 0, CpuText(r.self).c_str(), ours.c_str(),
                CpuText(r.srv).c_str(), CpuText(r.cli).c_str());
  }
}

// A peer's server against ours on the same protocol, in CPU seconds per GB:
// ours is our client and listener (the row to our listener) less our client
// alone (the row to the peer's server).
void ServerLine(const std::vector<Row>& rows, const char* protocol, std::size_t toOurs, std::size_t toPeer,
                const char* peer) {
  const Row &o = rows[toOurs], &p = rows[toPeer];
  if (o.self.empty() || p.self.empty() || p.srv.empty()) return;
  std::printf("%-10s server CPU s/GB: %-6s %5.2f, ours %5.2f\n", protocol, peer, Median(p.srv),
              Median(o.self) - Median(p.self));
}

// One core's AES-128-GCM on 16 KiB records, in MB/s: the yardstick of our
// pairs, each of whose bytes is sealed once and opened once.
double AesGcmMBps() {
  std::vector<std::uint8_t> key(16, 7), record(16384 + transport::shadowsocks::AEAD::kTagSize);
  transport::shadowsocks::AEADPtr a = transport::shadowsocks::NewAEAD(transport::shadowsocks::AEADKind::AESGCM, key);
  std::uint8_t nonce[12] = {};
  constexpr std::size_t kBytes = 256u << 20;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < kBytes; done += 16384) {
    a->Seal(nonce, record.data(), 16384);
    ++nonce[0];
  }
  double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(record.data());
  return static_cast<double>(kBytes) / dt / 1e6;
}

// The next connection of ln, bound to ex when there is one.
Task<net::AcceptResult> AcceptOn(net::ListenerPtr ln, Executor ex) {
  auto* tcp = dynamic_cast<net::TcpListener*>(ln.get());
  if (!ex || !tcp) co_return co_await ln->Accept();
  co_return co_await tcp->AcceptOn(std::move(ex));
}

// A plain TCP forwarder to the sink: the hop every proxy adds, with nothing
// of a protocol on it (both ends plain sockets, so the relay splices).
struct Forwarder {
  net::ListenerPtr ln;
  std::uint16_t to = 0;
  Executor accepted;  // where its connections run; none: a strand each
  static Task<void> Forward(net::ConnPtr in, std::uint16_t to) {
    net::DialResult d = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), to));
    if (d.err()) {
      in->Close();
      co_return;
    }
    co_await net::Relay(in, d.value());
  }
  static Task<void> Accept(Forwarder* self) {
    for (;;) {
      net::AcceptResult r = co_await AcceptOn(self->ln, self->accepted);
      if (r.err()) co_return;
      rt::Spawn(r.value()->GetExecutor(), Forward(r.value(), self->to), "forwarder");
    }
  }
};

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
  listener::shadowsocks::ShadowsocksServer sc;
  sc.Enable = true;
  sc.Listen = "127.0.0.1:0";
  sc.Password = kSsPassword;
  sc.Cipher = "aes-128-gcm";
  auto ourSs = listener::shadowsocks::Listener::New(sc, tunnel).value();

  // v2ray's servers, and its clients (a forwarder to the sink in front of
  // the outbound to the server of the same protocol); Debian's trojan server
  // and its forwarding client.
  int sinkPort = sink.server.Port();
  auto v2Vless = testing::StartV2ray(Inbound("vless", cert));
  auto v2Vmess = testing::StartV2ray(Inbound("vmess", cert));
  auto v2Trojan = testing::StartV2ray(Inbound("trojan", cert));
  testing::Peer trojanServer = StartTrojan(crt, key);
  auto v2VlessClient = testing::StartV2ray(testing::V2rayForwarder(sinkPort), Outbound("vless", v2Vless.port));
  auto v2VmessClient = testing::StartV2ray(testing::V2rayForwarder(sinkPort), Outbound("vmess", v2Vmess.port));
  auto v2TrojanClient = testing::StartV2ray(testing::V2rayForwarder(sinkPort), Outbound("trojan", v2Trojan.port));
  testing::Peer trojanClient = StartTrojanForward(trojanServer.port, sinkPort);
  for (const testing::Peer* p :
       {&v2Vless, &v2Vmess, &v2Trojan, &trojanServer, &v2VlessClient, &v2VmessClient, &v2TrojanClient, &trojanClient}) {
    if (!p->ok) {
      state.SkipWithError(p->Error().c_str());
      return;
    }
  }
  auto through = [sinkPort](constant::ProxyAdapterPtr a) -> Opener {
    return [a, port = static_cast<std::uint16_t>(sinkPort)] { return DialThrough(a, port); };
  };
  auto plain = [](const testing::Peer& p) -> Opener {
    return [port = static_cast<std::uint16_t>(p.port)] { return DialPlain(port); };
  };
  auto pid = [](const testing::Peer& p) { return p.daemon->Pid(); };
  // The ceiling of a pair: the hop it adds, with no protocol and no copy
  // through user space on it. Its connections on io thread 2, so that with
  // the writer and the sink's reader it makes a chain of three cores.
  Forwarder hop;
  hop.to = static_cast<std::uint16_t>(sinkPort);
  hop.accepted = asio::make_strand(rt::IoContextAt(2));
  hop.ln = listener::inbound::ListenContext(Context::Background(), "tcp", "127.0.0.1:0").value();
  rt::Spawn(rt::NewStrand(), Forwarder::Accept(&hop), "forwarder accept");
  const auto hopPort = static_cast<std::uint16_t>(hop.ln->LocalAddr().Port());
  std::vector<Row> rows = {
      {"sink on a bare socket", [sinkPort] { return DialPlain(static_cast<std::uint16_t>(sinkPort)); }, 0},
      {"v2ray VLESS pair", plain(v2VlessClient), 1, pid(v2Vless), pid(v2VlessClient)},
      {"VLESS+TLS to our listener", through(VlessClient(ourVless->AddrList().at(0).Port())), 1},
      {"VLESS+TLS to v2ray", through(VlessClient(v2Vless.port)), 1, pid(v2Vless)},
      {"v2ray VMess pair", plain(v2VmessClient), 4, pid(v2Vmess), pid(v2VmessClient)},
      {"VMess+TLS to our listener", through(VmessClient(ourVmess->AddrList().at(0).Port())), 4},
      {"VMess+TLS to v2ray", through(VmessClient(v2Vmess.port)), 4, pid(v2Vmess)},
      {"v2ray Trojan pair", plain(v2TrojanClient), 7, pid(v2Trojan), pid(v2TrojanClient)},
      {"trojan pair", plain(trojanClient), 8, pid(trojanServer), pid(trojanClient)},
      {"Trojan to our listener", through(TrojanClient(ourTrojan->AddrList().at(0).Port())), 7},
      {"Trojan to v2ray", through(TrojanClient(v2Trojan.port)), 7, pid(v2Trojan)},
      {"Trojan to trojan", through(TrojanClient(trojanServer.port)), 8, pid(trojanServer)},
      {"sink through a plain hop", [hopPort] { return DialPlain(hopPort); }, 0},
      // The yardstick of our TLS pairs: the same hop count, one AEAD.
      {"Shadowsocks to our listener", through(ShadowsocksClient(ourSs->AddrList().at(0).Port())), 13},
  };
  // The bare socket's two ends where the hop's are, so that it bounds the
  // hop (left to the scheduler, the two ends of one socket tend to share a
  // core, and the bare row lost to the hop's chain of three threads).
  rows[0].pinned = rows[12].pinned = true;
  std::vector<double> aes;
  for (auto _ : state) {
    aes.push_back(AesGcmMBps());
    for (auto& r : rows) Measure(r, &sink);
  }
  ourVless->Close();
  ourVmess->Close();
  ourTrojan->Close();
  ourSs->Close();
  hop.ln->Close();
  Report(state, rows);
  ServerLine(rows, "VLESS+TLS", 2, 3, "v2ray");
  ServerLine(rows, "VMess+TLS", 5, 6, "v2ray");
  ServerLine(rows, "Trojan", 9, 10, "v2ray");
  ServerLine(rows, "Trojan", 9, 11, "trojan");
  const double a = Median(aes);
  auto share = [&](std::size_t row) { return a > 0 ? Median(rows[row].path.rates) / 1e6 / a : 0; };
  state.counters["aes128gcm_MBps"] = a;
  std::printf("our pairs against one core's AES-128-GCM (%.0f MB/s): VLESS+TLS %.2f, VMess+TLS %.2f, Trojan %.2f\n", a,
              share(2), share(5), share(9));
  std::printf("a plain hop with nothing on it against the same: %.2f\n", share(12));
  AgainstBare("sink through a plain hop", Median(rows[12].path.rates), Median(rows[0].path.rates));
  // Speed and CPU per GB (ours: client and listener) against our
  // Shadowsocks aes-128-gcm pair, each the median of the rounds' own ratios:
  // a round's rows run within seconds of each other on a shared machine.
  auto ours = [&](std::size_t row, std::size_t i) { return rows[row].self[i] - rows[0].self[i]; };
  auto against = [&](const char* name, std::size_t row) {
    std::vector<double> speed, cpu;
    for (std::size_t i = 0; i < rows[row].path.rates.size() && i < rows[13].path.rates.size(); ++i) {
      if (rows[13].path.rates[i] > 0) speed.push_back(rows[row].path.rates[i] / rows[13].path.rates[i]);
      if (i < rows[row].self.size() && i < rows[13].self.size() && i < rows[0].self.size() && ours(13, i) > 0)
        cpu.push_back(ours(row, i) / ours(13, i));
    }
    std::printf("  %s %.2fx speed, %.2fx CPU", name, speed.empty() ? 0 : Median(speed), cpu.empty() ? 0 : Median(cpu));
  };
  std::printf("our pairs against our Shadowsocks aes-128-gcm pair (%.0f MB/s, ours %.2f CPU s/GB):",
              Median(rows[13].path.rates) / 1e6, Median(rows[13].self) - Median(rows[0].self));
  against("VLESS+TLS", 2);
  against("VMess+TLS", 5);
  against("Trojan", 9);
  std::printf("\n");
}

BENCHMARK(BM_VlessVmessOutbounds)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// An inner TLS 1.3 server that reads and counts what it decrypts.
struct TlsSink {
  std::atomic<std::uint64_t> received{0};
  net::ListenerPtr ln;
  tls::ServerContextPtr ctx;
  Executor accepted;  // where its connections run; none: a strand each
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
      net::AcceptResult r = co_await AcceptOn(self->ln, self->accepted);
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

constexpr std::size_t kVisionTotal = 256u << 20;

Task<constant::DialResult> VisionInner(constant::ProxyAdapterPtr a, std::uint16_t port) {
  co_return co_await InnerTls(co_await DialThrough(a, port));
}

Task<constant::DialResult> PlainInner(std::uint16_t port) { co_return co_await InnerTls(co_await DialPlain(port)); }

// Inner TLS 1.3 uploads through VLESS+TLS with Vision (direct copy after the
// inner handshake) against the same inner TLS on a bare loopback socket and
// through a plain forwarder, all in alternating rounds. In every row the
// writer runs on io thread 0, the sink's end on io thread 1 and the
// forwarder on io thread 2, each io thread on a core of its own: the bare
// socket's two ends sit where every other row's do, so it bounds them (left
// to the scheduler, the two ends of one socket, waking each other on every
// record, tend to share a core, and the bare row lost to the rows whose
// chain of three threads does not).
void BM_VisionDirectCopy(benchmark::State& state) {
  benchnet::PinIoThreads();
  const Executor writer = asio::make_strand(rt::IoContextAt(0));
  testing::TempDir dir;
  tlstest::CertMaker own{tlstest::CertMaker::Options().Cn("bench").Names({"DNS:localhost", "IP:127.0.0.1"})};
  std::string crt = dir.File("port.crt", own.CertPEM()), key = dir.File("port.key", own.KeyPEM());
  constant::KernelPaths().SetHomeDir(dir.Path());
  auto scfg = std::make_shared<tls::ServerConfig>();
  scfg->Certificate = tls::NewTLSKeyPairLoader(crt, key).value();
  TlsSink sink;
  sink.ctx = tls::NewServerContext(scfg).value();
  sink.accepted = asio::make_strand(rt::IoContextAt(1));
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
  Forwarder hop;
  hop.to = sinkPort;
  hop.accepted = asio::make_strand(rt::IoContextAt(2));
  hop.ln = listener::inbound::ListenContext(Context::Background(), "tcp", "127.0.0.1:0").value();
  rt::Spawn(rt::NewStrand(), Forwarder::Accept(&hop), "forwarder accept");
  auto hopPort = hop.ln->LocalAddr().Port();

  // Long transfers and many alternating rounds: one run of the copy is
  // short and both sides share a loaded machine.
  // Every process on these paths is this one: its CPU seconds per GB are
  // those of the whole path, writer, hops and sink.
  auto run = [&sink, &writer](Opener open, std::vector<double>& cpu) -> double {
    double before = CpuSeconds(::getpid());
    double rate = testing::RunTask(writer, Transfer(std::move(open), &sink, false, kVisionTotal));
    cpu.push_back((CpuSeconds(::getpid()) - before) / (static_cast<double>(kVisionTotal) / 1e9));
    return rate;
  };
  std::vector<double> a, b, c, ca, cb, cc;
  std::uint64_t writes0 = transport::vision::Counters().directWrites, reads0 = transport::vision::Counters().directReads;
  for (auto _ : state) {
    a.push_back(run([vision, sinkPort] { return VisionInner(vision, sinkPort); }, ca));
    b.push_back(run([sinkPort] { return PlainInner(sinkPort); }, cb));
    c.push_back(run([hopPort] { return PlainInner(hopPort); }, cc));
  }
  ours->Close();
  hop.ln->Close();
  sink.ln->Close();
  double x = Median(a), y = Median(b), z = Median(c);
  state.counters["vision_MBps"] = x / 1e6;
  state.counters["loopback_MBps"] = y / 1e6;
  state.counters["forwarded_MBps"] = z / 1e6;
  std::printf("inner TLS 1.3 through Vision: %.0f MB/s, on a bare loopback socket: %.0f MB/s, ratio %.0f %%\n",
              x / 1e6, y / 1e6, y > 0 ? 100 * x / y : 0);
  std::printf("through a plain forwarding hop (the same hop count as Vision's): %.0f MB/s, Vision's ratio to it %.0f %%\n",
              z / 1e6, z > 0 ? 100 * x / z : 0);
  AgainstBare("inner TLS 1.3 through Vision", x, y);
  AgainstBare("inner TLS 1.3 through a plain forwarding hop", z, y);
  std::printf("CPU s/GB of the whole path: Vision %.2f, bare socket %.2f, forwarding hop %.2f\n", Median(ca),
              Median(cb), Median(cc));
  // The upload switches at both ends (our client's writes, our listener's
  // reads); the download carries only the inner handshake and stays framed.
  std::printf("switches to direct copy over %zu connections: %llu writes, %llu reads\n", a.size(),
              static_cast<unsigned long long>(transport::vision::Counters().directWrites - writes0),
              static_cast<unsigned long long>(transport::vision::Counters().directReads - reads0));
}

BENCHMARK(BM_VisionDirectCopy)->Iterations(11)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  if (!benchreport::Start(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ostrel::Ceilings().Faults() > 0) {
    std::printf("%d figure(s) past their ceiling: the run is not a measurement\n", ostrel::Ceilings().Faults());
    return 2;
  }
  return 0;
}
