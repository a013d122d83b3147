#include "core/kernel/transport/tls13/verify.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <ctime>
#include <string>
#include <vector>

namespace ostrel::tls13 {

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
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, n.c_str(), n.size());
  }
}

std::string TimeText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void Names(X509* x, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      int n = ASN1_STRING_length(g->d.iPAddress);
      const unsigned char* p = ASN1_STRING_get0_data(g->d.iPAddress);
      boost::asio::ip::address a;
      if (n == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(p, p + 4, b.begin());
        a = boost::asio::ip::address_v4(b);
      } else if (n == 16) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(p, p + 16, b.begin());
        a = boost::asio::ip::address_v6(b);
      } else {
        continue;
      }
      ips.push_back(a.to_string());
    }
  }
  GENERAL_NAMES_free(sans);
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The kernel's wording of a failed check, the same as its OpenSSL client's.
std::string Why(X509_STORE_CTX* v, X509* leaf, std::time_t t, std::string_view name) {
  int code = X509_STORE_CTX_get_error(v);
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      X509* c = X509_STORE_CTX_get_current_cert(v);
      if (!c) c = leaf;
      if (code == X509_V_ERR_CERT_HAS_EXPIRED)
        return "x509: certificate has expired or is not yet valid: current time " + TimeText(t) + " is after " +
               TimeText(X509_get0_notAfter(c));
      return "x509: certificate has expired or is not yet valid: current time " + TimeText(t) + " is before " +
             TimeText(X509_get0_notBefore(c));
    }
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      std::vector<std::string> dns, ips;
      Names(leaf, dns, ips);
      if (code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        if (ips.empty())
          return "x509: cannot validate certificate for " + std::string(name) + " because it doesn't contain any IP SANs";
        return "x509: certificate is valid for " + Join(ips) + ", not " + std::string(name);
      }
      if (dns.empty()) return "x509: certificate is not valid for any names, but wanted to match " + std::string(name);
      return "x509: certificate is valid for " + Join(dns) + ", not " + std::string(name);
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_INVALID_PURPOSE:
      return "x509: certificate specifies an incompatible key usage";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(code);
  }
}

// Verifies leaf against store with intermediates; an empty text is success.
std::string Check(X509* leaf, const std::vector<X509*>& inter, X509_STORE* store, std::string_view name,
                  std::optional<std::time_t> at) {
  STACK_OF(X509)* sk = sk_X509_new_null();
  for (X509* x : inter) sk_X509_push(sk, x);
  X509_STORE_CTX* v = X509_STORE_CTX_new();
  std::string failure;
  if (X509_STORE_CTX_init(v, store, leaf, sk) != 1) {
    failure = "tls: failed to verify certificate";
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(v);
    SetPeerName(param, name);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (at) X509_VERIFY_PARAM_set_time(param, *at);
    if (X509_verify_cert(v) != 1)
      failure = "tls: failed to verify certificate: " + Why(v, leaf, at ? *at : std::time(nullptr), name);
  }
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
      if (i == 0) return {};
      // The pinned certificate is the only root the leaf may chain up to.
      X509_STORE* own = X509_STORE_new();
      X509_STORE_add_cert(own, certs[i].get());
      std::vector<X509*> inter;
      for (std::size_t j = 1; j < i; ++j) inter.push_back(certs[j].get());
      std::string failure = Check(certs[0].get(), inter, own, serverName, at);
      X509_STORE_free(own);
      if (failure.empty()) return {};
      return Error::New(failure);
    }
    return Error::New("certificate fingerprints do not match");
  }
  if (skipVerify) return {};
  std::vector<X509*> inter;
  for (std::size_t j = 1; j < certs.size(); ++j) inter.push_back(certs[j].get());
  std::string failure = Check(certs[0].get(), inter, store ? store : SystemRoots(), serverName, at);
  if (!failure.empty()) return Error::New(failure);
  return {};
}

}  // namespace ostrel::tls13
