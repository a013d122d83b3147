// The HTTP control interface: up to four servers (TCP, TLS, a Unix socket
// and a named pipe, which is a Unix socket of its own here) carrying one
// route tree behind the bearer secret, with cross-origin handling, the
// WebSocket streams and the static web interface.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/kernel/transport/http/server.hpp"

namespace ostrel::hub::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  route::Cors Cors;
};

// Brings each kind in line with cfg; returns without waiting for them to
// listen. A kind whose listen settings and secret are unchanged keeps its
// server and connections and takes the new route tree; any other running
// server stops accepting and closes its connections, each once the request
// it is amid has its reply.
void ReCreateServer(const Config& cfg);

// The address each kind listens on now ("" when none): for tests and logs.
std::string ListeningAddr();
std::string ListeningTLSAddr();

// The web-interface folder served under /ui; empty: no /ui routes.
void SetUIPath(std::string path);
std::string UIPath();

// The route tree as one request handler.
transport::http::Handler Router(bool isDebug, std::string secret, std::string dohServer, Cors cors);

// Whether a request may have its body read: it carries the secret, or the
// secret is empty, or it goes to the DNS-over-HTTPS path.
std::function<bool(const transport::http::RequestHead&)> BodyGate(std::string secret, std::string dohServer);

// Constant-time comparison of two texts of equal length.
bool safeEqual(std::string_view a, std::string_view b);

}  // namespace ostrel::hub::route
