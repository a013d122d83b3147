// Client-side framing throughput of each ShadowsocksR protocol (and the
// stream cipher under it) against a plain copy of the same bytes, in the
// same run: how much the framing costs a write of 16 KiB.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/kernel/transport/sscipher/cipher.hpp"
#include "core/kernel/transport/ssr/protocol.hpp"

namespace ostrel::transport::ssr {
namespace {

constexpr std::size_t kWrite = 16384;

void BM_PlainCopy(benchmark::State& st) {
  Bytes in(kWrite, 1), out;
  for (auto _ : st) {
    out.clear();
    Append(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * kWrite));
}
BENCHMARK(BM_PlainCopy);

void Frame(benchmark::State& st, const char* protocol) {
  auto p = PickProtocol(protocol, {Bytes(16, 3), 0, ""}).value();
  auto c = p->ForStream(Bytes(16, 1));
  auto m = shadowsocks::PickCipher("aes-128-ctr", {}, "pw").value();
  auto ks = m->SessionStream(Bytes(16, 2), false);
  Bytes in(kWrite, 1), out;
  if (c) (void)c->Encode(out, Bytes{1});  // the authentication packet
  for (auto _ : st) {
    out.clear();
    if (c) (void)c->Encode(out, in);
    else Append(out, in);
    ks->XOR(out.data(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * kWrite));
}
BENCHMARK_CAPTURE(Frame, origin, "origin");
BENCHMARK_CAPTURE(Frame, auth_sha1_v4, "auth_sha1_v4");
BENCHMARK_CAPTURE(Frame, auth_aes128_md5, "auth_aes128_md5");
BENCHMARK_CAPTURE(Frame, auth_aes128_sha1, "auth_aes128_sha1");
BENCHMARK_CAPTURE(Frame, auth_chain_a, "auth_chain_a");
BENCHMARK_CAPTURE(Frame, auth_chain_b, "auth_chain_b");

}  // namespace
}  // namespace ostrel::transport::ssr

BENCHMARK_MAIN();
