// Feeds arbitrary bytes to the TUIC command parser: what it accepts must
// encode back to the bytes it used, and a short input must name a length
// beyond what it has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/kernel/transport/tuic/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::transport::tuic;
  Bytes in(data, size);
  ParseResult r = Parse(in);
  if (r.err) return 0;
  if (r.need) {
    if (r.need <= size) std::abort();
    return 0;
  }
  if (r.used > size) std::abort();
  // Known commands encode back to exactly what was read.
  if (r.cmd.type <= kHeartbeat || (r.cmd.ver == kVer4 && r.cmd.type == kResponse)) {
    std::vector<std::uint8_t> b = Encode(r.cmd);
    if (b.size() != r.used || !std::equal(b.begin(), b.end(), data)) std::abort();
  }
  (void)r.cmd.addr.String();
  (void)r.cmd.addr.Socks();
  return 0;
}
