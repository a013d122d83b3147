// The CONNECT-IP parsers on arbitrary bytes: capsules split off the front,
// their address and route payloads, the HTTP/3 datagram prefix, and the
// packet checks, which must never read or write past a packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/kernel/transport/masque/capsule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::transport::masque;
  std::span<const std::uint8_t> rest(data, size);
  for (;;) {
    std::size_t used = 0;
    auto c = DecodeCapsule(rest, &used);
    if (c.err() || !c.value()) break;
    if (used == 0 || used > rest.size()) __builtin_trap();
    (void)DecodeAddresses(c.value()->payload);
    (void)DecodeRoutes(c.value()->payload);
    rest = rest.subspan(used);
  }
  auto d = DecodeH3Datagram(std::span(data, size));
  if (!d.err() && d.value().payload.size() > size) __builtin_trap();
  (void)CheckIncoming(std::span(data, size));
  std::vector<std::uint8_t> p(data, data + size);
  (void)ComposeDatagram(p);
  return 0;
}
