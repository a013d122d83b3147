// A read-only succinct set of domain patterns: the reversed patterns as a
// byte trie in level order (LOUDS), with rank and select indexes over the
// label bitmap. Answers only whether a name is in the set.
//
// Node j (the root is 0) owns the bitmap positions after the 1 bit of rank
// j - 1 up to its own 1 bit of rank j, one 0 bit per label; the label at
// position p is labels[p - j] and leads to node p - j + 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/constant/rule.hpp"

namespace ostrel::trie {

class DomainSet : public constant::DomainMatcher {
 public:
  // No set: Has is false for every name.
  DomainSet() = default;
  // A set from its stored vectors (bit i is bit i % 64 of word i / 64). The
  // vectors are used as given; lookups stay inside them when they do not
  // describe a consistent trie.
  DomainSet(std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> labelBitmap,
            std::vector<std::uint8_t> labels);

  // Builds a set from domain patterns as a trie gives them ("example.com",
  // "*.example.com", "+.example.com"); null when there are none.
  static std::shared_ptr<DomainSet> FromPatterns(std::vector<std::string> patterns);

  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view name) const override { return Has(name); }

  // The stored form.
  const std::vector<std::uint64_t>& Leaves() const noexcept { return leaves_; }
  std::vector<std::uint64_t> LabelBitmap() const;
  const std::vector<std::uint8_t>& Labels() const noexcept { return labels_; }

 private:
  void BuildIndexes(const std::vector<std::uint64_t>& labelBitmap);
  // Number of labels of the node whose bits start at pos.
  std::size_t LabelCount(std::size_t pos) const noexcept;
  bool IsLeaf(std::size_t node) const noexcept;
  // First bitmap position of node l + 1, the node reached through label l:
  // one past the 1 bit of rank l. Past the stored bits when there is none.
  std::size_t ChildStart(std::size_t l) const noexcept;

  // A label bitmap word with its rank and in-word select data side by side,
  // so that one cache line serves both: the 1 bits before the word, and in
  // `quarters` the 1 bits of the word in all of it (bits 0 to 7) and before
  // its bytes 2, 4 and 6 (bits 8 to 31, 8 each).
  struct BitmapWord {
    std::uint64_t bits;
    std::uint32_t rank;
    std::uint32_t quarters;
  };

  std::vector<std::uint64_t> leaves_;
  std::vector<std::uint8_t> labels_;
  std::vector<BitmapWord> bitmap_;      // the words, then one holding the total rank
  std::vector<std::uint32_t> selects_;  // position of every 32nd 1 bit
};

}  // namespace ostrel::trie
