/*
 * Builds the tables that turn a byte into four hint bytes and back, one table per direction.
 * NewTableWithCustom parses the mode, looks in a process-wide cache and otherwise builds: a layout
 * is resolved, the solved grids are shuffled by a generator seeded from the key, and the first 256
 * become the byte values. Two ends agree only if key, mode and patterns match and the grid order,
 * shuffle and layouts are computed identically. SudokuRand stands apart from this and takes its
 * seed from the system, not the key.
 */
#include "core/kernel/transport/sudoku/table.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/sudoku/constants.hpp"

namespace ostrel::transport::sudoku {
namespace {

// Backtracks through the cells row by row, trying 1 to 4 in rising order. That order fixes the
// index of a grid, which the key shuffle permutes, so changing it would give bytes different
// grids.
void FillGrids(Grid& g, int cell, std::vector<Grid>& out) {
  if (cell == 16) {
    out.push_back(g);
    return;
  }
  int r = cell / 4, c = cell % 4;
  for (std::uint8_t v = 1; v <= 4; ++v) {
    bool ok = true;
    for (int i = 0; i < cell && ok; ++i) {
      int ri = i / 4, ci = i % 4;
      // Cells before this one are the only ones filled. Cell 5 (row 1, column 1) clashes with cell
      // 0 through the shared 2x2 block, though neither row nor column match.
      if (g[i] == v && (ri == r || ci == c || (ri / 2 == r / 2 && ci / 2 == c / 2))) ok = false;
    }
    if (!ok) continue;
    g[cell] = v;
    FillGrids(g, cell + 1, out);
    g[cell] = 0;
  }
}

using PosSet = std::array<std::uint8_t, 4>;

// Lists the 1820 ways to pick 4 of 16 cells, positions rising within a set. Indexes into this list
// are stored as 16-bit numbers elsewhere.
const std::vector<PosSet>& AllPositionSets() {
  static const std::vector<PosSet> sets = [] {
    std::vector<PosSet> s;
    for (std::uint8_t a = 0; a < 16; ++a)
      for (std::uint8_t b = a + 1; b < 16; ++b)
        for (std::uint8_t c = b + 1; c < 16; ++c)
          for (std::uint8_t d = c + 1; d < 16; ++d) s.push_back({a, b, c, d});
    return s;
  }();
  return sets;
}

// Which position sets identify each grid uniquely does not depend on the key,
// so it is worked out once: per grid, the indexes of its valid sets in order.
const std::vector<std::vector<std::uint16_t>>& UniqueSetsPerGrid() {
  static const std::vector<std::vector<std::uint16_t>> per = [] {
    const auto& grids = GenerateAllGrids();
    const auto& sets = AllPositionSets();
    std::vector<std::vector<std::uint16_t>> out(grids.size());
    std::array<std::uint16_t, 256> count{};
    for (std::size_t si = 0; si < sets.size(); ++si) {
      const auto& p = sets[si];
      count.fill(0);
      // Packs the four cell values into 8 bits, two per cell: values 1, 2, 3, 4 give 0, 1, 2, 3
      // and so 27. That is why 256 counters are enough.
      auto code = [&](const Grid& g) {
        return ((g[p[0]] - 1) << 6) | ((g[p[1]] - 1) << 4) | ((g[p[2]] - 1) << 2) | (g[p[3]] - 1);
      };
      for (const auto& g : grids) ++count[code(g)];
      // A second pass is needed because uniqueness is known only after the whole list has been
      // counted.
      for (std::size_t gi = 0; gi < grids.size(); ++gi)
        if (count[code(grids[gi])] == 1) out[gi].push_back(static_cast<std::uint16_t>(si));
    }
    return out;
  }();
  return per;
}

std::string TrimLower(std::string_view s) { return Lower(Trim(s)); }

// Needs encodeGroup filled first; derives its inverse and marks the 64 bytes as hints.
void FinishLayout(ByteLayout& l) {
  for (int v = 0; v < 64; ++v) {
    l.hintTable[l.encodeGroup[v]] = true;
    l.decodeGroup[l.encodeGroup[v]] = static_cast<std::uint8_t>(v);
  }
}

std::array<std::uint8_t, 32> TextSha256(std::string_view data) {
  std::array<std::uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

Error InvalidMode(std::string_view mode) { return Errorf("invalid ascii mode: %s", std::string(mode)); }

// Blank text counts as entropy, so "up__down_ascii" is a valid mode. On false, out is left
// untouched.
bool TokenOf(std::string_view text, ModeToken& out) {
  auto t = TrimLower(text);
  if (t == "ascii" || t == "prefer_ascii") {
    out = ModeToken::kAscii;
    return true;
  }
  if (t.empty() || t == "entropy" || t == "prefer_entropy") {
    out = ModeToken::kEntropy;
    return true;
  }
  return false;
}

const char* TokenName(ModeToken t) { return t == ModeToken::kAscii ? "ascii" : "entropy"; }
const char* SinglePreference(ModeToken t) { return t == ModeToken::kAscii ? "prefer_ascii" : "prefer_entropy"; }

errors::Result<std::unique_ptr<Table>> NewSingleDirectionTable(std::string_view key, std::string_view mode,
                                                               std::string_view pattern) {
  auto [layout, err] = ResolveLayout(mode, pattern);
  if (err) return err;
  auto t = std::make_unique<Table>();
  t->PaddingPool = layout.paddingPool;
  t->IsASCII = layout.name == "ascii";
  t->layout = layout;

  const auto& grids = GenerateAllGrids();
  std::vector<std::uint16_t> order(grids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
  // The first eight digest bytes, read big-endian, seed the shuffle, so equal keys give equal
  // tables.
  auto digest = TextSha256(key);
  std::uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[i];
  ShuffleRand rng(static_cast<std::int64_t>(seed));
  // Fisher-Yates from the end; the bound i + 1 lets an entry stay where it is. The 288 grids leave
  // 32 unused, since only the first 256 positions of the order are read below.
  for (std::uint32_t i = static_cast<std::uint32_t>(order.size()) - 1; i >= 1; --i)
    std::swap(order[i], order[rng.Bounded(i + 1)]);

  const auto& sets = AllPositionSets();
  const auto& unique = UniqueSetsPerGrid();
  for (int b = 0; b < 256; ++b) {
    const Grid& g = grids[order[b]];
    auto& list = t->EncodeTable[b];
    list.reserve(unique[order[b]].size());
    for (auto si : unique[order[b]]) {
      const auto& p = sets[si];
      HintTuple h;
      // A hint carries both value and position: value 3 at position 5 is group 16 * 2 + 5 = 37.
      for (int k = 0; k < 4; ++k) h[k] = layout.HintByte(g[p[k]], p[k]);
      list.push_back(h);
      // The key is built from sorted hints, so a decoder may look the group up whatever order they
      // arrive in. Positions inside the hints keep two grids from sharing a key.
      t->DecodeMap.Insert(PackHintsToKey(h[0], h[1], h[2], h[3]), static_cast<std::uint8_t>(b));
    }
  }
  return errors::Result<std::unique_ptr<Table>>(std::move(t), Error{});
}

}  // namespace

// Probes linearly and wraps at the end of the array. A repeated key replaces the value without
// raising the size. The loop ends at a free slot or an equal key, so the array must not fill up.
void DecodeTable::Insert(std::uint32_t key, std::uint8_t value) {
  for (std::size_t i = Slot(key);; i = (i + 1) & kMask) {
    auto& e = slots_[i];
    if (!e.used) {
      e = Entry{key, value, true};
      ++size_;
      return;
    }
    if (e.key == key) {
      e.value = value;
      return;
    }
  }
}

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  // Text of nothing but white space has no first character; substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative char values.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Both direction tables live in one block so each can point at the other.
struct TablePair {
  // The table handed to callers; its pointer shares ownership of the whole pair.
  Table up;
  // Stays default-built when both directions use the same mode, as the uplink table then serves
  // both.
  Table down;
};

const std::vector<Grid>& GenerateAllGrids() {
  static const std::vector<Grid> grids = [] {
    std::vector<Grid> out;
    Grid g{};
    FillGrids(g, 0, out);
    return out;
  }();
  return grids;
}

ByteLayout NewASCIILayout() {
  ByteLayout l;
  l.name = "ascii";
  l.hintMask = 0x40;
  l.hintValue = 0x40;
  l.padMarker = 0x3F;
  for (int b = 0x20; b <= 0x3F; ++b) l.paddingPool.push_back(static_cast<std::uint8_t>(b));
  // Group 63 would be 0x7F, a control character, so a line feed is sent in its place.
  for (int v = 0; v < 64; ++v) l.encodeGroup[v] = v == 63 ? 0x0A : static_cast<std::uint8_t>(0x40 | v);
  FinishLayout(l);
  // Reading is wider than writing: 0x7F and the upper range 0xC0 to 0xFF count as hints too.
  for (int b = 0x40; b < 0x80; ++b) l.hintTable[b] = true;
  for (int b = 0xC0; b < 0x100; ++b) l.hintTable[b] = true;
  for (int b = 0; b < 256; ++b)
    if (l.hintTable[b] && b != 0x0A) l.decodeGroup[b] = static_cast<std::uint8_t>(b & 0x3F);
  return l;
}

ByteLayout NewEntropyLayout() {
  ByteLayout l;
  l.name = "entropy";
  l.hintMask = 0x90;
  l.hintValue = 0x00;
  l.padMarker = 0x80;
  // Each padding byte has exactly one of the bits 0x80 and 0x10 set, while hints have both clear,
  // so the two cannot be confused.
  for (std::uint8_t i = 0; i < 8; ++i) {
    l.paddingPool.push_back(static_cast<std::uint8_t>(0x80 + i));
    l.paddingPool.push_back(static_cast<std::uint8_t>(0x10 + i));
  }
  // The upper two group bits move left by one to leave bit 4 clear: group 37 (0x25) becomes 0x45.
  for (int v = 0; v < 64; ++v) l.encodeGroup[v] = static_cast<std::uint8_t>((v & 0x0F) | ((v & 0x30) << 1));
  FinishLayout(l);
  return l;
}

errors::Result<ByteLayout> NewCustomLayout(std::string_view pattern) {
  std::string cleaned;
  // Inner spaces are dropped and case ignored, so "XP XV VP VV" equals "xpxvvpvv".
  for (char ch : TrimLower(pattern))
    if (ch != ' ') cleaned.push_back(ch);
  if (cleaned.size() != 8)
    return Errorf("custom table must have 8 symbols, got %d", static_cast<int>(cleaned.size()));
  std::vector<int> xs, ps, vs;
  for (int i = 0; i < 8; ++i) {
    int bit = 7 - i;
    switch (cleaned[i]) {
      case 'x': xs.push_back(bit); break;
      case 'p': ps.push_back(bit); break;
      case 'v': vs.push_back(bit); break;
      default: {
        // Shown as a quoted character; a non-ASCII symbol is its whole UTF-8 sequence.
        auto c = static_cast<unsigned char>(cleaned[i]);
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        return Errorf("invalid char %s in custom table", "'" + cleaned.substr(i, len) + "'");
      }
    }
  }
  if (xs.size() != 2 || ps.size() != 2 || vs.size() != 4)
    return Error::New("custom table must contain exactly 2 x, 2 p, 4 v");
  ByteLayout l;
  l.name = "custom(" + cleaned + ")";
  std::uint8_t xmask = static_cast<std::uint8_t>((1 << xs[0]) | (1 << xs[1]));
  l.hintMask = xmask;
  l.hintValue = xmask;
  // The p bits hold the cell value and the v bits the position, highest first. With "xpxvvpvv" the
  // x bits give 0xA0 and group 37 becomes 0xE9.
  for (int n = 0; n < 64; ++n) {
    int b = xmask;
    if (n & 0x20) b |= 1 << ps[0];
    if (n & 0x10) b |= 1 << ps[1];
    for (int k = 0; k < 4; ++k)
      if (n & (8 >> k)) b |= 1 << vs[k];
    l.encodeGroup[n] = static_cast<std::uint8_t>(b);
  }
  FinishLayout(l);
  for (int b = 0; b < 256; ++b) {
    bool x0 = b & (1 << xs[0]), x1 = b & (1 << xs[1]);
    // Exactly one x bit set keeps padding apart from hints, which have both. Four or more of the
    // other six bits must be set as well, which leaves 44 bytes, so the pool is not empty.
    if (x0 != x1 && __builtin_popcount(b) >= 5) l.paddingPool.push_back(static_cast<std::uint8_t>(b));
  }
  // The pool was filled in rising order, so the marker is its lowest byte, 0x2F for "xpxvvpvv".
  l.padMarker = l.paddingPool.front();
  return errors::Result<ByteLayout>(std::move(l), Error{});
}

errors::Result<ByteLayout> ResolveLayout(std::string_view mode, std::string_view pattern) {
  auto m = Lower(mode);
  if (m == "ascii" || m == "prefer_ascii") return errors::Result<ByteLayout>(NewASCIILayout(), Error{});
  if (m.empty() || m == "entropy" || m == "prefer_entropy") {
    // A pattern counts only in entropy mode; the ascii branch above ignores it.
    if (!TrimLower(pattern).empty()) return NewCustomLayout(pattern);
    return errors::Result<ByteLayout>(NewEntropyLayout(), Error{});
  }
  return InvalidMode(mode);
}

// Gives one spelling per pair of directions, so "ascii" and "prefer_ascii" lead to the same cache
// entry and fingerprint.
std::string ASCIIMode::Canonical() const {
  if (uplink == downlink) return SinglePreference(uplink);
  return std::string("up_") + TokenName(uplink) + "_down_" + TokenName(downlink);
}

errors::Result<ASCIIMode> ParseASCIIMode(std::string_view mode) {
  auto t = TrimLower(mode);
  ASCIIMode m;
  if (t == "ascii" || t == "prefer_ascii") return errors::Result<ASCIIMode>(ASCIIMode{ModeToken::kAscii, ModeToken::kAscii}, Error{});
  if (t.empty() || t == "entropy" || t == "prefer_entropy") return errors::Result<ASCIIMode>(m, Error{});
  if (t.rfind("up_", 0) != 0) return InvalidMode(mode);
  auto rest = std::string_view(t).substr(3);
  auto cut = rest.find("_down_");
  if (cut == std::string_view::npos) return InvalidMode(mode);
  // 6 is the length of "_down_".
  if (!TokenOf(rest.substr(0, cut), m.uplink) || !TokenOf(rest.substr(cut + 6), m.downlink)) return InvalidMode(mode);
  return errors::Result<ASCIIMode>(m, Error{});
}

errors::Result<std::string> NormalizeASCIIMode(std::string_view mode) {
  auto [m, err] = ParseASCIIMode(mode);
  if (err) return err;
  return errors::Result<std::string>(m.Canonical(), Error{});
}

std::uint32_t PackHintsToKey(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // Sorting network for four bytes.
  if (a > b) std::swap(a, b);
  if (c > d) std::swap(c, d);
  if (a > c) std::swap(a, c);
  if (b > d) std::swap(b, d);
  // The four swaps before leave the smallest in a and the largest in d, so only the middle pair is
  // open. Hints 45, 01, 22, 10 (hex) pack to 0x01102245.
  if (b > c) std::swap(b, c);
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

std::uint32_t TableHintFingerprint(std::string_view key, std::string_view canonical_mode, std::string_view up_pattern,
                                   std::string_view down_pattern) {
  std::string in(kTableHintLabel);
  // A zero byte before each part keeps the borders visible: "ab" with "c" hashes differently from
  // "a" with "bc".
  for (auto part : {std::string(key), std::string(canonical_mode), TrimLower(up_pattern), TrimLower(down_pattern)}) {
    in.push_back('\0');
    in += part;
  }
  auto d = TextSha256(in);
  return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
}

errors::Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view pattern) {
  auto [m, err] = ParseASCIIMode(mode);
  if (err) return err;
  // An ascii direction drops the pattern, so one that has no effect does not alter the cache key
  // or the fingerprint.
  std::string up_pattern(m.uplink == ModeToken::kEntropy ? pattern : std::string_view{});
  std::string down_pattern(m.downlink == ModeToken::kEntropy ? pattern : std::string_view{});
  auto canonical = m.Canonical();

  // Tables depend only on these four texts.
  std::string cache_key = std::string(key);
  for (const auto* part : {&canonical, &up_pattern, &down_pattern}) {
    cache_key.push_back('\0');
    cache_key += *part;
  }
  static std::mutex mu;
  // Weak pointers let a pair be freed with its last user; the next request then builds it again.
  static std::map<std::string, std::weak_ptr<const TablePair>> cache;
  {
    // Held for the lookup alone, so building does not block others. Two threads may build the same
    // pair; both results work, and the later one stays cached.
    std::lock_guard lock(mu);
    auto it = cache.find(cache_key);
    if (it != cache.end())
      if (auto pair = it->second.lock()) return errors::Result<TablePtr>(TablePtr(pair, &pair->up), Error{});
  }

  auto hint = TableHintFingerprint(key, canonical, up_pattern, down_pattern);
  auto [up, uerr] = NewSingleDirectionTable(key, SinglePreference(m.uplink), up_pattern);
  if (uerr) return uerr;
  auto pair = std::make_shared<TablePair>();
  pair->up = std::move(*up);
  // Set after the move, which overwrites the whole table, hint included.
  pair->up.hint_ = hint;
  if (m.uplink != m.downlink) {
    auto [down, derr] = NewSingleDirectionTable(key, SinglePreference(m.downlink), down_pattern);
    if (derr) return derr;
    pair->down = std::move(*down);
    pair->down.hint_ = hint;
    // The pair is already at its final address, so these raw pointers hold as long as it lives.
    pair->up.opposite_ = &pair->down;
    pair->down.opposite_ = &pair->up;
  }
  std::shared_ptr<const TablePair> shared = pair;
  std::lock_guard lock(mu);
  cache[cache_key] = shared;
  return errors::Result<TablePtr>(TablePtr(shared, &shared->up), Error{});
}

ShuffleRand::ShuffleRand(std::int64_t seed) {
  constexpr std::int32_t kM = 2147483647;
  tap_ = 0;
  feed_ = 607 - 273;
  seed %= kM;
  if (seed < 0) seed += kM;
  // Zero must be replaced, as the step below would map it to zero forever.
  if (seed == 0) seed = kShuffleZeroSeed;
  auto step = [](std::int32_t x) {
    // Multiplies by 48271 modulo 2^31 - 1 without leaving 32 bits: 44488 * 48271 + 3399 is exactly
    // the modulus.
    std::int32_t hi = x / 44488, lo = x % 44488;
    x = 48271 * lo - 3399 * hi;
    if (x < 0) x += kM;
    return x;
  };
  std::int32_t x = static_cast<std::int32_t>(seed);
  // The 20 rounds below zero only warm up the sequence; a slot then consumes three steps, shifted
  // by 40, 20 and 0 bits.
  for (int i = -20; i < 607; ++i) {
    x = step(x);
    if (i >= 0) {
      std::uint64_t u = static_cast<std::uint64_t>(static_cast<std::int64_t>(x)) << 40;
      x = step(x);
      u ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(x)) << 20;
      x = step(x);
      u ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
      u ^= static_cast<std::uint64_t>(kShuffleSeedTable[i]);
      vec_[i] = static_cast<std::int64_t>(u);
    }
  }
}

std::int64_t ShuffleRand::Int63() {
  if (--tap_ < 0) tap_ += 607;
  if (--feed_ < 0) feed_ += 607;
  // Unsigned addition makes the wrap-around defined. All 64 bits go back into the state, though
  // the result loses its top bit.
  auto v = static_cast<std::uint64_t>(vec_[feed_]) + static_cast<std::uint64_t>(vec_[tap_]);
  vec_[feed_] = static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v & 0x7FFFFFFFFFFFFFFFull);
}

std::uint32_t ShuffleRand::Bounded(std::uint32_t n) {
  std::uint64_t prod = std::uint64_t{Uint32()} * n;
  auto low = static_cast<std::uint32_t>(prod);
  if (low < n) {
    // Equals 2^32 mod n, the number of low halves to reject for an even spread. For n = 3 it is 1,
    // so only a low half of 0 is redrawn. Redraws advance the generator and so affect the shuffle.
    std::uint32_t thresh = static_cast<std::uint32_t>(-n) % n;
    while (low < thresh) {
      prod = std::uint64_t{Uint32()} * n;
      low = static_cast<std::uint32_t>(prod);
    }
  }
  return static_cast<std::uint32_t>(prod >> 32);
}

std::uint64_t SudokuRand::kZeroReplacement() { return kRandZeroState; }

SudokuRand::SudokuRand() {
  unsigned char b[8];
  std::uint64_t s = 0;
  if (RAND_bytes(b, sizeof b) == 1) {
    for (auto x : b) s = (s << 8) | x;
  } else {
    // If the random source fails, the clock supplies the seed.
    s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  // A zero state would stay zero through the shifts and yield nothing but zeros.
  state_ = s ? s : kRandZeroState;
}

std::uint64_t SudokuRand::Next() {
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return state_ * 0x2545F4914F6CDD1Dull;
}

std::uint32_t SudokuRand::Uint32() {
  if (have_cached_) {
    have_cached_ = false;
    return cached_;
  }
  auto v = Next();
  // One 64-bit step serves two calls: the upper half now, the lower half next.
  cached_ = static_cast<std::uint32_t>(v);
  have_cached_ = true;
  return static_cast<std::uint32_t>(v >> 32);
}

std::uint64_t SudokuRand::Uint64() {
  // Drops a waiting lower half, so the next Uint32 starts from a new step.
  have_cached_ = false;
  return Next();
}

int SudokuRand::Intn(int n) {
  // Returns 0 for zero and negative n too, without using up a random number.
  if (n <= 1) return 0;
  return static_cast<int>((std::uint64_t{Uint32()} * static_cast<std::uint64_t>(n)) >> 32);
}

}  // namespace ostrel::transport::sudoku
