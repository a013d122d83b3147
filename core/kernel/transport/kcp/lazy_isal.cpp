// The part of ISA-L that KCP's checksums and erasure coding use, opened on
// the first call: linked directly, ISA-L is loaded and bound at every start
// of the core, though only a kcptun proxy uses it. Its calls compute what
// goes on the wire and have no failure of their own, so without the library
// the core stops with the reason rather than send or accept wrong data.
#include <isa-l/crc.h>
#include <isa-l/erasure_code.h>

#include <cstdio>
#include <cstdlib>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

ostrel::lazylib::Library& Isal() {
  static ostrel::lazylib::Library lib("libisal.so.2");
  return lib;
}

template <typename T>
[[noreturn]] T IsalMissing() {
  std::fprintf(stderr, "%s: %s\n", Isal().Name(), Isal().Error().empty() ? "a function is missing" : Isal().Error().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

#define OSTREL_LAZY_ISAL(ret, name, params, args) \
  OSTREL_LAZY_FN(Isal(), ret, name, IsalMissing<ret>(), params, args)

OSTREL_LAZY_ISAL(uint32_t, crc32_gzip_refl, (uint32_t init, const unsigned char* buf, uint64_t len), (init, buf, len))
OSTREL_LAZY_ISAL(unsigned int, crc32_iscsi, (unsigned char* buf, int len, unsigned int init), (buf, len, init))
OSTREL_LAZY_ISAL(unsigned char, gf_mul, (unsigned char a, unsigned char b), (a, b))
OSTREL_LAZY_ISAL(int, gf_invert_matrix, (unsigned char* in, unsigned char* out, const int n), (in, out, n))
OSTREL_LAZY_ISAL(void, ec_init_tables, (int k, int rows, unsigned char* a, unsigned char* tables), (k, rows, a, tables))
OSTREL_LAZY_ISAL(void, ec_encode_data,
                 (int len, int k, int rows, unsigned char* tables, unsigned char** data, unsigned char** coding),
                 (len, k, rows, tables, data, coding))
