// The ClientHello shapes of browser releases, by client family and version,
// and the randomised shape.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/kernel/transport/tls13/hello.hpp"

namespace ostrel::transport::tls13 {

// Chances (0 to 1) of the randomised shape's choices.
struct RandomWeights {
  double extendedMasterSecret = 0.5;
  double tls13MaxVersion = 0.4;      // TLS 1.3 as the highest version
  double firstKeyShareP256 = 0.25;   // P-256 as the first key share
  double grease = 0.5;
  double sessionTicket = 0.5;
  double statusRequest = 0.5;
  double sct = 0.5;
  double certCompression = 0.5;
  double padding = 0.5;
  double renegotiationInfo = 0.5;
  double pskModes = 0.8;
  double chacha = 0.7;
  double aes256 = 0.6;
};

// The shape of (family, version), null when there is none.
std::shared_ptr<const HelloShape> BrowserHello(std::string_view family, std::string_view version);
// The randomised shape drawn from seed: one seed, one shape.
std::shared_ptr<const HelloShape> RandomizedHello(std::uint64_t seed, const RandomWeights& w);

}  // namespace ostrel::transport::tls13
