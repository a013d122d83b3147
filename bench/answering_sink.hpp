// The far end of the shaped-link probes: a sink that answers one byte once a
// whole upload of `size` bytes has come, so the client times the upload.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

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

}  // namespace benchupload
