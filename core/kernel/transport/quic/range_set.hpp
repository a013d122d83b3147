// Disjoint half-open ranges of numbers (packet numbers, stream offsets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace ostrel::transport::quic {

class RangeSet {
 public:
  void Add(std::uint64_t lo, std::uint64_t hi);  // [lo, hi)
  bool Contains(std::uint64_t v) const;
  bool empty() const { return m_.empty(); }
  std::size_t size() const { return m_.size(); }
  const std::map<std::uint64_t, std::uint64_t>& ranges() const { return m_; }
  // Takes the first range and cuts it to at most n bytes.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> PopFront(std::uint64_t n);
  void Remove(std::uint64_t lo, std::uint64_t hi);
  void DropBelow(std::uint64_t v);
  void LimitCount(std::size_t n);  // drops the lowest ranges beyond n
  void Clear() { m_.clear(); }

 private:
  std::map<std::uint64_t, std::uint64_t> m_;
};

}  // namespace ostrel::transport::quic
