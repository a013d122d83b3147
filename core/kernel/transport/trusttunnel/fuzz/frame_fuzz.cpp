// The UDP multiplex frame parsers on arbitrary bytes: frames are split off
// the front of the input in both directions until one fails or is short.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/kernel/transport/trusttunnel/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::transport::trusttunnel;
  for (bool client : {true, false}) {
    std::span<const std::uint8_t> rest(data, size);
    for (;;) {
      auto f = client ? DecodeClientFrame(rest) : DecodeServerFrame(rest);
      if (f.err() || !f.value()) break;
      if (f.value()->size == 0 || f.value()->size > rest.size()) __builtin_trap();
      if (f.value()->payload.data() < rest.data() ||
          f.value()->payload.data() + f.value()->payload.size() > rest.data() + rest.size())
        __builtin_trap();
      rest = rest.subspan(f.value()->size);
    }
  }
  return 0;
}
