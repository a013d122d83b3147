// The structure tags of the configuration records, shared by the files that
// describe them.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::config {

// "yaml:key json:key" with the JSON options, the usual tag of a raw field.
inline std::string K(std::string_view key, std::string_view jsonOpts = "") {
  std::string t = "yaml:" + std::string(key) + " json:" + std::string(key);
  if (!jsonOpts.empty()) t += "," + std::string(jsonOpts);
  return t;
}

// The YAML key alone: the JSON form then uses the field's name.
inline std::string Y(std::string_view key) { return "yaml:" + std::string(key); }

}  // namespace ostrel::config
