// Single-pattern string matchers, a minimal-perfect-hash matcher group and
// an Aho-Corasick automaton over reversed patterns, as the GeoSite hash
// matcher uses them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::strmatcher {

class Matcher;

struct Type {
  enum E : std::uint8_t { Full = 0, Substr = 1, Domain = 2, Regex = 3 };
  std::uint8_t v = Full;
  constexpr Type() = default;
  constexpr Type(E e) : v(e) {}  // NOLINT: implicit on purpose
  constexpr operator E() const { return static_cast<E>(v); }

  // A single matcher of this kind; only a regular expression can fail.
  errors::Result<std::shared_ptr<const Matcher>> New(std::string_view pattern) const;
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view s) const = 0;
  virtual std::string String() const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

// A regular expression in RE2 syntax, matched without backtracking (the
// PCRE2 DFA engine), so the time grows linearly with the subject.
// Expressions that need backtracking (back-references and the like) are
// refused when compiled.
class Regex {
 public:
  static errors::Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  // True when the expression matches somewhere in s; an engine failure is
  // false.
  bool MatchString(std::string_view s) const;
  const std::string& String() const noexcept { return source_; }

 private:
  Regex(std::string source, void* code) : source_(std::move(source)), code_(code) {}
  std::string source_;
  void* code_;  // pcre2_code_8
};

class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // The identifiers of the matching patterns; empty when none matches.
  virtual std::vector<std::uint32_t> Match(std::string_view s) const = 0;
};

// h = h * 16777619 + b over the bytes from the last to the first.
std::uint32_t RollingHash(std::string_view s) noexcept;
// The seeded 64-bit string hash of the two-level table.
std::uint64_t StrHash(std::string_view s, std::uint64_t seed) noexcept;

class ACAutomaton {
 public:
  static constexpr int kAlphabet = 53;
  struct Edge {
    bool edgeType = false;  // true for a pattern-trie edge
    int nextNode = 0;
  };
  struct MatchType {
    Type matchType;
    bool exist = false;
  };

  ACAutomaton();
  void Add(std::string_view pattern, Type type);
  void Build();
  bool Match(std::string_view s) const;

 private:
  int NewNode();
  std::vector<std::array<Edge, kAlphabet>> trie_;
  std::vector<int> fail_;
  std::vector<MatchType> exists_;
  int count_ = 0;
};

class MphMatcherGroup : public IndexMatcher {
 public:
  MphMatcherGroup() = default;
  errors::Result<std::uint32_t> AddPattern(std::string_view pattern, Type type);
  void Build();
  std::vector<std::uint32_t> Match(std::string_view s) const override;
  // The placeholder key of a table without hash patterns.
  static constexpr std::string_view kEmptyKey = "empty___";

 private:
  struct MatcherEntry {
    MatcherPtr m;
    std::uint32_t id;
  };
  bool Lookup(std::uint32_t h, std::string_view s) const;

  std::unique_ptr<ACAutomaton> ac_;
  std::vector<MatcherEntry> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<std::uint32_t> level0_;
  std::uint32_t level0Mask_ = 0;
  std::vector<std::uint32_t> level1_;
  std::uint32_t level1Mask_ = 0;
  std::uint32_t count_ = 1;
  std::unordered_map<std::string, std::uint32_t> ruleMap_;
};

}  // namespace ostrel::strmatcher
