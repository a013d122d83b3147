// Browser fingerprints for the kernel's TLS clients: the table of hello
// profiles by name, and the conversion of a standard client configuration
// into one for the engine that sends those hellos.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/transport/tls13/conn.hpp"
#include "core/kernel/transport/tls13/profiles.hpp"

namespace ostrel::tls {

// A hello profile: the client family and release, and for the randomised
// profile its seed and weights.
struct ClientHelloID {
  std::string Client;
  std::string Version;
  std::optional<std::int64_t> Seed;
  std::optional<transport::tls13::RandomWeights> Weights;
  std::string Str() const { return Client + "-" + Version; }
};

// The profile of a fingerprint name and whether there is one. "random" is
// one profile picked once per process.
std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name);

// The engine's hello shape of a profile; null when the profile has none.
std::shared_ptr<const transport::tls13::HelloShape> HelloShapeOf(const ClientHelloID& id);

// The engine's configuration for a standard one: name, roots, pin,
// skip-verify, protocols and client certificate carry over.
errors::Result<std::shared_ptr<transport::tls13::ClientConfig>> UConfig(const Config& cfg);

// The engine's client for a profile over conn, not yet handshaken.
std::shared_ptr<transport::tls13::Conn> UClient(net::ConnPtr conn, std::shared_ptr<transport::tls13::ClientConfig> cfg,
                                     const ClientHelloID& id);

// The state of either kind of TLS client connection in the engine's form
// (the OpenSSL path gives the negotiated protocol); empty for others.
transport::tls13::ConnectionState GetTLSConnectionState(net::Conn* conn);

// The profile's shape with "http/1.1" as the only ALPN entry.
std::shared_ptr<const transport::tls13::HelloShape> WebsocketHelloSpec(const transport::tls13::HelloShape& shape);
// The profile's shape without the X25519MLKEM768 group and share.
std::shared_ptr<const transport::tls13::HelloShape> RemovedX25519MLKEM768(const transport::tls13::HelloShape& shape);

}  // namespace ostrel::tls
