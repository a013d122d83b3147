// Fuzz entry point of the Shadowsocks 2022 request and datagram readers.
// The input is the plaintext, sealed here under a known key, so the checks
// behind authentication (type, time, lengths, address, padding) see any
// value: the server hands out nothing of a request it refuses, and what it
// accepts is the address and the payload, the padding cut out.
#include <cstring>
#include <span>

#include "core/kernel/common/blake3/blake3.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/shadowsocks/ss2022.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"
#include "testsupport/fuzz_check.hpp"

namespace ss2022_header_fuzz {

using namespace ostrel;
namespace ss = transport::shadowsocks;
constexpr testsupport::FuzzCheck Check{"ss2022 header fuzz"};
constexpr std::int64_t kNow = 1'800'000'000;

ss::MethodPtr Method() {
  static const ss::MethodPtr m =
      ss::NewMethod2022("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==",
                        [] { return clock::WallTime(std::chrono::seconds(kNow)); })
          .value();
  return m;
}

ss::Bytes Seal(ss::AEAD& a, std::uint8_t* nonce, std::span<const std::uint8_t> plain) {
  ss::Bytes b(plain.begin(), plain.end());
  b.resize(b.size() + 16);
  a.Seal(nonce, b.data(), plain.size());
  for (int i = 0; i < 12 && ++nonce[i] == 0; ++i) {
  }
  return b;
}

// input: type, time offset (signed byte), a length, then the variable
// header as is.
Task<int> Stream(std::string input) {
  if (input.size() < 4 || input.size() > 4096) co_return 0;
  auto m = Method();
  const auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::uint8_t salt[16] = {7};
  auto aead = ss::SessionAEAD2022(m->AEADType(), m->Key(), salt);
  std::uint8_t nonce[12] = {};
  std::uint64_t ts = static_cast<std::uint64_t>(kNow + static_cast<std::int8_t>(in[1]));
  std::uint8_t fixed[11] = {in[0]};
  for (int i = 0; i < 8; ++i) fixed[1 + i] = static_cast<std::uint8_t>(ts >> (56 - 8 * i));
  std::span<const std::uint8_t> var(in + 4, input.size() - 4);
  // With the top bit of the length set, the length is the true one, so the
  // checks behind it get most inputs.
  std::size_t varLen = in[2] & 0x80 ? var.size() : std::size_t(in[2]) << 8 | in[3];
  fixed[9] = static_cast<std::uint8_t>(varLen >> 8), fixed[10] = static_cast<std::uint8_t>(varLen);
  std::string wire(reinterpret_cast<const char*>(salt), 16);
  auto f = Seal(*aead, nonce, fixed);
  wire.append(f.begin(), f.end());
  auto v = Seal(*aead, nonce, var);
  wire.append(v.begin(), v.end());

  auto conn = std::make_shared<fuzz::BytesConn>(wire);
  net::ConnPtr srv = ss::NewServerConn(conn, m, std::make_shared<ss::SaltFilter>());
  std::string got;
  Error err;
  for (;;) {
    std::byte b[512];
    IoResult r = co_await srv->Read(b);
    got.append(reinterpret_cast<const char*>(b), r.value());
    if (r.err()) {
      err = r.err();
      break;
    }
  }
  int skew = static_cast<std::int8_t>(in[1]);
  bool valid = in[0] == 0 && skew <= ss::kMaxTimeDiff && skew >= -ss::kMaxTimeDiff && varLen == var.size() &&
               varLen >= 2;
  transport::socks5::AddrView a = valid ? transport::socks5::SplitAddr(var) : transport::socks5::AddrView{};
  valid = valid && !a.empty() && a.size() + 2 <= var.size();
  std::size_t pad = valid ? (std::size_t(var[a.size()]) << 8 | var[a.size() + 1]) : 0;
  valid = valid && pad <= ss::kMaxPadding && a.size() + 2 + pad <= var.size();
  if (valid) {
    std::string want(reinterpret_cast<const char*>(a.data()), a.size());
    want.append(reinterpret_cast<const char*>(var.data()) + a.size() + 2 + pad, var.size() - a.size() - 2 - pad);
    Check(got == want, "an accepted request reads as something else");
  } else {
    Check(got.empty(), "a refused request handed out bytes");
  }
  Check(err.Is(errors::EOF_()) == valid, "the verdict differs from the wire format");
  co_return 0;
}

// The same input as a datagram body from a client session.
void Datagram(const std::string& input) {
  auto m = Method();
  std::uint8_t header[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  ss::Bytes pkt(header, header + 16);
  ss::AESBlock(m->Key()).Encrypt(pkt.data());
  ss::Bytes body(input.begin(), input.end());
  body.resize(body.size() + 16);
  ss::SessionAEAD2022(m->AEADType(), m->Key(), std::span<const std::uint8_t>(header, 8))
      ->Seal(header + 4, body.data(), input.size());
  pkt.insert(pkt.end(), body.begin(), body.end());
  ss::UDPServer2022 srv(m);
  auto opened = srv.Open(pkt);
  if (opened.err()) return;
  auto plain = opened.value().plain;
  Check(plain.data() >= pkt.data() && plain.data() + plain.size() <= pkt.data() + pkt.size(),
        "datagram plaintext outside the packet");
  Check(srv.Open(pkt).err().Is(ss::ErrReplay()), "a datagram opened twice");
}

}  // namespace ss2022_header_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ss2022_header_fuzz;
  std::string input(reinterpret_cast<const char*>(data), size);
  Datagram(input);
  return rt::RunAndWait(Stream(std::move(input)));
}
