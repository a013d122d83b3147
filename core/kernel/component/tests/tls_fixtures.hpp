// Small certificate fixtures for the TLS tests: a private CA, leaves it
// signs (names, validity chosen per case), PEM and DER forms, and an
// openssl s_server peer.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::tlstest {

struct Issued {
  std::string certPEM, keyPEM, der;
};

// Copies the bytes out, because BIO_get_mem_data points into the BIO's own buffer and the callers
// free the BIO right after.
inline std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// A P-256 key pair and a certificate for it. issuer null: self-signed.
// names: "DNS:x" or "IP:1.2.3.4" entries; days relative to now.
class CertMaker {
 public:
  // The setters return the object itself, so a case can be written as one chain. By default the
  // certificate is a leaf valid from yesterday until 30 days from now; Days(-10, -1) gives one
  // that ran out yesterday.
  struct Options {
    std::string cn = "test";
    std::vector<std::string> names;
    long fromDays = -1, toDays = 30;
    bool ca = false;
    Options& Cn(std::string v) { cn = std::move(v); return *this; }
    Options& Names(std::vector<std::string> v) { names = std::move(v); return *this; }
    Options& Days(long from, long to) { fromDays = from; toDays = to; return *this; }
    Options& Ca() { ca = true; return *this; }
  };

  // The issuer is only read while this runs and no pointer to it is kept, so it may be destroyed
  // before the certificate it signed. For a chain that verifies it must have been made with Ca().
  CertMaker(const Options& s, const CertMaker* issuer = nullptr) {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    x_ = X509_new();
    X509_set_version(x_, X509_VERSION_3);
    // Shared by all instances in the process, so that certificates of one issuer differ in serial
    // number; the first gets 1001.
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(x_), ++serial);
    std::time_t now = std::time(nullptr);
    ASN1_TIME_adj(X509_getm_notBefore(x_), now, static_cast<int>(s.fromDays), 0);
    ASN1_TIME_adj(X509_getm_notAfter(x_), now, static_cast<int>(s.toDays), 0);
    X509_NAME* name = X509_get_subject_name(x_);
    // The name is the certificate's own, not a copy, so the entry lands in the subject directly.
    // It must be filled before the self-signed case uses it as the issuer name below.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x_, issuer ? X509_get_subject_name(issuer->x_) : name);
    X509_set_pubkey(x_, key_);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Tells the extension builder which certificate is the issuer and which the subject; a
    // self-signed one is both.
    X509V3_set_ctx(&ctx, issuer ? issuer->x_ : x_, x_, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& v) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v.c_str());
      // X509_add_ext stores a copy, so the extension made here still has to be freed.
      X509_add_ext(x_, e, -1);
      X509_EXTENSION_free(e);
    };
    add(NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (s.ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!s.names.empty()) {
      std::string v;
      for (const auto& n : s.names) v += (v.empty() ? "" : ",") + n;
      add(NID_subject_alt_name, v);
    }
    // Must stay last, since the signature covers all the fields and extensions set above.
    X509_sign(x_, issuer ? issuer->key_ : key_, EVP_sha256());
  }
  ~CertMaker() {
    X509_free(x_);
    EVP_PKEY_free(key_);
  }
  // The object owns two raw OpenSSL pointers; a copy would free them a second time.
  CertMaker(const CertMaker&) = delete;
  CertMaker& operator=(const CertMaker&) = delete;

  std::string CertPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x_);
    std::string s = BioText(b);
    BIO_free(b);
    return s;
  }
  std::string KeyPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written as unencrypted PKCS#8.
    PEM_write_bio_PKCS8PrivateKey(b, key_, nullptr, nullptr, 0, nullptr, nullptr);
    std::string s = BioText(b);
    BIO_free(b);
    return s;
  }
  std::string EncryptedKeyPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    // The 6 is the length of pass without its terminating zero.
    PEM_write_bio_PKCS8PrivateKey(b, key_, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr);
    std::string s = BioText(b);
    BIO_free(b);
    return s;
  }
  std::string DER() const {
    // The first call, with no buffer, only returns the length. The second writes and moves p past
    // the end, which is why p is a variable of its own.
    int n = i2d_X509(x_, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(x_, &p);
    return out;
  }

 private:
  X509* x_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

// What the throw-away pair tests look at in a certificate.
struct CertFacts {
  std::string keyType, subject;
  int extensions = 0, bits = 0;
  double daysBefore = 0, daysAfter = 0;  // validity around now
};
inline CertFacts Facts(const std::string& der) {
  CertFacts f;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Bytes that do not parse give empty strings and zeros, not an error.
  if (!x) return f;
  f.keyType = EVP_PKEY_get0_type_name(X509_get0_pubkey(x));
  f.bits = EVP_PKEY_get_bits(X509_get0_pubkey(x));
  char buf[256] = {0};
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  f.subject = buf;
  f.extensions = X509_get_ext_count(x);
  int d = 0, s = 0;
  // A null time stands for now, and the difference runs from the first time to the second. Both
  // results are therefore positive for a certificate in force: one that began 36 hours ago gives d
  // = 1 and s = 43200, so 1.5 days.
  ASN1_TIME_diff(&d, &s, X509_get0_notBefore(x), nullptr);
  f.daysBefore = d + s / 86400.0;
  ASN1_TIME_diff(&d, &s, nullptr, X509_get0_notAfter(x));
  f.daysAfter = d + s / 86400.0;
  X509_free(x);
  return f;
}

// openssl s_server on 127.0.0.1 serving cert/key; extra arguments appended.
struct SServer {
  testsupport::Daemon d;
  int port = 0;
  // False means that no openssl program was found or that the daemon did not start. The port is
  // chosen here, so read it only after the call.
  bool Start(const testsupport::TempDir& dir, const std::string& certPEM, const std::string& keyPEM,
             std::vector<std::string> extra = {}) {
    std::string openssl = testsupport::FindProgram("openssl");
    if (openssl.empty()) return false;
    // The count goes up here and is reused for the key and the log, so a second Start on the same
    // object gets its own files.
    std::string cert = dir.Write("srv-" + std::to_string(++n_) + ".crt", certPEM);
    std::string key = dir.Write("srv-" + std::to_string(n_) + ".key", keyPEM);
    port = testsupport::FreePort();
    std::vector<std::string> argv{openssl, "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                                  "-cert", cert, "-key", key};
    // s_server takes the leaf from -cert and the rest of the chain from here.
    if (certPEM.find("-----BEGIN CERTIFICATE-----", 1) != std::string::npos) {
      // The search starts at offset 1 to pass over the marker at the very beginning, so a hit
      // means a second certificate in the text.
      argv.push_back("-cert_chain");
      argv.push_back(cert);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return d.Start(argv, port, dir.Join("s_server-" + std::to_string(n_) + ".log"));
  }

 private:
  int n_ = 0;
};

// Our TLS server answering every request head with "204 No Content" (for
// clients that send HEAD, which s_server -www leaves unanswered).
class TLSNoContentServer {
 public:
  TLSNoContentServer(const std::string& certPEM, const std::string& keyPEM) {
    auto [loader, lerr] = tls::NewTLSKeyPairLoader(certPEM, keyPEM);
    auto cfg = std::make_shared<tls::ServerConfig>();
    cfg->Certificate = loader;
    auto [sctx, serr] = tls::NewServerContext(cfg);
    auto [ln, err] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // On failure ln_ stays null and Port() returns 0, which is how a test can tell.
    if (lerr || serr || err) return;
    ln_ = ln;
    // The loop holds its own references to the listener and the context and does not use this
    // object. It ends when the destructor closes the listener and Accept fails.
    rt::Spawn(rt::NewStrand(), Loop(ln_, sctx), "test tls 204");
  }
  ~TLSNoContentServer() {
    if (ln_) ln_->Close();
  }
  int Port() const { return ln_ ? ln_->LocalAddr().Port() : 0; }

 private:
  static Task<void> Loop(net::ListenerPtr ln, tls::ServerContextPtr sctx) {
    for (;;) {
      auto a = co_await ln->Accept();
      if (a.err()) co_return;
      rt::Spawn(a.value()->GetExecutor(), Serve(tls::NewServerConn(a.value(), sctx)), "test tls 204 conn");
    }
  }
  static Task<void> Serve(std::shared_ptr<tls::Conn> c) {
    std::string got;
    std::array<std::byte, 2048> buf;
    for (;;) {
      auto r = co_await c->Read(buf);
      if (r.err()) break;
      got.append(reinterpret_cast<const char*>(buf.data()), r.value());
      std::size_t end;
      // Bytes are gathered across reads, so a head split between two reads is still found. The
      // loop also answers several heads that arrive in one read. Whatever follows a head is taken
      // as the start of the next one, so requests must have no body.
      while ((end = got.find("\r\n\r\n")) != std::string::npos) {
        got.erase(0, end + 4);
        std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        auto w = co_await c->Write(std::as_bytes(std::span(reply)));
        if (w.err()) break;
      }
    }
    c->Close();
  }
  net::ListenerPtr ln_;
};

}  // namespace ostrel::tlstest
