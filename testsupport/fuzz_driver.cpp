// A plain driver for libFuzzer entry points where libFuzzer is not at hand
// (g++ builds): random inputs, then mutations of earlier ones, until the time
// is up. It finds crashes and failed checks, not coverage; the clang build
// links the real libFuzzer instead. The program holds all entries of one
// library, so the first argument picks one: --entry=<name>. After it, takes
// libFuzzer's -max_total_time=<s> and -seed=<n>, ignores other flags, and
// feeds any file named as is.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/fuzz_entries.hpp"

namespace {

using Input = std::vector<std::uint8_t>;

const testsupport::FuzzEntry* FindEntry(std::string_view name) {
  for (const auto& e : testsupport::FuzzEntries())
    if (name == e.name) return &e;
  return nullptr;
}

// Exit code 2: a wrong command line, which no input of any entry can give.
int Usage(const char* program, const char* problem) {
  std::fprintf(stderr, "%s: %s\nusage: %s --entry=<name> [-max_total_time=<s>] [-seed=<n>] [file...]\nentries:",
               program, problem, program);
  for (const auto& e : testsupport::FuzzEntries()) std::fprintf(stderr, " %s", e.name);
  std::fprintf(stderr, "\n");
  return 2;
}

Input Mutate(Input in, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    const std::size_t pos = in.empty() ? 0 : rng() % in.size();
    switch (rng() % 4) {
      case 0:
        if (!in.empty()) in[pos] = static_cast<std::uint8_t>(rng());
        break;
      case 1: in.insert(in.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(rng())); break;
      case 2:
        if (!in.empty()) in.erase(in.begin() + static_cast<std::ptrdiff_t>(pos),
                                  in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), pos + 1 + rng() % 4)));
        break;
      default:
        // Small and boundary values are where length fields go wrong.
        if (!in.empty()) {
          static constexpr std::uint8_t kEdges[] = {0, 1, 0x7f, 0x80, 0xfe, 0xff};
          in[pos] = kEdges[rng() % std::size(kEdges)];
        }
        break;
    }
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kEntryFlag = "--entry=";
  if (argc < 2 || std::string_view(argv[1]).rfind(kEntryFlag, 0) != 0)
    return Usage(argv[0], "the first argument must name the entry");
  const std::string_view name = std::string_view(argv[1]).substr(kEntryFlag.size());
  const testsupport::FuzzEntry* entry = FindEntry(name);
  if (!entry) return Usage(argv[0], ("no entry named '" + std::string(name) + "'").c_str());
  const auto feed = [entry](const Input& in) { (void)entry->run(in.data(), in.size()); };
  double seconds = 3;
  std::uint64_t seed = 1;
  std::vector<Input> pool;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("-max_total_time=", 0) == 0) {
      seconds = std::atof(argv[i] + 16);
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (!a.empty() && a[0] != '-') {
      std::ifstream f(argv[i], std::ios::binary);
      pool.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  std::mt19937_64 rng(seed);
  for (const Input& in : pool) feed(in);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++runs) {
      Input in;
      if (pool.empty() || rng() % 4 == 0) {
        in.resize(rng() % 512);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
      } else {
        in = Mutate(pool[rng() % pool.size()], rng);
      }
      feed(in);
      if (pool.size() < 256) pool.push_back(std::move(in));
      else pool[rng() % pool.size()] = std::move(in);
    }
  }
  std::printf("fuzz driver: %s: %llu inputs in %.0f s, none failed\n", entry->name,
              static_cast<unsigned long long>(runs), seconds);
  return 0;
}
