/*
 * Zeroes buffers through OpenSSL, skipping the call for empty ones.
 */
#include <openssl/crypto.h>

#include "core/kernel/common/convert/decrypt.hpp"

namespace ostrel::convert {

void SecureZero(void* p, std::size_t n) {
  if (n) OPENSSL_cleanse(p, n);
}

}  // namespace ostrel::convert
