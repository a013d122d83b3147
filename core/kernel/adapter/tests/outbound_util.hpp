// Helpers of the outbound tests: destinations, fetching a page through a
// dialled connection, and running coroutines from a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/kernel/common/structure/yaml.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/constant/adapters.hpp"

namespace ostrel::testing {

inline constant::MetadataPtr Dest(const std::string& hostport, bool udp = false) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = udp ? constant::NetWork::UDP : constant::NetWork::TCP;
  m->Type = constant::Type::INNER;
  EXPECT_FALSE(m->SetRemoteAddress(hostport)) << hostport;
  return m;
}

inline structure::Value Yaml(const std::string& text) {
  auto [v, e] = structure::ParseYAML(text);
  EXPECT_FALSE(e) << e.Text();
  return v;
}

using FetchResult = errors::Result<std::string>;

// A GET of "/" with Connection: close over c, read to the end.
inline Task<FetchResult> Fetch(net::ConnPtr c, std::string host) {
  std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  FetchResult out;
  IoResult w = co_await c->Write(std::as_bytes(std::span(req)));
  if (w.err()) {
    out.err() = w.err();
    co_return out;
  }
  std::byte b[8192];
  for (;;) {
    IoResult r = co_await c->Read(b);
    out.value().append(reinterpret_cast<const char*>(b), r.value());
    if (r.err()) {
      if (!r.err().Is(errors::EOF_())) out.err() = r.err();
      break;
    }
  }
  c->Close();
  co_return out;
}

// Dials dest through a and fetches "/".
inline Task<FetchResult> DialAndFetch(constant::ProxyAdapterPtr a, std::string dest) {
  constant::DialResult d = co_await a->DialContext(Context::Background(), Dest(dest));
  if (d.err()) co_return FetchResult{{}, d.err()};
  co_return co_await Fetch(d.value(), dest);
}

// One datagram from pc, as a task for RunTask.
inline Task<net::PacketReadResult> ReadFrom(net::PacketConnPtr pc, std::span<std::byte> b) {
  co_return co_await pc->ReadFrom(b);
}

}  // namespace ostrel::testing
