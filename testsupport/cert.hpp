// Self-signed certificates for the tests and benchmarks.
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

// An RSA-2048 certificate for localhost and 127.0.0.1. Making its key takes
// about half a CPU second, so it is made once per build folder and shared
// by the test processes (SharedFolder), or once per process where that
// folder cannot be made. Read only; a test that needs it in a folder of its
// own copies it.
const CertFiles& LocalhostRsaCert();

}  // namespace testsupport
