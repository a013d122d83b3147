/*
 * Turns the server's DER certificates into OpenSSL objects and decides whether the leaf may be
 * trusted. VerifyChain parses the whole chain first, so even a pinned or skipped check fails on a
 * malformed certificate. A pin is then tried before skipVerify, and Check runs the OpenSSL
 * verification for the paths that need a root.
 */
#include "core/kernel/transport/tls13/verify.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <ctime>
#include <string>
#include <vector>

#include "core/kernel/common/x509/verify_error.hpp"

namespace ostrel::transport::tls13 {

// Built on the first call and never freed, so callers share one store and must not free it.
X509_STORE* SystemRoots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    return s;
  }();
  return store;
}

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

void SetPeerName(X509_VERIFY_PARAM* param, std::string_view name) {
  if (name.empty()) return;
  std::string n(name);
  boost::system::error_code ec;
  boost::asio::ip::make_address(n, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, n.c_str());
  } else {
    // Refuses certificate names such as f*.example.com, while *.example.com still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, n.c_str(), n.size());
  }
}

// Verifies leaf against store with intermediates.
Error Check(X509* leaf, const std::vector<X509*>& inter, X509_STORE* store, std::string_view name,
            std::optional<std::time_t> at) {
  STACK_OF(X509)* sk = sk_X509_new_null();
  // The stack borrows the certificates, which the caller keeps alive; sk_X509_free below releases
  // only the stack.
  for (X509* x : inter) sk_X509_push(sk, x);
  X509_STORE_CTX* v = X509_STORE_CTX_new();
  Error failure;
  if (X509_STORE_CTX_init(v, store, leaf, sk) != 1) {
    failure = Error::New("tls: failed to verify certificate");
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(v);
    SetPeerName(param, name);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (at) X509_VERIFY_PARAM_set_time(param, *at);
    if (X509_verify_cert(v) != 1) failure = x509::VerifyError(v, leaf, at ? *at : std::time(nullptr), name);
  }
  // The context refers to the stack, so it goes first, and only after VerifyError has read it.
  X509_STORE_CTX_free(v);
  sk_X509_free(sk);
  return failure;
}

}  // namespace

Error VerifyChain(const std::vector<Bytes>& chain, std::string_view serverName, bool skipVerify,
                  const std::optional<std::array<std::uint8_t, 32>>& pin, X509_STORE* store,
                  std::optional<std::time_t> at) {
  if (chain.empty()) return Error::New("tls: no certificate from the server");
  std::vector<X509Ptr> certs;
  for (const auto& der : chain) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it parsed, so p short of the end means trailing bytes, which are
    // refused too.
    if (!x || p != der.data() + der.size()) {
      X509_free(x);
      return Error::New("tls: failed to parse certificate from server");
    }
    certs.emplace_back(x);
  }
  if (pin) {
    for (std::size_t i = 0; i < certs.size(); ++i) {
      Bytes d = Digest(HashKind::kSha256, chain[i]);
      if (!SecretEqual(d, *pin)) continue;
      // A pinned leaf is accepted at once, without looking at its name or dates.
      if (i == 0) return {};
      // The pinned certificate is the only root the leaf may chain up to.
      X509_STORE* own = X509_STORE_new();
      X509_STORE_add_cert(own, certs[i].get());
      std::vector<X509*> inter;
      // With the pin on certificate 2, only certificate 1 is offered as an intermediate, and those
      // after the pin are ignored.
      for (std::size_t j = 1; j < i; ++j) inter.push_back(certs[j].get());
      Error failure = Check(certs[0].get(), inter, own, serverName, at);
      X509_STORE_free(own);
      return failure;
    }
    return Error::New("certificate fingerprints do not match");
  }
  if (skipVerify) return {};
  std::vector<X509*> inter;
  for (std::size_t j = 1; j < certs.size(); ++j) inter.push_back(certs[j].get());
  return Check(certs[0].get(), inter, store ? store : SystemRoots(), serverName, at);
}

}  // namespace ostrel::transport::tls13
