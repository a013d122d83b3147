// Certificate chain checks of the engine's client, with the same rules as
// the OpenSSL path: a pin replaces the roots, skip-verify skips, otherwise
// the chain must reach a trusted root and name the server.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "core/kernel/transport/tls13/crypto.hpp"

typedef struct x509_store_st X509_STORE;

namespace ostrel::transport::tls13 {

// The system's trust store, loaded once.
X509_STORE* SystemRoots();

// chain is DER, leaf first. store null means SystemRoots(). at: the time to
// check validity against (the kernel clock), the local clock when unset.
Error VerifyChain(const std::vector<Bytes>& chain, std::string_view serverName, bool skipVerify,
                  const std::optional<std::array<std::uint8_t, 32>>& pin, X509_STORE* store,
                  std::optional<std::time_t> at = std::nullopt);

}  // namespace ostrel::transport::tls13
