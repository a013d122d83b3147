// The two calls of LZO that OpenVPN's decompression makes, opened on the
// first call: linked directly, LZO is loaded and bound at every start of the
// core, though only an OpenVPN proxy whose server compresses uses it.
// Without the library its initialisation fails, and so does every packet
// that comes compressed.
#include <lzo/lzo1x.h>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

ostrel::lazylib::Library& Lzo() {
  static ostrel::lazylib::Library lib("liblzo2.so.2");
  return lib;
}

}  // namespace

#define OSTREL_LAZY_LZO(ret, name, fail, params, args) OSTREL_LAZY_FN(Lzo(), ret, name, fail, params, args)

OSTREL_LAZY_LZO(int, __lzo_init_v2, LZO_E_ERROR,
                (unsigned v, int s1, int s2, int s3, int s4, int s5, int s6, int s7, int s8, int s9),
                (v, s1, s2, s3, s4, s5, s6, s7, s8, s9))
OSTREL_LAZY_LZO(int, lzo1x_decompress_safe, LZO_E_ERROR,
                (const lzo_bytep src, lzo_uint srcLen, lzo_bytep dst, lzo_uintp dstLen, lzo_voidp wrkmem),
                (src, srcLen, dst, dstLen, wrkmem))
