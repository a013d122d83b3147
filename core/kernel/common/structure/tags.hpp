// Tag texts with the key written once, for a field whose families all use
// the same key.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::structure {

// The tag text of OSTREL_DESCRIBE from the key and the families: each item of
// `families` (separated by blanks) is a family with its options
// ("inbound,omitempty" gives "inbound:key,omitempty"), or, when it holds a
// ':', a tag of its own kept as written ("proxy:-").
//   KeyTags("path", "proxy,omitempty inbound json")
//   == "proxy:path,omitempty inbound:path json:path"
inline std::string KeyTags(std::string_view key, std::string_view families) {
  std::string out;
  while (!families.empty()) {
    const std::size_t sp = families.find(' ');
    const std::string_view item = families.substr(0, sp);
    families = sp == std::string_view::npos ? std::string_view() : families.substr(sp + 1);
    if (item.empty()) continue;
    if (!out.empty()) out += ' ';
    if (item.find(':') != std::string_view::npos) {
      out += item;
      continue;
    }
    const std::size_t comma = item.find(',');
    out += item.substr(0, comma);
    out += ':';
    out += key;
    if (comma != std::string_view::npos) out += item.substr(comma);
  }
  return out;
}

// The families of an optional key of a setting both ends read: the
// outbound's, the inbound's and the JSON form.
inline constexpr std::string_view kBothEndsOptional = "proxy,omitempty inbound,omitempty json,omitempty";

// The families of an inbound key: the inbound's and the JSON form. Optional
// in both, or optional in the inbound while the JSON form always has it.
inline constexpr std::string_view kInbound = "inbound json";
inline constexpr std::string_view kInboundOptional = "inbound,omitempty json,omitempty";
inline constexpr std::string_view kInboundOptionalAlwaysInJson = "inbound,omitempty json";

// The families of an optional dial key that proxies and groups both take.
inline constexpr std::string_view kProxyAndGroupOptional = "proxy,omitempty group,omitempty";

}  // namespace ostrel::structure
