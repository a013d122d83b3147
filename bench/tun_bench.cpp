// Throughput through the TUN device: iperf3 TCP from a namespace through
// the TUN listener (user-space stack, then the system stack, on a device of
// its own and on a handed one) to an iperf3 server on this host, against a
// ceiling measured in the same rounds: the better of two plain wires
// between two namespaces, a veth pair and a wire through this process (a
// TUN device in each namespace, this process copying every packet whole
// between them); the relay alone over the veth pair, for comparison; and
// TCP flows set up per second through the user-space stack. Each figure is
// a counter; the iperf3 ones also as a share of the ceiling, in both
// directions, and the user-space stack's as a share of the relay alone,
// with the rounds' highest load. A share past its ceiling is a fault of the
// benchmark: it is printed as an error and the program exits with 2.
// Every path is measured alike: the same iperf3 client core and server core
// (taskset), this process's threads on the other cores, and the wires at
// the largest MTU (below). A veth pair does the receiver's TCP work on the
// sending core, as the system stack's rewrite in the host does; a TUN path
// whose stack runs in this process does it on this process's cores, and
// there only the wire through this process is laid out as it is, so veth
// alone does not bound it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ceiling.hpp"
#include "bench/report.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/tun/tun.hpp"
#include "testsupport/netns.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tun.hpp"

namespace {

using namespace ostrel;
using testsupport::Netns;

constexpr int kSeconds = 3;
// The wires' MTU: the largest a veth or TUN device takes. No hop of a TUN
// path has larger frames (the device has 9000, loopback 65536): at the
// device's 9000, veth's frames made its sender ack and retransmit more per
// byte than loopback's, and a download through the relay outran it.
constexpr int kWireMtu = 65535;

// The cores of every path's iperf3 client and server, and those left to
// this process (the TUN stack, the relays); none when there are too few.
struct Cores {
  std::string client, server;
  std::vector<int> rest;
};
const Cores& BenchCores() {
  static const Cores cores = [] {
    Cores c;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> allowed;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
      for (int k = 0; k < CPU_SETSIZE; ++k)
        if (CPU_ISSET(k, &set)) allowed.push_back(k);
    if (allowed.size() < 4) return c;
    c.client = std::to_string(allowed[0]);
    c.server = std::to_string(allowed[1]);
    c.rest.assign(allowed.begin() + 2, allowed.end());
    return c;
  }();
  return cores;
}
// An iperf3 command line on the client's or the server's core.
std::string OnCore(const std::string& core, const std::string& command) {
  return core.empty() ? command : "taskset -c " + core + " " + command;
}
// This process's threads, now and those they start, off the iperf3 cores.
void PinSelfToRest() {
  const Cores& c = BenchCores();
  if (c.rest.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int k : c.rest) CPU_SET(k, &set);
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec))
    ::sched_setaffinity(static_cast<pid_t>(std::stol(t.path().filename().string())), sizeof set, &set);
}

// Sends every stream to one port on this host's loopback.
class LoopTunnel final : public constant::Tunnel {
 public:
  std::uint16_t port = 0;
  bool closeAtOnce = false;
  std::atomic<std::uint64_t> streams{0};
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
    streams.fetch_add(1, std::memory_order_relaxed);
    if (closeAtOnce) {
      conn->Close();
      co_return;
    }
    auto d = co_await net::DialTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    if (d.err()) {
      conn->Close();
      co_return;
    }
    co_await net::Relay(conn, d.value());
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

double IperfBits(const std::string& out) {
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return 0;
  try {
    return j["end"]["sum_received"]["bits_per_second"].get<double>();
  } catch (...) {
    return 0;
  }
}

bool Ready(benchmark::State& state) {
  // The runtime's threads start on first use and stay in the namespace of
  // the thread that started them: start them here, on this host.
  (void)rt::IoContext();
  (void)rt::Threads();
  PinSelfToRest();
  std::string why;
  if (!testsupport::CanMakeNetns(&why) || !testsupport::HaveProgram("iperf3")) {
    state.SkipWithError(("needs namespaces and iperf3: " + why).c_str());
    return false;
  }
  return true;
}

// A TUN listener with auto-route in ns, routing everything into it.
errors::Result<std::unique_ptr<listener::tun::Listener>> StartTun(const Netns& ns, constant::TunnelPtr tunnel,
                                                                  const char* device, const char* stack,
                                                                  bool sendMsgX = false, bool handed = false) {
  errors::Result<std::unique_ptr<listener::tun::Listener>> r;
  ns.Run([&] {
    config::Tun t;
    // A handed descriptor: the system stack rewrites every packet itself.
    if (handed) t.FileDescriptor = testsupport::OpenTunDescriptor(device);
    t.Enable = true;
    t.Device = device;
    (void)t.Stack.SetFromText(stack);
    t.Inet4Address = {constant::ParsePrefix("198.18.0.1/30").value()};
    t.AutoRoute = true;
    t.AutoDetectInterface = false;
    t.SendMsgX = sendMsgX;
    r = listener::tun::Listener::New(std::move(tunnel), {}, t);
  });
  return r;
}

// The wires' and the TUN figures are taken in alternating rounds and
// compared by their medians, so a change of the machine's load during the
// run weighs on both alike; five rounds, as one round of three on a shared
// machine moved a median by a fifth.
constexpr int kRounds = 5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string IperfClient(const std::string& host, int port, bool reverse) {
  return OnCore(BenchCores().client, "iperf3 -J -c " + host + " -p " + std::to_string(port) + " -t " +
                                         std::to_string(kSeconds) + (reverse ? " -R" : ""));
}

// An iperf3 server in ns on addr:5201 for one client, and that client's
// figure.
double IperfOver(const Netns& server, const Netns& client, const std::string& addr, bool reverse) {
  server.Exec(OnCore(BenchCores().server, "iperf3 -s -D -1 -B " + addr + " -p 5201") + " >/dev/null 2>&1");
  usleep(300000);
  return IperfBits(client.Exec(IperfClient(addr, 5201, reverse)));
}

// A plain veth pair between two namespaces of its own.
struct Veth {
  Netns a{"talvane-bv"}, b{"talvane-bv"};
  Veth() {
    testsupport::Shell("ip link add bva type veth peer name bvb && ip link set bva netns " + a.Name() +
                       " && ip link set bvb netns " + b.Name());
    const std::string mtu = " mtu " + std::to_string(kWireMtu);
    a.Exec("ip addr add 10.98.0.1/24 dev bva && ip link set bva" + mtu + " up");
    b.Exec("ip addr add 10.98.0.2/24 dev bvb && ip link set bvb" + mtu + " up");
  }
  double Bits(bool reverse) const { return IperfOver(b, a, "10.98.0.2", reverse); }
};

// A wire between two namespaces of its own through this process: a TUN
// device in each, opened as a handed one is (offload header, segments of up
// to 64 KiB), and per direction a reading thread and a writing thread that
// pass every packet whole from one device to the other through a ring. The
// receiving namespace's TCP work runs in the writing thread's write, on this
// process's cores, where a TUN stack's runs, and the two copies on two
// threads, as a TUN stack's read and its relay's write are; the sender's
// core only sends, as it does into a TUN device.
class Wire {
 public:
  Netns a{"talvane-bw"}, b{"talvane-bw"};
  static constexpr const char* kServer = "10.97.0.2";

  Wire() {
    a.Run([&] { fa_ = testsupport::OpenTunDescriptor("bwa"); });
    b.Run([&] { fb_ = testsupport::OpenTunDescriptor("bwb"); });
    const std::string mtu = " mtu " + std::to_string(kWireMtu);
    a.Exec("ip addr add 10.97.0.1/24 dev bwa && ip link set bwa" + mtu + " up");
    b.Exec("ip addr add 10.97.0.2/24 dev bwb && ip link set bwb" + mtu + " up");
    if (!Ok()) return;
    for (int fd : {fa_, fb_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    up_.Start(fa_, fb_, stop_, &stopping_);
    down_.Start(fb_, fa_, stop_, &stopping_);
  }
  ~Wire() {
    stopping_.store(true);
    const std::uint64_t one = 1;
    if (stop_ >= 0 && ::write(stop_, &one, sizeof one) < 0) std::perror("wire stop");
    up_.Join();
    down_.Join();
    for (int fd : {fa_, fb_, stop_})
      if (fd >= 0) ::close(fd);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool Ok() const { return fa_ >= 0 && fb_ >= 0 && stop_ >= 0; }
  double Bits(bool reverse) const { return IperfOver(b, a, kServer, reverse); }

 private:
  // One direction: packets read from `from` into a ring of slots, written
  // to `to` in order by the other thread. Each side hands over all it has
  // at once, so a busy wire wakes the other side rarely.
  class Direction {
   public:
    void Start(int from, int to, int stopFd, const std::atomic<bool>* stopping) {
      stopping_ = stopping;
      for (auto& slot : slots_) slot.data.resize(1 << 17);
      reader_ = std::thread([this, from, stopFd] { Read(from, stopFd); });
      writer_ = std::thread([this, to] { Write(to); });
    }
    // After the stop flag: both counters move, so a thread about to wait
    // on either wakes and sees it.
    void Join() {
      head_.fetch_add(1);
      tail_.fetch_add(1);
      head_.notify_all();
      tail_.notify_all();
      if (reader_.joinable()) reader_.join();
      if (writer_.joinable()) writer_.join();
    }

   private:
    static constexpr std::uint64_t kSlots = 128;
    struct Slot {
      std::vector<char> data;
      std::size_t size = 0;
    };
    void Read(int from, int stopFd) {
      pollfd waits[2] = {{from, POLLIN, 0}, {stopFd, POLLIN, 0}};
      for (std::uint64_t head = 0, published = 0;;) {
        for (std::uint64_t tail = tail_.load(); head - tail == kSlots; tail = tail_.load()) {
          if (stopping_->load()) return;
          tail_.wait(tail);
        }
        if (stopping_->load()) return;
        Slot& slot = slots_[head % kSlots];
        const ssize_t n = ::read(from, slot.data.data(), slot.data.size());
        if (n > 0) {
          slot.size = static_cast<std::size_t>(n);
          ++head;
          // Handed over at once when the writer may wait, else in batches.
          if (head - published >= 16 || head_.load() == tail_.load()) {
            head_.store(head);
            head_.notify_one();
            published = head;
          }
          continue;
        }
        if (head != published) {
          head_.store(head);
          head_.notify_one();
          published = head;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
        if (waits[1].revents) return;
      }
    }
    void Write(int to) {
      for (std::uint64_t tail = 0;;) {
        std::uint64_t head = head_.load();
        for (; head == tail; head = head_.load()) {
          if (stopping_->load()) return;
          head_.wait(head);
        }
        if (stopping_->load()) return;
        for (; tail != head; ++tail) {
          const Slot& slot = slots_[tail % kSlots];
          // A full queue on the other side drops the packet, as a wire would.
          if (::write(to, slot.data.data(), slot.size) < 0 && errno != EAGAIN) return;
        }
        tail_.store(tail);
        tail_.notify_one();
      }
    }
    std::array<Slot, kSlots> slots_;
    std::atomic<std::uint64_t> head_{0}, tail_{0};
    const std::atomic<bool>* stopping_ = nullptr;
    std::thread reader_, writer_;
  };

  int fa_ = -1, fb_ = -1, stop_ = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> stopping_{false};
  Direction up_, down_;
};

// The wires of every round; the ceiling of a round is the better of them.
struct Wires {
  Veth veth;
  Wire wire;
};

// An iperf3 server on this host's loopback, for one benchmark.
struct LoopServer {
  int port = testsupport::FreePort();
  testsupport::Daemon daemon;
  bool Start(benchmark::State& state) {
    std::vector<std::string> argv = {testsupport::FindProgram("iperf3"), "-s", "-B", "127.0.0.1", "-p",
                                     std::to_string(port)};
    if (!BenchCores().server.empty()) argv.insert(argv.begin(), {testsupport::FindProgram("taskset"), "-c", BenchCores().server});
    if (daemon.Start(argv, port, "/tmp/talvane-tun-bench-iperf3.log")) {
      // The readiness probe counted as a test of its own: wait until it
      // listens again.
      usleep(300000);
      return true;
    }
    state.SkipWithError(daemon.Error().c_str());
    return false;
  }
};

// The lines of figures against their ceilings, printed after the table; a
// figure past its ceiling is a fault, for the exit code.
benchceiling::Printer& Ceilings() {
  static benchceiling::Printer printer;
  return printer;
}
std::vector<benchceiling::Line>& CeilingLines() {
  static std::vector<benchceiling::Line> lines;
  return lines;
}

// A figure against its ceiling, both medians of the same rounds, in Gbit/s,
// with the rounds' highest load.
void CeilingLine(const std::string& what, double bits, double ceiling, const char* ceilingName, double load) {
  char goal[64];
  std::snprintf(goal, sizeof goal, "below 1; highest 1-minute load %.2f", load);
  CeilingLines().push_back(benchceiling::Compare(what, bits / 1e9, ceiling / 1e9, ceiling / 1e9,
                                                 benchceiling::Better::Higher, goal, ceilingName));
}

// Rounds of both wires, of the path under test (its iperf3 client's output)
// and, when given, of the relay alone, alternating; a round's ceiling is
// the best of its wires and of the veth pair's next figure; the medians
// and the spread of the shares as counters, and the line against it. The
// relay alone ends in a second TCP connection as every TUN path does, but
// its receiving end is veth's, on the sending core: a stack in this process
// can pass it, so it is a comparison, not a ceiling.
void CompareWithCeiling(benchmark::State& state, const std::string& name, const Wires& wires, bool reverse,
                        const std::function<std::string()>& run, const std::function<std::string()>& relay = nullptr) {
  std::vector<double> vethRuns, wireRuns, ceilings, runs, shares, relayRuns, relayShares, loads;
  for (int r = 0; r < kRounds; ++r) {
    loads.push_back(benchceiling::LoadOne());
    vethRuns.push_back(wires.veth.Bits(reverse));
    wireRuns.push_back(wires.wire.Bits(reverse));
    std::string out = run();
    runs.push_back(IperfBits(out));
    if (runs.back() == 0) std::fprintf(stderr, "%s\n", out.c_str());
    if (relay) {
      relayRuns.push_back(IperfBits(relay()));
      if (relayRuns.back() > 0) relayShares.push_back(runs.back() / relayRuns.back());
    }
    usleep(200000);
  }
  // Each round's path between the veth pair measured before it and after
  // it, so that the load changing within a round weighs on both sides.
  vethRuns.push_back(wires.veth.Bits(reverse));
  for (int r = 0; r < kRounds; ++r) {
    ceilings.push_back(std::max({vethRuns[r], wireRuns[r], vethRuns[r + 1]}));
    if (ceilings.back() > 0) shares.push_back(runs[r] / ceilings.back());
  }
  state.SetIterationTime(((relay ? 4 : 3) * kRounds + 1) * kSeconds);
  const double bits = Median(runs), ceiling = Median(ceilings);
  const double load = *std::max_element(loads.begin(), loads.end());
  state.counters["Gbit/s"] = bits / 1e9;
  state.counters["veth_Gbit/s"] = Median(vethRuns) / 1e9;
  state.counters["wire_Gbit/s"] = Median(wireRuns) / 1e9;
  state.counters["ceiling_Gbit/s"] = ceiling / 1e9;
  // Shares drift with the machine's load: the rounds' highest comes with them.
  state.counters["load_1min_max"] = load;
  if (ceiling > 0) state.counters["share_of_ceiling"] = bits / ceiling;
  if (!shares.empty()) {
    state.counters["share_min"] = *std::min_element(shares.begin(), shares.end());
    state.counters["share_max"] = *std::max_element(shares.begin(), shares.end());
  }
  CeilingLine(name, bits, ceiling, "the better wire", load);
  if (relay) {
    const double relayBits = Median(relayRuns);
    state.counters["relay_Gbit/s"] = relayBits / 1e9;
    if (!relayShares.empty()) state.counters["share_of_relay"] = Median(relayShares);
  }
}

Task<void> RelayEach(net::ListenerPtr ln, std::shared_ptr<LoopTunnel> tunnel) {
  for (;;) {
    auto [c, err] = co_await ln->Accept();
    if (err) co_return;
    rt::Spawn(rt::NewStrand(), tunnel->HandleTCPConn(std::move(c), nullptr), "bench relay");
  }
}

// A listener on the veth pair's server side that relays each stream to the
// server on this host's loopback, as the TUN path does past the device.
errors::Result<net::ListenerPtr> StartRelay(const Veth& veth, std::shared_ptr<LoopTunnel> tunnel) {
  errors::Result<net::ListenerPtr> ln;
  veth.b.Run([&] { ln = net::ListenTcp({boost::asio::ip::make_address("10.98.0.2"), 5301}); });
  if (!ln.err()) rt::Spawn(rt::NewStrand(), RelayEach(ln.value(), std::move(tunnel)), "bench accept");
  return ln;
}

void TunIperf(benchmark::State& state, const char* stack, bool reverse, bool sendMsgX = false, bool handed = false) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    LoopServer server;
    if (!server.Start(state)) return;
    Wires wires;
    if (!wires.wire.Ok()) {
      state.SkipWithError("no TUN devices for the wire");
      return;
    }
    Netns ns("talvane-bt");
    auto tunnel = std::make_shared<LoopTunnel>();
    tunnel->port = static_cast<std::uint16_t>(server.port);
    auto [l, err] = StartTun(ns, tunnel, "tb0", stack, sendMsgX, handed);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    // The user-space stack is also set against the relay alone.
    errors::Result<net::ListenerPtr> relay;
    if (std::string_view(stack) == "gvisor") {
      relay = StartRelay(wires.veth, tunnel);
      if (relay.err()) {
        state.SkipWithError(relay.err().Text().c_str());
        return;
      }
    }
    const std::string name = std::string(stack == std::string_view("gvisor") ? "user-space stack" : "system stack") +
                             (handed ? ", handed" : "") + (sendMsgX ? ", batched" : "") +
                             (reverse ? " download" : " upload");
    CompareWithCeiling(
        state, name, wires, reverse, [&] { return ns.Exec(IperfClient("10.99.0.5", server.port, reverse)); },
        relay.value() ? std::function<std::string()>(
                            [&] { return wires.veth.a.Exec(IperfClient("10.98.0.2", 5301, reverse)); })
                      : nullptr);
    if (relay.value()) relay.value()->Close();
    l->Close();
  }
}

// The relay alone: iperf3 over the veth pair to a listener that relays each
// stream to the server on this host's loopback, as the TUN path does past
// the device.
void RelayIperf(benchmark::State& state, bool reverse) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    LoopServer server;
    if (!server.Start(state)) return;
    Wires wires;
    if (!wires.wire.Ok()) {
      state.SkipWithError("no TUN devices for the wire");
      return;
    }
    auto tunnel = std::make_shared<LoopTunnel>();
    tunnel->port = static_cast<std::uint16_t>(server.port);
    auto ln = StartRelay(wires.veth, tunnel);
    if (ln.err()) {
      state.SkipWithError(ln.err().Text().c_str());
      return;
    }
    CompareWithCeiling(state, reverse ? "relay alone download" : "relay alone upload", wires, reverse,
                       [&] { return wires.veth.a.Exec(IperfClient("10.98.0.2", 5301, reverse)); });
    ln.value()->Close();
  }
}
void BM_RelayIperf(benchmark::State& state) { RelayIperf(state, false); }
void BM_RelayIperfDownload(benchmark::State& state) { RelayIperf(state, true); }
BENCHMARK(BM_RelayIperf)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RelayIperfDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_TunIperfUserSpace(benchmark::State& state) { TunIperf(state, "gvisor", false); }
void BM_TunIperfSystem(benchmark::State& state) { TunIperf(state, "system", false); }
// The same with the server sending: the stack's own output is the stream.
void BM_TunIperfUserSpaceDownload(benchmark::State& state) { TunIperf(state, "gvisor", true); }
void BM_TunIperfSystemDownload(benchmark::State& state) { TunIperf(state, "system", true); }
// The system stack on a handed device, where no packet is rewritten by the
// host itself.
void BM_TunIperfSystemHanded(benchmark::State& state) { TunIperf(state, "system", false, false, true); }
void BM_TunIperfSystemHandedDownload(benchmark::State& state) { TunIperf(state, "system", true, false, true); }
// And with batched sending, which joins the stack's segments.
void BM_TunIperfUserSpaceSendMsgX(benchmark::State& state) { TunIperf(state, "gvisor", false, true); }
void BM_TunIperfUserSpaceDownloadSendMsgX(benchmark::State& state) { TunIperf(state, "gvisor", true, true); }
BENCHMARK(BM_TunIperfUserSpace)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TunIperfSystem)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TunIperfUserSpaceDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TunIperfSystemDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TunIperfSystemHanded)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TunIperfSystemHandedDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TunIperfUserSpaceSendMsgX)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TunIperfUserSpaceDownloadSendMsgX)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// New TCP flows per second through the user-space stack: each is accepted
// by the stack, handed to the tunnel and closed at once.
void BM_TunFlowSetup(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    Netns ns("talvane-bt");
    auto tunnel = std::make_shared<LoopTunnel>();
    tunnel->closeAtOnce = true;
    auto [l, err] = StartTun(ns, tunnel, "tb1", "gvisor");
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    const int kFlows = 5000;
    auto start = std::chrono::steady_clock::now();
    int ok = 0;
    ns.Run([&] {
      for (int i = 0; i < kFlows; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(1000 + i % 60000));
        a.sin_addr.s_addr = htonl(0x0a630000u + static_cast<std::uint32_t>(i % 250 + 1));
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++ok;
        close(fd);
      }
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    l->Close();
    state.SetIterationTime(secs);
    state.counters["flows/s"] = ok / secs;
    state.counters["handed_over"] = static_cast<double>(tunnel->streams.load());
  }
}
BENCHMARK(BM_TunFlowSetup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!benchreport::Start(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nagainst the ceilings (medians of the same rounds; %s now):\n", benchceiling::Load().c_str());
  for (const auto& l : CeilingLines()) Ceilings().Print(l);
  if (Ceilings().Faults() > 0) {
    std::printf("%d figure(s) past their ceiling: the run is not a measurement\n", Ceilings().Faults());
    return 2;
  }
  return 0;
}
