// What a secured stream agreed on in its handshake, for code below the TLS
// layer that only holds the stream.
#pragma once

#include <string>

namespace ostrel::net {

class AlpnReporter {
 public:
  virtual ~AlpnReporter() = default;
  // The ALPN protocol chosen, empty when none.
  virtual std::string NegotiatedProtocol() const = 0;
};

}  // namespace ostrel::net
