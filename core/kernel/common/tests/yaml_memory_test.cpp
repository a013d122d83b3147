// What reading a large YAML text holds at its peak, counted in the bytes
// asked of operator new while it runs.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/kernel/common/structure/yaml.hpp"

namespace {

std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void* Take(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  const long long now = live += static_cast<long long>(::malloc_usable_size(p));
  long long seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void Give(void* p) {
  if (p == nullptr) return;
  live -= static_cast<long long>(::malloc_usable_size(p));
  std::free(p);
}

}  // namespace

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) { return Take(n); }
void* operator new[](std::size_t n) { return Take(n); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t) noexcept { Give(p); }
#define COUNTING 1
#else
#define COUNTING 0
#endif

namespace {

using ostrel::structure::ParseYAML;

// The peak of what a read of text held, over the text's size.
double PeakOverSize(const std::string& text) {
  const long long before = live.load();
  peak = before;
  auto [v, err] = ParseYAML(text);
  EXPECT_FALSE(err) << err.Text();
  return static_cast<double>(peak.load() - before) / static_cast<double>(text.size());
}

// Keys of deep flow maps, read whole and in pieces, and a long list of
// flow-map items: the reader stays within 20 times the text. The node graph
// of a whole text held beside the tree took about 170 times.
TEST(YamlMemory, ReadingStaysWithinTwentyTimesTheText) {
  if (!COUNTING) GTEST_SKIP() << "the sanitizer's allocator is not counted";
  std::string deep;
  for (int k = 0; k < 4000; ++k) {
    deep += "k" + std::to_string(k) + ": ";
    for (int d = 49; d >= 0; --d) deep += "{a" + std::to_string(d) + ": ";
    deep += 'x';
    deep.append(50, '}');
    deep += '\n';
  }
  std::string list = "proxies:\n";
  for (int i = 0; i < 12000; ++i)
    list += "  - {name: node-" + std::to_string(i) + ", type: ss, server: 127.0.0.1, port: " +
            std::to_string(1000 + i) + ", cipher: aes-128-gcm, password: pw" + std::to_string(i) + "}\n";
  for (const std::string* text : {&deep, &list}) {
    SCOPED_TRACE(text->substr(0, 20));
    ASSERT_GT(text->size(), 1u << 20);
    EXPECT_LT(PeakOverSize(*text), 20.0);
  }
}

}  // namespace
