// Small GEO database files built by the tests themselves: the .dat
// protocol-buffer lists through a minimal encoder, and MaxMind DB files
// through a minimal writer of that format (search tree, data section,
// metadata).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace ostrel::testing::geo {

// ---- protocol buffers ----

inline void PutVarint(std::string& out, std::uint64_t v) {
  // Seven bits go into each byte, lowest group first, and the high bit says that more follow. 300
  // becomes 0xAC 0x02: the low seven bits are 44, plus 0x80, then 300 >> 7 is 2. Zero still writes
  // one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// The field number sits above three bits of wire type, so field 1 with wire type 2 is the byte
// 0x0A.
inline void PutTag(std::string& out, std::uint32_t field, std::uint32_t wire) { PutVarint(out, field << 3 | wire); }
// Wire type 2 carries strings and nested messages alike, which is why the encoders below build an
// inner message as a string first: its length has to precede it.
inline void PutBytes(std::string& out, std::uint32_t field, std::string_view b) {
  PutTag(out, field, 2);
  PutVarint(out, b.size());
  out.append(b);
}
inline void PutUint(std::string& out, std::uint32_t field, std::uint64_t v) {
  PutTag(out, field, 0);
  PutVarint(out, v);
}

struct Dom {
  int type;  // 0 Plain, 1 Regex, 2 Domain, 3 Full
  std::string value;
  std::vector<std::string> attrs;
};

inline std::string EncodeSite(const std::string& code, const std::vector<Dom>& domains) {
  std::string site;
  PutBytes(site, 1, code);
  for (const auto& d : domains) {
    std::string dm;
    // Type 0 is left out, as protocol buffers do with default values, so the decoder must take a
    // missing field as Plain.
    if (d.type) PutUint(dm, 1, static_cast<std::uint64_t>(d.type));
    PutBytes(dm, 2, d.value);
    for (const auto& a : d.attrs) {
      std::string attr;
      PutBytes(attr, 1, a);
      // The attribute's value is written as a boolean true.
      PutUint(attr, 2, 1);
      PutBytes(dm, 3, attr);
    }
    PutBytes(site, 2, dm);
  }
  return site;
}

struct SiteEntry {
  std::string code;
  std::vector<Dom> domains;
};
inline std::string EncodeSiteList(const std::vector<SiteEntry>& entries) {
  std::string out;
  for (const auto& e : entries) PutBytes(out, 1, EncodeSite(e.code, e.domains));
  return out;
}

struct Cidr {
  std::string prefix;  // "1.2.3.0/24"; an address whose text starts with "raw:" is taken as raw bytes
};

inline std::string CidrBytes(const std::string& addr) {
  // The "raw:" form skips address parsing and so lets a test write an address of a wrong length.
  if (addr.rfind("raw:", 0) == 0) return addr.substr(4);
  const auto a = boost::asio::ip::make_address(addr);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  const auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

struct IPEntry {
  std::string code;
  std::vector<std::string> cidrs;  // "addr/bits"
};
inline std::string EncodeIPList(const std::vector<IPEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string g;
    PutBytes(g, 1, e.code);
    for (const auto& c : e.cidrs) {
      // The last slash is the one that counts, so raw address bytes may contain a slash
      // themselves.
      const auto slash = c.rfind('/');
      std::string cm;
      PutBytes(cm, 1, CidrBytes(c.substr(0, slash)));
      PutUint(cm, 2, std::stoul(c.substr(slash + 1)));
      PutBytes(g, 2, cm);
    }
    PutBytes(out, 1, g);
  }
  return out;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A missing file reads as an empty string, so a test that must tell the two apart has to check
// existence separately.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---- MaxMind DB ----

struct MVal {
  // The kind decides which one of the fields below is encoded; the others are ignored.
  enum Kind { Str, U16, U32, U64, Map, Arr } kind = Str;
  std::string s;
  std::uint64_t u = 0;
  std::vector<std::pair<std::string, MVal>> map;
  std::vector<MVal> arr;

  static MVal S(std::string v) { MVal m; m.kind = Str; m.s = std::move(v); return m; }
  static MVal U(std::uint32_t v) { MVal m; m.kind = U32; m.u = v; return m; }
  static MVal M(std::vector<std::pair<std::string, MVal>> v) { MVal m; m.kind = Map; m.map = std::move(v); return m; }
  static MVal A(std::vector<MVal> v) { MVal m; m.kind = Arr; m.arr = std::move(v); return m; }
};

// Writes the header in front of each value. Sizes below 29 fit in the low five bits; larger ones
// put 29, 30 or 31 there and append the remainder in one, two or three bytes, high byte first. A
// size of 300 gives 30 and then 300 - 285 = 15 as 0x00 0x0F.
inline void PutControl(std::string& out, int type, std::size_t size) {
  std::uint8_t ctrl = 0;
  std::string ext;
  if (size < 29) {
    ctrl = static_cast<std::uint8_t>(size);
  } else if (size < 285) {
    ctrl = 29;
    ext.push_back(static_cast<char>(size - 29));
  } else if (size < 65821) {
    ctrl = 30;
    const std::size_t v = size - 285;
    ext.push_back(static_cast<char>(v >> 8));
    ext.push_back(static_cast<char>(v));
  } else {
    ctrl = 31;
    const std::size_t v = size - 65821;
    ext.push_back(static_cast<char>(v >> 16));
    ext.push_back(static_cast<char>(v >> 8));
    ext.push_back(static_cast<char>(v));
  }
  // Types up to 7 fit in the top three bits. Higher ones leave those bits zero and add a byte
  // holding type - 7, so an array, type 11, writes 4. That byte has to come before the extra size
  // bytes.
  if (type <= 7) {
    out.push_back(static_cast<char>(type << 5 | ctrl));
  } else {
    out.push_back(static_cast<char>(ctrl));
    out.push_back(static_cast<char>(type - 7));
  }
  out += ext;
}

inline void EncodeMVal(std::string& out, const MVal& v) {
  // Big-endian without leading zero bytes. Zero gives no bytes at all, so only a header of size 0
  // is written.
  auto uintBytes = [](std::uint64_t u) {
    std::string b;
    while (u) {
      b.insert(b.begin(), static_cast<char>(u & 0xff));
      u >>= 8;
    }
    return b;
  };
  switch (v.kind) {
    case MVal::Str: PutControl(out, 2, v.s.size()); out += v.s; break;
    case MVal::U16: { auto b = uintBytes(v.u); PutControl(out, 5, b.size()); out += b; break; }
    case MVal::U32: { auto b = uintBytes(v.u); PutControl(out, 6, b.size()); out += b; break; }
    case MVal::U64: { auto b = uintBytes(v.u); PutControl(out, 9, b.size()); out += b; break; }
    case MVal::Map:
      PutControl(out, 7, v.map.size());
      for (const auto& [k, val] : v.map) {
        // Map keys are written as bare strings, and the header counts pairs, not bytes.
        PutControl(out, 2, k.size());
        out += k;
        EncodeMVal(out, val);
      }
      break;
    case MVal::Arr:
      PutControl(out, 11, v.arr.size());
      for (const auto& e : v.arr) EncodeMVal(out, e);
      break;
  }
}

// An IPv6 tree (IPv4 networks live under ::/96), 24-bit records.
class MmdbWriter {
 public:
  explicit MmdbWriter(std::string databaseType) : type_(std::move(databaseType)) { nodes_.push_back({}); }

  // A network inserted after a wider one splits it; insert wider ones first.
  void Insert(const std::string& cidr, const MVal& value) {
    const auto slash = cidr.rfind('/');
    const auto addr = boost::asio::ip::make_address(cidr.substr(0, slash));
    int bits = std::stoi(cidr.substr(slash + 1));
    std::array<std::uint8_t, 16> b{};
    if (addr.is_v4()) {
      const auto v4 = addr.to_v4().to_bytes();
      std::copy(v4.begin(), v4.end(), b.begin() + 12);
      bits += 96;
    } else {
      b = addr.to_v6().to_bytes();
    }
    const std::uint32_t data = DataOffset(value);
    int node = 0;
    for (int i = 0; i < bits; ++i) {
      const int bit = (b[i / 8] >> (7 - i % 8)) & 1;
      Rec& r = nodes_[node].rec[bit];
      // The last bit stores the data in place of whatever was there. A wider network inserted late
      // would therefore cut off the narrower ones below it.
      if (i == bits - 1) {
        r = {Rec::Data, data};
        break;
      }
      if (r.kind != Rec::Node) {
        // Copies the record because push_back() may move the nodes and leave r dangling; the
        // parent is looked up again by index for the same reason. Both halves of the new node
        // inherit the old record, so addresses outside the narrower network keep the wider one's
        // data.
        const Rec old = r;
        nodes_.push_back({{old, old}});
        nodes_[node].rec[bit] = {Rec::Node, static_cast<std::uint32_t>(nodes_.size() - 1)};
      }
      node = static_cast<int>(nodes_[node].rec[bit].v);
    }
  }

  std::string Build() const {
    const auto n = static_cast<std::uint32_t>(nodes_.size());
    std::string out;
    for (const auto& node : nodes_) {
      for (const auto& r : node.rec) {
        // A record below the node count points to a node, one equal to it means no data, and a
        // larger one points to data. The 16 accounts for the zero bytes between tree and data:
        // with 120 nodes, offset 0 is stored as 136.
        std::uint32_t v = n;  // empty
        if (r.kind == Rec::Node) v = r.v;
        if (r.kind == Rec::Data) v = n + 16 + r.v;
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v));
      }
    }
    out.append(16, '\0');
    out += data_;
    // The marker by which a reader finds the metadata; it is 3 + 11 = 14 bytes long.
    out += std::string("\xAB\xCD\xEFMaxMind.com", 14);
    MVal meta = MVal::M({
        {"binary_format_major_version", U16(2)},
        {"binary_format_minor_version", U16(0)},
        {"build_epoch", U64(1700000000)},
        {"database_type", MVal::S(type_)},
        {"description", MVal::M({{"en", MVal::S("test fixture")}})},
        {"ip_version", U16(6)},
        {"languages", MVal::A({MVal::S("en")})},
        {"node_count", MVal::U(n)},
        {"record_size", U16(24)},
    });
    EncodeMVal(out, meta);
    return out;
  }

 private:
  static MVal U16(std::uint64_t v) { MVal m; m.kind = MVal::U16; m.u = v; return m; }
  static MVal U64(std::uint64_t v) { MVal m; m.kind = MVal::U64; m.u = v; return m; }

  struct Rec {
    enum Kind { Empty, Node, Data } kind = Empty;
    std::uint32_t v = 0;
  };
  struct NodeRec {
    std::array<Rec, 2> rec;
  };

  std::uint32_t DataOffset(const MVal& v) {
    std::string enc;
    EncodeMVal(enc, v);
    // Equal values share one copy, recognised by their encoded bytes. Offsets count from the start
    // of data_; Build() shifts them, since the node count is not final until then.
    if (auto it = offsets_.find(enc); it != offsets_.end()) return it->second;
    const auto off = static_cast<std::uint32_t>(data_.size());
    data_ += enc;
    offsets_.emplace(enc, off);
    return off;
  }

  std::string type_;
  std::vector<NodeRec> nodes_;
  std::string data_;
  std::map<std::string, std::uint32_t> offsets_;
};

inline MVal CountryRecord(const std::string& iso) { return MVal::M({{"country", MVal::M({{"iso_code", MVal::S(iso)}})}}); }
inline MVal GeoLite2ASN(std::uint32_t asn, const std::string& org) {
  return MVal::M({{"autonomous_system_number", MVal::U(asn)}, {"autonomous_system_organization", MVal::S(org)}});
}

}  // namespace ostrel::testing::geo
