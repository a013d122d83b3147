// The YAML writer for the core's effective configuration: block style,
// two-space indent, texts always double-quoted (or a literal block when they
// span lines), so that no text can re-read as a number, boolean or null.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace talvane {

class Yaml {
 public:
  // YAML text ending with a line break.
  static std::string Encode(const nlohmann::ordered_json& value);
};

}  // namespace talvane
