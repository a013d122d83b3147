// ShadowTLS: a proxy stream behind a real TLS handshake. The client talks
// TLS with a real server through the ShadowTLS server, which relays the
// handshake and then switches the stream to its data server.
//   v1: after the TLS 1.2 handshake the stream carries raw bytes.
//   v2: the first data record starts with an 8-byte HMAC-SHA1 (password) of
//       the server's handshake records; the server's first data record
//       starts with an 8-byte answer to it.
//   v3: the session id carries a 4-byte HMAC of the ClientHello; the server
//       proves itself by XOR-masking and tagging the real server's records;
//       every data record carries a 4-byte chained HMAC, one chain a
//       direction, so a record that fails it ends the connection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/tlsmask/tlsmask.hpp"

namespace ostrel::transport::shadowtls {

// The v3 steps are tlsmask's; ShadowTLS names them as its own.
using namespace tlsmask;

inline constexpr std::size_t kTagV2 = 8;

// v2: the server's answer to the client's tag.
std::array<std::uint8_t, kTagV2> ServerMarkV2(std::string_view password, ByteView clientTag);

struct ClientConfig {
  int Version = 0;
  std::string Password;
  TLSHandshakeFunc Handshake;
  // v3: the handshake server must choose TLS 1.3.
  bool Strict = true;
};

class Client {
 public:
  explicit Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}
  // The whole client handshake over conn; the stream for the proxied bytes.
  // On failure conn stays the caller's.
  Task<errors::Result<net::ConnPtr>> DialContextConn(ContextPtr ctx, net::ConnPtr conn);

 private:
  Task<errors::Result<net::ConnPtr>> DialV1(ContextPtr ctx, net::ConnPtr conn);
  Task<errors::Result<net::ConnPtr>> DialV2(ContextPtr ctx, net::ConnPtr conn);
  Task<errors::Result<net::ConnPtr>> DialV3(ContextPtr ctx, net::ConnPtr conn);
  ClientConfig cfg_;
};

// A client for version 1 to 3; "shadow-tls: unknown version %d" otherwise.
errors::Result<std::shared_ptr<Client>> NewClient(ClientConfig cfg);

}  // namespace ostrel::transport::shadowtls
