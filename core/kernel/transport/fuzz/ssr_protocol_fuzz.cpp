// Fuzz entry point of the ShadowsocksR readers: the protocols' server-packet
// and datagram decoders, and the obfuscations' first server reply. A failure
// leaves nothing undecoded behind, and a datagram's plaintext lies inside it.
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/ssr/obfs.hpp"
#include "core/kernel/transport/ssr/protocol.hpp"
#include "testsupport/fuzz_check.hpp"

namespace ssr_protocol_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"ssr protocol fuzz"};

constexpr const char* kProtocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                      "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
constexpr const char* kObfs[] = {"plain", "http_simple", "random_head", "tls1.2_ticket_auth"};

Task<int> ReadObfs(std::string input, const char* name) {
  auto [o, err] = transport::ssr::PickObfs(name, {"h", 443, transport::ssr::Bytes(16, 3), 16, ""});
  Check(!err, "a known obfs fails");
  auto inner = std::make_shared<fuzz::BytesConn>(std::move(input));
  net::ConnPtr c = o.obfs->StreamConn(inner);
  // The client's first write goes out before any read, so the replies are read by a connection
  // that has already sent data. The length 5 leaves out the terminating zero.
  co_await c->Write(std::as_bytes(std::span("hello", 5)));
  std::byte b[4096];
  for (int i = 0; i < 16; ++i) {
    IoResult r = co_await c->Read(b);
    Check(r.value() <= sizeof b, "read past the buffer");
    if (r.err()) break;
  }
  co_return 0;
}

}  // namespace ssr_protocol_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ssr_protocol_fuzz;
  if (size < 1) return 0;
  // One byte makes three choices. For 0x89 (137): 137 % 6 = 5 picks auth_chain_b, the set top bit
  // gives the parameter "1:k", and (137 >> 3) % 4 = 1 picks http_simple.
  std::uint8_t sel = data[0];
  transport::ssr::BSpan body(data + 1, size - 1);
  auto [p, err] = transport::ssr::PickProtocol(kProtocols[sel % 6], {transport::ssr::Bytes(16, 5), 0, sel & 0x80 ? "1:k" : ""});
  Check(!err, "a known protocol fails");
  if (auto conn = p->ForStream(transport::ssr::Bytes(16, 1))) {
    transport::ssr::Bytes out, in;
    // Fed in two pieces, as reads arrive.
    std::size_t half = body.size() / 2;
    // Undecoded bytes stay in the buffer between rounds, so the second piece is appended to what
    // the first left. A 5-byte body arrives as 2 bytes, then 3.
    for (transport::ssr::BSpan piece : {body.first(half), body.subspan(half)}) {
      transport::ssr::Append(in, piece);
      if (conn->Decode(out, in)) {
        Check(in.empty(), "input left after a failure");
        break;
      }
    }
  }
  if (auto pc = p->ForPacket()) {
    transport::ssr::Bytes copy(body.begin(), body.end());
    auto [plain, perr] = pc->DecodePacket(copy);
    if (!perr)
      Check(plain.data() >= copy.data() && plain.data() + plain.size() <= copy.data() + copy.size(),
            "datagram plaintext outside the datagram");
  }
  return rt::RunAndWait(ReadObfs(std::string(reinterpret_cast<const char*>(body.data()), body.size()), kObfs[(sel >> 3) % 4]));
}
