// The client side of REALITY: a fingerprinted TLS 1.3 hello whose session id
// carries an authentication sealed for the server's X25519 key, and a
// certificate check that recognises the server's proof.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "core/kernel/component/tls/fingerprint.hpp"

namespace ostrel::tls {

struct RealityConfig {
  std::array<std::uint8_t, 32> PublicKey{};
  std::array<std::uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

struct RealityResult {
  std::shared_ptr<transport::tls13::Conn> conn;
  Error err;
};

// The kernel clock in whole seconds; the local clock when unset.
using UnixClock = std::function<std::time_t()>;

// Runs the REALITY handshake over conn. "REALITY authentication failed"
// means the server is a real site: a short decoy visit then owns and closes
// conn. After any other error conn stays the caller's.
// roots: where a non-REALITY server's chain must lead (null: the system's).
Task<RealityResult> GetRealityConn(ContextPtr ctx, net::ConnPtr conn, std::string serverName,
                                   const RealityConfig& cfg, const ClientHelloID& id, UnixClock now = {},
                                   X509_STORE* roots = nullptr);

// The session id plaintext: the client version 1.8.2, the low 40 bits of
// the time and the short id.
std::array<std::uint8_t, 16> RealitySessionPlain(std::time_t now, const std::array<std::uint8_t, 8>& shortId);

}  // namespace ostrel::tls
