#include "core/kernel/rules/common/regexp.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::rules::common {

namespace {

// Backtracking steps and nesting depth allowed for one match; host names
// and paths are short, so honest patterns stay far below.
constexpr std::uint32_t kMatchLimit = 100000;
constexpr std::uint32_t kDepthLimit = 1000;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const noexcept { pcre2_match_data_free(d); }
};

// One ovector pair is enough to learn whether there is a match; each thread
// keeps its own block so shared expressions need no lock.
pcre2_match_data* ThreadMatchData() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
  return data.get();
}

}  // namespace

struct Regexp::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Impl() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

Regexp::Regexp(std::string source, std::unique_ptr<Impl> impl) : source_(std::move(source)), impl_(std::move(impl)) {}
Regexp::~Regexp() = default;

errors::Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view pattern, bool ignoreCase) {
  std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (ignoreCase) options |= PCRE2_CASELESS;
  int code = 0;
  PCRE2_SIZE offset = 0;
  auto impl = std::make_unique<Impl>();
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code, &offset,
                             nullptr);
  if (!impl->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    return {nullptr, Errorf("error parsing regexp %q: %s at offset %d", pattern,
                            reinterpret_cast<const char*>(message), static_cast<std::uint64_t>(offset))};
  }
  // The JIT is an optimisation only; without it the interpreter runs.
  pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);
  impl->context = pcre2_match_context_create(nullptr);
  if (!impl->context) return {nullptr, Error::New("regexp: out of memory")};
  pcre2_set_match_limit(impl->context, kMatchLimit);
  pcre2_set_depth_limit(impl->context, kDepthLimit);
  return {std::shared_ptr<const Regexp>(new Regexp(std::string(pattern), std::move(impl))), Error()};
}

bool Regexp::MatchString(std::string_view subject) const {
  pcre2_match_data* data = ThreadMatchData();
  if (!data) return false;
  const char* text = subject.empty() ? "" : subject.data();
  const int rc =
      pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text), subject.size(), 0, 0, data, impl_->context);
  // 0 means the one-pair vector was too small: still a match.
  return rc >= 0;
}

errors::Result<std::string> Regexp::ReplaceAllString(std::string_view subject, std::string_view replacement) const {
  const char* text = subject.empty() ? "" : subject.data();
  const char* repl = replacement.empty() ? "" : replacement.data();
  std::string out(subject.size() + replacement.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(text), subject.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                                    impl_->context, reinterpret_cast<PCRE2_SPTR>(repl), replacement.size(),
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return {std::move(out), {}};
    }
    // Too small: length now holds the size needed, the terminator included.
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.assign(length, '\0');
      continue;
    }
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    return {std::string(subject), Error::New(reinterpret_cast<const char*>(message))};
  }
  return {std::string(subject), Error::New("regexp: replacement did not fit")};
}

}  // namespace ostrel::rules::common

// The width is this file's choice alone; batches include files after it.
#undef PCRE2_CODE_UNIT_WIDTH
