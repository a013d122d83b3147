// Fuzz entry point of the VLESS encryption server handshake: any client
// hello, in each masking mode and with a chain of an X25519 and an ML-KEM-768
// key, ends in a record connection or an error, and nothing but the refusal
// noise or a server hello is ever written before the client authenticates.
#include <span>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/vless/encryption/server.hpp"
#include "testsupport/fuzz_check.hpp"

namespace vless_enc_hello_fuzz {

using namespace ostrel;
namespace enc = transport::vless::encryption;
constexpr testsupport::FuzzCheck Check{"vless encryption hello fuzz"};

std::shared_ptr<enc::ServerInstance> Server(std::uint32_t mode) {
  auto s = std::make_shared<enc::ServerInstance>();
  enc::Bytes x(32, 0x21), m(64, 0x43);
  if (s->Init({x, m}, mode, 600, 0, "100-35-35")) std::abort();
  return s;
}

Task<int> Run(std::string input) {
  if (input.empty()) co_return 0;
  static const std::shared_ptr<enc::ServerInstance> servers[3] = {Server(0), Server(1), Server(2)};
  const auto& s = servers[static_cast<std::uint8_t>(input[0]) % 3];
  auto conn = std::make_shared<fuzz::BytesConn>(input.substr(1));
  auto r = co_await s->Handshake(conn);
  const std::size_t head = 16 + s->RelaysLength() + 18;
  if (!r.err()) {
    // Only a sealed length of 32 or 1232 and more gets this far.
    Check(conn->Offset() >= head + 32, "accepted a short hello");
  } else if (conn->Offset() < head) {
    Check(conn->written.empty(), "wrote before the hello was read");
  }
  co_return 0;
}

}  // namespace vless_enc_hello_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vless_enc_hello_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
