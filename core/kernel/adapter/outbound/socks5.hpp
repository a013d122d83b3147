// The SOCKS5 outbound: TCP streams through a SOCKS version 5 server,
// optionally inside TLS, and UDP flows through its UDP ASSOCIATE relay.
#pragma once

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/adapter/outbound/stream.hpp"
#include "core/kernel/component/tls/client.hpp"

namespace ostrel::outbound {

struct Socks5Option : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
};
OSTREL_RECORD(Socks5Option);

class Socks5 final : public StreamOutbound {
 public:
  Socks5(BaseOption base, const Socks5Option& option, tls::ConfigPtr tlsConfig, BrowserTLS browser = {});

  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;

  // TLS (when configured) and the CONNECT handshake on c; on failure the
  // caller closes c.
  Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) override;

 private:
  using HandshakeResult = errors::Result<std::vector<std::uint8_t>>;
  Task<HandshakeResult> Handshake(ContextPtr ctx, net::ConnPtr c, std::vector<std::uint8_t> target,
                                  std::uint8_t command);
  // The TLS settings when the server is reached over TLS, else null.
  tls::ConfigPtr TLS() const { return tls_ ? tlsConfig_ : nullptr; }
  // c inside the configured TLS (none: c itself).
  Task<StreamResult> Secure(ContextPtr ctx, net::ConnPtr c);

  std::string user_, pass_;
  bool tls_;
  tls::ConfigPtr tlsConfig_;
  BrowserTLS browser_;
  // Read by the browser-shaped TLS step only; null without it.
  CertKeysPtr certKeys_;
};

errors::Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

// The text of a SOCKS5 reply code (RFC 1928).
std::string_view SocksReplyText(std::uint8_t rep);

}  // namespace ostrel::outbound
