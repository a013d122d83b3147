// Fuzz entry point of the WebSocket frame header parser: a parsed header
// encodes back to the same bytes' meaning, and early-data decoding never
// fails on its own encoding.
#include <array>
#include <span>
#include <string>

#include "core/kernel/transport/http/websocket.hpp"
#include "testsupport/fuzz_check.hpp"

namespace ws_frame_fuzz {

using namespace ostrel::transport::http::ws;

constexpr testsupport::FuzzCheck Check{"ws frame fuzz"};

}  // namespace ws_frame_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ws_frame_fuzz;
  auto in = std::as_bytes(std::span(data, size));
  FrameHeader h;
  int n = ParseFrameHeader(in, h);
  Check(n <= static_cast<int>(kMaxFrameHeader), "header longer than possible");
  Check(n <= static_cast<int>(size), "header beyond the input");
  if (n > 0) {
    std::array<std::byte, kMaxFrameHeader> out;
    std::size_t m = EncodeFrameHeader(out.data(), h);
    FrameHeader back;
    Check(ParseFrameHeader(std::span(out.data(), m), back) == static_cast<int>(m), "re-encoded header");
    Check(back.length == h.length && back.opcode == h.opcode && back.fin == h.fin && back.masked == h.masked &&
              back.key == h.key && back.rsv == h.rsv,
          "re-encoded header differs");
    Check(m <= static_cast<std::size_t>(n), "shortest length form not chosen");
  }
  std::string decoded;
  std::string enc = EncodeEarlyData(in);
  Check(size == 0 || (DecodeEarlyData(enc, decoded) && decoded.size() == size), "early data round trip");
  (void)DecodeEarlyData(std::string_view(reinterpret_cast<const char*>(data), size), decoded);
  return 0;
}
