// The per-install token: only the helper's user (and root) can read it, so a
// request that carries it comes from that user whatever socket it arrives
// through, and a helper that can sign a challenge with it is the real one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvane::helper {

inline constexpr const char* kDefaultTokenFile = "/etc/talvane/helper.token";

// Carries the token on every route but /ping.
inline constexpr const char* kTokenHeader = "X-Talvane-Token";
// A client's random challenge on /ping, and the helper's answer to it.
inline constexpr const char* kChallengeHeader = "X-Talvane-Challenge";
inline constexpr const char* kProofHeader = "X-Talvane-Proof";

struct TokenRead {
  std::string token;  // empty on failure
  std::string error;
};

// Reads the token file: a regular file (not a link) owned by root or by
// owner_uid that grants nothing to group or others, holding 64 hex digits.
TokenRead ReadTokenFile(const std::string& path, uid_t owner_uid);

// Creates the token file with a fresh random token, readable only by uid
// (and root); an existing file is left as it is. Empty on success, else why.
std::string CreateTokenFile(const std::string& path, uid_t uid);

// n random bytes as 2n lowercase hex digits; empty when no randomness.
std::string RandomHex(size_t n);

// Equal lengths and every byte equal, in time that depends only on the length.
bool TokenEquals(std::string_view got, std::string_view want);

// A challenge is 32 to 128 hex digits.
bool ValidChallenge(std::string_view challenge);

// The helper's answer to a challenge on the port it listens on: the proof
// binds the port, so an impostor on another port cannot relay the real
// helper's answer.
std::string ProofFor(std::string_view token, std::string_view challenge, uint16_t port);

}  // namespace talvane::helper
