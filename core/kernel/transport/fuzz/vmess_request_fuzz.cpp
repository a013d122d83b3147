// Fuzz entry point of the VMess request readers: arbitrary bytes at a
// server never authenticate and never make it read more than one header's
// worth; arbitrary header plaintext parses or fails cleanly, and what parses
// re-encodes to itself.
#include <span>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/vmess/vmess.hpp"
#include "testsupport/fuzz_check.hpp"

namespace vmess_request_fuzz {

using namespace ostrel;
constexpr testsupport::FuzzCheck Check{"vmess request fuzz"};

transport::vmess::ValidatorPtr Users() {
  static transport::vmess::ValidatorPtr v = [] {
    auto p = std::make_shared<transport::vmess::Validator>(nullptr);
    transport::vmess::Bytes16 id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
    p->SetUsers({{"aead", id, 0}, {"legacy", transport::vmess::CmdKey(id), 1}});
    return p;
  }();
  return v;
}

Task<int> Run(std::string input) {
  auto c = std::make_shared<fuzz::BytesConn>(input);
  auto [req, err] = co_await transport::vmess::ServerHandshake(c, Users());
  Check(static_cast<bool>(err), "random bytes authenticated");
  Check(c->Offset() <= 16 + 26 + 2048 + 16, "read past one header before authenticating");

  auto b = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  auto [h, perr] = transport::vmess::ParseHeader(b);
  if (perr) co_return 0;
  auto again = transport::vmess::EncodeHeader(h);
  // The padding bytes are random, so only the parts around them compare.
  Check(again.size() == b.size(), "re-encoded header has another size");
  std::size_t pad = h.padding, tail = 4 + pad;
  Check(std::equal(again.begin(), again.end() - static_cast<std::ptrdiff_t>(tail), b.begin()),
        "re-encoded header differs");
  co_return 0;
}

}  // namespace vmess_request_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vmess_request_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
