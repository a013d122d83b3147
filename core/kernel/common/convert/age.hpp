// age (age-encryption.org/v1) decryption with X25519 identities,
// binary or in the ASCII armour. DecryptBytes is the step every configuration
// and provider text goes through before YAML: armoured text is opened with
// the given identities, anything else passes unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::age {

// The begin line of an armoured age file.
inline constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";

// One recipient stanza of a file header.
struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::string body;
};

// One way of unwrapping a file key from a recipient stanza.
class Identity {
 public:
  virtual ~Identity() = default;
  // Looks for a stanza this identity opens and gives its 16-byte file key.
  // None for it: nil error and an empty key. A malformed stanza of its own
  // type is an error, which ends the decryption. The caller wipes the key.
  virtual errors::Result<std::string> Unwrap(const std::vector<Stanza>& stanzas) const = 0;
};
using IdentityPtr = std::shared_ptr<const Identity>;

// An "AGE-SECRET-KEY-1..." key (Bech32, case-insensitive).
errors::Result<IdentityPtr> ParseX25519Identity(std::string_view text);
// The "age1..." recipient of such a key.
errors::Result<std::string> X25519Recipient(std::string_view secretKey);

// An identity file: one key per line, "#" comments and empty lines skipped.
// Error "no identities found" when it holds none.
errors::Result<std::vector<IdentityPtr>> parseIdentities(std::string_view text);

// Opens an age file (binary or armoured) with the identities. Errors: "no
// identities specified", "no identity matched any of the recipients", header
// and payload faults. No plaintext comes back on any error.
errors::Result<std::string> Decrypt(std::string_view file, const std::vector<IdentityPtr>& identities);

// Unless data begins with the armour begin line, data comes back unchanged.
// Otherwise every identity text is parsed (the first failure is returned)
// and the armoured file is opened with all of them.
errors::Result<std::string> DecryptBytes(std::string_view data, const std::vector<std::string>& identities);

}  // namespace ostrel::age
