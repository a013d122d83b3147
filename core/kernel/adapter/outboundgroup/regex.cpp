#include "core/kernel/adapter/outboundgroup/regex.hpp"

#include <regex>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::outboundgroup {

// The standard library's backtracking ECMAScript engine: look-ahead,
// back-references and $n substitution; names are short, so its recursion
// depth stays small.
struct NameRegexp::Impl {
  std::regex re;
};

NameRegexp::NameRegexp(std::string source, std::unique_ptr<Impl> impl)
    : source_(std::move(source)), impl_(std::move(impl)) {}

NameRegexp::~NameRegexp() = default;

errors::Result<std::shared_ptr<const NameRegexp>> NameRegexp::Compile(std::string_view pattern) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->re = std::regex(pattern.begin(), pattern.end(), std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return {nullptr, Errorf("error parsing regexp: %s: `%s`", e.what(), pattern)};
  }
  return {std::shared_ptr<const NameRegexp>(new NameRegexp(std::string(pattern), std::move(impl))), {}};
}

bool NameRegexp::MatchString(std::string_view s) const {
  try {
    return std::regex_search(s.begin(), s.end(), impl_->re);
  } catch (const std::regex_error&) {
    return false;  // the engine gave up (complexity)
  }
}

errors::Result<std::string> NameRegexp::ReplaceAllString(std::string_view s, std::string_view repl) const {
  try {
    std::string out;
    std::regex_replace(std::back_inserter(out), s.begin(), s.end(), impl_->re, std::string(repl));
    return {std::move(out), {}};
  } catch (const std::regex_error& e) {
    return {std::string(s), Error::New(e.what())};
  }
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
  if (text.empty()) return {};
  for (const auto& piece : Split(text, sep)) {
    auto [re, err] = NameRegexp::Compile(piece);
    if (err) return err;
    out.push_back(std::move(re));
  }
  return {std::move(out), {}};
}

bool MatchAny(const std::vector<RegexpPtr>& regs, std::string_view name) {
  for (const auto& r : regs)
    if (r->MatchString(name)) return true;
  return false;
}

}  // namespace ostrel::outboundgroup
