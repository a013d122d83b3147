/*
 * Parses padding schemes, texts of "key=value" lines, and turns them into record sizes for a given
 * packet number. PaddingFactory::New splits the text into a map, requires a numeric "stop" and
 * checks the limits of every packet line before handing out a factory. GenerateRecordPayloadSizes
 * later parses the chosen line again with the same ParseItem, so both agree on which items count.
 * UpdatePaddingScheme swaps the shared reference only once a new scheme has passed.
 */
#include "core/kernel/transport/anytls/padding.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

namespace ostrel::transport::anytls {

const std::string_view kDefaultPaddingScheme =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n3=9-9,500-1000\n"
    "4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// Lines without '=' are dropped, and a repeated key keeps its last value. The split is at the
// first '=', so "a=b=c" gives key "a" and value "b=c".
StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  while (true) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return m;
}

// Two lowercase hex digits per byte, high half first: 0x4F becomes "4f".
std::string Md5Hex(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

namespace {

// A signed decimal integer, optional sign, digits only, the whole text.
bool ParseInt(std::string_view s, std::int64_t& out) {
  // from_chars accepts a minus but no plus, so one plus is removed by hand; the next check refuses
  // a second.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// One item of a packet line: a range "lo-hi" as (lo, hi), a check mark, or
// nothing (skipped).
enum class Item { Skip, Range, Check };
// Bounds may come in either order: "500-400" reads as 400 to 500. A range whose lower bound is 0
// or less is skipped, so "0-30" yields nothing. lo and hi mean something only when the result is
// Range.
Item ParseItem(std::string_view item, std::int64_t& lo, std::int64_t& hi) {
  std::size_t dash = item.find('-');
  if (dash != std::string_view::npos && item.find('-', dash + 1) == std::string_view::npos) {
    if (!ParseInt(item.substr(0, dash), lo) || !ParseInt(item.substr(dash + 1), hi)) return Item::Skip;
    if (lo > hi) std::swap(lo, hi);
    return lo <= 0 ? Item::Skip : Item::Range;
  }
  // "a--5" style texts (a negative bound) split into more than two parts.
  return item == "c" ? Item::Check : Item::Skip;
}

template <class F>
void ForEachItem(std::string_view line, F f) {
  while (true) {
    std::size_t comma = line.find(',');
    f(line.substr(0, comma));
    if (comma == std::string_view::npos) return;
    line.remove_prefix(comma + 1);
  }
}

// n must not be zero. limit is a multiple of n, so each remainder is equally likely among the
// draws below it; without the retry, small remainders would come up slightly more often.
std::uint64_t RandomBelow(std::uint64_t n) {
  // Rejection sampling keeps the draw uniform.
  std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    std::uint64_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    if (r < limit) return r % n;
  }
}

bool IsPacketKey(std::string_view k) {
  std::int64_t v = 0;
  return ParseInt(k, v) && v >= 0;
}

}  // namespace

// Returns null for any text it refuses, so callers must test the result. The hash covers the exact
// text received, so a reordered but equivalent scheme hashes differently.
PaddingFactoryPtr PaddingFactory::New(std::string_view scheme) {
  if (scheme.size() > kMaxSchemeText) return nullptr;
  auto f = std::make_shared<PaddingFactory>();
  f->raw_ = std::string(scheme);
  f->md5_ = Md5Hex(scheme);
  f->scheme_ = StringMapFromBytes(scheme);
  auto stop = f->scheme_.find("stop");
  std::int64_t v = 0;
  if (f->scheme_.empty() || stop == f->scheme_.end() || !ParseInt(stop->second, v)) return nullptr;
  f->stop_ = static_cast<std::uint32_t>(v);
  // A scheme whose sizes overflow a frame or whose packets explode into many
  // records is refused as a whole, so a hostile server cannot push one.
  for (const auto& [k, line] : f->scheme_) {
    // Keys that are not packet numbers, "stop" among them, are exempt from the limits.
    if (!IsPacketKey(k)) continue;
    std::size_t items = 0;
    bool sane = true;
    ForEachItem(line, [&](std::string_view item) {
      // Skipped items count too, so a long line of meaningless entries still reaches the limit.
      ++items;
      std::int64_t lo = 0, hi = 0;
      if (ParseItem(item, lo, hi) == Item::Range && hi > kMaxRecordSize) sane = false;
    });
    if (!sane || items > kMaxItemsPerPacket) return nullptr;
  }
  return f;
}

// Keeps the items in line order, with kCheckMark standing for each "c". In the default scheme
// packet 0 gives 30, and packet 2 gives nine entries, five sizes and four marks. A packet without
// a line gives an empty list; the stop value is not consulted here.
std::vector<std::int64_t> PaddingFactory::GenerateRecordPayloadSizes(std::uint32_t p) const {
  std::vector<std::int64_t> out;
  auto it = scheme_.find(std::to_string(p));
  if (it == scheme_.end()) return out;
  ForEachItem(it->second, [&](std::string_view item) {
    std::int64_t lo = 0, hi = 0;
    switch (ParseItem(item, lo, hi)) {
      case Item::Range:
        // The upper bound itself is not drawn: "400-500" gives 400 to 499. Equal bounds are
        // handled apart because RandomBelow cannot take 0.
        out.push_back(lo == hi ? lo : lo + static_cast<std::int64_t>(RandomBelow(static_cast<std::uint64_t>(hi - lo))));
        break;
      case Item::Check: out.push_back(kCheckMark); break;
      case Item::Skip: break;
    }
  });
  return out;
}

PaddingRef::PaddingRef() : p_(PaddingFactory::New(kDefaultPaddingScheme)) {}

// On false, ref still holds the scheme it had before.
bool UpdatePaddingScheme(std::string_view scheme, PaddingRef& ref) {
  PaddingFactoryPtr f = PaddingFactory::New(scheme);
  if (!f) return false;
  ref.Store(std::move(f));
  return true;
}

}  // namespace ostrel::transport::anytls
