// The effective configuration's YAML with some of the profile's large
// top-level entries (its proxies, groups, rules, when the builder left them
// as the core read them) copied from the stored text instead of emitted
// again: the client does not write 50,000 rules through the emitter, and the
// core, which keeps its read of the profile's entries, does not read them a
// second time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvane::core {

// The top-level entries of a profile's text that read the same wherever
// they stand: by key, the entry's bytes from its key line to the next key.
// An entry with an anchor, alias or tag, or a quoted text or flow that does
// not close on its line, is left out; nothing at all when the text is not a
// block map of distinct plain keys.
std::map<std::string, std::string_view, std::less<>> StandaloneEntries(std::string_view text);

// The YAML of config, in its key order; each key of `keys` that entries has
// written as that entry's text, after the others when config lacks it.
std::string EncodeSpliced(nlohmann::ordered_json config,
                          const std::map<std::string, std::string_view, std::less<>>& entries,
                          const std::vector<std::string>& keys);

}  // namespace talvane::core
