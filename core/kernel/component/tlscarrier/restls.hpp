// The Restls plug-in layer: the browser hello of the Restls client's
// handshake, over the protocol of transport/restls.
#pragma once

#include <optional>
#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/tls/fingerprint.hpp"
#include "core/kernel/transport/restls/restls.hpp"

namespace ostrel::transport::restls {

// The Restls client configuration with its optional client-hello identity.
struct ClientSetup {
  Config config;
  std::optional<tls::ClientHelloID> clientID;
};

// From the plug-in's settings and the outbound's client-fingerprint (an
// empty or unknown name gives no identity).
errors::Result<ClientSetup> NewClientSetup(std::string host, std::string password, std::string_view versionHint,
                                           std::string_view script, std::string_view clientFingerprint);

// The Restls handshake over conn with the identity's hello, Chrome 106's
// when there is none; the Restls connection. On failure conn stays the
// caller's.
Task<errors::Result<net::ConnPtr>> NewRestls(ContextPtr ctx, net::ConnPtr conn, ClientSetup setup);

}  // namespace ostrel::transport::restls
