// The JSON form of OrderedMap: an object whose keys keep their order.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "core/kernel/common/orderedmap/orderedmap.hpp"

namespace ostrel::orderedmap {

// How a value is read from and written to JSON; the default uses nlohmann's
// conversion of V. Numbers arrive as 64-bit reals.
template <class V>
struct JsonCodec {
  static Error Decode(const nlohmann::ordered_json& j, V& out) {
    try {
      out = j.template get<V>();
      return Error();
    } catch (const nlohmann::json::exception& e) {
      return Error::New(e.what());
    }
  }
  static Error Encode(const V& v, nlohmann::ordered_json& out) {
    try {
      out = nlohmann::ordered_json(v);
      return Error();
    } catch (const nlohmann::json::exception& e) {
      return Error::New(e.what());
    }
  }
};

namespace detail {
// Reads the pairs of one JSON object in order, calling onPair for each; bytes
// after its closing brace are not looked at.
Error ReadJsonObject(std::string_view data,
                     const std::function<Error(std::string, nlohmann::ordered_json)>& onPair);
// Writes v as the standard Go-style JSON writer does: maps with sorted keys,
// <, > and & escaped, reals in their shortest form.
Error WriteJson(const nlohmann::ordered_json& v, std::string& out);
}  // namespace detail

template <class V>
Error OrderedMap<V>::SetFromJSON(std::string_view data) {
  initialize();
  return detail::ReadJsonObject(data, [this](std::string key, nlohmann::ordered_json j) {
    V value{};
    if (Error err = JsonCodec<V>::Decode(j, value)) return err;
    Set(std::move(key), std::move(value));
    return Error();
  });
}

template <class V>
errors::Result<std::string> OrderedMap<V>::AsJSON() const {
  if (!pairs_) return {"null", {}};
  std::string s = "{";
  for (auto* p = oldest_; p; p = p->next_) {
    if (p != oldest_) s += ',';
    if (Error err = detail::WriteJson(nlohmann::ordered_json(p->Key), s)) return err;
    s += "\n:";
    nlohmann::ordered_json j;
    if (Error err = JsonCodec<V>::Encode(p->Value, j)) return err;
    if (Error err = detail::WriteJson(j, s)) return err;
    s += '\n';
  }
  s += '}';
  return {std::move(s), {}};
}

}  // namespace ostrel::orderedmap

// So that nlohmann readers and writers handle a field that holds an ordered
// map; the order is kept when the target is ordered_json.
template <class V>
struct nlohmann::adl_serializer<ostrel::orderedmap::OrderedMap<V>> {
  template <class Json>
  static void to_json(Json& j, const ostrel::orderedmap::OrderedMap<V>& m) {
    auto [s, err] = m.AsJSON();
    if (err) throw std::runtime_error(err.Text());
    j = Json::parse(s);
  }
  template <class Json>
  static void from_json(const Json& j, ostrel::orderedmap::OrderedMap<V>& m) {
    if (ostrel::Error err = m.SetFromJSON(j.dump())) throw std::runtime_error(err.Text());
  }
};
