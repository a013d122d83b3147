// A map from text keys to values that remembers the order in which keys were
// first inserted. Replacing a value keeps the key's place.
//
// The YAML form (SetFromYAML, AsYAML) is defined in
// orderedmap/yaml.hpp and the JSON form (SetFromJSON, AsJSON) in
// orderedmap/json.hpp; include the one you use. How a value V is read and
// written there is set by YamlCodec<V> and JsonCodec<V>.
//
// No lock: fill it, then share it read-only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"

namespace YAML {
class Node;
}

namespace ostrel::orderedmap {

template <class V>
class OrderedMap;

template <class V>
class Pair {
 public:
  std::string Key;
  V Value;

  // The pair inserted after this one, or null.
  Pair* Next() const { return next_; }
  // The pair inserted before this one, or null.
  Pair* Prev() const { return prev_; }

 private:
  friend class OrderedMap<V>;
  Pair(std::string k, V v) : Key(std::move(k)), Value(std::move(v)) {}
  Pair* next_ = nullptr;
  Pair* prev_ = nullptr;
};

// The error for a key that is not there: "missing key: <key>".
struct KeyNotFoundError {
  std::string MissingKey;
  std::string Text() const { return "missing key: " + MissingKey; }
  operator Error() const { return Error::New(Text()); }
};

template <class V>
class OrderedMap {
 public:
  using PairType = Pair<V>;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& o) { CopyFrom(o); }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) {
      OrderedMap tmp(o);
      swap(tmp);
    }
    return *this;
  }
  OrderedMap(OrderedMap&& o) noexcept { swap(o); }
  OrderedMap& operator=(OrderedMap&& o) noexcept {
    OrderedMap tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~OrderedMap() = default;

  void swap(OrderedMap& o) noexcept {
    std::swap(pairs_, o.pairs_);
    std::swap(oldest_, o.oldest_);
    std::swap(newest_, o.newest_);
  }

  // True once the map has storage (after the first Set or read).
  bool Initialized() const { return pairs_ != nullptr; }

  // Replaces the value of an existing key, returning the old value; else
  // appends a new pair at the back and returns nullopt.
  std::optional<V> Set(std::string key, V value) {
    initialize();
    auto it = pairs_->find(key);
    if (it != pairs_->end()) {
      std::optional<V> old(std::move(it->second->Value));
      it->second->Value = std::move(value);
      return old;
    }
    auto p = std::unique_ptr<PairType>(new PairType(key, std::move(value)));
    PairType* raw = p.get();
    pairs_->emplace(std::move(key), std::move(p));
    raw->prev_ = newest_;
    if (newest_) newest_->next_ = raw;
    else oldest_ = raw;
    newest_ = raw;
    return std::nullopt;
  }

  // The value under key, or null.
  const V* Get(std::string_view key) const {
    if (!pairs_) return nullptr;
    auto it = pairs_->find(key);
    return it == pairs_->end() ? nullptr : &it->second->Value;
  }
  V* Get(std::string_view key) {
    return const_cast<V*>(static_cast<const OrderedMap*>(this)->Get(key));
  }

  std::size_t Len() const { return pairs_ ? pairs_->size() : 0; }

  // The first inserted pair, or null; walk on with Next.
  PairType* Oldest() const { return oldest_; }
  // The last inserted pair, or null.
  PairType* Newest() const { return newest_; }

  // The YAML form (orderedmap/yaml.hpp). An uninitialised map writes null.
  Error SetFromYAML(const YAML::Node& node);
  errors::Result<YAML::Node> AsYAML() const;
  // The JSON form (orderedmap/json.hpp). An uninitialised map writes null.
  Error SetFromJSON(std::string_view data);
  errors::Result<std::string> AsJSON() const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>()(s);
    }
  };
  using Index = std::unordered_map<std::string, std::unique_ptr<PairType>, TextHash, std::equal_to<>>;

  void initialize() {
    if (!pairs_) pairs_ = std::make_unique<Index>();
  }

  void CopyFrom(const OrderedMap& o) {
    if (!o.pairs_) return;
    initialize();
    for (auto* p = o.oldest_; p; p = p->next_) Set(p->Key, p->Value);
  }

  std::unique_ptr<Index> pairs_;
  PairType* oldest_ = nullptr;
  PairType* newest_ = nullptr;
};

}  // namespace ostrel::orderedmap
