// Small list, set and map operations shared by the state and the views.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace talvane {

// Drops items from the front until at most maximum remain; 0 keeps all.
template <class T>
void Truncate(std::vector<T>& list, size_t maximum) {
  if (maximum > 0 && list.size() > maximum)
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - maximum));
}

// Consecutive sub-lists of size items, the last one holding the rest.
template <class T>
std::vector<std::vector<T>> Batch(const std::vector<T>& list, size_t size = 100) {
  std::vector<std::vector<T>> out;
  for (size_t i = 0; i < list.size(); i += size)
    out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i),
                     list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), i + size)));
  return out;
}

// The items with separator between each two.
template <class T>
std::vector<T> Separated(const std::vector<T>& items, const T& separator) {
  std::vector<T> out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.push_back(items[i]);
  }
  return out;
}

// The value under key, computed and stored first when missing or empty.
template <class Map, class K, class F>
auto& UpdateCacheValue(Map& map, const K& key, F&& compute) {
  auto it = map.find(key);
  if (it == map.end()) {
    it = map.emplace(key, compute()).first;
  } else if constexpr (requires { static_cast<bool>(it->second); !it->second; }) {
    if (!it->second) it->second = compute();
  }
  return it->second;
}

// Removes value when present, adds it otherwise.
template <class Set, class V>
void AddOrRemove(Set& set, const V& value) {
  if (!set.erase(value)) set.insert(value);
}

}  // namespace talvane
