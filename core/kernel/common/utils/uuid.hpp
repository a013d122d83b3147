// UUIDs: random (version 4), name-based (version 5), and the mapping of a
// configured user identifier to the UUID it stands for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::utils {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};
  // 8-4-4-4-12 lower-case hexadecimal.
  std::string String() const;
  // The same text appended to out.
  void AppendTo(std::string& out) const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

// The UUID a text spells: 32 hex digits, the 36-character hyphenated form,
// either in braces, or either behind "urn:uuid:".
std::optional<UUID> ParseUUID(std::string_view s);

// A version-4 UUID from the OS's cryptographic generator: for ids that must
// not be guessed (user ids, keys).
UUID NewUUIDV4();
// A version-4 UUID from a per-thread generator seeded once from the OS: for
// ids that only have to be unique (connections, queries). Much cheaper.
UUID NewIDV4();
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// s itself when it spells a UUID, else its version-5 UUID under the all-zero
// namespace.
UUID UUIDMap(std::string_view s);

}  // namespace ostrel::utils
