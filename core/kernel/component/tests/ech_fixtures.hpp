// A server ECH key for the tests: its configuration (X25519, for a public
// name) and the "ECH KEYS" PEM that holds it, as `ech-key` takes it.
#pragma once

#include <cstdint>
#include <string>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/transport/tls13/conn.hpp"
#include "core/kernel/transport/tls13/hpke.hpp"

namespace ostrel::tlstest {

struct TestEchKey {
  transport::tls13::Bytes config;
  std::string pem;
};

inline TestEchKey NewEchKey(std::uint8_t id, const std::string& publicName) {
  transport::tls13::Bytes priv(32);
  transport::tls13::RandomBytes(priv);
  TestEchKey k;
  k.config = transport::tls13::MarshalECHConfig(id, transport::tls13::X25519PublicFromPrivate(priv),
                                     {{transport::tls13::hpke::kKdfSha256, transport::tls13::hpke::kAeadAes128Gcm}}, 0, publicName);
  std::string entry;
  for (const transport::tls13::Bytes* part : {&priv, &k.config}) {
    entry.push_back(static_cast<char>(part->size() >> 8));
    entry.push_back(static_cast<char>(part->size()));
    entry.append(part->begin(), part->end());
  }
  k.pem = "-----BEGIN ECH KEYS-----\n" + convert::Base64Encode(entry) + "\n-----END ECH KEYS-----\n";
  return k;
}

}  // namespace ostrel::tlstest
