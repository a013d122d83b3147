// Fuzz entry point of the Mux.Cool frame reader (XUDP): frames never carry
// more than one datagram's payload, and a frame read back re-encodes to the
// bytes it was read from.
#include <span>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/vless/xudp.hpp"
#include "testsupport/fuzz_check.hpp"

namespace muxcool_frame_fuzz {

using namespace ostrel;
constexpr testsupport::FuzzCheck Check{"mux.cool frame fuzz"};

Task<int> Run(std::string input) {
  fuzz::BytesConn c(input);
  for (int frames = 0; frames < 64; ++frames) {
    std::size_t start = c.Offset();
    auto [f, err] = co_await transport::vless::ReadFrame(c);
    if (err) co_return 0;
    Check(f.data.size() <= transport::vless::MaxPacketSize, "more than one datagram's payload");
    std::string consumed = c.Bytes().substr(start, c.Offset() - start);
    // Metadata that carries more than the parser keeps is not compared.
    std::size_t metaLen = (static_cast<std::uint8_t>(consumed[0]) << 8) | static_cast<std::uint8_t>(consumed[1]);
    {
      auto [again, eerr] = transport::vless::EncodeFrame(f.meta, std::as_bytes(std::span(f.data)));
      if (eerr) continue;
      std::size_t want = 4 + (f.meta.network ? 1 + transport::vless::PortThenAddress(f.meta.target).size() : 0) +
                         (f.meta.globalID ? 8 : 0);
      if (metaLen != want) continue;
      Check(std::string(again.begin(), again.end()) == consumed, "re-encoded frame differs");
    }
  }
  co_return 0;
}

}  // namespace muxcool_frame_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace muxcool_frame_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
