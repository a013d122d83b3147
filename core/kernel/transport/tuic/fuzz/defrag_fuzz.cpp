// Drives one reassembler with fragments made from arbitrary bytes: it never
// returns more than the fragments it was fed carried, never mixes packet
// ids, and keeps its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/kernel/transport/tuic/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::transport::tuic;
  Defragger d;
  std::size_t fed = 0;
  std::int64_t now = 0;
  // Each record: packet id, total, index, a clock step, a length, payload.
  for (std::size_t i = 0; i + 5 <= size;) {
    Command f;
    f.type = kPacket;
    f.pktId = data[i] & 7;
    f.fragTotal = data[i + 1] & 15;
    f.fragId = data[i + 2] & 15;
    now += data[i + 3] * 100;
    std::size_t n = std::min<std::size_t>(data[i + 4] & 31, size - i - 5);
    f.data.assign(data + i + 5, data + i + 5 + n);
    if (f.fragId == 0) f.addr = AddressFromIp(boost::asio::ip::make_address("10.0.0.1"), f.pktId);
    i += 5 + n;
    fed += n;
    std::uint16_t id = f.pktId;
    bool single = f.fragTotal <= 1;
    auto whole = d.Feed(std::move(f), now);
    if (whole) {
      if (whole->data.size() > fed || whole->pktId != id) std::abort();
      if (!single && whole->addr.port != id) std::abort();
    }
    if (d.Bags() > Defragger::kMaxBags) std::abort();
  }
  return 0;
}
