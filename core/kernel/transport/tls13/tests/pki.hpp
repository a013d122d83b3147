// A throw-away PKI for the engine's tests: a root and a leaf for a name,
// made with the openssl program and copied into a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "testsupport/process.hpp"
#include "testsupport/shared_folder.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/netns.hpp"

namespace ostrel::transport::tls13::testing {

// A trust store holding every certificate of a PEM text.
inline std::shared_ptr<X509_STORE> StoreOf(const std::string& pem) {
  X509_STORE* s = X509_STORE_new();
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(s, x);
    X509_free(x);
  }
  BIO_free(b);
  return {s, X509_STORE_free};
}


inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Pki {
  std::string dir;
  std::string caPem, certPem, keyPem;  // cert: leaf then nothing else
  std::string caPath, certPath, keyPath;
};

// The openssl commands that make a root and a leaf in the current folder.
inline std::string PkiCommands(const std::string& keyAlg, const std::string& name, int days,
                               const std::string& name2) {
  std::string genkey = keyAlg == "rsa"  ? "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                       : keyAlg == "ec" ? "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"
                                        : "-algorithm ED25519";
  std::string cmd = "set -e"
                    "; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null"
                    "; openssl req -x509 -new -key ca.key -subj /CN=TestRoot -days 30 -out ca.pem "
                    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null"
                    "; openssl genpkey " + genkey + " -out leaf.key 2>/dev/null"
                    "; openssl req -new -key leaf.key -subj /CN=" + name + " -out leaf.csr 2>/dev/null"
                    "; printf 'subjectAltName=DNS:" + name + (name2.empty() ? "" : ",DNS:" + name2) + ",IP:127.0.0.1\\nextendedKeyUsage=serverAuth,clientAuth\\n' > ext.cnf"
                    "; openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile ext.cnf " +
                    (days < 0 ? std::string("-days 1 -set_serial 7 ") : "-days " + std::to_string(days) + " ") +
                    "-out leaf.pem 2>/dev/null";
  if (days < 0) {
    // An expired leaf: signed again with a validity window in the past.
    cmd += "; mkdir -p db; : > db/index; echo 01 > db/serial"
           "; printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=db/index\\nserial=db/serial\\nnew_certs_dir=db\\n"
           "default_md=sha256\\npolicy=p\\ncopy_extensions=none\\n[p]\\ncommonName=supplied\\n' > ca.cnf"
           "; openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in leaf.csr -extfile ext.cnf "
           "-startdate 20200101000000Z -enddate 20200201000000Z -out leaf.pem 2>/dev/null";
  }
  return cmd;
}

// keyAlg: "rsa", "ec" (P-256) or "ed25519". days < 0 makes an expired leaf.
// ctest runs each test case in a process of its own, and they ask for the
// same ones (an RSA key takes half a CPU second), so each is made once per
// build folder and day (testsupport::SharedFolder) and copied into tag.
inline Pki MakePki(const testsupport::TempDir& tmp, const std::string& tag, const std::string& keyAlg,
                   const std::string& name = "localhost", int days = 30, const std::string& name2 = "") {
  Pki p;
  p.dir = tmp.Join(tag);
  std::string d = p.dir;
  std::string cmd = PkiCommands(keyAlg, name, days, name2);
  std::string shared = testsupport::SharedFolder(
      testsupport::DailyName("tls13_pki") + "-" + std::to_string(std::hash<std::string>{}(cmd)), cmd,
      [&cmd](const std::string& f) { return std::system(("set -e; cd " + f + "; " + cmd).c_str()) == 0; });
  std::error_code ec;
  std::filesystem::create_directories(d, ec);
  if (shared.empty()) {
    EXPECT_EQ(std::system(("set -e; cd " + d + "; " + cmd).c_str()), 0) << cmd;
  } else {
    for (const char* f : {"ca.pem", "leaf.pem", "leaf.key"}) {
      std::filesystem::copy_file(shared + "/" + f, d + "/" + f, std::filesystem::copy_options::overwrite_existing, ec);
      EXPECT_FALSE(ec) << f << ": " << ec.message();
    }
  }
  p.caPath = d + "/ca.pem";
  p.certPath = d + "/leaf.pem";
  p.keyPath = d + "/leaf.key";
  p.caPem = ReadFile(p.caPath);
  p.certPem = ReadFile(p.certPath);
  p.keyPem = ReadFile(p.keyPath);
  return p;
}

// Starts nginx on 127.0.0.1:port with the TLS versions given and the pair of p,
// answering every request with body. False with the reason in srv.Error().
inline bool StartNginx(testsupport::Daemon& srv, const testsupport::TempDir& tmp, const std::string& tag,
                       const Pki& p, int port, const std::string& body,
                       const std::string& protocols = "TLSv1.2 TLSv1.3") {
  std::string d = tmp.Join(tag);
  std::string conf = "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                     "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " + d +
                     "/body;\n proxy_temp_path " + d + "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " +
                     d + "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n server {\n  listen 127.0.0.1:" +
                     std::to_string(port) + " ssl;\n  ssl_certificate " + p.certPath + ";\n  ssl_certificate_key " +
                     p.keyPath + ";\n  ssl_protocols " + protocols + ";\n  location / { return 200 \"" + body +
                     "\\n\"; }\n }\n}\n";
  std::string confPath = tmp.Write(tag + "/nginx.conf", conf);
  return srv.Start({testsupport::FindProgram("nginx"), "-c", confPath, "-p", d}, port, d + "/out.log");
}

}  // namespace ostrel::transport::tls13::testing
