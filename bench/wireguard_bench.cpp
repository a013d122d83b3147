// Throughput through the WireGuard outbound: bytes sent from this process
// through our outbound (user-space stack and device) to a sink behind a
// wireguard-go peer, against the same bytes sent by the system's TCP from a
// namespace through a second wireguard-go (kernel to kernel, both ends
// wireguard-go) to the same sink, measured in the same run. Each figure is
// a counter in MB/s (medians of alternating rounds); ours also as a share
// of wireguard-go's. Both pairs end in the same wireguard-go server, whose
// speed bounds both alike; what each pair's bytes cost it is counted too,
// as its CPU seconds per GB in that pair's rounds.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "core/kernel/adapter/outbound/wireguard.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/yaml.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/netstack/stack.hpp"
#include "testsupport/wireguard_go.hpp"

namespace {

using namespace ostrel;
using testsupport::WireGuardGo;

constexpr std::size_t kBytes = 64 << 20;

// Reads a length, that many bytes, and answers one byte.
void Sink(int listener) {
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::thread([c] {
      std::uint64_t want = 0;
      if (::recv(c, &want, sizeof want, MSG_WAITALL) == sizeof want) {
        std::vector<char> b(1 << 16);
        while (want > 0) {
          ssize_t r = ::read(c, b.data(), std::min<std::uint64_t>(want, b.size()));
          if (r <= 0) break;
          want -= static_cast<std::uint64_t>(r);
        }
        char ok = 1;
        (void)::write(c, &ok, 1);
      }
      ::close(c);
    }).detach();
  }
}

struct Setup {
  std::string ourPriv, ourPub;
  std::unique_ptr<WireGuardGo> server, client;
  int sink = -1;
  std::string why;

  Setup() {
    (void)rt::IoContext();  // the runtime's threads start here, on this host
    why = testsupport::WireGuardGoUnavailable();
    if (!why.empty()) return;
    std::tie(ourPriv, ourPub) = WireGuardGo::GenKey();
    server = std::make_unique<WireGuardGo>(std::vector<std::string>{"10.77.1.1/24"},
                                           std::vector<testsupport::WireGuardGoPeerConfig>{{ourPub, "10.77.0.2/32", ""}},
                                           std::vector<std::string>{"10.77.0.0/24"});
    if (!server->Ok()) {
      why = server->Why();
      return;
    }
    client = std::make_unique<WireGuardGo>(
        std::vector<std::string>{"10.77.0.3/24"},
        std::vector<testsupport::WireGuardGoPeerConfig>{
            {server->PublicKey(), "10.77.1.0/24", "127.0.0.1:" + std::to_string(server->Port())}},
        std::vector<std::string>{"10.77.1.0/24"});
    if (!client->Ok() || !server->AddPeer({client->PublicKey(), "10.77.0.3/32", ""})) {
      why = client->Ok() ? "cannot add the client peer" : client->Why();
      return;
    }
    server->Ns().Run([this] {
      sink = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9000);
      ::inet_pton(AF_INET, "10.77.1.1", &a.sin_addr);
      if (::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(sink, 16) != 0) sink = -1;
    });
    if (sink < 0) {
      why = "cannot listen in the namespace";
      return;
    }
    std::thread(Sink, sink).detach();
  }
};

Setup& Net() {
  static Setup s;
  return s;
}

// The system's TCP in the client namespace, through wireguard-go.
bool KernelSend() {
  bool ok = false;
  Net().client->Ns().Run([&ok] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    ::inet_pton(AF_INET, "10.77.1.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return;
    }
    std::uint64_t n = kBytes;
    std::vector<char> b(1 << 16, 'x');
    bool sent = ::write(fd, &n, sizeof n) == sizeof n;
    for (std::size_t left = kBytes; sent && left > 0;) {
      ssize_t w = ::write(fd, b.data(), std::min(left, b.size()));
      if (w <= 0) sent = false;
      else left -= static_cast<std::size_t>(w);
    }
    char ack = 0;
    ok = sent && ::read(fd, &ack, 1) == 1;
    ::close(fd);
  });
  return ok;
}

Task<bool> OutboundSend(std::shared_ptr<outbound::WireGuard> wg) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  (void)m->SetRemoteAddress("10.77.1.1:9000");
  auto d = co_await wg->DialContext(Context::Background(), m);
  if (d.err()) co_return false;
  auto c = d.value();
  std::uint64_t n = kBytes;
  std::vector<std::byte> b(1 << 16, std::byte{'x'});
  auto h = co_await c->Write(std::as_bytes(std::span(&n, 1)));
  if (h.err()) co_return false;
  for (std::size_t left = kBytes; left > 0;) {
    std::size_t k = std::min(left, b.size());
    auto w = co_await c->Write(std::span(b.data(), k));
    if (w.err()) co_return false;
    left -= k;
  }
  std::vector<std::byte> ack(1);
  auto r = co_await c->Read(ack);
  c->Close();
  co_return !r.err() && r.value() == 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double MBps(std::chrono::steady_clock::time_point t0) {
  return static_cast<double>(kBytes) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
         1e6;
}

// CPU seconds a process has used, all its threads together.
double ProcessCpu(pid_t pid) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(f, line)) return 0;
  // After the name in parentheses: state, then utime and stime as the
  // 12th and 13th fields.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stod(field);
    if (i == 13) stime = std::stod(field);
  }
  return (utime + stime) / tick;
}

// Rounds of wireguard-go's pair and of ours alternate, and the figures are
// medians, so a change of the machine's load during the run weighs on both
// alike; the ratio is the median of each round's own ratio.
constexpr int kRounds = 5;

void BM_OurOutboundAgainstWireGuardGo(benchmark::State& state) {
  if (!Net().why.empty()) return state.SkipWithError(("needs wireguard-go peers: " + Net().why).c_str());
  outbound::WireGuardOption o;
  auto [v, perr] = structure::ParseYAML("name: wg\nprivate-key: " + Net().ourPriv + "\nserver: 127.0.0.1\nport: " +
                                        std::to_string(Net().server->Port()) + "\npublic-key: " +
                                        Net().server->PublicKey() + "\nip: 10.77.0.2\n");
  static const structure::Decoder dec(structure::DecoderOptions{"proxy", true, structure::DefaultKeyRewriter});
  if (perr || dec.Decode(v, o)) return state.SkipWithError("bad options");
  auto wg = outbound::NewWireGuard(o);
  if (wg.err()) return state.SkipWithError(wg.err().Text().c_str());
  std::shared_ptr<outbound::WireGuard> out = wg.value();
  // One transfer each before the rounds: handshakes and the first window.
  if (!KernelSend()) return state.SkipWithError("the kernel's transfer failed");
  if (!ostrel::testing::RunTask(OutboundSend(out))) return state.SkipWithError("the outbound's transfer failed");
  std::vector<double> theirs, ours, ratios;
  std::vector<double> peerCpuTheirs, peerCpuOurs;
  const pid_t peer = Net().server->Pid();
  const double gb = static_cast<double>(kBytes) / 1e9;
  double seconds = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      const double c0 = ProcessCpu(peer);
      if (!KernelSend()) return state.SkipWithError("the kernel's transfer failed");
      theirs.push_back(MBps(t0));
      auto t1 = std::chrono::steady_clock::now();
      const double c1 = ProcessCpu(peer);
      peerCpuTheirs.push_back((c1 - c0) / gb);
      if (!ostrel::testing::RunTask(OutboundSend(out))) return state.SkipWithError("the outbound's transfer failed");
      ours.push_back(MBps(t1));
      peerCpuOurs.push_back((ProcessCpu(peer) - c1) / gb);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
      ratios.push_back(ours.back() / theirs.back());
    }
  }
  // Loss on the way shows as the stack's retransmissions.
  const auto& st = out->TunnelStack()->Counters();
  state.counters["retransmits"] = static_cast<double>(st.tcpRetransmits.load());
  state.counters["timeouts"] = static_cast<double>(st.tcpTimeouts.load());
  (void)out->Close();
  state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(ours.size() * kBytes));
  state.counters["MB/s"] = Median(ours);
  state.counters["wireguard_go_MB/s"] = Median(theirs);
  state.counters["share_of_wireguard_go"] = Median(ratios);
  state.counters["share_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["share_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["peer_cpu_s_per_GB"] = Median(peerCpuOurs);
  state.counters["peer_cpu_s_per_GB_wireguard_go"] = Median(peerCpuTheirs);
}

BENCHMARK(BM_OurOutboundAgainstWireGuardGo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
