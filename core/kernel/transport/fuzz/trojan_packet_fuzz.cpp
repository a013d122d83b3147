// Fuzz entry point of the Trojan UDP frame reader: a frame never yields more
// than one frame's payload, and a frame read back re-encodes to the bytes it
// was read from.
#include <cstring>
#include <span>
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/trojan/trojan.hpp"
#include "testsupport/fuzz_check.hpp"

namespace trojan_packet_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"trojan packet fuzz"};

Task<int> Run(std::string input) {
  fuzz::BytesConn c(std::move(input));
  std::vector<std::byte> buf(transport::trojan::MaxPacketSize);
  for (int frames = 0; frames < 64; ++frames) {
    std::size_t start = c.Offset();
    transport::trojan::ReadPacketResult r = co_await transport::trojan::ReadPacket(c, buf);
    if (r.err) co_return 0;
    Check(r.n <= transport::trojan::MaxPacketSize && r.remain == 0, "more than one frame's payload");
    transport::socks5::Addr a = transport::socks5::ParseAddrToSocksAddr(r.from);
    auto payload = std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), r.n);
    auto [frame, err] = transport::trojan::EncodePacket(a, payload);
    Check(!err, "a frame read back does not encode");
    std::string consumed = c.Bytes().substr(start, c.Offset() - start);
    Check(frame.size() == consumed.size(), "re-encoded frame has another size");
    // The separator is not checked on reading; everything else must match.
    std::size_t sep = a.size() + 2;
    for (std::size_t i = 0; i < frame.size(); ++i)
      if (i != sep && i != sep + 1) Check(frame[i] == static_cast<std::uint8_t>(consumed[i]), "re-encoded frame differs");
  }
  co_return 0;
}

}  // namespace trojan_packet_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trojan_packet_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
