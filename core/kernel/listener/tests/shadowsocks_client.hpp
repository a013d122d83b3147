// What a Shadowsocks client puts on the wire, for the listener tests that
// hand such bytes to the server themselves.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"

namespace ostrel::listener::testutil {

// The bytes a client under m sends for a request to 127.0.0.1:port with data.
inline std::string ShadowsocksClientBytes(transport::shadowsocks::MethodPtr m, int port, const std::string& data) {
  namespace ss = transport::shadowsocks;
  auto raw = std::make_shared<testing::ScriptConn>();
  std::string head = std::string("\x01\x7f\x00\x00\x01", 5) + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
  net::ConnPtr c = ss::NewConn(raw, m, ss::Bytes(head.begin(), head.end()));
  EXPECT_FALSE(RunTask(c->Write(std::as_bytes(std::span(data)))).err());
  return raw->written;
}

}  // namespace ostrel::listener::testutil
