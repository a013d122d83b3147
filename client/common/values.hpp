// Value types shared by the client's records: an instant that remembers whether
// it is held in UTC, and insertion-ordered maps and sets that compare as sets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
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
// A large map (a delay for each of thousands of nodes) finds its keys
// through an index instead of walking them.
template <class K, class V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) Set(e.first, e.second);
  }

  void Set(const K& key, V value) {
    if (V* v = Find(key)) {
      *v = std::move(value);
      return;
    }
    entries_.emplace_back(key, std::move(value));
    if (!index_.empty()) index_.emplace(entries_.back().first, entries_.size() - 1);
    else if (entries_.size() >= kIndexFrom) Reindex();
  }
  const V* Find(const K& key) const {
    const size_t at = IndexOf(key);
    return at == kNone ? nullptr : &entries_[at].second;
  }
  V* Find(const K& key) {
    const size_t at = IndexOf(key);
    return at == kNone ? nullptr : &entries_[at].second;
  }
  bool Erase(const K& key) {
    const size_t at = IndexOf(key);
    if (at == kNone) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    Reindex();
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
  static constexpr size_t kIndexFrom = 32;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  size_t IndexOf(const K& key) const {
    if (index_.empty()) {
      for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return i;
      return kNone;
    }
    const auto it = index_.find(key);
    return it == index_.end() ? kNone : it->second;
  }
  void Reindex() {
    index_.clear();
    if (entries_.size() < kIndexFrom) return;
    index_.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }

  std::vector<Entry> entries_;
  // Key to place, kept from kIndexFrom keys on.
  std::unordered_map<K, size_t> index_;
};

// A list whose copies share their items until one of them is changed: the
// groups of a large profile pass through several views of the state, each
// a copy of the one before it.
template <class T>
class SharedList {
 public:
  SharedList() = default;
  SharedList(std::initializer_list<T> items) : items_(std::make_shared<std::vector<T>>(items)) {}
  SharedList(std::vector<T> items) : items_(std::make_shared<std::vector<T>>(std::move(items))) {}  // NOLINT
  SharedList& operator=(std::initializer_list<T> items) {
    items_ = std::make_shared<std::vector<T>>(items);
    return *this;
  }

  const std::vector<T>& View() const {
    static const std::vector<T> kNone;
    return items_ ? *items_ : kNone;
  }
  operator const std::vector<T>&() const { return View(); }  // NOLINT
  // The items to change, this list's own from now on.
  std::vector<T>& Own() {
    if (!items_) items_ = std::make_shared<std::vector<T>>();
    else if (items_.use_count() > 1) items_ = std::make_shared<std::vector<T>>(*items_);
    return *items_;
  }
  bool SharesWith(const SharedList& o) const { return items_ == o.items_; }

  size_t size() const { return View().size(); }
  bool empty() const { return View().empty(); }
  const T& operator[](size_t i) const { return View()[i]; }
  const T& front() const { return View().front(); }
  const T& back() const { return View().back(); }
  auto begin() const { return View().begin(); }
  auto end() const { return View().end(); }
  void push_back(T item) { Own().push_back(std::move(item)); }
  void reserve(size_t n) { Own().reserve(n); }
  void clear() { items_.reset(); }
  bool operator==(const SharedList& o) const { return SharesWith(o) || View() == o.View(); }

 private:
  std::shared_ptr<std::vector<T>> items_;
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
