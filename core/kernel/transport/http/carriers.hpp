// The stream carriers that the encrypted proxy protocols ride on: WebSocket
// (with early data and the plain HTTP upgrade), one long HTTP/2 request, and
// the HTTP/1.1 obfuscation that disguises only a stream's start. The TLS step
// of a carrier comes from the caller (the TLS carrier sits in a higher layer).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/http/h1.hpp"

namespace ostrel::transport::http {

struct ConnResult {
  net::ConnPtr conn;
  Error err;
};

// Runs TLS over a connection (server name, ALPN "http/1.1" for WebSocket).
using TLSStep = std::function<Task<ConnResult>(ContextPtr ctx, net::ConnPtr conn)>;

struct WebsocketConfig {
  std::string Host;
  std::string Port;
  std::string Path;
  transport::http::Fields Headers;
  bool TLS = false;
  TLSStep TLSHandshake;  // required when TLS is set
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  std::string ClientFingerprint;  // handled by TLSHandshake
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  // Check Sec-WebSocket-Accept (the kernel does at the debug log level).
  bool CheckAccept = false;
};

// Applies an "ed" query parameter of Path: MaxEarlyData, the early data
// header, and Path without it (the rest of the query sorted by name).
void ApplyEarlyDataFromPath(WebsocketConfig& c);

Task<ConnResult> StreamWebsocketConn(ContextPtr ctx, net::ConnPtr conn, WebsocketConfig c);
// The server side, for a request that asked for an upgrade.
Task<ConnResult> StreamUpgradedWebsocketConn(net::ConnPtr conn, const transport::http::RequestHead& req);

struct H2Config {
  std::vector<std::string> Hosts;  // at least one
  std::string Path;
};
// HTTP/2 spoken from the first byte; the PUT stream opens on the first read
// or write. A reply other than 2xx fails the stream.
Task<ConnResult> StreamH2Conn(ContextPtr ctx, net::ConnPtr conn, H2Config c);

struct HTTPConfig {
  std::string Method;
  std::string Host;
  std::vector<std::string> Path;
  std::vector<std::pair<std::string, std::vector<std::string>>> Headers;
};
// Nothing is sent until the first write.
net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig c);

}  // namespace ostrel::transport::http
