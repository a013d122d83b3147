// Standard-alphabet Base64 (RFC 4648) decoding in the two forms the kernel
// reads: padded ("=" to a multiple of 4 required) and unpadded ("=" refused).
// Both skip CR and LF anywhere and accept non-zero bits left over in the last
// character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::convert {

inline constexpr std::string_view kStdBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Error Base64Decode(std::string_view in, bool padded, std::string& out);
std::string Base64Encode(std::string_view in, bool padded = true);

// Unpadded first, then padded; the input is trimmed of white space first.
// Fails with "empty base64 input" for nothing but white space.
Error tryDecodeBase64(std::string_view data, std::string& out);

}  // namespace ostrel::convert
