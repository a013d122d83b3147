// Fuzz entry point of the VLESS request parsers: the streamed reader and
// the parser over held bytes agree, never read past one header, and a
// request read back encodes to the bytes it came from.
#include <span>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/vless/vless.hpp"

namespace {

using namespace ostrel;
constexpr const char* kName = "vless request fuzz";

Task<int> Run(std::string input) {
  fuzz::BytesConn c(input);
  auto [streamed, serr] = co_await vless::ReadRequest(c);
  std::size_t used = 0;
  auto [held, herr] = vless::ParseRequest(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), used);
  fuzz::Check(static_cast<bool>(serr) == static_cast<bool>(herr), kName, "the two parsers disagree");
  if (serr) co_return 0;
  fuzz::Check(c.Offset() == used && used <= vless::MaxRequestSize, kName, "read past the header");
  fuzz::Check(streamed.target == held.target && streamed.user == held.user, kName, "the two parsers differ");
  if (held.command == vless::CommandMux || !held.addons.Seed.empty() || held.addons.Flow.size() > 200) co_return 0;
  // Unknown addon fields are dropped on re-encoding, so only requests
  // without addons or with a plain flow are compared byte for byte.
  if (input[17] != 0 && input[17] != static_cast<char>(vless::EncodeAddons(held.addons).size())) co_return 0;
  auto dst = vless::DstFromSocks(held.target, held.command == vless::CommandUDP);
  fuzz::Check(dst.has_value(), kName, "a target read back is not a destination");
  vless::Addons* a = held.addons.Flow.empty() ? nullptr : &held.addons;
  auto again = vless::EncodeRequest(held.user, a, *dst, {});
  if (held.command == vless::CommandTCP || held.command == vless::CommandUDP)
    fuzz::Check(std::string(again.begin(), again.end()) == input.substr(0, used), kName, "re-encoded request differs");
  co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
