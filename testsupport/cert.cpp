/*
 * Runs the openssl program through the shell and hands out the paths of the PEM files it wrote.
 * Each accessor builds its result in a function-local static, so the first call does the work,
 * concurrent first callers wait for it, and later calls return the same result, even a failed one.
 */
#include "testsupport/cert.hpp"

#include <cstdlib>

#include "testsupport/shared_folder.hpp"
#include "testsupport/tempdir.hpp"

namespace testsupport {

const CertFiles& LocalhostCert() {
  // Must stand before files, whose initializer joins paths onto it; statics are destroyed in
  // reverse order, so it also outlives files.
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

namespace {

// Makes an RSA certificate and its key in folder; whether openssl did.
bool MakeRsaCert(const std::string& folder, const std::string& recipe) {
  std::string cmd = recipe + " -keyout " + folder + "/key.pem -out " + folder + "/cert.pem >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

const CertFiles& LocalhostRsaCert() {
  static const std::string recipe =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1";
  static TempDir own("talvane-rsa-cert");
  static CertFiles files = [] {
    // Valid for two days: each day has its own, so that none expires in use.
    std::string folder = SharedFolder(DailyName("rsa_test_cert"), recipe,
                                      [](const std::string& f) { return MakeRsaCert(f, recipe); });
    bool ok = !folder.empty();
    // An empty folder means that no shared one was had. The process then makes its own, and ok
    // depends on that run alone.
    if (!ok) {
      folder = own.Path();
      ok = MakeRsaCert(folder, recipe);
    }
    return CertFiles{folder + "/cert.pem", folder + "/key.pem", ok};
  }();
  return files;
}

}  // namespace testsupport
