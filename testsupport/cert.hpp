// A self-signed certificate for the QUIC tests and benchmarks.
#pragma once

#include <string>

namespace testsupport {

struct CertFiles {
  std::string cert, key;  // PEM files
  bool ok = false;        // false when openssl could not make them
};

// A P-256 certificate for localhost and 127.0.0.1, made with the openssl
// program once per process and kept in a temporary folder until exit.
const CertFiles& LocalhostCert();

}  // namespace testsupport
