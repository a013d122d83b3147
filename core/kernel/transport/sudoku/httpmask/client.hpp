// The client side of the HTTP tunnels: the stream-split and poll
// connections (a pull loop and a push loop each over plain HTTP requests),
// the WebSocket tunnel, and the dial entry points with the "auto" mode.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/sudoku/httpmask/mask.hpp"
#include "core/kernel/transport/xhttp/transport.hpp"

namespace ostrel::transport::sudoku::httpmask {

using UpgradeFunc = std::function<Task<errors::Result<net::ConnPtr>>(net::ConnPtr)>;
// Opens the TCP connection to the given address.
using DialContextFunc = std::function<Task<errors::Result<net::ConnPtr>>(ContextPtr, std::string address)>;

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;
  std::string PathRoot;
  std::string AuthKey;
  std::shared_ptr<ClientEarlyHandshake> EarlyHandshake;
  UpgradeFunc Upgrade;
  std::string Multiplex;
  DialContextFunc DialContext;
  // Wraps a dialled connection in TLS for "https" and "wss".
  xhttp::WrapTLSFunc WrapTLS;
  // The time bound of one pull request; zero: 120 s (stream), 30 s (poll).
  Duration PullBound{};
};

struct DialTarget {
  std::string scheme;      // "http" / "https" (or "ws" / "wss")
  std::string urlHost;     // host:port of the request address
  std::string headerHost;  // the request's Host
  std::string dialAddress;
  std::string serverName;
};
errors::Result<DialTarget> NormalizeHTTPDialTarget(std::string_view server, bool tls, std::string_view hostOverride);
errors::Result<DialTarget> NormalizeWSDialTarget(std::string_view server, bool tls, std::string_view hostOverride);
std::string CanonicalHeaderHost(std::string_view urlHost, std::string_view scheme);

bool IsDialError(const Error& e);
bool IsRetryableRequestError(const Error& e);

// A reusable HTTP client with one transport, for stream, poll and auto.
class TunnelClient {
 public:
  static errors::Result<std::shared_ptr<TunnelClient>> New(std::string_view server, const TunnelDialOptions& o);
  Task<errors::Result<net::ConnPtr>> DialTunnel(ContextPtr ctx, TunnelDialOptions o);
  void CloseIdleConnections();

  xhttp::RoundTripperPtr transport;
  DialTarget target;
};

Task<errors::Result<net::ConnPtr>> DialTunnel(ContextPtr ctx, std::string server, TunnelDialOptions o);

}  // namespace ostrel::transport::sudoku::httpmask
