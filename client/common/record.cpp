/*
 * Prints reals, and compares and hashes whole JSON trees. Equality and hash walk objects and
 * arrays in the same way and must change together, since values that compare equal have to hash
 * equal. An integer and a real meet in the double codec, so 1 equals 1.0 and both hash alike.
 */
#include "client/common/record.hpp"

#include <cstdio>

namespace talvane {

void Codec<double>::Print(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  // Whole values keep one decimal, so 3 prints as 3.0 and 0.1 goes to dump() below.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    out += buf;
    return;
  }
  out += Json(v).dump();
}

bool JsonDeepEqual(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float())
      return Codec<double>::Equal(a.get<double>(), b.get<double>());
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The == of ordered_json minds key order, so entries are looked up by key instead.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !JsonDeepEqual(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!JsonDeepEqual(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

size_t JsonDeepHash(const Json& v) {
  if (v.is_number()) return Codec<double>::Hash(v.get<double>());
  if (v.is_object()) {
    size_t h = 7;
    for (auto it = v.begin(); it != v.end(); ++it) h += HashMix(std::hash<std::string>{}(it.key()), JsonDeepHash(*it));
    return h;
  }
  if (v.is_array()) {
    size_t h = 11;
    for (const auto& e : v) h = HashMix(h, JsonDeepHash(e));
    return h;
  }
  return std::hash<std::string>{}(v.dump());
}

}  // namespace talvane
