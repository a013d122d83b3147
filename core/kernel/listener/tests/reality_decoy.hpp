// REALITY between our own ends: a decoy TLS site (nginx for decoy.example on
// a free port) and a fresh X25519 key pair, with the server settings and the
// client's public key as the options write them.
#pragma once

#include <string>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/listener/config/auth_server.hpp"
#include "core/kernel/transport/tls13/tests/pki.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::listener::testutil {

// URL-safe Base64 without padding, as REALITY keys are written.
inline std::string UrlBase64(transport::tls13::ByteView b) {
  std::string s = convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), false);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

struct RealityDecoy {
  static constexpr const char* kServerName = "decoy.example";
  static constexpr const char* kShortID = "0123abcd";
  testsupport::TempDir tmp{"reality-decoy"};
  transport::tls13::testing::Pki pki = transport::tls13::testing::MakePki(tmp, "decoy", "ec", kServerName);
  int port = testsupport::FreePort();
  testsupport::Daemon nginx;
  transport::tls13::Bytes priv = [] {
    transport::tls13::Bytes k(32);
    transport::tls13::RandomBytes(k);
    return k;
  }();

  // Starts the decoy site, which serves "decoy page".
  bool Start() { return transport::tls13::testing::StartNginx(nginx, tmp, "nginx", pki, port, "decoy page"); }
  // The server's settings: the decoy as destination, the private key, one
  // short id and the decoy's name.
  settings::RealityConfig Server() const {
    settings::RealityConfig c;
    c.Dest = "127.0.0.1:" + std::to_string(port);
    c.PrivateKey = UrlBase64(priv);
    c.ShortID = {kShortID};
    c.ServerNames = {kServerName};
    return c;
  }
  std::string PublicKey() const {
    auto pub = transport::tls13::X25519PublicFromPrivate(priv);
    return UrlBase64(transport::tls13::Bytes(pub.begin(), pub.end()));
  }
};

}  // namespace ostrel::listener::testutil
