// The base of outbounds that carry each TCP flow in one stream to their
// server (HTTP, SOCKS5 and the protocols built the same way). The base dials:
// the outbound's dialer brings the socket settings (interface, routing mark,
// TFO, MPTCP) or the dialer-proxy, a failed dial reads "<server> connect
// error: ...", and a failed handshake closes the stream. A protocol writes
// only its handshake:
//
//   class Foo final : public StreamOutbound {
//    public:
//     Foo(BaseOption base, const FooOption& o) : StreamOutbound(std::move(base), o) {}
//     Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c,
//                                          const constant::Metadata& metadata) override;
//   };
#pragma once

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"

namespace ostrel::outbound {

class StreamOutbound : public Base {
 public:
  using StreamResult = errors::Result<net::ConnPtr>;

  // Takes the dialer from the dial settings of the outbound's option.
  StreamOutbound(BaseOption base, const BasicOption& dialing);

  // Dials the server, runs StreamConnContext on the stream and returns the
  // protocol's stream, which carries the outbound's chain.
  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  // Adds the dialer-proxy to the base's record.
  constant::ProxyInfo ProxyInfo() const override;

  // The protocol's handshake for metadata's destination on c, a new stream to
  // the server. On failure the caller closes c.
  virtual Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                               const constant::Metadata& metadata) = 0;

 protected:
  // A new stream to the server, a failure as "<server> connect error: ...".
  // An outbound whose streams do not ride on their own TCP connection
  // replaces it.
  virtual Task<constant::DialResult> DialServer(ContextPtr ctx);
  // c inside TLS under cfg, or c itself without cfg; a failure as
  // "<server> connect error: ...".
  Task<StreamResult> WrapTLS(ContextPtr ctx, net::ConnPtr c, tls::ConfigPtr cfg);
  // c inside the TLS carrier (browser hello, REALITY, ECH); a failure as
  // "<server> connect error: ...".
  Task<StreamResult> WrapCarrierTLS(ContextPtr ctx, net::ConnPtr c, transport::vmess::TLSConfig cfg);

 private:
  std::string dialerProxy_;
};

}  // namespace ostrel::outbound
