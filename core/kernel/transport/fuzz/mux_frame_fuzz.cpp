// Fuzz entry point of the multiplexer frame headers: for each protocol a
// parsed header encodes back to the same header.
#include <array>
#include <span>

#include "core/kernel/transport/mux/mux.hpp"
#include "testsupport/fuzz_check.hpp"

namespace mux_frame_fuzz {

using namespace ostrel::transport::mux;

// Takes the same bytes as a header of each protocol in turn: parse, encode, parse again. Both the
// fields and the encoded bytes must match, so a header bit that the parser drops shows up as a
// difference.
constexpr testsupport::FuzzCheck Check{"mux frame fuzz"};

}  // namespace mux_frame_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mux_frame_fuzz;
  auto in = std::as_bytes(std::span(data, size));
  for (Protocol p : {Protocol::SmuxV1, Protocol::SmuxV2, Protocol::Yamux}) {
    FrameHeader h;
    int n = ParseFrameHeader(p, in, h);
    Check(n <= static_cast<int>(kYamuxHeader) && n <= static_cast<int>(size), "header size");
    // Zero or a negative count means no header was parsed; it must be skipped before n is cast to
    // an unsigned size.
    if (n <= 0) continue;
    std::array<std::byte, kYamuxHeader> out;
    std::size_t m = EncodeFrameHeader(p, h, out.data());
    Check(m == static_cast<std::size_t>(n), "re-encoded size");
    FrameHeader back;
    Check(ParseFrameHeader(p, std::span(out.data(), m), back) == n, "re-encoded header parses");
    Check(back.type == h.type && back.sid == h.sid && back.length == h.length && back.flags == h.flags,
          "re-encoded header differs");
    // Reading m bytes of the input relies on the checks above, which tie m to n and n to size.
    Check(std::equal(out.begin(), out.begin() + m, in.begin()), "encoding is not the input");
  }
  return 0;
}
