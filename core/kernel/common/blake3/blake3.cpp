/*
 * Computes BLAKE3 hashes in plain, keyed and key-derivation mode, with output of any length.
 * Update gathers bytes in one open chunk; a finished chunk shrinks to an eight-word chaining
 * value, which PushCv merges into a stack of subtree values. Finalize folds the open chunk with
 * that stack and squeezes the root node into the caller's buffer. The modes differ only in their
 * starting key words and flags, which enter both chunk and parent compressions.
 */
#include "core/kernel/common/blake3/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ostrel::blake3 {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Word i of the next round's message is word kPermutation[i] of the current one, so position 0
// takes word 2.
constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Each flag is a bit of its own, so that a chunk, a parent and the root give different results for
// equal block contents.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// Shifts make the read little-endian on any host and free of alignment demands.
std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void G(Words16& s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

Words16 Compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t blockLen,
                 std::uint32_t flags) {
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3], std::uint32_t(counter), std::uint32_t(counter >> 32), blockLen, flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    // The first four calls mix the columns of the 4x4 state, the next four its diagonals; together
    // they use each message word once.
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    if (round == 6) break;
    Words16 p;
    for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  for (int i = 0; i < 8; ++i) {
    // This must precede the next line, which overwrites s[i + 8]. Chaining values keep only the
    // first half; root output uses all sixteen words.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 BlockWords(const std::uint8_t* p) {
  Words16 w;
  for (int i = 0; i < 16; ++i) w[i] = Load32(p + 4 * i);
  return w;
}

Words8 First8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// The last compression of a node, kept so that the root can be squeezed to
// any length by counting blocks.
struct Output {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t blockLen;
  std::uint32_t flags;

  Words8 ChainingValue() const { return First8(Compress(cv, block, counter, blockLen, flags)); }

  // The output block number replaces the node's own counter. A 100-byte request takes two
  // compressions, 64 bytes from the first and 36 from the second.
  void Root(std::span<std::uint8_t> out) const {
    std::uint64_t blockCounter = 0;
    std::size_t done = 0;
    while (done < out.size()) {
      Words16 w = Compress(cv, block, blockCounter++, blockLen, flags | kRoot);
      for (int i = 0; i < 16 && done < out.size(); ++i)
        for (int b = 0; b < 4 && done < out.size(); ++b) out[done++] = std::uint8_t(w[i] >> (8 * b));
    }
  }
};

Output ParentOutput(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{key, block, 0, kBlockLen, flags | kParent};
}

Words8 KeyWords(std::span<const std::uint8_t, kKeyLen> key) {
  Words8 w;
  for (int i = 0; i < 8; ++i) w[i] = Load32(key.data() + 4 * i);
  return w;
}

}  // namespace

Hasher::Hasher() : Hasher(kIv, 0) {}

Hasher::Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags) : key_(key), flags_(flags) {
  ResetChunk(0);
}

Hasher Hasher::Keyed(std::span<const std::uint8_t, kKeyLen> key) { return Hasher(KeyWords(key), kKeyedHash); }

// The context string is hashed first, under its own flag, and the result keys the hasher that will
// take the material.
Hasher Hasher::DeriveKey(std::string_view context) {
  Hasher ctx(kIv, kDeriveKeyContext);
  ctx.Update({reinterpret_cast<const std::uint8_t*>(context.data()), context.size()});
  std::array<std::uint8_t, kKeyLen> contextKey;
  ctx.Finalize(contextKey);
  return Hasher(KeyWords(contextKey), kDeriveKeyMaterial);
}

void Hasher::ResetChunk(std::uint64_t counter) {
  chunk_ = Chunk{};
  chunk_.cv = key_;
  chunk_.counter = counter;
  chunk_.flags = flags_;
}

// totalChunks counts the chunk just finished and must not be zero, or the loop would not end. At 4
// (binary 100) it merges twice: chunk 3 with chunk 2, then that pair with the pair of chunks 0 and
// 1.
void Hasher::PushCv(const std::array<std::uint32_t, 8>& cv, std::uint64_t totalChunks) {
  // Each trailing zero bit of the chunk count closes one subtree: merge it
  // with the value below before pushing.
  Words8 merged = cv;
  while ((totalChunks & 1) == 0) {
    // The popped value covers earlier input, so it must be the left child.
    merged = ParentOutput(stack_[--stackLen_], merged, key_, flags_).ChainingValue();
    totalChunks >>= 1;
  }
  stack_[stackLen_++] = merged;
}

void Hasher::Update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // A full chunk stays open until more input arrives, because it may prove to be the root. This
    // test must come before the block test, which would compress the chunk's last block without
    // the end flag.
    if (chunk_.Len() == kChunkLen) {
      Words16 block = BlockWords(chunk_.block.data());
      std::uint32_t flags = chunk_.flags | kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0);
      Words8 cv = First8(Compress(chunk_.cv, block, chunk_.counter, chunk_.blockLen, flags));
      std::uint64_t total = chunk_.counter + 1;
      PushCv(cv, total);
      ResetChunk(total);
    }
    // A full block is compressed only once more input follows, since the
    // last block of a chunk carries the end flag.
    if (chunk_.blockLen == kBlockLen) {
      Words16 block = BlockWords(chunk_.block.data());
      std::uint32_t flags = chunk_.flags | (chunk_.blocksCompressed == 0 ? kChunkStart : 0);
      chunk_.cv = First8(Compress(chunk_.cv, block, chunk_.counter, kBlockLen, flags));
      ++chunk_.blocksCompressed;
      chunk_.blockLen = 0;
      // Finalize compresses the whole block, so stale bytes past blockLen would change the hash.
      chunk_.block.fill(0);
    }
    std::size_t take = std::min<std::size_t>(kBlockLen - chunk_.blockLen, input.size());
    std::memcpy(chunk_.block.data() + chunk_.blockLen, input.data(), take);
    chunk_.blockLen = std::uint8_t(chunk_.blockLen + take);
    input = input.subspan(take);
  }
}

// Works on copies, so the hasher can take more input or be finalized again. Empty input still
// compresses one zero block of length 0, with start and end flags both set.
void Hasher::Finalize(std::span<std::uint8_t> out) const {
  std::uint32_t flags = chunk_.flags | kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0);
  Output output{chunk_.cv, BlockWords(chunk_.block.data()), chunk_.counter, chunk_.blockLen, flags};
  // Folding runs from the newest, smallest subtree down to the oldest. Only the node left at the
  // end gets the root flag.
  for (int i = stackLen_; i > 0; --i)
    output = ParentOutput(stack_[i - 1], output.ChainingValue(), key_, flags_);
  output.Root(out);
}

// The output length does not enter the hash, so a shorter result is a prefix of a longer one.
void Hash(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
  Hasher h;
  h.Update(input);
  h.Finalize(out);
}

void KeyedHash(std::span<const std::uint8_t, kKeyLen> key, std::span<const std::uint8_t> input,
               std::span<std::uint8_t> out) {
  Hasher h = Hasher::Keyed(key);
  h.Update(input);
  h.Finalize(out);
}

void DeriveKey(std::string_view context, std::span<const std::uint8_t> material, std::span<std::uint8_t> out) {
  Hasher h = Hasher::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace ostrel::blake3
