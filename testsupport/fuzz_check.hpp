// The checks of a fuzz entry point. A failed one prints "<fuzzer>: <what>"
// and aborts, which libFuzzer and the plain driver both report as a crash on
// the input at hand. The entries of one library share translation units in
// the plain build, so each keeps its checker, like its other helpers, in a
// namespace named after the entry:
//   namespace ws_frame_fuzz {
//   constexpr testsupport::FuzzCheck Check{"ws frame fuzz"};
//   }
#pragma once

#include <cstdio>
#include <cstdlib>

namespace testsupport {

struct FuzzCheck {
  const char* fuzzer;

  void operator()(bool ok, const char* what) const {
    if (ok) return;
    std::fprintf(stderr, "%s: %s\n", fuzzer, what);
    std::abort();
  }
};

}  // namespace testsupport
