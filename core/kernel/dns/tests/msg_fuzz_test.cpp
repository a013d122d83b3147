// Runs the codec's fuzz entry point on fixed inputs, so every build checks
// what the fuzzer checks: crafted messages, valid messages, and a few
// thousand deterministic mutations of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/kernel/dns/msg/msg.hpp"
#include "core/kernel/dns/tests/samples.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ostrel::dnsmsg {
namespace {

using Bytes = std::vector<std::uint8_t>;

int Feed(const Bytes& b) { return LLVMFuzzerTestOneInput(b.data(), b.size()); }

bool Decodes(const Bytes& b) {
  Msg m;
  return m.Unpack(b).IsNil();
}

std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  for (auto m : samples::SampleMessages()) {
    for (bool compress : {false, true}) {
      m.compress = compress;
      Bytes b;
      EXPECT_TRUE(m.Pack(b).IsNil());
      seeds.push_back(b);
    }
  }
  // Hand-made shapes the encoder never produces: a question pointing into
  // rdata, a name built from two pointer hops, an OPT in the answer section.
  seeds.push_back({0x00, 0x01, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  //
                   0x01, 'a', 0x00, 0x00, 0x01, 0x00, 0x01,                                  //
                   0x01, 'b', 0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05,    //
                   0x00, 0x04, 0x01, 'c', 0xc0, 0x13});
  seeds.push_back({0x00, 0x02, 0x81, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  //
                   0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  return seeds;
}

// One random edit of the kinds that break decoders: bit flips, boundary
// bytes, pointers, cut-offs, repeated slices and count fields.
void Mutate(Bytes& b, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : std::size_t{rng() % n}; };
  static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x3f, 0x40, 0x7f, 0x80, 0xbf, 0xc0, 0xff};
  switch (rng() % 7) {
    case 0:
      if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      if (!b.empty()) b[pick(b.size())] = kInteresting[pick(std::size(kInteresting))];
      break;
    case 2: {  // a compression pointer to somewhere in the message
      std::size_t at = pick(b.size() + 1);
      std::uint16_t target = static_cast<std::uint16_t>(pick(b.size() + 8));
      std::uint8_t ptr[] = {static_cast<std::uint8_t>(0xc0 | (target >> 8)), static_cast<std::uint8_t>(target)};
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ptr, ptr + 2);
      break;
    }
    case 3:
      b.resize(pick(b.size() + 1));
      break;
    case 4: {
      if (b.empty()) break;
      std::size_t from = pick(b.size());
      std::size_t len = 1 + pick(std::min<std::size_t>(b.size() - from, 32));
      Bytes slice(b.begin() + static_cast<std::ptrdiff_t>(from),
                  b.begin() + static_cast<std::ptrdiff_t>(from + len));
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), slice.begin(), slice.end());
      break;
    }
    case 5:
      if (b.size() >= 12) b[4 + pick(8)] = static_cast<std::uint8_t>(rng() % 4);
      break;
    case 6:
      if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size())));
      break;
  }
}

TEST(DnsMsgFuzz, SeedsRoundTrip) {
  for (const auto& s : Seeds()) {
    EXPECT_TRUE(Decodes(s));
    Feed(s);
  }
}

TEST(DnsMsgFuzz, DeterministicMutations) {
  std::mt19937 rng(0x5eed1234);
  const auto seeds = Seeds();
  int decoded = 0;
  const int rounds = 6000;
  for (int i = 0; i < rounds; ++i) {
    Bytes b = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) Mutate(b, rng);
    decoded += Decodes(b);
    Feed(b);
  }
  // Enough of them must still decode for the round-trip checks to matter.
  EXPECT_GT(decoded, rounds / 10);
}

TEST(DnsMsgFuzz, RandomBytesBehindAPlausibleHeader) {
  std::mt19937 rng(42);
  for (int i = 0; i < 2000; ++i) {
    Bytes b(12 + rng() % 300);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    for (int c = 0; c < 4; ++c) {  // counts 0..3
      b[4 + 2 * c] = 0;
      b[5 + 2 * c] = static_cast<std::uint8_t>(rng() % 4);
    }
    Feed(b);
  }
}

}  // namespace
}  // namespace ostrel::dnsmsg
