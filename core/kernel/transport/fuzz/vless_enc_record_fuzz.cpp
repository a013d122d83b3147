// Fuzz entry point of the VLESS encryption record reader: arbitrary streams
// (raw, or valid records with bytes flipped, optionally behind header
// masking and a padding block) never crash it, reads never hand out more
// than asked, and untouched records read back exactly.
#include <span>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/vless/encryption/common.hpp"
#include "core/kernel/transport/vless/vless.hpp"
#include "testsupport/fuzz_check.hpp"

namespace vless_enc_record_fuzz {

using namespace ostrel;
namespace enc = transport::vless::encryption;
constexpr testsupport::FuzzCheck Check{"vless encryption record fuzz"};

const enc::Bytes& Key() {
  static const enc::Bytes k(96, 0x5a);
  return k;
}

std::shared_ptr<enc::CommonConn> Make(net::ConnPtr under, bool aes) {
  auto c = std::make_shared<enc::CommonConn>(std::move(under), aes);
  c->UnitedKey = Key();
  c->Aead = enc::NewAEAD(enc::Bytes{7}, Key(), aes);
  c->PeerAead = enc::NewAEAD(enc::Bytes{7}, Key(), aes);
  return c;
}

Task<int> Run(std::string input) {
  if (input.size() < 4) co_return 0;
  const auto flags = static_cast<std::uint8_t>(input[0]);
  const std::size_t bufSize = 1 + static_cast<std::uint8_t>(input[1]) * 64;
  const std::size_t flips = static_cast<std::uint8_t>(input[2]) % 4;
  const bool aes = flags & 1, sealed = flags & 2, masked = flags & 4, padded = flags & 8;
  std::string body = input.substr(3);
  std::string stream = body;
  std::size_t padLen = 0;
  if (sealed) {
    auto sink = std::make_shared<fuzz::BytesConn>("");
    auto w = Make(sink, aes);
    if (padded) {
      padLen = 35 + body.size() % 100;
      enc::Bytes pad(padLen);
      enc::SealPadding(*w->Aead, pad);
      sink->written.append(reinterpret_cast<const char*>(pad.data()), pad.size());
    }
    if (flags & 16) {
      enc::Nonce near = enc::kMaxNonce;
      near[11] = 0xfd;
      w->Aead->SetCounter(near);
    }
    co_await w->Write(std::as_bytes(std::span(body)));
    co_await w->Write(std::as_bytes(std::span(body)));
    stream = sink->written;
    for (std::size_t i = 0; i < flips && !body.empty(); ++i)
      stream[static_cast<std::uint8_t>(body[i % body.size()]) * 131 % stream.size()] ^= 0x20;
  }
  enc::Bytes iv(16, 3);
  if (masked) {
    auto sink = std::make_shared<fuzz::BytesConn>("");
    enc::XorConn x(sink, enc::NewCTR(Key(), iv), nullptr, padLen, 0);
    co_await x.Write(std::as_bytes(std::span(stream)));
    stream = sink->written;
  }
  auto raw = std::make_shared<fuzz::BytesConn>(stream);
  net::ConnPtr under = raw;
  if (masked) under = std::make_shared<enc::XorConn>(raw, nullptr, enc::NewCTR(Key(), iv), 0, padLen);
  auto r = Make(under, aes);
  if (sealed && (flags & 16)) {
    enc::Nonce near = enc::kMaxNonce;
    near[11] = padded ? 0xfb : 0xfd;
    r->PeerAead->SetCounter(near);
  }
  if (padded && sealed) {
    // The length block is the handshake's; the rest is the first read's.
    enc::Bytes len(18), head(18);
    if (co_await transport::vless::ReadFull(*under, head)) co_return 0;
    if (r->PeerAead->Open(len.data(), head, {})) co_return 0;
    r->PeerPadding = padLen - 18;
  }
  std::string got;
  std::vector<std::byte> buf(bufSize);
  for (int i = 0; i < 100000; ++i) {
    IoResult res = co_await r->Read(buf);
    Check(res.value() <= buf.size(), "read more than asked");
    got.append(reinterpret_cast<const char*>(buf.data()), res.value());
    if (res.err()) break;
  }
  if (sealed && flips == 0) Check(got == body + body, "untouched records read back differently");
  co_return 0;
}

}  // namespace vless_enc_record_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vless_enc_record_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
