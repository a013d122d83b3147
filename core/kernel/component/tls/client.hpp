// A plain TLS client over any kernel stream connection (OpenSSL behind a
// memory BIO pair, so it runs over wrappers and proxied streams alike).
// OpenSSL stays inside client.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"

namespace ostrel::tls {

// Per-connection client settings.
struct Config {
  // SNI and the name the certificate must carry; an IP literal is checked
  // against the certificate's IP entries and sends no SNI.
  std::string ServerName;
  bool InsecureSkipVerify = false;
  // ALPN protocols, in order of preference; empty sends none.
  std::vector<std::string> NextProtos;
  // A SHA-256 pin of one certificate of the server's chain; set through
  // GetTLSConfig.
  std::optional<std::array<std::uint8_t, 32>> Pin;
  // The client certificate chain and key in PEM; set through GetTLSConfig.
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
  // Extra trust anchors in PEM, added to the system's (tests and private
  // CAs).
  std::string RootsPEM;
};
using ConfigPtr = std::shared_ptr<const Config>;

// Completes cfg with a certificate pin and a client certificate. The pin is
// 64 hex digits once ":" is removed; a browser name given as pin is refused
// with a hint. Certificate and key are PEM texts or file paths; both or
// neither.
Error GetTLSConfig(Config& cfg, std::string_view fingerprint, std::string_view certificate,
                   std::string_view privateKey);

// A client config for one server name, completed by GetTLSConfig.
errors::Result<ConfigPtr> NewClientConfig(std::string serverName, bool insecureSkipVerify,
                                            std::string_view fingerprint, std::string_view certificate,
                                            std::string_view privateKey);

// A TLS client stream. Reads and writes run on the wrapped connection's
// executor; one reader and one writer may work at once.
class Conn : public net::Conn {
 public:
  ~Conn() override;
  // The ALPN protocol the server chose, empty when none.
  virtual std::string NegotiatedProtocol() const = 0;
};

using ClientResult = errors::Result<std::shared_ptr<Conn>>;

// Runs the client handshake over conn under ctx (its end closes conn). On
// failure conn is left open for the caller to close.
Task<ClientResult> Client(ContextPtr ctx, net::ConnPtr conn, ConfigPtr cfg);

// The lower-case hex SHA-256 of a DER certificate given in PEM (tests and
// log lines).
std::string CertificateFingerprint(std::string_view pem);

}  // namespace ostrel::tls
