// Turns one pattern into a matcher object for an exact name, a substring, a domain with its
// subdomains, or a regular expression. Type::New picks the class by kind; the first three only
// store the pattern and compare bytes, so letter case counts, while a regular expression goes
// through Regex::Compile. Compile also tries the code out on the DFA engine, and MatchString later
// runs that same code. Both go through DfaMatch, whose scratch memory belongs to the calling
// thread, so threads can share one Regex without a lock.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/geodata/strmatcher/strmatcher.hpp"

namespace ostrel::strmatcher {

namespace {

class FullMatcher : public Matcher {
 public:
  explicit FullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class SubstrMatcher : public Matcher {
 public:
  explicit SubstrMatcher(std::string p) : p_(std::move(p)) {}
  // An empty pattern is found at offset 0 of any string and so matches everything.
  bool Match(std::string_view s) const override { return s.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class SubdomainMatcher : public Matcher {
 public:
  explicit SubdomainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override {
    // For the pattern b.com, the name b.com passes by equal size and a.b.com by the dot before the
    // suffix, while ab.com ends in the pattern but is refused because an a stands there.
    if (s.size() < p_.size() || s.substr(s.size() - p_.size()) != p_) return false;
    return s.size() == p_.size() || s[s.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class RegexMatcher : public Matcher {
 public:
  explicit RegexMatcher(std::shared_ptr<const Regex> re) : pattern_(std::move(re)) {}
  bool Match(std::string_view s) const override { return pattern_->MatchString(s); }
  std::string String() const override { return "regexp:" + pattern_->String(); }

 private:
  std::shared_ptr<const Regex> pattern_;
};

// Per-thread scratch of the DFA engine.
struct DfaScratch {
  // One pair of offsets is enough, as callers only ask whether there is a match.
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  std::vector<int> workspace = std::vector<int>(4096);
  ~DfaScratch() { pcre2_match_data_free(md); }
};

DfaScratch& Scratch() {
  thread_local DfaScratch s;
  return s;
}

int DfaMatch(pcre2_code* code, std::string_view s) {
  DfaScratch& sc = Scratch();
  for (;;) {
    const int rc = pcre2_dfa_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, PCRE2_DFA_SHORTEST, sc.md, nullptr,
                                   sc.workspace.data(), sc.workspace.size());
    // A workspace that is too small is grown fourfold and the match run again: 4096, 16384, 65536,
    // 262144, then 1048576 entries, after which the error is returned. The larger size stays for
    // later matches on this thread.
    if (rc != PCRE2_ERROR_DFA_WSSIZE || sc.workspace.size() >= (1u << 20)) return rc;
    sc.workspace.resize(sc.workspace.size() * 4);
  }
}

}  // namespace

namespace {

// The caller owns the returned code; err is written only on failure.
pcre2_code* CompileRaw(std::string_view pattern, std::uint32_t options, Error& err) {
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | options,
                                   &errcode, &erroffset, nullptr);
  if (!code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(errcode, msg, sizeof msg);
    err = Errorf("error parsing regexp: %s at offset %d: `%s`", std::string(reinterpret_cast<const char*>(msg)),
                 static_cast<int>(erroffset), pattern);
  }
  return code;
}

}  // namespace

errors::Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view pattern) {
  Error err;
  // The pattern has to compile by itself first. Inside the wrapping group a text such as a)(?:b
  // would become balanced and pass, and error offsets would count the added prefix.
  pcre2_code* alone = CompileRaw(pattern, 0, err);
  if (!alone) return {nullptr, err};
  std::uint32_t backrefs = 0;
  pcre2_pattern_info(alone, PCRE2_INFO_BACKREFMAX, &backrefs);
  pcre2_code_free(alone);
  if (backrefs > 0) return {nullptr, Errorf("error parsing regexp: invalid escape sequence: `%s`", pattern)};
  // One anchored pass whose leading ".*" stands for every start position:
  // the DFA engine follows all of them at once, so the time is linear in
  // the subject instead of quadratic.
  const std::string wrapped = "(?s:.*?)(?:" + std::string(pattern) + ")";
  pcre2_code* code = CompileRaw(wrapped, PCRE2_ANCHORED, err);
  if (!code) return {nullptr, Errorf("error parsing regexp: unsupported construct: `%s`", pattern)};
  // Items the DFA engine cannot run (recursion and the like) are refused
  // at match time; find them now.
  const int rc = DfaMatch(code, std::string_view());
  if (rc == PCRE2_ERROR_DFA_UITEM || rc == PCRE2_ERROR_DFA_UCOND) {
    pcre2_code_free(code);
    return {nullptr, Errorf("error parsing regexp: unsupported construct: `%s`", pattern)};
  }
  return {std::shared_ptr<const Regex>(new Regex(std::string(pattern), code)), Error()};
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regex::MatchString(std::string_view s) const {
  const int rc = DfaMatch(static_cast<pcre2_code*>(code_), s);
  // Zero also means a match, one for which the offset vector was too small; negative values are no
  // match or an engine error.
  return rc >= 0;
}

errors::Result<MatcherPtr> Type::New(std::string_view pattern) const {
  switch (v) {
    case Full: return {std::make_shared<FullMatcher>(std::string(pattern)), Error()};
    case Substr: return {std::make_shared<SubstrMatcher>(std::string(pattern)), Error()};
    case Domain: return {std::make_shared<SubdomainMatcher>(std::string(pattern)), Error()};
    case Regex: {
      // Inside Type the bare name Regex is the enumerator, so the class needs its namespace.
      auto [re, err] = strmatcher::Regex::Compile(pattern);
      if (err) return {nullptr, err};
      return {std::make_shared<RegexMatcher>(std::move(re)), Error()};
    }
    default: return {nullptr, Errorf("unknown matcher type %d", static_cast<int>(v))};
  }
}

}  // namespace ostrel::strmatcher
