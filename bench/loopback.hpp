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

// Io thread i of the runtime on core i of those this program may use, so
// that ends placed on fixed io threads sit on fixed cores, row after row.
inline void PinIoThreads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  for (unsigned i = 0; i < rt::Threads() && !cores.empty(); ++i) {
    std::promise<void> done;
    asio::post(rt::IoContextAt(i), [&done, core = cores[i % cores.size()]] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(core, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      done.set_value();
    });
    done.get_future().get();
  }
}

}  // namespace ostrel::benchnet
