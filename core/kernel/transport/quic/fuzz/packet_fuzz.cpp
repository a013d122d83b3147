// Feeds arbitrary bytes to the packet-header, frame and transport-parameter
// parsers.
#include <cstddef>
#include <cstdint>

#include "core/kernel/transport/quic/frame.hpp"
#include "core/kernel/transport/quic/packet.hpp"
#include "core/kernel/transport/quic/transport_params.hpp"

// Runs each input separately through three parsers: a header walk from packet to packet, a frame
// loop reusing one Frame until a parse fails, and transport parameter decoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::transport::quic;
  Bytes in(data, size);
  for (Bytes d = in; !d.empty();) {
    auto h = ParseHeader(d, 8);
    // A zero packetLen would leave d unchanged and never end the loop.
    if (!h || h->packetLen == 0 || h->packetLen > d.size()) break;
    d = d.subspan(h->packetLen);
  }
  Reader r(in);
  Frame f;
  while (!r.empty() && ParseFrame(r, f)) {
  }
  (void)DecodeTransportParams(in);
  return 0;
}
