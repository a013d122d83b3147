// The server side of TLS over kernel Conns, for listeners: the certificate
// comes from a key pair loader at every handshake, client certificates are
// asked for and checked as the listener's mode says, at the kernel clock.
// OpenSSL serves it, or the kernel's own TLS 1.3 engine when the listener
// holds Encrypted Client Hello keys (OpenSSL cannot open an ECH hello).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/transport/tls13/ech.hpp"

namespace ostrel::tls {

enum class ClientAuthType {
  NoClientCert,
  RequestClientCert,           // ask, accept without one, check nothing
  RequireAnyClientCert,        // demand one, check nothing
  VerifyClientCertIfGiven,     // check one when given
  RequireAndVerifyClientCert,  // demand one and check it
};

struct ServerConfig {
  KeyPairLoaderPtr Certificate;  // required
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
  // The CAs a client certificate must chain up to (the checking modes); null
  // or empty: none is accepted.
  CertPoolPtr ClientCAs;
  std::vector<std::string> NextProtos;  // ALPN, in the server's preference
  Clock Time;                           // empty: the local clock
  // How long a client may take over the handshake of a connection made by
  // NewServerConn before it is closed; zero: no limit.
  Duration HandshakeTimeout = std::chrono::seconds(10);
  // The ECH keys, asked at every handshake. Set: the kernel's engine serves
  // (TLS 1.3 only; no client certificates).
  std::function<std::vector<transport::tls13::EchKey>()> EchKeys;
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// The OpenSSL state shared by every connection of one configuration.
class ServerContext;
using ServerContextPtr = std::shared_ptr<ServerContext>;
errors::Result<ServerContextPtr> NewServerContext(ServerConfigPtr cfg);

// A server-side TLS connection over conn whose handshake runs at the first
// read or write, in the task that does it.
std::shared_ptr<Conn> NewServerConn(net::ConnPtr conn, const ServerContextPtr& sctx);

struct ServerResult {
  std::shared_ptr<Conn> conn;
  Error err;
};
// The same, handshake done now under ctx. On failure conn is left open.
Task<ServerResult> Server(ContextPtr ctx, net::ConnPtr conn, ServerContextPtr sctx);

// The check of a client's chain (leaf first, DER) by a server of cfg in
// one of the checking modes: it must lead to cfg.ClientCAs (none: nobody
// passes) at cfg.Time(). An empty chain passes; whether one is demanded is
// the mode's business. For servers whose TLS is not ours (QUIC).
Error VerifyClientChain(const std::vector<std::string>& derChain, const ServerConfig& cfg);

}  // namespace ostrel::tls
