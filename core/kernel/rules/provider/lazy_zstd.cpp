// The calls of zstd that the qtb rule-set format makes, opened on the first
// call: linked directly, zstd is loaded and bound at every start of the
// core, though only a qtb rule provider uses it. Without the library no
// decompressor is made, and a write gives an error code.
#include <zstd.h>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

ostrel::lazylib::Library& Zstd() {
  static ostrel::lazylib::Library lib("libzstd.so.1");
  return lib;
}

// What zstd's own calls give for a failure: a value ZSTD_isError takes.
constexpr std::size_t kFailed = static_cast<std::size_t>(-1);

}  // namespace

#define OSTREL_LAZY_ZSTD(ret, name, fail, params, args) OSTREL_LAZY_FN(Zstd(), ret, name, fail, params, args)

OSTREL_LAZY_ZSTD(ZSTD_DCtx*, ZSTD_createDCtx, nullptr, (void), ())
OSTREL_LAZY_ZSTD(size_t, ZSTD_freeDCtx, 0, (ZSTD_DCtx * dctx), (dctx))
OSTREL_LAZY_ZSTD(size_t, ZSTD_decompressStream, kFailed, (ZSTD_DStream * zds, ZSTD_outBuffer* output, ZSTD_inBuffer* input),
                 (zds, output, input))
OSTREL_LAZY_ZSTD(unsigned, ZSTD_isError, 1, (size_t code), (code))
OSTREL_LAZY_ZSTD(const char*, ZSTD_getErrorName, Zstd().Error().empty() ? "libzstd.so.1: a function is missing" : Zstd().Error().c_str(),
                 (size_t code), (code))
OSTREL_LAZY_ZSTD(size_t, ZSTD_compressBound, 0, (size_t srcSize), (srcSize))
OSTREL_LAZY_ZSTD(size_t, ZSTD_compress, kFailed, (void* dst, size_t dstCapacity, const void* src, size_t srcSize, int level),
                 (dst, dstCapacity, src, srcSize, level))
