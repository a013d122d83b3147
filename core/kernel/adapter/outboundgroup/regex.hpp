// Name patterns of groups and providers: expressions of the rule engine's
// backtracking engine over UTF-8, matched anywhere in a name, and the
// pattern lists split at a separator.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::outboundgroup {

class NameRegexp {
 public:
  static errors::Result<std::shared_ptr<const NameRegexp>> Compile(std::string_view pattern);

  ~NameRegexp();
  NameRegexp(const NameRegexp&) = delete;
  NameRegexp& operator=(const NameRegexp&) = delete;

  // True when the expression matches somewhere in s.
  bool MatchString(std::string_view s) const;
  // Every match in s replaced by repl, which may name groups as $1.
  errors::Result<std::string> ReplaceAllString(std::string_view s, std::string_view repl) const;
  const std::string& String() const noexcept { return source_; }

 private:
  struct Impl;
  NameRegexp(std::string source, std::unique_ptr<Impl> impl);
  std::string source_;
  std::unique_ptr<Impl> impl_;
};
using RegexpPtr = std::shared_ptr<const NameRegexp>;

// s split at every sep, pieces untrimmed, empty ones kept.
std::vector<std::string> Split(std::string_view s, char sep);

// Compiles every piece of text split at sep; an empty text gives no
// expressions.
errors::Result<std::vector<RegexpPtr>> CompilePatterns(std::string_view text, char sep);

bool MatchAny(const std::vector<RegexpPtr>& regs, std::string_view name);

}  // namespace ostrel::outboundgroup
