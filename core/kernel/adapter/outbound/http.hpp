// The HTTP outbound: TCP streams through an HTTP proxy's CONNECT method,
// optionally inside TLS (an HTTPS proxy).
#pragma once

#include <map>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/adapter/outbound/stream.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"

namespace ostrel::outbound {

struct HttpOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  std::map<std::string, std::string> Headers;
};
OSTREL_RECORD(HttpOption);

// The User-Agent of CONNECT requests unless a header replaces it.
inline constexpr std::string_view kHttpUserAgent = "http-client/1.1";

class Http final : public StreamOutbound {
 public:
  Http(BaseOption base, const HttpOption& option, tls::ConfigPtr tlsConfig, BrowserTLS browser = {});

  // TLS (when configured) and the CONNECT exchange on c; on failure the
  // caller closes c.
  Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) override;

  // The CONNECT request for a destination; "invalid destination" when the
  // destination holds a line break.
  errors::Result<std::string> BuildRequest(const constant::Metadata& metadata) const;

  // The TLS settings towards the proxy; null without tls.
  const tls::ConfigPtr& TLSConfig() const noexcept { return tlsConfig_; }

 private:
  Task<Error> Connect(net::ConnPtr c, const constant::Metadata& metadata, net::ConnPtr& tunnel);

  std::string user_, pass_;
  tls::ConfigPtr tlsConfig_;
  std::map<std::string, std::string> headers_;
  BrowserTLS browser_;
  // Read by the browser-shaped TLS step only; null without it.
  CertKeysPtr certKeys_;
};

errors::Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

// Reads an HTTP/1.x response header block (up to and including the empty
// line, which may be a bare LF) from r and consumes it; bytes after it stay
// buffered. Longer than the reader's buffer is an error.
Task<Error> ReadResponseHead(net::BufReader& r, std::string& head);

}  // namespace ostrel::outbound
