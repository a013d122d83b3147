#include "core/kernel/common/blake3/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::blake3 {
namespace {

std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i % 251);
  return v;
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The reference tool's hex output for a file; mode is "", "--keyed" (key on
// stdin) or "--derive-key CONTEXT".
std::string B3sum(const std::string& mode, const std::string& input, std::size_t len,
                  const std::string& keyFile = {}) {
  std::string cmd = "b3sum --no-names --length " + std::to_string(len) + " " + mode + " '" + input + "'";
  if (!keyFile.empty()) cmd += " < '" + keyFile + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> out;
    Hash(Bytes(c.input), out);
    EXPECT_EQ(Hex(out), c.hex) << c.input;
  }
}

// Every mode, at lengths that end inside, on and just past block and chunk
// boundaries, and past the first tree levels, matches b3sum, including long
// extended outputs.
TEST(Blake3, MatchesReferenceTool) {
  if (!testsupport::HaveProgram("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  testsupport::TempDir dir("blake3");
  std::array<std::uint8_t, 32> key;
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t("whats the Elvish word for friend"[i]);
  std::string keyFile = dir.Write("key", std::string(key.begin(), key.end()));
  const std::string context = "BLAKE3 2019-12-27 16:29:52 test vectors context";

  const std::vector<std::size_t> sizes = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 4096, 8193, 31745, 102400};
  const std::vector<std::size_t> outLens = {32, 1, 131};
  for (std::size_t n : sizes) {
    auto input = Pattern(n);
    std::string file = dir.Write("in" + std::to_string(n), std::string(input.begin(), input.end()));
    for (std::size_t len : outLens) {
      std::vector<std::uint8_t> out(len);
      Hash(input, out);
      EXPECT_EQ(Hex(out), B3sum("", file, len)) << "plain n=" << n << " len=" << len;
      KeyedHash(key, input, out);
      EXPECT_EQ(Hex(out), B3sum("--keyed", file, len, keyFile)) << "keyed n=" << n << " len=" << len;
      DeriveKey(context, input, out);
      EXPECT_EQ(Hex(out), B3sum("--derive-key '" + context + "'", file, len)) << "derive n=" << n << " len=" << len;
    }
  }
  // Outputs far past one block of the root.
  auto input = Pattern(1025);
  std::string file = dir.Write("long", std::string(input.begin(), input.end()));
  std::vector<std::uint8_t> out(4099);
  Hash(input, out);
  EXPECT_EQ(Hex(out), B3sum("", file, out.size()));
}

// Feeding the input in pieces of any size, and finalising in between, gives
// what one call gives.
TEST(Blake3, IncrementalUpdatesMatchOneShot) {
  auto input = Pattern(5000);
  std::array<std::uint8_t, 40> want;
  Hash(input, want);
  for (std::size_t step : {1u, 7u, 63u, 64u, 65u, 1000u, 1024u, 4999u}) {
    Hasher h;
    for (std::size_t off = 0; off < input.size(); off += step) {
      h.Update(std::span(input).subspan(off, std::min(step, input.size() - off)));
      std::array<std::uint8_t, 8> mid;
      h.Finalize(mid);  // must not disturb the state
    }
    std::array<std::uint8_t, 40> got;
    h.Finalize(got);
    EXPECT_EQ(Hex(got), Hex(want)) << "step " << step;
  }
  // A shorter output is a prefix of a longer one.
  std::array<std::uint8_t, 200> longer;
  Hash(input, longer);
  EXPECT_EQ(Hex(std::span(longer).first(40)), Hex(want));
}

}  // namespace
}  // namespace ostrel::blake3
