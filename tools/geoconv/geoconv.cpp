/*
 * Turns rows of address ranges into non-overlapping CIDR blocks and writes those as a MaxMind DB
 * or as protocol buffer records; domain lists are written in the same record form. ReadRangeCsv
 * fills a RangeTable whose ranges hold only an index into its value rows, and ToCidrs passes that
 * index on, so the blocks must be built into a file together with the table they came from.
 * MmdbBuilder gathers a data section and a node array over many calls: a value is added first, its
 * offset is then given to each network that carries it, and Build joins both parts at the end. Bad
 * input ends in a Failure.
 */
#include "tools/geoconv/geoconv.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <queue>
#include <utility>

namespace talvane::geoconv {

namespace {

std::string Place(std::string_view source, std::size_t line) {
  return std::string(source) + ":" + std::to_string(line) + ": ";
}

bool ParseAddress(const std::string& text, bool v4, U128& out) {
  if (v4) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    out = ntohl(a.s_addr);
    return true;
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  out = 0;
  // The bytes come most significant first, so shifting each one in from the right rebuilds the
  // 128-bit number.
  for (unsigned char b : a.s6_addr) out = out << 8 | b;
  return true;
}

std::string Upper(std::string s) {
  // The cast to unsigned char matters: a negative char passed to toupper is undefined behaviour.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ---- protocol buffers ----

void PutVarint(std::string& out, std::uint64_t v) {
  // Seven bits go into each byte, lowest group first, and the high bit says that more follow: 200
  // becomes C8 01.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutField(std::string& out, std::uint32_t field, std::string_view bytes) {
  // The key is the field number above three bits of wire type; type 2 means a length and then that
  // many bytes, so field 1 gives 0A.
  PutVarint(out, field << 3 | 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

void PutNumber(std::string& out, std::uint32_t field, std::uint64_t v) {
  // Wire type 0 is a bare varint, so field 2 gives the key byte 10 (hex).
  PutVarint(out, field << 3 | 0);
  PutVarint(out, v);
}

// ---- MaxMind DB data section ----

constexpr int kPointer = 1, kUtf8 = 2, kMap = 7, kUint16 = 5, kUint32 = 6, kUint64 = 9, kArray = 11;

// Writes the type and size that precede a value. Sizes below 29 fit into the five low bits; 29, 30
// and 31 say that one, two or three further bytes hold the size less the start of that class. A
// size of 300 gives 30 and the bytes 00 0F, since 300 - 285 = 15.
void PutControl(std::string& out, int type, std::size_t size) {
  std::string ext;
  int ctrl;
  if (size < 29) {
    ctrl = static_cast<int>(size);
  } else if (size < 285) {
    ctrl = 29;
    ext.push_back(static_cast<char>(size - 29));
  } else if (size < 65821) {
    ctrl = 30;
    ext.push_back(static_cast<char>((size - 285) >> 8));
    ext.push_back(static_cast<char>(size - 285));
  } else {
    ctrl = 31;
    const std::size_t v = size - 65821;
    ext.push_back(static_cast<char>(v >> 16));
    ext.push_back(static_cast<char>(v >> 8));
    ext.push_back(static_cast<char>(v));
  }
  // Only three bits are there for the type. Larger types leave them zero and follow with a byte of
  // type - 7, so an array (11) writes 4 there.
  if (type <= 7) {
    out.push_back(static_cast<char>(type << 5 | ctrl));
  } else {
    out.push_back(static_cast<char>(ctrl));
    out.push_back(static_cast<char>(type - 7));
  }
  // The extra size bytes belong after the second type byte, which is why they were held back until
  // here.
  out += ext;
}

// Each longer form starts counting where the shorter one ends (2048, then 2048 + 2^19 = 526336),
// so the offset is reduced before it is stored. Offset 3000 becomes 952, written as 28 03 B8. The
// last form stores the full offset in four bytes with nothing subtracted.
void PutPointer(std::string& out, std::uint32_t offset) {
  if (offset < 2048) {
    out.push_back(static_cast<char>(kPointer << 5 | 0 << 3 | offset >> 8));
    out.push_back(static_cast<char>(offset));
  } else if (offset < 2048 + (1u << 19)) {
    const std::uint32_t v = offset - 2048;
    out.push_back(static_cast<char>(kPointer << 5 | 1 << 3 | v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  } else if (offset < 526336 + (1u << 27)) {
    const std::uint32_t v = offset - 526336;
    out.push_back(static_cast<char>(kPointer << 5 | 2 << 3 | v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  } else {
    out.push_back(static_cast<char>(kPointer << 5 | 3 << 3));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(offset >> s));
  }
}

void PutUnsigned(std::string& out, int type, std::uint64_t v) {
  std::string b;
  // Big-endian without leading zero bytes: 300 gives 01 2C with size 2. Zero runs the loop no
  // times and is written as a control byte of size 0 alone.
  for (; v; v >>= 8) b.insert(b.begin(), static_cast<char>(v & 0xff));
  PutControl(out, type, b.size());
  out += b;
}

// Metadata is decoded on its own, so it is written without pointers.
void EncodePlain(std::string& out, const MValue& v) {
  switch (v.kind) {
    case MValue::kString: PutControl(out, kUtf8, v.text.size()); out += v.text; break;
    case MValue::kUint16: PutUnsigned(out, kUint16, v.number); break;
    case MValue::kUint32: PutUnsigned(out, kUint32, v.number); break;
    case MValue::kUint64: PutUnsigned(out, kUint64, v.number); break;
    case MValue::kMap:
      // The size of a map counts its pairs and that of an array its elements, not the bytes they
      // take up.
      PutControl(out, kMap, v.map.size());
      for (const auto& [k, val] : v.map) {
        PutControl(out, kUtf8, k.size());
        out += k;
        EncodePlain(out, val);
      }
      break;
    case MValue::kArray:
      PutControl(out, kArray, v.array.size());
      for (const auto& e : v.array) EncodePlain(out, e);
      break;
  }
}

// Set in a child entry, this bit marks the rest as a data offset instead of a node number, so both
// must stay below 2^31. BuildMmdb also uses the bare bit for "not added yet", which no offset from
// AddValue can equal.
constexpr std::uint32_t kData = 0x80000000u;

}  // namespace

std::uint32_t RangeTable::Intern(std::vector<std::string> fields) {
  // The number offered is the position the row would get in values. If the row is already known,
  // emplace leaves the old entry alone and its number is returned. The key is a copy, so moving
  // fields afterwards leaves the index intact.
  auto [it, fresh] = index.emplace(fields, static_cast<std::uint32_t>(values.size()));
  if (fresh) values.push_back(std::move(fields));
  return it->second;
}

std::vector<std::string> SplitCsvLine(std::string_view line) {
  // Starting with one empty field means that n commas outside quotes give n + 1 fields, also when
  // the line ends in a comma.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        fields.back().push_back(c);
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        // A doubled quote inside quotes stands for one quote character, so "a ""b"", c",d splits
        // into a "b", c and d.
        fields.back().push_back('"');
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back().push_back(c);
    }
  }
  return fields;
}

// Appends to out, so one table can take both families and share value rows between them. If a line
// is refused, the rows before it are already in the table.
void ReadRangeCsv(std::istream& in, std::string_view source, bool v4, std::size_t valueFields, RangeTable& out) {
  std::string line;
  // Blank lines are counted too, so that the number in a message is the line of the file.
  for (std::size_t n = 1; std::getline(in, line); ++n) {
    if (Trim(line).empty()) continue;
    std::vector<std::string> f = SplitCsvLine(line);
    if (f.size() != 2 + valueFields)
      throw Failure(Place(source, n) + "expected " + std::to_string(2 + valueFields) + " fields, found " +
                    std::to_string(f.size()));
    Range r;
    r.v4 = v4;
    if (!ParseAddress(f[0], v4, r.first) || !ParseAddress(f[1], v4, r.last))
      throw Failure(Place(source, n) + "not an " + (v4 ? "IPv4" : "IPv6") + " range: " + f[0] + "," + f[1]);
    if (r.last < r.first) throw Failure(Place(source, n) + "range ends before it starts");
    std::vector<std::string> value(f.begin() + 2, f.end());
    // This comes after the address checks: a row without data must still hold a valid range.
    if (std::all_of(value.begin(), value.end(), [](const std::string& s) { return s.empty(); })) continue;
    r.value = out.Intern(std::move(value));
    out.ranges.push_back(r);
  }
}

namespace {

// The ranges of one family cut where they overlap: each address belongs to
// the narrowest range that holds it (on a tie the later one). Neighbours of
// equal value are joined.
std::vector<Range> Flatten(const std::vector<Range>& rs) {
  // Sweeps over the points where the set of covering ranges can change; between two neighbouring
  // cuts the owner stays the same. With 0-99 of value A and 10-19 of value B the cuts are 0, 10,
  // 20 and 100, which gives 0-9 A, 10-19 B and 20-99 A. Only numbers are compared, so the two
  // families must not be mixed in one call.
  std::vector<std::size_t> order(rs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rs[a].first < rs[b].first; });
  std::vector<U128> cuts;
  for (const Range& r : rs) {
    cuts.push_back(r.first);
    // After the all-ones IPv6 address the sum would wrap to 0; nothing lies beyond it, so no cut
    // is needed.
    if (r.last != ~U128{0}) cuts.push_back(r.last + 1);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  // The narrowest open range on top; later ones win ties.
  auto wider = [&](std::size_t a, std::size_t b) {
    // The width is last - first without the usual + 1, which would overflow for a range over all
    // 128 bits.
    const U128 wa = rs[a].last - rs[a].first, wb = rs[b].last - rs[b].first;
    // The queue keeps its greatest element on top, so "less" here means wider or, at equal width,
    // earlier in the input.
    return wa != wb ? wa > wb : a < b;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(wider)> open(wider);
  std::vector<Range> out;
  std::size_t next = 0;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    const U128 at = cuts[k];
    while (next < order.size() && rs[order[next]].first <= at) open.push(order[next++]);
    while (!open.empty() && rs[open.top()].last < at) open.pop();
    if (open.empty()) continue;
    // Ranges that have ended are removed only when they reach the top. One lying deeper does no
    // harm, as only the top is read.
    const Range& owner = rs[open.top()];
    // A range still open at the last cut must reach the all-ones address, as any other end would
    // have made a later cut.
    const U128 last = k + 1 < cuts.size() ? cuts[k + 1] - 1 : owner.last;
    if (!out.empty() && out.back().value == owner.value && out.back().last + 1 == at) {
      out.back().last = last;
    } else {
      out.push_back({owner.v4, at, last, owner.value});
    }
  }
  return out;
}

}  // namespace

std::vector<Cidr> ToCidrs(std::vector<Range> ranges) {
  std::vector<Range> v4, v6;
  // The families are flattened apart because the same number can be an IPv4 and an IPv6 address.
  // IPv4 blocks come first in the result.
  for (const Range& r : ranges) (r.v4 ? v4 : v6).push_back(r);
  std::vector<Range> joined = Flatten(v4);
  for (const Range& r : Flatten(v6)) joined.push_back(r);
  std::vector<Cidr> out;
  for (const Range& r : joined) {
    const int width = r.v4 ? 32 : 128;
    U128 first = r.first;
    for (;;) {
      // The largest aligned block that starts at first and ends by last
      // (never all 128 bits at once: ::/0 is cut into its two halves)
      const int widest = width == 128 ? 127 : width;
      int size = 0;
      while (size < widest && ((first >> size) & 1) == 0) ++size;
      while (size > 0 && r.last - first < ((U128{1} << size) - 1)) --size;
      out.push_back({r.v4, first, width - size, r.value});
      const U128 end = first + ((U128{1} << size) - 1);
      // Tested before stepping on, because end + 1 after the all-ones IPv6 address would wrap to 0
      // and start the range again.
      if (end >= r.last) break;
      first = end + 1;
    }
  }
  return out;
}

MValue MValue::String(std::string s) {
  MValue v;
  v.kind = kString;
  v.text = std::move(s);
  return v;
}
// The kind only selects the type that gets written; n is not checked against its width, so the
// caller keeps it in range.
MValue MValue::Number(Kind kind, std::uint64_t n) {
  MValue v;
  v.kind = kind;
  v.number = n;
  return v;
}
MValue MValue::Uint16(std::uint64_t n) { return Number(kUint16, n); }
MValue MValue::Uint32(std::uint64_t n) { return Number(kUint32, n); }
MValue MValue::Uint64(std::uint64_t n) { return Number(kUint64, n); }
MValue MValue::Map(std::vector<std::pair<std::string, MValue>> m) {
  MValue v;
  v.kind = kMap;
  v.map = std::move(m);
  return v;
}
MValue MValue::Array(std::vector<MValue> a) {
  MValue v;
  v.kind = kArray;
  v.array = std::move(a);
  return v;
}

// The tree begins with its root, node 0, and two empty children. No child points back at the root,
// which leaves 0 free to mean "empty".
MmdbBuilder::MmdbBuilder(std::string databaseType, std::string description)
    : type_(std::move(databaseType)), description_(std::move(description)), nodes_(2, 0) {}

// Expects out to be what will be appended at the very end of data_, since key positions are
// computed from both sizes. In the country database the first value puts "country" at offset 1 and
// "iso_code" at 10; later values write a two-byte pointer in place of each.
void MmdbBuilder::Encode(std::string& out, const MValue& v) {
  if (v.kind != MValue::kMap) {
    if (v.kind == MValue::kArray) {
      PutControl(out, kArray, v.array.size());
      for (const auto& e : v.array) Encode(out, e);
    } else {
      EncodePlain(out, v);
    }
    return;
  }
  PutControl(out, kMap, v.map.size());
  for (const auto& [k, val] : v.map) {
    auto it = keys_.find(k);
    if (it != keys_.end()) {
      PutPointer(out, it->second);
    } else {
      // Recorded before the key is written, so the offset is that of its control byte, where a
      // pointer has to lead.
      keys_.emplace(k, static_cast<std::uint32_t>(data_.size() + out.size()));
      PutControl(out, kUtf8, k.size());
      out += k;
    }
    Encode(out, val);
  }
}

std::uint32_t MmdbBuilder::AddValue(const MValue& v) {
  const auto offset = static_cast<std::uint32_t>(data_.size());
  std::string out;
  Encode(out, v);
  data_ += out;
  // Checked after each addition, so the size seen by the next call, and with it the next offset,
  // fits below the data bit.
  if (data_.size() >= kData) throw Failure("data section too large");
  return offset;
}

void MmdbBuilder::Insert(const Cidr& net, std::uint32_t offset) {
  // An IPv4 number already sits in the low 32 bits, so 96 more bits of depth place it under ::/96:
  // a /24 ends at depth 120.
  const int bits = net.v4 ? net.bits + 96 : net.bits;
  // An IPv4 /0 passes with depth 96. An IPv6 /0 cannot be stored, because a network ends in a
  // child entry and the root is not one.
  if (bits <= 0 || bits > 128) throw Failure("network prefix out of range");
  std::size_t node = 0;
  for (int i = 0; i < bits; ++i) {
    const int bit = static_cast<int>((net.addr >> (127 - i)) & 1);
    std::uint32_t& child = nodes_[node * 2 + bit];
    // A shorter network already ends on this path.
    if (child & kData) throw Failure("overlapping networks");
    if (i == bits - 1) {
      // The place is taken by the same network or by a node that leads to longer ones.
      if (child != 0) throw Failure("overlapping networks");
      child = kData | offset;
      return;
    }
    std::uint32_t next = child;
    if (next == 0) {
      // Two entries make one node, so half the array's size is the number of the node about to be
      // appended.
      next = child = static_cast<std::uint32_t>(nodes_.size() / 2);
      if (next >= kData) throw Failure("search tree too large");
      nodes_.resize(nodes_.size() + 2, 0);  // child is gone from here on
    }
    node = next;
  }
}

// Lays out the tree, 16 zero bytes, the data section, a marker and the metadata. The builder is
// not changed.
std::string MmdbBuilder::Build(std::uint64_t buildEpoch) const {
  // libmaxminddb refuses metadata without a build time.
  if (buildEpoch == 0) throw Failure("a database needs its build time");
  const std::uint64_t count = nodes_.size() / 2;
  // An upper bound for any record: the highest is a data record, count + 16 + offset, and offsets
  // lie below the section's size. The record width is chosen from it, so that no record is cut
  // off.
  const std::uint64_t largest = count + 16 + data_.size();
  if (largest >= (1ull << 28)) throw Failure("database too large");
  const int recordSize = largest < (1ull << 24) ? 24 : 28;
  auto record = [&](std::uint32_t child) -> std::uint32_t {
    // A record equal to the node count tells a reader that the address has no data.
    if (child == 0) return static_cast<std::uint32_t>(count);
    // Data records count on from the end of the tree and its 16-byte gap: with 1000 nodes, offset
    // 22 becomes 1038.
    if (child & kData) return static_cast<std::uint32_t>(count + 16 + (child & ~kData));
    return child;
  };
  std::string out;
  // A node is two records, so recordSize / 4 is its size in bytes: 6 for 24 bits and 7 for 28.
  out.reserve(count * recordSize / 4 + 16 + data_.size() + 512);
  for (std::size_t n = 0; n < count; ++n) {
    const std::uint32_t l = record(nodes_[n * 2]), r = record(nodes_[n * 2 + 1]);
    // Writes the low 24 bits only. With 28-bit records, l = 0x1234567 and r = 0x2000010 make the
    // node 23 45 67 12 00 00 10.
    auto put3 = [&](std::uint32_t v) {
      out.push_back(static_cast<char>(v >> 16));
      out.push_back(static_cast<char>(v >> 8));
      out.push_back(static_cast<char>(v));
    };
    put3(l);
    // 28-bit records keep their top four bits in a middle byte.
    if (recordSize == 28) out.push_back(static_cast<char>((l >> 24 & 0x0f) << 4 | (r >> 24 & 0x0f)));
    put3(r);
  }
  out.append(16, '\0');
  out += data_;
  // Readers search for this marker to find the metadata, which has to follow it directly.
  out += std::string("\xAB\xCD\xEF" "MaxMind.com");
  const MValue meta = MValue::Map({
      {"binary_format_major_version", MValue::Uint16(2)},
      {"binary_format_minor_version", MValue::Uint16(0)},
      {"build_epoch", MValue::Uint64(buildEpoch)},
      {"database_type", MValue::String(type_)},
      {"description", MValue::Map({{"en", MValue::String(description_)}})},
      {"ip_version", MValue::Uint16(6)},
      {"languages", MValue::Array({MValue::String("en")})},
      {"node_count", MValue::Uint32(count)},
      {"record_size", MValue::Uint16(static_cast<std::uint64_t>(recordSize))},
  });
  EncodePlain(out, meta);
  return out;
}

namespace {

// Each distinct value is written once; networks point at it.
template <class MakeValue>
std::string BuildMmdb(const std::string& type, const RangeTable& t, const std::vector<Cidr>& nets,
                      std::uint64_t epoch, const std::string& description, MakeValue make) {
  MmdbBuilder b(type, description);
  // One slot for each value row, filled when the first network with that row turns up.
  std::vector<std::uint32_t> offsets(t.values.size(), kData);
  // The check below drops IPv6 networks inside ::/96, such as ::1/128, and those around it, such
  // as ::/64. Inserted next to IPv4 networks they could also make Insert throw for an overlap.
  for (const Cidr& c : nets) {
    // IPv4 lives under ::/96; an IPv6 network there would hide it.
    if (!c.v4 && (c.bits == 0 || (c.addr >> 32) == 0 || (c.bits < 96 && (c.addr >> (128 - c.bits)) == 0)))
      continue;
    std::uint32_t& off = offsets.at(c.value);
    // make runs only for rows that a network still uses, so a row whose ranges were wholly covered
    // by narrower ones is never converted.
    if (off == kData) off = b.AddValue(make(t.values[c.value]));
    b.Insert(c, off);
  }
  return b.Build(epoch);
}

}  // namespace

std::string BuildCountryMmdb(const RangeTable& t, const std::vector<Cidr>& nets, std::uint64_t epoch,
                             const std::string& description) {
  return BuildMmdb("Talvane-Country", t, nets, epoch, description, [](const std::vector<std::string>& v) {
    return MValue::Map({{"country", MValue::Map({{"iso_code", MValue::String(Upper(v.at(0)))}})}});
  });
}

std::string BuildAsnMmdb(const RangeTable& t, const std::vector<Cidr>& nets, std::uint64_t epoch,
                         const std::string& description) {
  // The layout the kernel's ASN reader knows by this type.
  return BuildMmdb("GeoLite2-ASN", t, nets, epoch, description, [](const std::vector<std::string>& v) {
    std::uint64_t asn = 0;
    for (char c : v.at(0)) {
      // The bound is tested before multiplying, which keeps the 64-bit sum far from overflow. It
      // still lets 4294967296 through, as 429496729 is not above the limit, and the check after
      // the loop refuses that. An empty field gives 0.
      if (c < '0' || c > '9' || asn > 0xffffffffull / 10) throw Failure("not an AS number: " + v.at(0));
      asn = asn * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (asn > 0xffffffffull) throw Failure("not an AS number: " + v.at(0));
    return MValue::Map({{"autonomous_system_number", MValue::Uint32(asn)},
                        {"autonomous_system_organization", MValue::String(v.size() > 1 ? v[1] : "")}});
  });
}

std::string BuildGeoIpList(const RangeTable& t, const std::vector<Cidr>& nets) {
  std::map<std::string, std::string> entries;  // code -> its encoded CIDR records
  for (const Cidr& c : nets) {
    std::string ip;
    const int bytes = c.v4 ? 4 : 16;
    for (int i = bytes - 1; i >= 0; --i) ip.push_back(static_cast<char>((c.addr >> (8 * i)) & 0xff));
    std::string cidr;
    PutField(cidr, 1, ip);
    PutNumber(cidr, 2, static_cast<std::uint64_t>(c.bits));
    // Each record carries its own key and length, so a repeated field is built by appending.
    // Upper-casing first makes "cn" and "CN" share an entry.
    PutField(entries[Upper(t.values.at(c.value).at(0))], 2, cidr);
  }
  std::string out;
  for (const auto& [code, cidrs] : entries) {
    std::string entry;
    PutField(entry, 1, code);
    entry += cidrs;
    PutField(out, 1, entry);
  }
  return out;
}

std::string BuildGeoSiteList(const std::vector<SiteList>& lists) {
  std::string out;
  // A list without domains still gets its entry, so that a lookup by name finds it.
  for (const SiteList& l : lists) {
    std::string site;
    PutField(site, 1, Upper(l.name));
    for (const SiteDomain& d : l.domains) {
      std::string dom;
      // A missing number reads as 0 in protocol buffers, so type 0 need not be written.
      if (d.type != 0) PutNumber(dom, 1, static_cast<std::uint64_t>(d.type));
      PutField(dom, 2, d.value);
      PutField(site, 2, dom);
    }
    PutField(out, 1, site);
  }
  return out;
}

std::vector<std::string> CountryTopLevelDomains(std::istream& psl, std::string_view cc) {
  const std::string want = Lower(std::string(cc));
  const std::string tag = " : " + Upper(want);
  std::vector<std::string> idn;
  bool icann = false, found = false;
  std::string line;
  while (std::getline(psl, line)) {
    const std::string_view l = Trim(line);
    if (l.find("===BEGIN ICANN DOMAINS===") != std::string_view::npos) icann = true;
    // Stops before the private section, whose entries are not top-level domains of a country.
    if (l.find("===END ICANN DOMAINS===") != std::string_view::npos) break;
    if (!icann) continue;
    // The whole line must match, so "com.cn" does not count as "cn".
    if (l == want) found = true;
    // "// xn--fiqs8s ("Zhongguo/China", Chinese, Simplified) : CN"
    if (l.rfind("// xn--", 0) == 0 && l.size() > tag.size() && l.substr(l.size() - tag.size()) == tag) {
      // Skips "// " and takes the text up to the next space, which is "xn--fiqs8s" in the line
      // above.
      const std::string_view rest = l.substr(3);
      idn.emplace_back(rest.substr(0, rest.find(' ')));
    }
  }
  if (!found) throw Failure("the public suffix list has no top-level domain " + want);
  std::vector<std::string> out{want};
  out.insert(out.end(), idn.begin(), idn.end());
  return out;
}

std::vector<std::string> ReadNameList(std::istream& in) {
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    // Without a "#" find returns npos, and substr then keeps the whole line.
    l = Trim(l.substr(0, l.find('#')));
    if (!l.empty()) out.push_back(Lower(std::string(l)));
  }
  return out;
}

std::uint64_t EpochOfDataVersion(std::string_view version) {
  // Without a dot rfind gives npos, and adding 1 wraps to 0, so the whole text is tried as the
  // date.
  const std::string_view last = version.substr(version.rfind('.') + 1);
  if (last.size() != 10 || !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  auto num = [&](std::size_t at, std::size_t len) { return std::stoi(std::string(last.substr(at, len))); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(8, 2);
  // timegm reads the fields as UTC, so the result does not depend on the machine's time zone:
  // 2026061719 gives 1781722800. Fields out of range are carried over, month 13 becoming January
  // of the next year.
  const std::time_t t = ::timegm(&tm);
  // Dates before 1970 also end up as 0, the value that Build refuses.
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

}  // namespace talvane::geoconv
