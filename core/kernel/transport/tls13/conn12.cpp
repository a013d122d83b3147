#include "core/kernel/transport/tls13/engine.hpp"

namespace ostrel::tls13 {

Task<Error> Engine::ClientHandshake12(ClientHelloState&, Bytes) {
  co_return co_await Fail(alert::kProtocolVersion, Error::New("tls: TLS 1.2 is not supported yet"));
}

}  // namespace ostrel::tls13
