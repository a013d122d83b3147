// The kernel's wording of a failed certificate check, one for both of its
// TLS engines (OpenSSL's and its own), so a refused server reads the same
// whichever engine dialled it.
#pragma once

#include <ctime>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"

typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace ostrel::x509 {

// "tls: failed to verify certificate: x509: ..." for the failure v holds
// after X509_verify_cert; leaf is the chain's first certificate, at the time
// checked against and name the peer name that was wanted.
Error VerifyError(X509_STORE_CTX* v, X509* leaf, std::time_t at, std::string_view name);

}  // namespace ostrel::x509
