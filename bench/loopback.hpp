// Both ends of a loopback TCP connection for the throughput benchmarks.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <stdexcept>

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

}  // namespace ostrel::benchnet
