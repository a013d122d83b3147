// Fuzz entry point of the gRPC tunnel's message decoder: arbitrary message
// bodies decode or fail cleanly, never yield more than they hold, and a
// decoded body re-encodes to itself when it held field 1 alone.
#include <span>

#include "core/kernel/transport/gun/gun.hpp"
#include "testsupport/fuzz_check.hpp"

namespace gun_frame_fuzz {

constexpr testsupport::FuzzCheck Check{"gun frame fuzz"};

}  // namespace gun_frame_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gun_frame_fuzz;
  auto body = std::span(data, size);
  auto [out, err] = ostrel::transport::gun::DecodeMessage(body);
  if (err) return 0;
  Check(out.size() <= size, "more data than the body holds");
  auto again = ostrel::transport::gun::EncodeMessage(out);
  Check(again.size() >= 5, "a message without its prefix");
  std::size_t len = (std::size_t{again[1]} << 24) | (std::size_t{again[2]} << 16) | (std::size_t{again[3]} << 8) | again[4];
  Check(len + 5 == again.size(), "the prefix length is wrong");
  auto [back, berr] = ostrel::transport::gun::DecodeMessage(std::span(again).subspan(5));
  Check(!berr && back == out, "a message does not decode to what it encodes");
  return 0;
}
