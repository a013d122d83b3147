/*
 * Matches a name against a large set of patterns, with exact names and domains in a two-level
 * perfect hash table, substrings in an automaton that reads backwards, and regular expressions in
 * a plain list. AddPattern sorts each pattern into one of these, Build turns the collected keys
 * into tables and completes the automaton, and Match then only reads. The order is fixed: Match
 * indexes arrays that Build fills, and Build empties the map the keys were gathered in. Hashes run
 * from the last byte to the first, so one backward pass yields the hash of every suffix.
 */
#include <algorithm>
#include <cstring>
#include <deque>

#include "core/kernel/component/geodata/strmatcher/strmatcher.hpp"

namespace ostrel::strmatcher {

namespace {

// RollingHash, AddPattern and Match each extend the hash with this multiplier; a different value
// in one of them would send lookups to the wrong bucket.
constexpr std::uint32_t kPrime = 16777619;
constexpr std::uint64_t m1 = 0xEA38EC9079F01541ull;
constexpr std::uint64_t m2 = 0x2723A30D96DA1399ull;
constexpr std::uint64_t m3 = 0x83CF8EADF876D2D7ull;
constexpr std::uint64_t m4 = 0xDBCFC27B643DF693ull;

inline std::uint64_t rotl31(std::uint64_t x) { return (x << 31) | (x >> 33); }
inline std::uint64_t step(std::uint64_t h, std::uint64_t w) { return rotl31((h ^ w) * m1) * m2; }

inline std::uint64_t r8(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t r4(const unsigned char* p) {
  return std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16 | std::uint64_t(p[3]) << 24;
}

// For sizes above 1 the result is strictly greater: 3 gives 4, and 4 gives 8. So a level1_ table
// for two or more keys keeps at least one free slot.
std::size_t nextPow2(std::size_t v) {
  if (v <= 1) return 1;
  std::size_t p = 1;
  while (p <= v) p <<= 1;
  return p;
}

// Alphabet index of a byte; letters fold, bytes above 126 share index 0.
constexpr std::array<std::uint8_t, 256> MakeIndex() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = static_cast<std::uint8_t>(c - 'a');
  const char* punct = "!$&'()*+,;=:%-._~";
  // Letters take 0 to 25, these 17 marks 26 to 42 and digits 43 to 52, which fills kAlphabet.
  for (int i = 0; punct[i]; ++i) t[static_cast<unsigned char>(punct[i])] = static_cast<std::uint8_t>(26 + i);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(43 + c - '0');
  return t;
}
constexpr auto kIndex = MakeIndex();
inline int Char2Index(char c) { return kIndex[static_cast<unsigned char>(c)]; }

}  // namespace

std::uint32_t RollingHash(std::string_view s) noexcept {
  std::uint32_t h = 0;
  for (std::size_t i = s.size(); i-- > 0;) h = h * kPrime + static_cast<unsigned char>(s[i]);
  return h;
}

std::uint64_t StrHash(std::string_view str, std::uint64_t seed) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(str.data());
  std::size_t s = str.size();
  std::uint64_t h = seed + s;
  if (s > 32) {
    std::uint64_t l1 = h, l2 = seed, l3 = seed, l4 = seed;
    // A string of 70 bytes takes two rounds here and leaves 6 for the branches below, which read
    // only from the tail.
    while (s >= 32) {
      l1 = rotl31((l1 ^ r8(p)) * m1) * m2;
      l2 = rotl31((l2 ^ r8(p + 8)) * m2) * m3;
      l3 = rotl31((l3 ^ r8(p + 16)) * m3) * m4;
      l4 = rotl31((l4 ^ r8(p + 24)) * m4) * m1;
      p += 32;
      s -= 32;
    }
    h = l1 ^ l2 ^ l3 ^ l4;
  }
  if (s == 0) {
  } else if (s < 4) {
    h = step(h, std::uint64_t(p[0]) | std::uint64_t(p[s >> 1]) << 8 | std::uint64_t(p[s - 1]) << 16);
  } else if (s <= 8) {
    h = step(h, r4(p) | r4(p + s - 4) << 32);
  } else if (s <= 16) {
    h = step(step(h, r8(p)), r8(p + s - 8));
  } else {
    h = step(h, r8(p));
    h = step(h, r8(p + 8));
    h = step(h, r8(p + s - 16));
    h = step(h, r8(p + s - 8));
  }
  h ^= h >> 29;
  h *= m3;
  return h ^ (h >> 32);
}

// Node 0 is the root, and since no pattern edge leads back to it, nextNode 0 can stand for a
// missing edge.
ACAutomaton::ACAutomaton() { NewNode(); }

int ACAutomaton::NewNode() {
  trie_.emplace_back();
  fail_.push_back(0);
  exists_.push_back({});
  return static_cast<int>(trie_.size()) - 1;
}

void ACAutomaton::Add(std::string_view pattern, Type type) {
  int node = 0;
  for (std::size_t i = pattern.size(); i-- > 0;) {
    const int idx = Char2Index(pattern[i]);
    if (trie_[node][idx].nextNode == 0) {
      ++count_;
      // NewNode may reallocate trie_, so the index is taken first and the edge looked up again
      // afterwards.
      const int fresh = NewNode();
      trie_[node][idx] = {true, fresh};
    }
    node = trie_[node][idx].nextNode;
  }
  if (type == Type::Domain) {
    exists_[node] = {Type::Full, true};
    const int idx = Char2Index('.');
    if (trie_[node][idx].nextNode == 0) {
      ++count_;
      const int fresh = NewNode();
      trie_[node][idx] = {true, fresh};
    }
    node = trie_[node][idx].nextNode;
    exists_[node] = {Type::Domain, true};
  } else {
    exists_[node] = {type, true};
  }
}

// Works breadth-first, so the node that a node fails to is already complete when its edges are
// borrowed. Add must not run afterwards, as it would take a borrowed edge for a child.
void ACAutomaton::Build() {
  std::deque<int> queue;
  for (int i = 0; i < kAlphabet; ++i)
    if (trie_[0][i].nextNode != 0) queue.push_back(trie_[0][i].nextNode);
  while (!queue.empty()) {
    const int node = queue.front();
    queue.pop_front();
    for (int i = 0; i < kAlphabet; ++i) {
      Edge& e = trie_[node][i];
      const int via = trie_[fail_[node]][i].nextNode;
      if (e.edgeType && e.nextNode != 0) {
        fail_[e.nextNode] = via;
        queue.push_back(e.nextNode);
      } else {
        e = {false, via};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view s) const {
  int node = 0;
  bool onTrie = true;
  for (std::size_t i = s.size(); i-- > 0;) {
    const Edge& e = trie_[node][Char2Index(s[i])];
    // Goes false at the first borrowed edge and stays so: the bytes read no longer spell a pattern
    // from its end, which Full and Domain require and Substr does not.
    if (onTrie) onTrie = e.edgeType;
    node = e.nextNode;
    const MatchType& m = exists_[node];
    if (m.exist && m.matchType == Type::Substr) return true;
    if (m.exist && m.matchType == Type::Domain && onTrie) return true;
  }
  if (!onTrie) return false;
  return exists_[node].exist;
}

errors::Result<std::uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, type);
      break;
    case Type::Regex: {
      auto [m, err] = type.New(pattern);
      if (err) return {0, err};
      otherMatchers_.push_back({std::move(m), count_});
      break;
    }
    case Type::Full:
    case Type::Domain: {
      std::string lowered(pattern);
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      const std::uint32_t h = RollingHash(lowered);
      // Same value as RollingHash of the dotted key, whose first byte is hashed last. This line
      // must precede the next, which moves lowered away.
      if (type == Type::Domain) ruleMap_.emplace("." + lowered, h * kPrime + '.');
      ruleMap_.emplace(std::move(lowered), h);
      break;
    }
    default: break;
  }
  return {count_, Error()};
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // With at least one key the tables are never empty, and Lookup needs no check of its own.
  if (ruleMap_.empty()) ruleMap_.emplace(std::string(kEmptyKey), RollingHash(kEmptyKey));
  const std::size_t n = ruleMap_.size();
  // Ten keys give 10 / 4 = 2, hence 4 seeds, and 16 slots; powers of two let a mask replace the
  // modulo.
  level0_.assign(nextPow2(n / 4), 0);
  level1_.assign(nextPow2(n), 0);
  level0Mask_ = static_cast<std::uint32_t>(level0_.size() - 1);
  level1Mask_ = static_cast<std::uint32_t>(level1_.size() - 1);
  std::vector<std::vector<std::uint32_t>> buckets(level0_.size());
  rules_.reserve(n);
  for (auto& [key, h] : ruleMap_) {
    buckets[h & level0Mask_].push_back(static_cast<std::uint32_t>(rules_.size()));
    rules_.push_back(key);
  }
  ruleMap_.clear();
  std::vector<std::uint32_t> order;
  for (std::uint32_t b = 0; b < buckets.size(); ++b)
    if (!buckets[b].empty()) order.push_back(b);
  // Large buckets are the hardest to place, so they go first, while most slots are free.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<bool> occupied(level1_.size(), false);
  std::vector<std::uint32_t> taken;
  for (std::uint32_t b : order) {
    for (std::uint32_t seed = 0;; ++seed) {
      taken.clear();
      bool ok = true;
      for (std::uint32_t i : buckets[b]) {
        const auto slot = static_cast<std::uint32_t>(StrHash(rules_[i], seed) & level1Mask_);
        if (occupied[slot]) {
          ok = false;
          break;
        }
        occupied[slot] = true;
        taken.push_back(slot);
        level1_[slot] = i;
      }
      if (ok) {
        level0_[b] = seed;
        break;
      }
      // Gives back the slots of the failed try. Their level1_ entries may stay, since Lookup
      // compares the key itself.
      for (std::uint32_t slot : taken) occupied[slot] = false;
    }
  }
}

bool MphMatcherGroup::Lookup(std::uint32_t h, std::string_view s) const {
  const std::uint32_t seed = level0_[h & level0Mask_];
  const std::uint32_t i = level1_[StrHash(s, seed) & level1Mask_];
  // Any string reaches some slot, so only this comparison decides.
  return rules_[i] == s;
}

std::vector<std::uint32_t> MphMatcherGroup::Match(std::string_view s) const {
  std::uint32_t h = 0;
  for (std::size_t j = s.size(); j-- > 0;) {
    h = h * kPrime + static_cast<unsigned char>(s[j]);
    // For a.b.com this looks up .com and then .b.com; the full name follows after the loop. The
    // name is not lower-cased here, whereas the keys are.
    if (s[j] == '.' && Lookup(h, s.substr(j))) return {count_};
  }
  if (Lookup(h, s)) return {count_};
  if (ac_ && ac_->Match(s)) return {count_};
  for (const auto& e : otherMatchers_)
    if (e.m->Match(s)) return {e.id};
  return {};
}

}  // namespace ostrel::strmatcher
