/*
 * Computes a 32-byte BLAKE3 digest of a buffer held whole in memory. The input is cut into
 * 1024-byte chunks, each is compressed block by block into eight words, and these results are
 * joined in pairs up a binary tree. Finished left subtrees wait on a stack, while the last node
 * stays uncompressed until the end, because only the root's compression carries the root flag.
 */
#include "core/kernel/transport/tuic/blake3.hpp"

#include <cstring>
#include <vector>

namespace ostrel::tuic {

namespace {

constexpr std::uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr int kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr std::size_t kBlock = 64, kChunk = 1024;

using Words = std::array<std::uint32_t, 8>;

// n must be 1 to 31, as a shift by 32 is undefined; G passes 16, 12, 8 and 7.
std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void G(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] += s[b] + x;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] += s[b] + y;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The first 8 words of the compression output: the next chaining value.
Words Compress(const Words& cv, const std::uint8_t* block, std::uint32_t len, std::uint64_t counter,
               std::uint32_t flags) {
  std::uint32_t m[16];
  // A short block is filled up with zeros; len goes into the state too, so it still differs from a
  // block that really ends in zeros. len must not exceed 64.
  std::uint8_t padded[kBlock] = {};
  std::memcpy(padded, block, len);
  for (int i = 0; i < 16; ++i)
    m[i] = std::uint32_t(padded[4 * i]) | std::uint32_t(padded[4 * i + 1]) << 8 |
           std::uint32_t(padded[4 * i + 2]) << 16 | std::uint32_t(padded[4 * i + 3]) << 24;
  std::uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                         kIV[0], kIV[1], kIV[2], kIV[3], std::uint32_t(counter), std::uint32_t(counter >> 32),
                         len, flags};
  for (int r = 0; r < 7; ++r) {
    // The first four calls mix the columns of the 4 by 4 state, the next four its diagonals.
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    std::uint32_t p[16];
    for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    std::memcpy(m, p, sizeof m);
  }
  Words out;
  for (int i = 0; i < 8; ++i) out[i] = s[i] ^ s[i + 8];
  return out;
}

// A node not yet compressed, so the root can still get its flag.
struct Output {
  Words cv;
  std::uint8_t block[kBlock];
  std::uint32_t len;
  std::uint64_t counter;
  std::uint32_t flags;
  Words ChainingValue() const { return Compress(cv, block, len, counter, flags); }
};

Output ChunkOutput(const std::uint8_t* data, std::size_t n, std::uint64_t index) {
  Words cv;
  std::memcpy(cv.data(), kIV, sizeof kIV);
  // 65 bytes make 2 blocks, the last holding 1 byte; 1024 make 16 full ones. Empty input counts as
  // one block, which keeps blocks - 1 from wrapping.
  std::size_t blocks = n == 0 ? 1 : (n + kBlock - 1) / kBlock;
  for (std::size_t b = 0; b + 1 < blocks; ++b)
    cv = Compress(cv, data + b * kBlock, kBlock, index, b == 0 ? kChunkStart : 0);
  Output o{};
  o.cv = cv;
  std::size_t last = (blocks - 1) * kBlock;
  o.len = static_cast<std::uint32_t>(n - last);
  std::memcpy(o.block, data + last, o.len);
  o.counter = index;
  // A chunk of a single block is both first and last, so it gets both flags: 2 | 1 = 3.
  o.flags = kChunkEnd | (blocks == 1 ? kChunkStart : 0);
  return o;
}

Output ParentOutput(const Words& l, const Words& r) {
  Output o{};
  std::memcpy(o.cv.data(), kIV, sizeof kIV);
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) {
      o.block[4 * i + k] = std::uint8_t(l[i] >> (8 * k));
      o.block[32 + 4 * i + k] = std::uint8_t(r[i] >> (8 * k));
    }
  }
  o.len = kBlock;
  o.counter = 0;
  o.flags = kParent;
  return o;
}

}  // namespace

std::array<std::uint8_t, 32> Blake3(std::span<const std::uint8_t> data) {
  std::vector<Words> stack;
  std::uint64_t chunks = 0;
  std::size_t off = 0;
  // Every chunk but the last joins the tree at once; the last one closes it.
  while (data.size() - off > kChunk) {
    Words cv = ChunkOutput(data.data() + off, kChunk, chunks).ChainingValue();
    ++chunks;
    // Each trailing zero bit of the count means one finished pair to join. After chunk 4 (binary
    // 100) it joins chunk 3, then the node over 1 and 2, leaving one entry.
    for (std::uint64_t t = chunks; (t & 1) == 0; t >>= 1) {
      cv = ParentOutput(stack.back(), cv).ChainingValue();
      stack.pop_back();
    }
    stack.push_back(cv);
    off += kChunk;
  }
  Output out = ChunkOutput(data.data() + off, data.size() - off, chunks);
  // Joins the rest from right to left. With 4 chunks the stack holds the node over 1 and 2, then
  // chunk 3; the last chunk joins 3 first.
  while (!stack.empty()) {
    out = ParentOutput(stack.back(), out.ChainingValue());
    stack.pop_back();
  }
  Words root = Compress(out.cv, out.block, out.len, out.counter, out.flags | kRoot);
  std::array<std::uint8_t, 32> digest;
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = std::uint8_t(root[i] >> (8 * k));
  return digest;
}

}  // namespace ostrel::tuic
