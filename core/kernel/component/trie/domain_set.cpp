#include "core/kernel/component/trie/domain_set.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>

#include "core/kernel/component/trie/unicode.hpp"

namespace ostrel::trie {
namespace {

void AppendBit(std::vector<std::uint64_t>& bits, std::size_t& count, bool one) {
  if (count % 64 == 0) bits.push_back(0);
  if (one) bits.back() |= std::uint64_t{1} << (count % 64);
  ++count;
}

void SetBit(std::vector<std::uint64_t>& bits, std::size_t i) {
  if (bits.size() <= i / 64) bits.resize(i / 64 + 1, 0);
  bits[i / 64] |= std::uint64_t{1} << (i % 64);
}

// kPopcount[b]: set bits of byte b. Tables rather than std::popcount, which
// is a library call unless the build targets POPCNT.
constexpr auto kPopcount = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = static_cast<std::uint8_t>((b & 1) + t[b >> 1]);
  return t;
}();

// kSelectInByte[b][r]: position of the set bit of rank r in byte b.
constexpr auto kSelectInByte = [] {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i)
      if ((b >> i) & 1) t[b][r++] = static_cast<std::uint8_t>(i);
  }
  return t;
}();

unsigned WordPopcount(std::uint64_t x) noexcept {
  unsigned n = 0;
  for (int i = 0; i < 8; ++i, x >>= 8) n += kPopcount[x & 0xFF];
  return n;
}

// The pending "*" labels of a lookup; names rarely need more than a few.
class PendingStack {
 public:
  struct Entry {
    std::size_t label;  // the "*" label's index
    std::size_t keyIndex;
  };
  bool Empty() const noexcept { return size_ == 0; }
  void Push(Entry e) {
    if (size_ < inline_.size()) {
      inline_[size_] = e;
    } else {
      spill_.push_back(e);
    }
    ++size_;
  }
  Entry Pop() {
    --size_;
    if (size_ < inline_.size()) return inline_[size_];
    Entry e = spill_.back();
    spill_.pop_back();
    return e;
  }

 private:
  std::array<Entry, 16> inline_;  // filled before read
  std::vector<Entry> spill_;
  std::size_t size_ = 0;
};

}  // namespace

DomainSet::DomainSet(std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> labelBitmap,
                     std::vector<std::uint8_t> labels)
    : leaves_(std::move(leaves)), labels_(std::move(labels)) {
  BuildIndexes(labelBitmap);
}

std::shared_ptr<DomainSet> DomainSet::FromPatterns(std::vector<std::string> patterns) {
  for (auto& p : patterns) p = ReverseByRunes(p);
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
  if (patterns.empty()) return nullptr;

  auto set = std::make_shared<DomainSet>();
  std::vector<std::uint64_t> bitmap;
  std::size_t bitCount = 0;
  // One entry per node in breadth-first order: the keys below it and the
  // column of its outgoing labels.
  struct Entry {
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t column;
  };
  std::vector<Entry> queue;
  queue.push_back({0, static_cast<std::uint32_t>(patterns.size()), 0});
  for (std::size_t node = 0; node < queue.size(); ++node) {
    Entry e = queue[node];
    // Sorted and unique: a key ending here is the first of its range.
    if (patterns[e.begin].size() == e.column) {
      SetBit(set->leaves_, node);
      ++e.begin;
    }
    for (std::uint32_t j = e.begin; j < e.end;) {
      const char c = patterns[j][e.column];
      std::uint32_t k = j + 1;
      while (k < e.end && patterns[k][e.column] == c) ++k;
      set->labels_.push_back(static_cast<std::uint8_t>(c));
      AppendBit(bitmap, bitCount, false);
      queue.push_back({j, k, e.column + 1});
      j = k;
    }
    AppendBit(bitmap, bitCount, true);
  }
  set->leaves_.resize((queue.size() + 63) / 64, 0);
  set->BuildIndexes(bitmap);
  return set;
}

void DomainSet::BuildIndexes(const std::vector<std::uint64_t>& labelBitmap) {
  const std::size_t words = labelBitmap.size();
  bitmap_.assign(words + 1, BitmapWord{});
  selects_.clear();
  std::uint32_t ones = 0;
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint64_t bits = labelBitmap[w];
    auto upTo = [&](int bytes) {
      return WordPopcount(bytes == 8 ? bits : bits & ((std::uint64_t{1} << (8 * bytes)) - 1));
    };
    bitmap_[w] = {bits, ones, upTo(8) | upTo(2) << 8 | upTo(4) << 16 | upTo(6) << 24};
    for (std::uint64_t rest = bits; rest != 0; rest &= rest - 1) {
      if (ones % 32 == 0)
        selects_.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(rest))));
      ++ones;
    }
  }
  bitmap_[words].rank = ones;
}

std::vector<std::uint64_t> DomainSet::LabelBitmap() const {
  std::vector<std::uint64_t> words;
  for (std::size_t w = 0; w + 1 < bitmap_.size(); ++w) words.push_back(bitmap_[w].bits);
  return words;
}

bool DomainSet::IsLeaf(std::size_t node) const noexcept {
  if (node / 64 >= leaves_.size()) return false;
  return (leaves_[node / 64] >> (node % 64)) & 1;
}

inline std::size_t DomainSet::ChildStart(std::size_t l) const noexcept {
  const std::size_t words = bitmap_.size() - 1;
  if (l >= bitmap_[words].rank) return words * 64;
  // From the word of the last sampled 1 bit at or before rank l; the bit is
  // rarely more than a word further. l is below the total, so the walk ends
  // before the last entry.
  std::size_t w = selects_[l / 32] / 64;
  while (l - bitmap_[w].rank >= (bitmap_[w].quarters & 0xFF)) ++w;
  const BitmapWord& word = bitmap_[w];
  const auto r = static_cast<unsigned>(l - word.rank);
  // The 16-bit quarter that holds the bit, then its byte, then the bit;
  // without branches, as the choices do not repeat from one call to the next.
  const std::uint32_t q = word.quarters;
  const unsigned quarter = (r >= ((q >> 8) & 0xFF)) + (r >= ((q >> 16) & 0xFF)) + (r >= (q >> 24));
  unsigned rest = r - (((q & ~0xFFu) >> (8 * quarter)) & 0xFF);
  const auto chunk = static_cast<unsigned>(word.bits >> (16 * quarter));
  const unsigned low = kPopcount[chunk & 0xFF];
  const unsigned high = rest >= low;
  rest -= low & (0u - high);
  const unsigned byte = (chunk >> (8 * high)) & 0xFF;
  return w * 64 + 16 * quarter + 8 * high + kSelectInByte[byte][rest] + 1;
}

inline std::size_t DomainSet::LabelCount(std::size_t pos) const noexcept {
  // The node's labels run up to the next 1 bit; past the stored bits there
  // are none.
  const std::size_t words = bitmap_.size() - 1;
  std::size_t w = pos / 64;
  if (w >= words) return 0;
  const std::uint64_t rest = bitmap_[w].bits >> (pos % 64);
  if (rest != 0) return static_cast<std::size_t>(std::countr_zero(rest));
  std::size_t count = 64 - pos % 64;
  for (++w; w < words; ++w, count += 64)
    if (const std::uint64_t bits = bitmap_[w].bits; bits != 0)
      return count + static_cast<std::size_t>(std::countr_zero(bits));
  return 0;  // no closing 1 bit: not a node
}

bool DomainSet::Has(std::string_view name) const {
  if (bitmap_.size() < 2 || leaves_.empty()) return false;  // no set

  std::array<char, 2 * LowerBound(256)> small;
  std::string large;
  char* buf = small.data();
  if (name.size() > 256) {
    large.resize(2 * LowerBound(name.size()));
    buf = large.data();
  }
  const std::string_view key(buf, LowerReversedInto(name, buf));
  const std::uint8_t* const labels = labels_.data();
  const std::size_t labelCount = labels_.size();

  // The labels of a node: those at bitmap positions pos.. of node, as
  // indexes into labels.
  auto span = [&](std::size_t pos, std::size_t node, std::size_t& first, std::size_t& end) {
    first = pos - node;
    end = first + LabelCount(pos);
    if (first > labelCount) first = labelCount;
    if (end > labelCount) end = labelCount;
    // Descending through label l reads the select sample of rank l: fetch
    // it while the labels are compared.
    if (first / 32 < selects_.size()) __builtin_prefetch(selects_.data() + first / 32);
  };

  PendingStack pending;
  std::size_t node = 0;
  std::size_t pos = 0;
  std::size_t i = 0;
  for (;;) {
    // Follow the key's bytes as far as they lead.
    bool stuck = false;
    while (i < key.size() && !stuck) {
      const auto c = static_cast<std::uint8_t>(key[i]);
      std::size_t l = 0, end = 0;
      span(pos, node, l, end);
      stuck = true;
      for (; l < end; ++l) {
        const std::uint8_t label = labels[l];
        // Labels are sorted: past c (and past "*" and "+") nothing matches.
        if (label > c && label > '+') break;
        if (label == '+') return true;
        if (label == '*') {
          pending.Push({l, i});
        } else if (label == c) {
          pos = ChildStart(l);
          node = l + 1;
          ++i;
          stuck = false;
          break;
        }
      }
    }
    if (!stuck && IsLeaf(node)) return true;

    // Resume at the most recent "*" that can take the current label.
    bool resumed = false;
    while (!resumed && !pending.Empty()) {
      auto [star, x] = pending.Pop();
      const std::size_t w = star + 1;
      while (x < key.size() && key[x] != '.') ++x;
      if (x == key.size()) {
        if (IsLeaf(w)) return true;
        continue;
      }
      const std::size_t start = ChildStart(star);
      std::size_t l = 0, end = 0;
      span(start, w, l, end);
      for (; l < end; ++l) {
        if (labels[l] == '.') {
          node = w;
          pos = l + w;
          i = x;
          resumed = true;
          break;
        }
      }
      // A "*" with no "." below it cannot take this name; an older one may.
    }
    if (!resumed) return false;
  }
}

}  // namespace ostrel::trie
