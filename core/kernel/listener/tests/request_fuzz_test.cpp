// Runs the fuzz entry point of the request parsers on crafted inputs and on
// seeded random ones, so its invariants (no crash, no overread under the
// sanitizer builds) are checked in every test run.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// C linkage and this signature are what libFuzzer expects, so the test calls the same entry point
// as a fuzzing run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Builds a string from byte values. Taking int allows values such as 255 without a narrowing
// error, and zero bytes are kept.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

void Feed(char selector, const std::string& body) {
  // The selector is the raw first byte, 0 to 5 in these tests and not a digit character.
  std::string in(1, selector);
  in += body;
  EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), 0);
}

TEST(RequestFuzz, CraftedInputs) {
  // Includes a Content-Length too large for 64 bits, conflicting lengths, an unclosed IPv6 bracket
  // and a lone zero byte.
  const std::vector<std::string> http = {
      "GET http://a:80/x HTTP/1.1\r\nHost: b\r\nConnection: x, Upgrade\r\nX: y\r\n\r\n",
      "CONNECT [::1]:443 HTTP/1.0\r\nProxy-Authorization: basic dTpw\r\n\r\n",
      "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "HTTP/1.1 20",
      "fffffffffffffff;ext\r\n",
      "GET http://[::1 HTTP/1.1\r\n\r\n",
      "\r\n\r\n",
      std::string(1, '\0'),
  };
  for (const auto& h : http) Feed(0, h);
  // Mostly lengths that promise more than follows: {3, 200, 'a'} announces a 200-byte name and
  // holds one byte.
  const std::vector<std::string> datagrams = {
      B({0, 0, 0, 3, 255}), B({0, 0, 0, 4, 1}), B({0, 0, 0, 1, 1, 2, 3, 4, 0, 80}) + "x", "[fe80::1%e]:1",
      B({3, 200, 'a'}),
  };
  for (const auto& d : datagrams) Feed(1, d);
  // The same idea for handshakes: {5, 255} announces 255 methods and ends, and the version 4
  // request has a 300-byte user id without its closing zero.
  const std::vector<std::string> socks = {
      B({5, 255}),
      B({5, 1, 2, 1, 255}) + std::string(255, 'u'),
      B({5, 1, 0, 5, 1, 0, 3, 255}) + std::string(100, 'h'),
      B({5, 1, 0, 5, 3, 0, 4}) + std::string(18, '\0'),
      B({4, 1, 0, 80, 0, 0, 0, 1}) + std::string(300, 'z'),
      B({5, 2, 1, 0}) + B({5, 0, 0, 3, 9}),
  };
  for (char sel = 2; sel < 6; ++sel)
    for (const auto& s : socks) Feed(sel, s);
}

TEST(RequestFuzz, SeededRandomInputs) {
  // A fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  // Well-formed starting points, so that a few edits get past the first checks; {1, 187} is port 1
  // * 256 + 187 = 443.
  const std::string seeds[] = {
      "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n\r\n",
      B({5, 2, 0, 2, 5, 1, 0, 3, 11}) + "example.com" + B({1, 187}),
      B({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0}) + "host" + B({0}),
      B({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}) + "payload",
  };
  for (int i = 0; i < 20000; ++i) {
    std::string in = seeds[rng() % 4];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The remainder by size() would divide by zero once erasing has emptied the string.
      std::size_t pos = in.empty() ? 0 : rng() % in.size();
      switch (rng() % 3) {
        case 0: if (!in.empty()) in[pos] = static_cast<char>(rng()); break;
        case 1: in.insert(pos, 1, static_cast<char>(rng())); break;
        // Removes one to four bytes; erase stops at the end of the string if fewer are left.
        default: if (!in.empty()) in.erase(pos, 1 + rng() % 4); break;
      }
    }
    // The selector is drawn independently of the seed, so a parser also gets input made for
    // another protocol.
    Feed(static_cast<char>(rng() % 6), in);
  }
}

}  // namespace
