// Runs the request decoder's fuzz entry point on fixed inputs, so every
// build checks what the fuzzer checks: real requests, nesting at and past
// the limit, and deterministic mutations of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/host/common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace talvane::core {
namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds = {
      R"({"id":"a#1","method":"getIsInit","data":null,"auth":"s"})",
      R"({"id":"b","method":"initVorta","data":"{\"home-dir\":\"/h\",\"version\":1,\"ipc-auth\":\"x\"}"})",
      R"({"id":"c","method":"updateConfig","data":{"mixed-port":7890,"tun":{"enable":true}}})",
      R"({"mixed-port":4294967297,"allow-lan":true})",
      R"({"mixed-port":-1})",
      R"({"selected-map":{"g":"p"},"test-url":"http://x/"})",
      R"({"auth":"fuzz-secret","note":"fuzz-secret"})",
      R"({"id":"\ud800","method":"\u0000"})",
      "{\"id\":\"\xff\xfe\",\"method\":1}",
      "",
      "[]",
      "\"",
  };
  for (size_t depth : {size_t{510}, size_t{511}, size_t{512}, size_t{513}, size_t{5000}}) {
    seeds.push_back(R"({"id":"d","method":"m","data":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
    seeds.push_back(std::string(depth, '{'));
  }
  return seeds;
}

TEST(DecodeActionFuzz, Seeds) {
  for (const auto& s : Seeds()) EXPECT_EQ(Feed(s), 0);
}

// Four runs of 5,000 mutations, each from its own seed, so that they can
// run side by side.
class DecodeActionMutations : public ::testing::TestWithParam<unsigned> {};

TEST_P(DecodeActionMutations, NeitherCrashNorDecodeWhatTheyShouldNot) {
  std::vector<std::string> seeds = Seeds();
  std::mt19937 rng(20261215 + GetParam());
  const std::string alphabet = "{}[]\":,\\ 0123456789-eE.tfnu\x7f\xc3\xa9";
  for (int round = 0; round < 5000; ++round) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0:  // insert
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), alphabet[rng() % alphabet.size()]);
          break;
        case 1:  // delete
          if (!s.empty() && at < s.size()) s.erase(at, 1);
          break;
        case 2:  // replace
          if (at < s.size()) s[at] = alphabet[rng() % alphabet.size()];
          break;
        default:  // duplicate a run
          if (at < s.size()) s.insert(at, s.substr(at, 1 + rng() % 16));
          break;
      }
    }
    ASSERT_EQ(Feed(s), 0) << s.substr(0, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, DecodeActionMutations, ::testing::Range(0u, 4u));

}  // namespace
}  // namespace talvane::core
