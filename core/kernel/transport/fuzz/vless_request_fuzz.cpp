// Fuzz entry point of the VLESS request parsers: the streamed reader and
// the parser over held bytes agree, never read past one header, and a
// request read back encodes to the bytes it came from.
#include <span>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/vless/vless.hpp"
#include "testsupport/fuzz_check.hpp"

namespace vless_request_fuzz {

using namespace ostrel;
constexpr testsupport::FuzzCheck Check{"vless request fuzz"};

Task<int> Run(std::string input) {
  fuzz::BytesConn c(input);
  auto [streamed, serr] = co_await transport::vless::ReadRequest(c);
  std::size_t used = 0;
  auto [held, herr] = transport::vless::ParseRequest(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), used);
  Check(static_cast<bool>(serr) == static_cast<bool>(herr), "the two parsers disagree");
  if (serr) co_return 0;
  Check(c.Offset() == used && used <= transport::vless::MaxRequestSize, "read past the header");
  Check(streamed.target == held.target && streamed.user == held.user, "the two parsers differ");
  if (held.command == transport::vless::CommandMux || !held.addons.Seed.empty() || held.addons.Flow.size() > 200) co_return 0;
  // Unknown addon fields are dropped on re-encoding, so only requests
  // without addons or with a plain flow are compared byte for byte.
  if (input[17] != 0 && input[17] != static_cast<char>(transport::vless::EncodeAddons(held.addons).size())) co_return 0;
  auto dst = transport::vless::DstFromSocks(held.target, held.command == transport::vless::CommandUDP);
  Check(dst.has_value(), "a target read back is not a destination");
  transport::vless::Addons* a = held.addons.Flow.empty() ? nullptr : &held.addons;
  auto again = transport::vless::EncodeRequest(held.user, a, *dst, {});
  if (held.command == transport::vless::CommandTCP || held.command == transport::vless::CommandUDP)
    Check(std::string(again.begin(), again.end()) == input.substr(0, used), "re-encoded request differs");
  co_return 0;
}

}  // namespace vless_request_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vless_request_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
