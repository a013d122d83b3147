// Value types shared by the client's records: an instant that remembers whether
// it is held in UTC, and insertion-ordered maps and sets that compare as sets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvane {

// A point in time in microseconds since the Unix epoch. Two instants are equal
// only when they name the same moment and are both UTC or both local.
struct Instant {
  int64_t micros = 0;
  bool utc = false;

  static Instant Now();
  static Instant FromMillis(int64_t ms, bool utc = false) { return {ms * 1000, utc}; }
  int64_t Millis() const;   // rounded toward minus infinity
  int64_t Seconds() const;  // rounded toward minus infinity

  // ISO 8601 as the client writes it: "2024-03-05T12:00:00.000", microseconds
  // appended when there are any, "Z" for UTC.
  std::string ToIso() const;
  // Date, "T" or a blank, time with optional fraction, optional "Z" or offset
  // (which makes the instant UTC). Nothing for any other text.
  static std::optional<Instant> ParseIso(const std::string& text);

  bool operator==(const Instant&) const = default;
};

// Keys in insertion order; a key is held once; equality ignores the order.
template <class K, class V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) Set(e.first, e.second);
  }

  void Set(const K& key, V value) {
    for (auto& e : entries_)
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    entries_.emplace_back(key, std::move(value));
  }
  const V* Find(const K& key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  V* Find(const K& key) {
    for (auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool Erase(const K& key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  // As sets of entries, like the record equality.
  bool operator==(const OrderedMap& o) const {
    if (size() != o.size()) return false;
    // Maps of thousands of keys are mostly compared with a copy of
    // themselves: keys in the same order are matched in one pass, and only
    // the rest from the first key out of place is looked up.
    size_t i = 0;
    for (; i < entries_.size() && entries_[i].first == o.entries_[i].first; ++i)
      if (!(entries_[i].second == o.entries_[i].second)) return false;
    for (; i < entries_.size(); ++i) {
      const V* other = o.Find(entries_[i].first);
      if (other == nullptr || !(entries_[i].second == *other)) return false;
    }
    return true;
  }

 private:
  std::vector<Entry> entries_;
};

// Members in insertion order; duplicates collapse; equality ignores the order.
template <class T>
class OrderedSet {
 public:
  OrderedSet() = default;
  OrderedSet(std::initializer_list<T> items) {
    for (const auto& i : items) Insert(i);
  }
  bool Insert(const T& item) {
    if (Contains(item)) return false;
    items_.push_back(item);
    return true;
  }
  bool Contains(const T& item) const { return std::find(items_.begin(), items_.end(), item) != items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<T> items_;
};

using StringMap = OrderedMap<std::string, std::string>;
using StringSet = OrderedSet<std::string>;

}  // namespace talvane
