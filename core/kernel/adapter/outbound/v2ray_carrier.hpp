// The carrier stack that the VLESS and VMess outbounds share: TLS (or
// REALITY), then WebSocket, HTTP/2, HTTP obfuscation or a gRPC call, under
// the protocol's own header.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/adapter/outbound/stream.hpp"
#include "core/kernel/adapter/outbound/v2ray_options.hpp"
#include "core/kernel/transport/gun/gun.hpp"
#include "core/kernel/transport/xhttp/client.hpp"

namespace ostrel::outbound {

struct CarrierBasics {
  std::string Server;
  int Port = 0;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  // Plain WebSocket without a Host header gets a random host and a browser
  // User-Agent (VLESS does this, VMess does not).
  bool DisguiseWebsocket = false;
};

// The settings of the carrier layers; a network reads the one of its name.
struct CarrierLayers {
  WSOptions WSOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options H2Opts;
  GrpcOptions GrpcOpts;
};

struct CarrierOptions : CarrierBasics, CarrierLayers {};

// The host list an h2 carrier uses when none is configured.
inline constexpr std::string_view kDefaultH2Host = "www.example.com";

// The carrier settings of an outbound option with the shared keys; h2
// without hosts gets the default one.
template <class Option>
CarrierOptions CarrierOf(const Option& o) {
  CarrierOptions c;
  c.Server = o.Server;
  c.Port = o.Port;
  c.Network = o.Network;
  c.TLS = o.TLS;
  c.ALPN = o.ALPN;
  c.SkipCertVerify = o.SkipCertVerify;
  c.Fingerprint = o.Fingerprint;
  c.Certificate = o.Certificate;
  c.PrivateKey = o.PrivateKey;
  c.ServerName = o.ServerName;
  c.WSOpts = o.WSOpts;
  c.HTTPOpts = o.HTTPOpts;
  c.H2Opts = o.HTTP2Opts;
  c.GrpcOpts = o.GrpcOpts;
  if (c.Network == "h2" && c.H2Opts.Host.empty()) c.H2Opts.Host = {std::string(kDefaultH2Host)};
  return c;
}


class V2rayOutbound : public StreamOutbound {
 public:
  // With network grpc every connection is a call on the pool of HTTP/2
  // connections; otherwise as StreamOutbound.
  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  // Ends the gRPC connections and the XHTTP client.
  Error Close() override;
  // Network xhttp: every connection is one XHTTP tunnel (TLS inside it).
  Error EnableXHTTP(const XHTTPOptions& o);
  // The XHTTP transports' dial and TLS step.
  Task<errors::Result<net::ConnPtr>> XHTTPRawDial(ContextPtr ctx);
  Task<errors::Result<net::ConnPtr>> XHTTPWrapTLS(ContextPtr ctx, net::ConnPtr c, bool h2);
  // The same for a downlink endpoint of its own.
  Task<errors::Result<net::ConnPtr>> XHTTPDialAddr(ContextPtr ctx, std::string addr);
  Task<errors::Result<net::ConnPtr>> XHTTPWrapWith(ContextPtr ctx, net::ConnPtr c, transport::vmess::TLSConfig t);
  // A connection for the gRPC pool: TLS with h2 when configured.
  Task<errors::Result<net::ConnPtr>> GrpcDial(ContextPtr ctx);
  // HTTP/3: a QUIC connection to addr through the outbound's dialer, with
  // ECH when ech is set and 0-RTT allowed.
  Task<errors::Result<transport::quic::QuicConnPtr>> XHTTPDialQUIC(ContextPtr ctx, std::string addr, transport::vmess::TLSConfig t,
                                                         ECHConfigPtr ech, Duration keepAlive);

 protected:
  V2rayOutbound(BaseOption base, const BasicOption& dialing, CarrierOptions carrier, BrowserTLS browser);

  // The carrier layers of one dial over c (a gRPC call is its own
  // carrier); a failure as "<server> connect error: ...".
  Task<StreamResult> Carrier(ContextPtr ctx, net::ConnPtr c);
  // A new stream for one connection: a gRPC call, else a TCP connection.
  Task<constant::DialResult> DialCarrier(ContextPtr ctx);
  // The per-connection TLS settings with alpn (the option's when empty).
  transport::vmess::TLSConfig TLSSettings(std::vector<std::string> alpn, bool reality) const;

  CarrierBasics carrier_;
  BrowserTLS browser_;
  // The layer settings, empty where the network has no layer of them.
  const CarrierLayers& Layers() const;

 private:
  Task<constant::DialResult> GrpcCall(ContextPtr ctx);
  std::shared_ptr<transport::gun::Client> GrpcClient();
  Task<constant::DialResult> XHTTPTunnel(ContextPtr ctx);
  // The downlink of download-settings: its configuration goes into cfg, its
  // transport maker is the result.
  errors::Result<transport::xhttp::TransportMaker> XHTTPDownload(const XHTTPOptions& x, transport::xhttp::Config& cfg,
                                                                 Duration keepAlive);
  std::shared_ptr<transport::xhttp::Client> xhttp_;
  // Held only for the networks that read them (ws, http, h2, grpc): a
  // large profile holds thousands of outbounds without any.
  std::unique_ptr<const CarrierLayers> layers_;

  std::mutex grpcMu_;
  std::shared_ptr<transport::gun::Client> grpc_;  // made at the first call
};

}  // namespace ostrel::outbound
