// The calls of PCRE2 that the regular-expression rules and the geosite
// matchers make, opened on the first call: linked directly, PCRE2 is loaded
// and bound at every start of the core, though only a configuration with a
// regular expression uses it. Without the library no pattern compiles, and
// the error message names the loader's reason; the other calls are reached
// only through a compiled pattern.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

ostrel::lazylib::Library& Pcre2() {
  static ostrel::lazylib::Library lib("libpcre2-8.so.0");
  return lib;
}

// The loader's reason in the caller's buffer, as the library writes its own.
int Pcre2Missing(PCRE2_UCHAR* buffer, PCRE2_SIZE size) {
  if (size == 0) return PCRE2_ERROR_NOMEMORY;
  const std::string& why = Pcre2().Error();
  const char* text = why.empty() ? "libpcre2-8.so.0: a function is missing" : why.c_str();
  const std::size_t n = std::min<std::size_t>(std::strlen(text), size - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

}  // namespace

#define OSTREL_LAZY_PCRE2(ret, name, fail, params, args) OSTREL_LAZY_FN(Pcre2(), ret, name, fail, params, args)

OSTREL_LAZY_PCRE2(pcre2_code_8*, pcre2_compile_8, (*errorcode = PCRE2_ERROR_NOMEMORY, *erroroffset = 0, nullptr),
                  (PCRE2_SPTR8 pattern, PCRE2_SIZE length, uint32_t options, int* errorcode, PCRE2_SIZE* erroroffset,
                   pcre2_compile_context_8* ccontext),
                  (pattern, length, options, errorcode, erroroffset, ccontext))
OSTREL_LAZY_PCRE2(int, pcre2_get_error_message_8, Pcre2Missing(buffer, size),
                  (int errorcode, PCRE2_UCHAR8* buffer, PCRE2_SIZE size), (errorcode, buffer, size))
OSTREL_LAZY_PCRE2(void, pcre2_code_free_8, , (pcre2_code_8 * code), (code))
OSTREL_LAZY_PCRE2(int, pcre2_pattern_info_8, PCRE2_ERROR_NULL, (const pcre2_code_8* code, uint32_t what, void* where),
                  (code, what, where))
OSTREL_LAZY_PCRE2(int, pcre2_jit_compile_8, PCRE2_ERROR_JIT_BADOPTION, (pcre2_code_8 * code, uint32_t options),
                  (code, options))
OSTREL_LAZY_PCRE2(pcre2_match_context_8*, pcre2_match_context_create_8, nullptr, (pcre2_general_context_8 * gcontext),
                  (gcontext))
OSTREL_LAZY_PCRE2(void, pcre2_match_context_free_8, , (pcre2_match_context_8 * mcontext), (mcontext))
OSTREL_LAZY_PCRE2(int, pcre2_set_match_limit_8, PCRE2_ERROR_NULL, (pcre2_match_context_8 * mcontext, uint32_t value),
                  (mcontext, value))
OSTREL_LAZY_PCRE2(int, pcre2_set_depth_limit_8, PCRE2_ERROR_NULL, (pcre2_match_context_8 * mcontext, uint32_t value),
                  (mcontext, value))
OSTREL_LAZY_PCRE2(pcre2_match_data_8*, pcre2_match_data_create_8, nullptr,
                  (uint32_t ovecsize, pcre2_general_context_8* gcontext), (ovecsize, gcontext))
OSTREL_LAZY_PCRE2(void, pcre2_match_data_free_8, , (pcre2_match_data_8 * match_data), (match_data))
OSTREL_LAZY_PCRE2(int, pcre2_match_8, PCRE2_ERROR_NULL,
                  (const pcre2_code_8* code, PCRE2_SPTR8 subject, PCRE2_SIZE length, PCRE2_SIZE startoffset,
                   uint32_t options, pcre2_match_data_8* match_data, pcre2_match_context_8* mcontext),
                  (code, subject, length, startoffset, options, match_data, mcontext))
OSTREL_LAZY_PCRE2(int, pcre2_dfa_match_8, PCRE2_ERROR_NULL,
                  (const pcre2_code_8* code, PCRE2_SPTR8 subject, PCRE2_SIZE length, PCRE2_SIZE startoffset,
                   uint32_t options, pcre2_match_data_8* match_data, pcre2_match_context_8* mcontext, int* workspace,
                   PCRE2_SIZE wscount),
                  (code, subject, length, startoffset, options, match_data, mcontext, workspace, wscount))
OSTREL_LAZY_PCRE2(int, pcre2_substitute_8, PCRE2_ERROR_NULL,
                  (const pcre2_code_8* code, PCRE2_SPTR8 subject, PCRE2_SIZE length, PCRE2_SIZE startoffset,
                   uint32_t options, pcre2_match_data_8* match_data, pcre2_match_context_8* mcontext,
                   PCRE2_SPTR8 replacement, PCRE2_SIZE rlength, PCRE2_UCHAR8* outputbuffer, PCRE2_SIZE* outlengthptr),
                  (code, subject, length, startoffset, options, match_data, mcontext, replacement, rlength,
                   outputbuffer, outlengthptr))

#undef OSTREL_LAZY_PCRE2
#undef PCRE2_CODE_UNIT_WIDTH
