// A bounded map from tiles to what is kept for them (decoded pictures,
// textures): the least recently used entry goes first once it is full.
#pragma once

#include <algorithm>
#include <list>
#include <unordered_map>
#include <utility>

#include "client/map/projection.hpp"

namespace talvane::map {

template <typename V>
class TileCache {
 public:
  explicit TileCache(int capacity) : capacity_(std::max(1, capacity)) {}

  // The entry, now the most recently used; null when absent.
  V* find(TileKey key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  bool contains(TileKey key) const { return index_.count(key) != 0; }

  // Replaces an entry of the same key; drops the oldest beyond the bound.
  V& insert(TileKey key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    trim();
    return order_.front().second;
  }

  void setCapacity(int capacity) {
    capacity_ = std::max(1, capacity);
    trim();
  }
  int capacity() const { return capacity_; }
  int size() const { return int(index_.size()); }
  void clear() {
    index_.clear();
    order_.clear();
  }
  // Oldest last.
  const std::list<std::pair<TileKey, V>>& entries() const { return order_; }

 private:
  void trim() {
    while (int(index_.size()) > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  int capacity_;
  std::list<std::pair<TileKey, V>> order_;
  std::unordered_map<TileKey, typename std::list<std::pair<TileKey, V>>::iterator> index_;
};

}  // namespace talvane::map
