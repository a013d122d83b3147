// The far end of the shaped-link probes: a sink that answers one byte once a
// whole upload of `size` bytes has come, so the client times the upload.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <chrono>
#include <memory>
#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/constant/adapters.hpp"

namespace benchupload {

inline ostrel::Task<void> Drain(ostrel::net::ConnPtr c, std::size_t size) {
  std::vector<std::byte> b(1 << 18);
  std::size_t got = 0;
  while (got < size) {
    auto [n, err] = co_await c->Read(b);
    got += n;
    if (err) break;
  }
  if (got >= size) co_await c->Write(std::span(b).first(1));
}

inline ostrel::Task<void> Sink(ostrel::net::ListenerPtr ln, std::size_t size) {
  for (;;) {
    auto r = co_await ln->Accept();
    if (r.err()) co_return;
    ostrel::rt::Spawn(r.value()->GetExecutor(), Drain(r.value(), size), "sink");
  }
}

// Mbit/s of one upload of `size` bytes through a to the sink at ip:port,
// from the dial to the sink's answer; -1 on failure.
inline ostrel::Task<double> TimedUpload(ostrel::constant::ProxyAdapterPtr a, const std::string& ip,
                                        std::uint16_t port, std::size_t size) {
  using Clock = ostrel::Clock;
  auto m = std::make_shared<ostrel::constant::Metadata>();
  m->DstIP = boost::asio::ip::make_address(ip);
  m->DstPort = port;
  auto t0 = Clock::now();
  auto d = co_await a->DialContext(ostrel::Context::Background(), m);
  if (d.err()) co_return -1;
  std::vector<std::byte> chunk(65536, std::byte{'x'});
  (void)d.value()->SetWriteDeadline(Clock::now() + std::chrono::seconds(120));
  for (std::size_t sent = 0; sent < size; sent += chunk.size())
    if ((co_await d.value()->Write(chunk)).err()) co_return -1;
  // The upload ends when the sink has every byte and says so.
  std::vector<std::byte> b(16);
  (void)d.value()->SetReadDeadline(Clock::now() + std::chrono::seconds(120));
  auto [n, err] = co_await d.value()->Read(b);
  if (err) co_return -1;
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  d.value()->Close();
  co_return static_cast<double>(size) * 8 / dt / 1e6;
}

}  // namespace benchupload
