/*
 * Writes a configuration as YAML one top-level key at a time, so that stored text can take the
 * place of emitted text for chosen keys. StandaloneEntries yields views of the profile's text,
 * which has to outlive the map and the EncodeSpliced call that uses it.
 */
#include "client/core/config_splice.hpp"

#include <algorithm>
#include <utility>

#include "client/common/yaml.hpp"
#include "pipe/yaml_lines.hpp"

namespace talvane::core {

std::map<std::string, std::string_view, std::less<>> StandaloneEntries(std::string_view text) {
  std::map<std::string, std::string_view, std::less<>> out;
  for (const pipe::yaml_lines::TopEntry& e : pipe::yaml_lines::StandaloneEntries(text))
    out.emplace(std::string(e.key), e.text);
  return out;
}

std::string EncodeSpliced(nlohmann::ordered_json config,
                          const std::map<std::string, std::string_view, std::less<>>& entries,
                          const std::vector<std::string>& keys) {
  if (!config.is_object()) return Yaml::Encode(config);
  std::string out;
  for (auto& [key, value] : config.items()) {
    // A key that is not asked for, or has no stored entry, goes through the emitter.
    const auto it = std::find(keys.begin(), keys.end(), key) != keys.end() ? entries.find(key) : entries.end();
    if (it != entries.end()) {
      out += it->second;
      // The last entry of a text may lack its line break, and the next key would run on in its
      // line.
      if (out.back() != '\n') out += '\n';
      continue;
    }
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one[key] = std::move(value);
    out += Yaml::Encode(one);
  }
  // An entry the configuration has no key for still belongs in it.
  for (const std::string& key : keys) {
    const auto it = entries.find(key);
    // The loop above moved values out but left the keys, so contains still tells what was written.
    if (it == entries.end() || config.contains(key)) continue;
    out += it->second;
    if (out.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace talvane::core
