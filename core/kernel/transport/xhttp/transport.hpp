// The HTTP round-trippers under the XHTTP client: HTTP/1.1 with a small pool
// of idle connections, and HTTP/2 over one connection (prior knowledge).
// Request bodies are fixed bytes or streamed from a connection (a pipe end);
// response bodies are streamed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"
#include "core/kernel/transport/xhttp/config.hpp"

namespace ostrel::transport::xhttp {

struct RoundTripRequest {
  Request req;
  // Streamed body, read to its end; null: req.body when req.hasBody.
  net::ConnPtr bodyStream;
  // Ends the request (a cancelled context aborts it).
  ContextPtr ctx;
  // Called once the request has a connection, with that connection's
  // addresses.
  std::function<void(const net::Addr& local, const net::Addr& remote)> gotConn;
};

struct RoundTripResponse {
  int status = 0;
  std::string statusText;  // "200 OK"
  transport::http::Fields header;
  // The body; EOF at its end. Closing it aborts what is left.
  net::ConnPtr body;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Task<errors::Result<RoundTripResponse>> RoundTrip(RoundTripRequest r) = 0;
  // Closes idle and shared connections.
  virtual void Close() {}
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;
using TransportMaker = std::function<RoundTripperPtr()>;

using DialRawFunc = std::function<Task<errors::Result<net::ConnPtr>>(ContextPtr)>;
// Wraps the raw connection in the configured TLS (or not); h2: offer ALPN h2.
using WrapTLSFunc = std::function<Task<errors::Result<net::ConnPtr>>(ContextPtr, net::ConnPtr, bool h2)>;
using DialQUICFunc = std::function<Task<errors::Result<quic::QuicConnPtr>>(ContextPtr)>;
// HTTP/3 transports are made by a maker of their own (see NewTransport).
using H3Maker = std::function<RoundTripperPtr(Duration keepAlive)>;

inline constexpr Duration kIdleTimeout = std::chrono::seconds(300);
inline constexpr Duration kDefaultH2Ping = std::chrono::seconds(45);
inline constexpr Duration kDefaultH3KeepAlive = std::chrono::seconds(10);

// ALPN exactly ["h3"]: h3(keep-alive) (an error transport when none);
// exactly ["http/1.1"]: HTTP/1.1; anything else HTTP/2 with prior knowledge.
// keepAlive below 0: off; 0: the default of the version.
RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, H3Maker h3, std::vector<std::string> alpn,
                             Duration keepAlive);
// How many idle HTTP/1.1 connections are kept, and for how long.
struct H1Pool {
  std::size_t maxIdle = 8;
  Duration idleTimeout = kIdleTimeout;
};
RoundTripperPtr NewH1Transport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, H1Pool pool = {});
// A connection without open streams for idle is closed (0: kept).
RoundTripperPtr NewH2Transport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, Duration ping, Duration idle = kIdleTimeout);
// Over TLS offering h2 and http/1.1: HTTP/2 on one connection when the
// first handshake picks h2, else HTTP/1.1 with the pool.
RoundTripperPtr NewNegotiatingTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, H1Pool pool);
// HTTP/3 over one QUIC connection from dialQUIC at a time.
RoundTripperPtr NewH3Transport(DialQUICFunc dialQUIC);

// Reads a body to its end and drops it.
Task<Error> Drain(net::ConnPtr body);

}  // namespace ostrel::transport::xhttp
