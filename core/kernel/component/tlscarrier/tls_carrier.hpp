// The TLS carrier of the stream transports: a plain TLS client from the
// kernel's own TLS stack, or, through a registered engine, a client that
// mimics a browser's ClientHello and the REALITY handshake. Without an
// engine those two fail with a clear error instead of falling back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/component/tls/reality.hpp"
#include "core/kernel/transport/http/carriers.hpp"

namespace ostrel::transport::vmess {

// Settings a REALITY handshake needs (server key, short id, hybrid share).
using RealityConfig = tls::RealityConfig;

struct TLSConfig {
  std::string Host;
  bool SkipCertVerify = false;
  std::string FingerPrint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  std::vector<std::string> NextProtos;
  std::shared_ptr<const void> ECH;  // an ech::Config; none: no ECH
  std::shared_ptr<const RealityConfig> Reality;
};

struct TLSResult {
  net::ConnPtr conn;
  Error err;
};

// The standard client settings of c (server name, verification, ALPN,
// completed by GetTLSConfig).
errors::Result<tls::ConfigPtr> ToStdConfig(const TLSConfig& c);

// What a fingerprinting TLS engine provides.
struct TLSEngine {
  // The browser hello for a name ("random" resolved once); false when the
  // table has no such name.
  std::function<bool(const std::string& name, std::string& resolved)> GetFingerprint;
  std::function<Task<TLSResult>(ContextPtr, net::ConnPtr, tls::ConfigPtr, std::string fingerprint,
                                std::shared_ptr<const void> ech)>
      UClient;
  std::function<Task<TLSResult>(ContextPtr, net::ConnPtr, std::string serverName, std::shared_ptr<const RealityConfig>,
                                std::string fingerprint)>
      Reality;
};
// The engine StreamTLSConn uses: the kernel's own unless another is
// registered; a member left empty is the kernel engine's.
void RegisterTLSEngine(TLSEngine e);

// The kernel's own engine (transport/tls13 with the browser hello table,
// REALITY and ECH). UClient with an empty fingerprint sends the engine's
// own hello: that is how ECH runs without a browser shape.
TLSEngine KernelTLSEngine();

// Runs the client handshake over conn; conn is never closed here.
Task<TLSResult> StreamTLSConn(ContextPtr ctx, net::ConnPtr conn, TLSConfig c);

// The TLS step of the WebSocket carrier: ALPN "http/1.1" when none is set,
// the server name host when none is set and certificates are checked;
// REALITY is not offered on this carrier.
http::TLSStep WebsocketTLSStep(TLSConfig c, const std::string& host);

}  // namespace ostrel::transport::vmess
