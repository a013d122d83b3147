// A configuration read entry by entry: each top-level key of a block map
// read on its own. The host keeps the entries of the profile the client
// read back, and the configuration it builds from them, which repeats most
// of the profile's lines as they were, takes those entries from there
// instead of reading the same text again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/config/raw_config.hpp"

namespace talvane::core {

struct ReadEntry {
  std::string key;
  // The entry's bytes (its key line to the next key's, one final line break
  // left out) as a size and a hash.
  std::size_t size = 0;
  std::size_t hash = 0;
  // Whether it reads the same in any document (no anchor or alias, nothing
  // open at its end); only such an entry is taken into another.
  bool standsAlone = false;
  ostrel::structure::MapEntry entry;
};
using ReadEntries = std::vector<ReadEntry>;

// The entries of text, in their order, from one read of the whole; nothing
// when text is not a block map of distinct plain keys at the start of their
// lines, or the read does not give exactly those keys.
std::optional<ReadEntries> ReadByEntries(std::string_view text);

// raw as UnmarshalRawConfig makes it, from entries: the defaults, the
// entries over them, the port checks. The entries stay as they were.
ostrel::Error DecodeEntries(ReadEntries& entries, ostrel::config::RawConfig& raw);

// UnmarshalRawConfig of text, taking every entry of text whose key and bytes
// are those of an entry of known that stands alone from known (moved out)
// and reading only the others. Anything it cannot take apart is read whole, and so is a text that
// fails, so that its error is the one of the whole read.
ostrel::Error UnmarshalReusing(std::string_view text, ReadEntries& known, ostrel::config::RawConfig& raw);

}  // namespace talvane::core
