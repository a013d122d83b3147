#include "testsupport/cert.hpp"

#include <cstdlib>

#include "testsupport/tempdir.hpp"

namespace testsupport {

const CertFiles& LocalhostCert() {
  static TempDir dir("talvane-cert");
  static CertFiles files = [] {
    CertFiles f{dir.Join("cert.pem"), dir.Join("key.pem"), false};
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + f.key + " -out " + f.cert + " >/dev/null 2>&1";
    f.ok = std::system(cmd.c_str()) == 0;
    return f;
  }();
  return files;
}

}  // namespace testsupport
