// A plain TLS client over any kernel stream connection (OpenSSL behind a
// memory BIO pair, so it runs over wrappers and proxied streams alike). Its
// settings come from GetTLSConfig (config.hpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/alpn.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/tls/config.hpp"

namespace ostrel::tls {

// A config for one server name, completed by GetTLSConfig with the shared
// roots, the pin and the client certificate.
errors::Result<ConfigPtr> NewClientConfig(std::string serverName, bool insecureSkipVerify,
                                            std::string_view fingerprint, std::string_view certificate,
                                            std::string_view privateKey);

// A TLS stream, client or server side. Reads and writes run on the wrapped
// connection's executor; one reader and one writer may work at once.
class Conn : public net::Conn, public net::AlpnReporter {
 public:
  ~Conn() override;
  // The ALPN protocol chosen, empty when none.
  std::string NegotiatedProtocol() const override = 0;
  // The certificates the peer sent, leaf first, DER; empty before the
  // handshake or when it sent none.
  virtual std::vector<std::string> PeerCertificates() const = 0;
};

using ClientResult = errors::Result<std::shared_ptr<Conn>>;

// Runs the client handshake over conn under ctx (its end closes conn). On
// failure conn is left open for the caller to close.
Task<ClientResult> Client(ContextPtr ctx, net::ConnPtr conn, ConfigPtr cfg);

}  // namespace ostrel::tls
