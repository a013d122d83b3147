// An upload probe shared by the protocol benchmarks: a discarding TCP sink
// and a timed 64 MiB upload through a connection that an opener dials.
#pragma once

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <chrono>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <vector>

#include "bench/report.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"

namespace ostrel::benchsink {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kTotal = 64u << 20;

struct Sink {
  std::atomic<std::uint64_t> received{0};
  // The core each new connection's reader keeps to; -1: the scheduler's.
  std::atomic<int> core{-1};
  testing::TcpServer server{[this](int fd) {
    if (const int c = core.load(); c >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      ::sched_setaffinity(0, sizeof one, &one);
    }
    std::vector<char> b(1 << 18);
    for (;;) {
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n <= 0) return;
      received += static_cast<std::uint64_t>(n);
    }
  }};
};

using Opener = std::function<Task<constant::DialResult>()>;

// Bytes per second until the sink (anything with a `received` count) has
// every byte, timed from before the dial or, without countDial, after it.
// total is a multiple of kChunk.
template <class S>
Task<double> Transfer(Opener open, S* sink, bool countDial = true, std::size_t total = kTotal) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t base = sink->received.load();
  auto t0 = Clock::now();
  constant::DialResult d = co_await open();
  if (d.err()) throw std::runtime_error(d.err().Text());
  if (!countDial) t0 = Clock::now();
  std::vector<std::byte> chunk(kChunk, std::byte{'x'});
  for (std::size_t sent = 0; sent < total; sent += kChunk) {
    IoResult w = co_await d.value()->Write(chunk);
    if (w.err()) throw std::runtime_error(w.err().Text());
  }
  while (sink->received.load() < base + total) co_await rt::Sleep(std::chrono::microseconds(200));
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  d.value()->Close();
  co_return static_cast<double>(total) / dt;
}

// A stream through outbound a to port on 127.0.0.1.
inline Task<constant::DialResult> DialThrough(constant::ProxyAdapterPtr a, std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = asio::ip::make_address("127.0.0.1");
  m->DstPort = port;
  co_return co_await a->DialContext(Context::Background(), m);
}

// CPU time of the whole process, every thread, in seconds: both ends and
// the sink of a path run here.
inline double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs one Transfer and also gives the process's CPU seconds per GB it took.
template <class S>
Task<double> TransferWithCpu(Opener open, S* sink, double* cpuPerGB, bool countDial = true) {
  double c0 = ProcessCpuSeconds();
  double rate = co_await Transfer(std::move(open), sink, countDial);
  *cpuPerGB = (ProcessCpuSeconds() - c0) / (static_cast<double>(kTotal) / 1e9);
  co_return rate;
}

using benchreport::Median;

// One way to the sink and the rates measured on it.
struct Path {
  const char* name;
  Opener open;
  std::vector<double> rates;
};

// Each path's median as a counter and a line, the first path as the base.
inline void Report(benchmark::State& state, const std::vector<Path>& paths, const char* baseName) {
  double base = paths.empty() ? 0 : Median(paths[0].rates);
  for (const auto& p : paths) {
    double x = Median(p.rates);
    std::string key = p.name;
    std::replace(key.begin(), key.end(), ' ', '_');
    state.counters[key + "_MBps"] = x / 1e6;
    std::printf("%-30s %6.0f MB/s  %4.0f %% of %s\n", p.name, x / 1e6, base > 0 ? 100 * x / base : 0, baseName);
  }
}

}  // namespace ostrel::benchsink
