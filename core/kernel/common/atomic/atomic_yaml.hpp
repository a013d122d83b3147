// yaml-cpp glue for the typed atomics: a decode function over a node for
// SetFromYAML, and encoders so a node can be assigned an atomic's plain
// value.
#pragma once

#include <type_traits>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::atomic {

// Reads the target from `node` with yaml-cpp's conversion of the target type;
// a failed conversion comes back as yaml-cpp's message.
inline auto YamlDecoder(YAML::Node node) {
  return [node = std::move(node)](auto& target) -> Error {
    try {
      target = node.as<std::remove_cvref_t<decltype(target)>>();
    } catch (const YAML::Exception& e) {
      return Error::New(e.what());
    }
    return {};
  };
}

}  // namespace ostrel::atomic

namespace YAML {

template <>
struct convert<ostrel::atomic::Bool> {
  static Node encode(const ostrel::atomic::Bool& v) { return Node(v.AsYAML()); }
};

template <>
struct convert<ostrel::atomic::Int64> {
  static Node encode(const ostrel::atomic::Int64& v) { return Node(v.AsYAML()); }
};

// Needs convert<E>, E's own YAML form.
template <class E>
struct convert<ostrel::atomic::Int32Enum<E>> {
  static Node encode(const ostrel::atomic::Int32Enum<E>& v) { return Node(v.AsYAML()); }
};

template <class T>
struct convert<ostrel::atomic::TypedValue<T>> {
  static Node encode(const ostrel::atomic::TypedValue<T>& v) { return Node(v.AsYAML()); }
};

}  // namespace YAML
