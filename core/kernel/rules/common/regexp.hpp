// A compiled regular expression of the backtracking engine (PCRE2), with
// bounded matching so that a hostile pattern cannot stall a connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::rules::common {

class Regexp {
 public:
  // The compiler's message with the offset of the fault on failure.
  static errors::Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern, bool ignoreCase);

  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // True when the expression matches somewhere in subject. A match that the
  // engine gives up on (limits, invalid UTF-8 around the match) is false.
  bool MatchString(std::string_view subject) const;
  // Every match in subject replaced by replacement, which may name groups
  // ($1, ${name}; $$ is a dollar). Fails when the replacement names an
  // unknown group or the engine gives up.
  errors::Result<std::string> ReplaceAllString(std::string_view subject, std::string_view replacement) const;
  // The source text.
  const std::string& String() const noexcept { return source_; }

 private:
  struct Impl;
  Regexp(std::string source, std::unique_ptr<Impl> impl);
  std::string source_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::rules::common
