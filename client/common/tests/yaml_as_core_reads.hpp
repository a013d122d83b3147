// A YAML document as the core reads it, in JSON: quoted scalars are texts,
// plain ones resolve to the YAML core types (integers past the signed range
// as unsigned ones). For checks of what the client writes.
#pragma once

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace talvane::testing {

inline nlohmann::ordered_json YamlAsCoreReads(const YAML::Node& n) {
  using Json = nlohmann::ordered_json;
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Json o = Json::object();
      for (const auto& kv : n) o[kv.first.Scalar()] = YamlAsCoreReads(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (const auto& item : n) a.push_back(YamlAsCoreReads(item));
      return a;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (n.Tag() == "!") return s;
      if (s == "true" || s == "false") return s == "true";
      if (s == "null" || s == "~") return nullptr;
      if (s == ".nan") return std::nan("");
      for (int kind = 0; kind < 3; ++kind) {
        try {
          size_t used = 0;
          if (kind == 0) {
            const long long i = std::stoll(s, &used);
            if (used == s.size()) return i;
          } else if (kind == 1) {
            const unsigned long long u = std::stoull(s, &used);
            if (used == s.size() && s[0] != '-') return u;
          } else {
            // As the core: a subnormal is read, past the range it is
            // infinite or zero.
            double d = 0;
            const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
            if (r.ptr == s.data() + s.size() && r.ec == std::errc()) return d;
            if (r.ptr == s.data() + s.size() && r.ec == std::errc::result_out_of_range)
              return std::strtod(s.c_str(), nullptr);
          }
        } catch (...) {
        }
      }
      return s;
    }
    default:
      return nullptr;
  }
}

}  // namespace talvane::testing
