// Addresses of connections that ride on HTTP requests, and closing an HTTP
// transport of any kind.
#pragma once

#include <string_view>

#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/runtime/context.hpp"

namespace ostrel::httputils {

class NetAddr {
 public:
  const net::Addr& RemoteAddr() const noexcept { return remoteAddr; }
  const net::Addr& LocalAddr() const noexcept { return localAddr; }

  net::Addr remoteAddr;
  net::Addr localAddr;
};

// The trace an HTTP client reports a request's connection to. The client
// calls GotConn whenever it obtains a connection, new or reused.
class ClientTrace {
 public:
  virtual ~ClientTrace() = default;
  virtual void GotConn(const net::Addr& local, const net::Addr& remote) = 0;
};
// Context key of the ClientTrace an HTTP client looks for.
extern const char kClientTraceKey;
// Context key under which an HTTP server stores each connection's local
// address (a net::Addr).
extern const char kLocalAddrKey;

// A child of ctx whose trace records the request's connection in netAddr.
// netAddr must outlive the request.
ContextPtr NewAddrContext(NetAddr* netAddr, const ContextPtr& ctx);

// Fills netAddr from a server-side request: its remote-address text and the
// local address the server stored in the request's context (may be null).
void SetAddrFromRequest(NetAddr& netAddr, std::string_view remoteAddr, const ContextPtr& requestCtx);

// Closes an HTTP transport of any kind: idle connections, HTTP/2 connections,
// then Close, each when the transport offers it.
template <class T>
void CloseTransport(T& t) {
  if constexpr (requires { t.CloseIdleConnections(); }) t.CloseIdleConnections();
  if constexpr (requires { t.CloseHttp2Connections(); }) t.CloseHttp2Connections();
  if constexpr (requires { t.Close(); }) t.Close();
}

}  // namespace ostrel::httputils
