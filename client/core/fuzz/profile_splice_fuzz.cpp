// Fuzz entry point of the profile's entries that the client copies into the
// core's configuration as they stand (the profile comes from the
// subscription's server): an entry offered must read, on its own, exactly
// as it reads inside the whole profile, or the core would run something else
// than the profile says. Checked against yaml-cpp's reading of both.
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/core/config_splice.hpp"

namespace profile_splice_fuzz {

void Check(bool ok, const char* what, std::string_view key) {
  if (!ok) {
    std::fprintf(stderr, "profile splice fuzz: %s (entry %.*s)\n", what, static_cast<int>(key.size()), key.data());
    std::abort();
  }
}

bool Same(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar() && a.Tag() == b.Tag();
    case YAML::NodeType::Sequence:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!Same(a[i], b[i])) return false;
      return true;
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      auto i = a.begin();
      auto j = b.begin();
      for (; i != a.end(); ++i, ++j)
        if (!Same(i->first, j->first) || !Same(i->second, j->second)) return false;
      return true;
    }
    default:
      return true;
  }
}

}  // namespace profile_splice_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using profile_splice_fuzz::Check;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto entries = talvane::core::StandaloneEntries(text);
  if (entries.empty()) return 0;
  // Only a profile that reads as a map gets this far in the client.
  YAML::Node whole;
  try {
    whole = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return 0;
  }
  if (!whole.IsMap()) return 0;
  const YAML::Node& profile = whole;  // look-ups that add nothing
  for (const auto& [key, entry] : entries) {
    YAML::Node alone;
    try {
      alone = YAML::Load(std::string(entry));
    } catch (const YAML::Exception&) {
      Check(false, "an offered entry does not read on its own", key);
    }
    Check(alone.IsMap() && alone.size() == 1, "an offered entry is not one key", key);
    // A key such as "null" reads as no key at all, in the profile too.
    if (alone.begin()->first.IsNull()) continue;
    Check(alone.begin()->first.Scalar() == key, "an offered entry has another key", key);
    const YAML::Node inWhole = profile[key];
    Check(inWhole.IsDefined(), "an offered key is not in the profile", key);
    Check(profile_splice_fuzz::Same(alone.begin()->second, inWhole), "an offered entry reads otherwise alone", key);
  }
  return 0;
}
