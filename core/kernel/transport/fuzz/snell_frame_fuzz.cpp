// Fuzz entry point of the Snell server's first reads: the chunk stream of
// versions 1 to 3, the version 4 frame reader and the UDP request parser.
// Nothing is delivered from input that was not sealed under the key, and a
// parsed request's payload lies inside its packet.
#include <cstring>
#include <span>
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/snell/snell.hpp"
#include "testsupport/fuzz_check.hpp"

namespace snell_frame_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"snell frame fuzz"};

Task<int> Run(std::string input) {
  if (input.empty()) co_return 0;
  int version = 1 + static_cast<unsigned char>(input[0]) % 4;
  std::string wire = input.substr(1);
  auto pk = std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
  auto [req, perr] = transport::snell::ParseUDPRequest(pk);
  if (!perr) {
    Check(req.payload.data() >= pk.data() && req.payload.data() + req.payload.size() <= pk.data() + pk.size(),
          "payload outside the packet");
    Check(req.ip.has_value() != !req.host.empty(), "not exactly one of host and address");
  }
  auto c = std::make_shared<fuzz::BytesConn>(std::move(wire));
  transport::snell::SnellPtr s = transport::snell::ServerStreamConn(c, transport::snell::Bytes{'k'}, version);
  std::vector<std::byte> buf(transport::snell::kMaxPayload);
  for (int i = 0; i < 8; ++i) {
    IoResult r = co_await s->Read(buf);
    // Random input never opens under the key: every read fails.
    Check(r.value() == 0, "unauthenticated bytes delivered");
    if (r.err()) break;
  }
  co_return 0;
}

}  // namespace snell_frame_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace snell_frame_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
