/*
 * Wraps the rule engine's expressions for matching and rewriting names, and turns a separated list
 * of patterns into compiled ones. CompilePatterns cuts the text with Split, compiles piece by
 * piece and stops at the first error; MatchAny then tries the results in order. A compiled
 * expression is handed out as a shared pointer to const, so several holders can use one object.
 */
#include "core/kernel/adapter/outboundgroup/regex.hpp"

#include "core/kernel/rules/common/regexp.hpp"

namespace ostrel::outboundgroup {

// The rule engine's backtracking engine (PCRE2, UTF-8): look-around,
// back-references, inline options such as (?i) and $n substitution, with the
// same bounded matching as the rules.
struct NameRegexp::Impl {
  std::shared_ptr<const rules::common::Regexp> re;
};

NameRegexp::NameRegexp(std::string source, std::unique_ptr<Impl> impl)
    : source_(std::move(source)), impl_(std::move(impl)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
NameRegexp::~NameRegexp() = default;

errors::Result<std::shared_ptr<const NameRegexp>> NameRegexp::Compile(std::string_view pattern) {
  auto [re, err] = rules::common::Regexp::Compile(pattern, false);
  if (err) return {nullptr, err};
  auto impl = std::make_unique<Impl>();
  impl->re = std::move(re);
  // Plain new, since make_shared cannot reach the private constructor.
  return {std::shared_ptr<const NameRegexp>(new NameRegexp(std::string(pattern), std::move(impl))), {}};
}

bool NameRegexp::MatchString(std::string_view s) const { return impl_->re->MatchString(s); }

errors::Result<std::string> NameRegexp::ReplaceAllString(std::string_view s, std::string_view repl) const {
  return impl_->re->ReplaceAllString(s, repl);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

errors::Result<std::vector<RegexpPtr>> CompilePatterns(std::string_view text, char sep) {
  std::vector<RegexpPtr> out;
  // Split gives one empty piece for an empty text, and an empty expression matches any name.
  // Returning early keeps "no pattern" apart from "matches everything".
  if (text.empty()) return {};
  for (const auto& piece : Split(text, sep)) {
    auto [re, err] = NameRegexp::Compile(piece);
    if (err) return err;
    out.push_back(std::move(re));
  }
  return {std::move(out), {}};
}

// An empty list gives false, so a caller that takes it to mean "no filter" has to test for that
// itself.
bool MatchAny(const std::vector<RegexpPtr>& regs, std::string_view name) {
  for (const auto& r : regs)
    if (r->MatchString(name)) return true;
  return false;
}

}  // namespace ostrel::outboundgroup
