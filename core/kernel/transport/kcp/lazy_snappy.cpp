// The three calls of Snappy that kcptun's compressed framing makes, opened
// on the first call: linked directly, Snappy is loaded and bound at every
// start of the core, though only a kcptun proxy with compression uses it.
// Without the library a received frame fails as a corrupt one would, and a
// frame to send stops the core with the reason, since compressing has no
// failure of its own and the peer would take wrong data.
#include <snappy.h>

#include <cstdio>
#include <cstdlib>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

ostrel::lazylib::Library& Snappy() {
  static ostrel::lazylib::Library lib("libsnappy.so.1");
  return lib;
}

[[noreturn]] void SnappyMissing() {
  std::fprintf(stderr, "%s: %s\n", Snappy().Name(),
               Snappy().Error().empty() ? "a function is missing" : Snappy().Error().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// The library's own C++ names, as its symbol table holds them.
namespace snappy {

size_t Compress(const char* input, size_t input_length, std::string* compressed) {
  static auto* target = Snappy().Symbol<size_t(const char*, size_t, std::string*)>(
      "_ZN6snappy8CompressEPKcmPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
  if (!target) SnappyMissing();
  return target(input, input_length, compressed);
}

bool GetUncompressedLength(const char* compressed, size_t compressed_length, size_t* result) {
  static auto* target =
      Snappy().Symbol<bool(const char*, size_t, size_t*)>("_ZN6snappy21GetUncompressedLengthEPKcmPm");
  return target && target(compressed, compressed_length, result);
}

bool RawUncompress(const char* compressed, size_t compressed_length, char* uncompressed) {
  static auto* target = Snappy().Symbol<bool(const char*, size_t, char*)>("_ZN6snappy13RawUncompressEPKcmPc");
  return target && target(compressed, compressed_length, uncompressed);
}

}  // namespace snappy
