/*
 * Decodes the GEO records from protocol-buffer bytes without generated code. Walk drives a Reader
 * over one message and offers each field to a callback, which either consumes the value or leaves
 * it to be skipped. Nested messages are cut out as views and walked the same way, from list to
 * entry to domain or range, and down to a domain's attributes. The first error ends every level
 * above it. The text helpers at the end are shared with the loaders.
 */
#include "core/kernel/component/geodata/proto.hpp"

#include <cctype>

namespace ostrel::geodata {

namespace {

// Wire types 3 and 4, the old group markers, are not listed, so Skip rejects them as unsupported.
enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// Reads fields of one message in order.
class Reader {
 public:
  // Holds only a view: the caller's buffer must outlive the reader and the views that Bytes hands
  // out.
  explicit Reader(std::string_view data) : d_(data) {}

  bool Done() const { return pos_ >= d_.size(); }

  Error Varint(std::uint64_t& v) {
    v = 0;
    // At most ten bytes, at shifts 0 to 63. If the tenth still has its continuation bit set, the
    // loop ends and the overflow error is returned.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= d_.size()) return Error::New("proto: unexpected end of data in varint");
      const auto b = static_cast<std::uint8_t>(d_[pos_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return {};
    }
    return Error::New("proto: varint overflow");
  }

  // Splits the key into number and wire type: 0x12 is 18, so field 18 >> 3 = 2 and wire 18 & 7 =
  // 2, a length-delimited value.
  Error Tag(std::uint32_t& field, std::uint32_t& wire) {
    std::uint64_t v = 0;
    if (Error e = Varint(v)) return e;
    field = static_cast<std::uint32_t>(v >> 3);
    wire = static_cast<std::uint32_t>(v & 7);
    if (field == 0) return Error::New("proto: illegal field number 0");
    return {};
  }

  Error Bytes(std::string_view& out) {
    std::uint64_t n = 0;
    if (Error e = Varint(n)) return e;
    // Compared with the bytes that remain, not as pos_ + n, which could wrap for a huge n. pos_
    // never passes the end, so the subtraction cannot go below zero.
    if (n > d_.size() - pos_) return Error::New("proto: length out of range");
    out = d_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return {};
  }

  // Steps over a value nobody wanted. The same bounds checks apply, so a truncated unknown field
  // is still an error.
  Error Skip(std::uint32_t wire) {
    switch (wire) {
      case kVarint: {
        std::uint64_t v;
        return Varint(v);
      }
      case kFixed64: return Advance(8);
      case kFixed32: return Advance(4);
      case kLen: {
        std::string_view s;
        return Bytes(s);
      }
      default: return Error::New("proto: unsupported wire type");
    }
  }

 private:
  Error Advance(std::size_t n) {
    if (n > d_.size() - pos_) return Error::New("proto: unexpected end of data");
    pos_ += n;
    return {};
  }

  std::string_view d_;
  std::size_t pos_ = 0;
};

// Walks a message; f(field, wire, reader) returns true when it consumed the
// field's value, false to have it skipped.
template <class F>
Error Walk(std::string_view data, F&& f) {
  Reader r(data);
  // Empty data is a valid message: the loop does not run and the record keeps its defaults.
  while (!r.Done()) {
    std::uint32_t field = 0, wire = 0;
    if (Error e = r.Tag(field, wire)) return e;
    Error err;
    // The callback must not have read anything when it returns false, or Skip would start in the
    // middle of the value.
    if (!f(field, wire, r, err)) err = r.Skip(wire);
    if (err) return err;
  }
  return {};
}

// A known field number with another wire type is an error here; only unknown numbers are skipped.
Error WrongWire() { return Error::New("proto: wrong wire type for field"); }

Error ReadText(std::uint32_t wire, Reader& r, std::string& out) {
  if (wire != kLen) return WrongWire();
  std::string_view s;
  if (Error e = r.Bytes(s)) return e;
  out.assign(s);
  return {};
}

Error ReadVarint(std::uint32_t wire, Reader& r, std::uint64_t& out) {
  if (wire != kVarint) return WrongWire();
  return r.Varint(out);
}

// A field that occurs twice overwrites the earlier value; the same holds for the other
// single-valued fields in these decoders.
Error DecodeAttribute(std::string_view data, Attribute& out) {
  return Walk(data, [&](std::uint32_t field, std::uint32_t wire, Reader& r, Error& err) {
    std::uint64_t v = 0;
    switch (field) {
      case 1: err = ReadText(wire, r, out.Key); return true;
      case 2:
        err = ReadVarint(wire, r, v);
        out.BoolValue = v != 0;
        return true;
      case 3:
        err = ReadVarint(wire, r, v);
        // Negative numbers travel as their 64-bit two's complement: -1 arrives as 2^64 - 1 and the
        // cast turns it back.
        out.IntValue = static_cast<std::int64_t>(v);
        return true;
      default: return false;
    }
  });
}

Error DecodeDomain(std::string_view data, Domain& out) {
  return Walk(data, [&](std::uint32_t field, std::uint32_t wire, Reader& r, Error& err) {
    switch (field) {
      case 1: {
        std::uint64_t v = 0;
        err = ReadVarint(wire, r, v);
        // Numbers outside the enumeration are kept as they are; the matcher builders decide what
        // to do with them.
        out.Type = static_cast<std::int32_t>(v);
        return true;
      }
      case 2: err = ReadText(wire, r, out.Value); return true;
      case 3: {
        if (wire != kLen) {
          err = WrongWire();
          return true;
        }
        std::string_view s;
        if ((err = r.Bytes(s))) return true;
        // The element is appended before it is decoded, so after a fault the list may end with a
        // partly filled attribute.
        err = DecodeAttribute(s, out.Attributes.emplace_back());
        return true;
      }
      default: return false;
    }
  });
}

// The address is stored as raw bytes of whatever length was sent. NewGeoIPMatcher checks the
// length and the prefix.
Error DecodeCIDR(std::string_view data, CIDR& out) {
  return Walk(data, [&](std::uint32_t field, std::uint32_t wire, Reader& r, Error& err) {
    switch (field) {
      case 1: err = ReadText(wire, r, out.Ip); return true;
      case 2: {
        std::uint64_t v = 0;
        err = ReadVarint(wire, r, v);
        out.Prefix = static_cast<std::uint32_t>(v);
        return true;
      }
      default: return false;
    }
  });
}

// A repeated message field: each element decoded by dec into a fresh record.
template <class T, class D>
bool Repeated(std::uint32_t wire, Reader& r, Error& err, std::vector<T>& list, D dec) {
  if (wire != kLen) {
    err = WrongWire();
    return true;
  }
  std::string_view s;
  if ((err = r.Bytes(s))) return true;
  // Decodes in place inside the list, which avoids a copy of each record; on a fault the partial
  // record stays last.
  err = dec(s, list.emplace_back());
  return true;
}

Error decodeGeoSite(std::string_view data, GeoSite& out) {
  return Walk(data, [&](std::uint32_t field, std::uint32_t wire, Reader& r, Error& err) {
    switch (field) {
      case 1: err = ReadText(wire, r, out.CountryCode); return true;
      case 2: return Repeated(wire, r, err, out.Domains, DecodeDomain);
      default: return false;
    }
  });
}

// Field 2 may occur any number of times, and each occurrence adds one range, so file order is
// kept.
Error decodeGeoIP(std::string_view data, GeoIP& out) {
  return Walk(data, [&](std::uint32_t field, std::uint32_t wire, Reader& r, Error& err) {
    switch (field) {
      case 1: err = ReadText(wire, r, out.CountryCode); return true;
      case 2: return Repeated(wire, r, err, out.Cidr, DecodeCIDR);
      case 3: {
        std::uint64_t v = 0;
        err = ReadVarint(wire, r, v);
        out.ReverseMatch = v != 0;
        return true;
      }
      default: return false;
    }
  });
}

}  // namespace

errors::Result<GeoSite> DecodeGeoSite(std::string_view data) {
  GeoSite out;
  Error err = decodeGeoSite(data, out);
  return {std::move(out), std::move(err)};
}

errors::Result<GeoIP> DecodeGeoIP(std::string_view data) {
  GeoIP out;
  Error err = decodeGeoIP(data, out);
  return {std::move(out), std::move(err)};
}

// The list message has its entries in field 1, and other fields are skipped. Every entry is
// decoded in full, whichever one the caller is after.
errors::Result<std::vector<GeoSite>> DecodeGeoSiteList(std::string_view data) {
  std::vector<GeoSite> out;
  Error err = Walk(data, [&](std::uint32_t field, std::uint32_t wire, Reader& r, Error& e) {
    if (field != 1) return false;
    return Repeated(wire, r, e, out, decodeGeoSite);
  });
  return {std::move(out), std::move(err)};
}

errors::Result<std::vector<GeoIP>> DecodeGeoIPList(std::string_view data) {
  std::vector<GeoIP> out;
  Error err = Walk(data, [&](std::uint32_t field, std::uint32_t wire, Reader& r, Error& e) {
    if (field != 1) return false;
    return Repeated(wire, r, e, out, decodeGeoIP);
  });
  return {std::move(out), std::move(err)};
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: passing a negative char to tolower is undefined, and bytes above 127 are
  // negative where char is signed.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace ostrel::geodata
