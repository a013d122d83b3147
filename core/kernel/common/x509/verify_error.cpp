/*
 * Turns the error code left in an OpenSSL verification context into one readable line. VerifyError
 * adds the outer prefix and Why picks the wording: time errors quote the time checked against and
 * the certificate's bound, name mismatches list what the leaf does cover, and other codes without
 * their own text use OpenSSL's. The check is not run again, so the context must still hold its
 * outcome.
 */
#include "core/kernel/common/x509/verify_error.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace ostrel::x509 {

namespace {

// Formats in UTC, which the literal Z in the pattern relies on.
std::string TimeText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A missing or unreadable time becomes "?", so the message can still be built.
std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The DNS and IP names of a certificate.
void Names(X509* x, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  // The decoded list is a fresh allocation, freed below; it is null when the extension is absent
  // or does not decode, and the loop then does nothing.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      // The length is passed explicitly because ASN.1 string data need not end in a NUL.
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
        // An address that is neither 4 nor 16 bytes long is left out of the list.
        continue;
      }
      ips.push_back(a.to_string());
    }
  }
  GENERAL_NAMES_free(sans);
  // Empties the thread's whole OpenSSL error queue, so a failed decode cannot be mistaken for the
  // error of a later call.
  ERR_clear_error();
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string Why(X509_STORE_CTX* v, X509* leaf, std::time_t t, std::string_view name) {
  int code = X509_STORE_CTX_get_error(v);
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      X509* c = X509_STORE_CTX_get_current_cert(v);
      // The context may name no current certificate; the leaf then supplies the date.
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
      // Names are read from the leaf, since the wanted peer name is matched against it and not
      // against its issuers.
      Names(leaf, dns, ips);
      if (code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        if (ips.empty())
          return "x509: cannot validate certificate for " + std::string(name) + " because it doesn't contain any IP SANs";
        return "x509: certificate is valid for " + Join(ips) + ", not " + std::string(name);
      }
      if (dns.empty()) return "x509: certificate is not valid for any names, but wanted to match " + std::string(name);
      return "x509: certificate is valid for " + Join(dns) + ", not " + std::string(name);
    }
    // These codes share one wording: the chain did not lead to a trusted root.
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

}  // namespace

Error VerifyError(X509_STORE_CTX* v, X509* leaf, std::time_t at, std::string_view name) {
  return Error::New("tls: failed to verify certificate: " + Why(v, leaf, at, name));
}

}  // namespace ostrel::x509
