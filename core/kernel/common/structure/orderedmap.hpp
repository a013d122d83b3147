// Ordered maps in option records and the raw configuration: read from a
// mapping in document order, written to JSON in insertion order. An absent
// map writes null.
#pragma once

#include "core/kernel/common/orderedmap/json.hpp"
#include "core/kernel/common/orderedmap/orderedmap.hpp"
#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::orderedmap {

// Values of the generic tree go to and from JSON by the tree's own rules.
template <>
struct JsonCodec<structure::Value> {
  static Error Decode(const nlohmann::ordered_json& j, structure::Value& out) {
    out = structure::FromJSON(j);
    return Error();
  }
  static Error Encode(const structure::Value& v, nlohmann::ordered_json& out) {
    out = structure::ToJSON(v);
    return Error();
  }
};

}  // namespace ostrel::orderedmap

namespace ostrel::structure {

template <class V>
struct Codec<orderedmap::OrderedMap<V>> {
  using Map = orderedmap::OrderedMap<V>;
  static constexpr std::string_view kKind = "map";
  static constexpr bool kNullable = true;
  static std::string TypeName() { return "*orderedmap.OrderedMap[string," + Codec<V>::TypeName() + "]"; }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, Map& out) {
    if (!s.IsMap()) {
      if (c.Yaml())
        return detail::ErrorAt(c, s, "pipeline must contain YAML mapping, has " +
                                         std::to_string(s.IsSeq() ? 2 : 8));
      return detail::ExpectedMap(c, p, s);
    }
    std::vector<std::string> errs;
    // Present from now on, even when the mapping is empty; entries already
    // in the map stay.
    if (!out.Initialized()) (void)out.SetFromJSON("{}");
    for (const auto& e : s.AsMap()) {
      std::string key = e.key.ScalarText();
      V val{};
      if (Error err = DecodeInto(c, detail::KeyPath(p, key), e.value, val)) {
        if (c.Yaml()) return err;
        errs.push_back(err.Text());
        continue;
      }
      out.Set(std::move(key), std::move(val));
    }
    return detail::JoinErrors(errs);
  }
  static void Encode(const Map& m, const detail::EncodeCtx& e, Json& out) {
    if (!m.Initialized()) {
      out = nullptr;
      return;
    }
    out = Json::object();
    for (auto* p = m.Oldest(); p; p = p->Next()) {
      Json j;
      Codec<V>::Encode(p->Value, e, j);
      out[p->Key] = std::move(j);
    }
  }
  static bool IsZero(const Map& m) { return m.Len() == 0; }
};

}  // namespace ostrel::structure
