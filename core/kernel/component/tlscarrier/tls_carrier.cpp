/*
 * Picks and runs the client handshake for a connection. StreamTLSConn builds the standard settings
 * with ToStdConfig, takes a copy of the shared engine and goes to its Reality or UClient, or to
 * tls::Client when no fingerprint, REALITY or ECH applies. WebsocketTLSStep wraps the same path
 * for the WebSocket carrier. The engine is guarded by engineMu, and a newly registered one serves
 * the handshakes that start after it.
 */
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"

#include <mutex>
#include <optional>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::transport::vmess {

namespace {

std::mutex engineMu;
std::optional<TLSEngine> engine;  // the kernel's until one is registered

// Returns a copy, so the lock is released before a handshake suspends and a later registration
// leaves a running one untouched.
TLSEngine currentEngine() {
  std::lock_guard lk(engineMu);
  if (!engine) engine = KernelTLSEngine();
  return *engine;
}

}  // namespace

void RegisterTLSEngine(TLSEngine e) {
  TLSEngine kernel = KernelTLSEngine();
  if (!e.GetFingerprint) e.GetFingerprint = std::move(kernel.GetFingerprint);
  if (!e.UClient) e.UClient = std::move(kernel.UClient);
  if (!e.Reality) e.Reality = std::move(kernel.Reality);
  std::lock_guard lk(engineMu);
  engine = std::move(e);
}

errors::Result<tls::ConfigPtr> ToStdConfig(const TLSConfig& c) {
  tls::Config cfg;
  cfg.ServerName = c.Host;
  cfg.InsecureSkipVerify = c.SkipCertVerify;
  cfg.NextProtos = c.NextProtos;
  if (Error e = tls::GetTLSConfig(cfg, c.FingerPrint, c.Certificate, c.PrivateKey)) return {nullptr, e};
  return {std::make_shared<const tls::Config>(std::move(cfg)), {}};
}

Task<TLSResult> StreamTLSConn(ContextPtr ctx, net::ConnPtr conn, TLSConfig c) {
  auto [cfg, err] = ToStdConfig(c);
  if (err) co_return TLSResult{nullptr, err};
  const bool wantFingerprint = !c.ClientFingerprint.empty() && c.ClientFingerprint != "none";
  TLSEngine e = currentEngine();
  std::string fingerprint;
  if (wantFingerprint) {
    if (!e.GetFingerprint(c.ClientFingerprint, fingerprint)) {
      // An unknown name is logged and then counts as no fingerprint: a plain config goes on to
      // tls::Client, one with Reality ends in the error below.
      log::Warnln("wrong clientFingerprint:%s", c.ClientFingerprint);
      fingerprint.clear();
    }
  }
  if (!fingerprint.empty()) {
    if (c.Reality) {
      co_return co_await e.Reality(ctx, conn, cfg->ServerName, c.Reality, fingerprint);
    }
    co_return co_await e.UClient(ctx, conn, cfg, fingerprint, c.ECH);
  }
  if (c.Reality) {
    co_return TLSResult{nullptr, Error::New("REALITY works only with a browser ClientHello: set client-fingerprint")};
  }
  if (c.ECH) {
    // OpenSSL's client has no ECH; the engine's own hello carries it.
    co_return co_await e.UClient(ctx, conn, cfg, std::string(), c.ECH);
  }
  tls::ClientResult r = co_await tls::Client(ctx, conn, cfg);
  co_return TLSResult{r.value(), r.err()};
}

namespace {
Task<http::ConnResult> websocketTLS(TLSConfig c, ContextPtr ctx, net::ConnPtr conn) {
  TLSResult r = co_await StreamTLSConn(std::move(ctx), std::move(conn), std::move(c));
  co_return http::ConnResult{r.conn, r.err};
}
}  // namespace

http::TLSStep WebsocketTLSStep(TLSConfig c, const std::string& host) {
  if (c.NextProtos.empty()) c.NextProtos = {"http/1.1"};
  if (c.Host.empty() && !c.SkipCertVerify) c.Host = host;
  // StreamTLSConn would otherwise take its REALITY branch or return the REALITY error.
  c.Reality = nullptr;
  return [c](ContextPtr ctx, net::ConnPtr conn) { return websocketTLS(c, std::move(ctx), std::move(conn)); };
}

}  // namespace ostrel::transport::vmess
