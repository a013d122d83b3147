// Both ends of a loopback TCP connection for the throughput benchmarks.
#pragma once

#include <sched.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <stdexcept>
#include <vector>

#include "core/kernel/common/net/socket.hpp"

namespace ostrel::benchnet {

struct Pair {
  net::ConnPtr client, server;
};

// Throws when the pair cannot be made: a benchmark without it has nothing
// to measure.
inline Task<Pair> MakePair() {
  using asio::ip::tcp;
  auto [ln, err] = net::ListenTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (err) throw std::runtime_error(err.Text());
  auto addr = ln->LocalAddr();
  auto d = co_await net::DialTcp(tcp::endpoint(addr.IpAddr(), addr.Port()));
  auto a = co_await ln->Accept();
  ln->Close();
  if (d.err() || a.err()) throw std::runtime_error("loopback pair failed");
  co_return Pair{d.value(), a.value()};
}

// The cores this program may use, in order.
inline std::vector<int> AllowedCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  return cores;
}

// Each io thread of the runtime on the cores `coresOf` gives for its index.
template <class F>
void SetIoThreadCores(F coresOf) {
  for (unsigned i = 0; i < rt::Threads(); ++i) {
    std::promise<void> done;
    asio::post(rt::IoContextAt(i), [&done, set = coresOf(i)] {
      cpu_set_t s;
      CPU_ZERO(&s);
      for (int c : set) CPU_SET(c, &s);
      if (!set.empty()) ::sched_setaffinity(0, sizeof s, &s);
      done.set_value();
    });
    done.get_future().get();
  }
}

// The core io thread i keeps to once pinned; -1 when none is known.
inline int IoThreadCore(unsigned i) {
  static const std::vector<int> cores = AllowedCores();
  return cores.empty() ? -1 : cores[i % cores.size()];
}

// Io thread i of the runtime on core i of those this program may use, so
// that ends placed on fixed io threads sit on fixed cores, row after row.
inline void PinIoThreads() {
  SetIoThreadCores([](unsigned i) {
    const int c = IoThreadCore(i);
    return c < 0 ? std::vector<int>{} : std::vector<int>{c};
  });
}

// The io threads back on every core this program may use, for the rows
// that leave them to the scheduler.
inline void UnpinIoThreads() {
  static const std::vector<int> all = AllowedCores();
  SetIoThreadCores([](unsigned) { return all; });
}

}  // namespace ostrel::benchnet
