// The YAML form of OrderedMap: a mapping whose keys keep their order.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/orderedmap/orderedmap.hpp"

namespace ostrel::orderedmap {

// How a value is read from and written to a YAML node; the default uses
// yaml-cpp's own conversion of V. Specialise it for a value type of your own.
template <class V>
struct YamlCodec {
  static Error Decode(const YAML::Node& node, V& out) {
    try {
      out = node.as<V>();
      return Error();
    } catch (const YAML::Exception& e) {
      return Error::New(e.what());
    }
  }
  static Error Encode(const V& v, YAML::Node& out) {
    try {
      out = YAML::Node(v);
      return Error();
    } catch (const YAML::Exception& e) {
      return Error::New(e.what());
    }
  }
};

// The node kind numbers that the error text reports (1 document, 2 sequence,
// 4 mapping, 8 scalar, 16 alias); yaml-cpp folds documents and aliases away.
inline int YamlKindNumber(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return 2;
    case YAML::NodeType::Map: return 4;
    case YAML::NodeType::Scalar:
    case YAML::NodeType::Null: return 8;
    default: return 0;
  }
}

template <class V>
Error OrderedMap<V>::SetFromYAML(const YAML::Node& node) {
  if (!node.IsMap()) return Errorf("pipeline must contain YAML mapping, has %v", YamlKindNumber(node));
  initialize();
  for (auto it = node.begin(); it != node.end(); ++it) {
    std::string key;
    if (Error err = YamlCodec<std::string>::Decode(it->first, key)) return err;
    V value{};
    if (Error err = YamlCodec<V>::Decode(it->second, value)) return err;
    Set(std::move(key), std::move(value));
  }
  return Error();
}

template <class V>
errors::Result<YAML::Node> OrderedMap<V>::AsYAML() const {
  if (!pairs_) return {YAML::Node(YAML::NodeType::Null), {}};
  YAML::Node m(YAML::NodeType::Map);
  for (auto* p = oldest_; p; p = p->next_) {
    YAML::Node k;
    if (Error err = YamlCodec<std::string>::Encode(p->Key, k)) return err;
    YAML::Node v;
    if (Error err = YamlCodec<V>::Encode(p->Value, v)) return err;
    m.force_insert(k, v);
  }
  return {m, {}};
}

}  // namespace ostrel::orderedmap

// So that node.as<OrderedMap<V>>() and YAML::Node(map) work in readers and
// writers that hold an ordered map in a field.
template <class V>
struct YAML::convert<ostrel::orderedmap::OrderedMap<V>> {
  static Node encode(const ostrel::orderedmap::OrderedMap<V>& m) {
    auto [n, err] = m.AsYAML();
    if (err) throw YAML::RepresentationException(YAML::Mark::null_mark(), err.Text());
    return n;
  }
  static bool decode(const Node& n, ostrel::orderedmap::OrderedMap<V>& m) {
    return m.SetFromYAML(n).IsNil();
  }
};
