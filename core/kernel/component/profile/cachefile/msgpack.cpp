/*
 * Turns values into MessagePack bytes and back. The writer appends to one growing string, choosing
 * the form of a header by size. The reader walks a borrowed view with one position that only Take
 * moves, and only forward: a typed call reads a code byte, then a length if the code calls for
 * one, then the payload. A call that fails may already have consumed its code byte, so a reader is
 * not to be continued after an error. Multi-byte numbers are big-endian on both sides.
 */
#include "core/kernel/component/profile/cachefile/msgpack.hpp"

#include <limits>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::cachefile::msgpack {

namespace {

constexpr std::int64_t kNanos = 1'000'000'000;
// Written as the single byte 0xff and compared as a signed byte when read.
constexpr std::int8_t kTimestampType = -1;
// Nested arrays and maps deeper than this are refused instead of recursing on.
constexpr int kMaxDepth = 64;

}  // namespace

// Appends the low bytes of v, highest first: Be(258, 2) gives 0x01 0x02. Higher bits are dropped
// silently, so callers pick a width that holds the value.
void Writer::Be(std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Writes the count alone; nothing checks it, so the caller must follow with exactly that many key
// and value pairs. Three entries give the single byte 0x83.
void Writer::MapHeader(std::uint32_t entries) {
  if (entries < 16) {
    out_.push_back(static_cast<char>(0x80 | entries));
  } else if (entries <= 0xffff) {
    out_.push_back(static_cast<char>(0xde));
    Be(entries, 2);
  } else {
    out_.push_back(static_cast<char>(0xdf));
    Be(entries, 4);
  }
}

// Up to 31 bytes the length shares the code byte, so "Hash" starts with 0xa4; a 40-byte text
// starts with 0xd9 0x28.
void Writer::Str(std::string_view s) {
  std::size_t n = s.size();
  if (n < 32) {
    out_.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    out_.push_back(static_cast<char>(0xd9));
    Be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xda));
    Be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdb));
    Be(n, 4);
  }
  out_.append(s);
}

// Binary has no form with the length inside the code byte, so even an empty blob takes two bytes,
// 0xc4 0x00.
void Writer::Bin(std::string_view bytes) {
  std::size_t n = bytes.size();
  if (n <= 0xff) {
    out_.push_back(static_cast<char>(0xc4));
    Be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xc5));
    Be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xc6));
    Be(n, 4);
  }
  out_.append(bytes);
}

void Writer::Nil() { out_.push_back(static_cast<char>(0xc0)); }

void Writer::Time(WallTime t) {
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / kNanos;
  std::int64_t nsec = ns % kNanos;
  // Division rounds toward zero, but the format wants nanoseconds from 0 to 999999999. For -1.5 s
  // the division gives -1 and -500000000, which becomes sec -2 and nsec 500000000.
  if (nsec < 0) {
    nsec += kNanos;
    sec -= 1;
  }
  // The two short forms hold unsigned seconds of at most 34 bits; times before 1970 go to the
  // 12-byte form below.
  if (sec >= 0 && (static_cast<std::uint64_t>(sec) >> 34) == 0) {
    if (nsec == 0 && sec <= 0xffffffffLL) {
      out_.push_back(static_cast<char>(0xd6));
      out_.push_back(static_cast<char>(kTimestampType));
      Be(static_cast<std::uint64_t>(sec), 4);
    } else {
      out_.push_back(static_cast<char>(0xd7));
      out_.push_back(static_cast<char>(kTimestampType));
      // Nanoseconds stay below 2^30, so they fit the upper 30 bits above the 34 bits of seconds.
      Be((static_cast<std::uint64_t>(nsec) << 34) | static_cast<std::uint64_t>(sec), 8);
    }
    return;
  }
  out_.push_back(static_cast<char>(0xc7));
  out_.push_back(static_cast<char>(12));
  out_.push_back(static_cast<char>(kTimestampType));
  Be(static_cast<std::uint64_t>(nsec), 4);
  // The cast keeps the two's complement bits of negative seconds; Reader::Time casts them back.
  Be(static_cast<std::uint64_t>(sec), 8);
}

// Bounds check for everything the reader consumes. On a shortfall the position stays put;
// otherwise the result points into the caller's data and is valid only as long as that is.
errors::Result<std::string_view> Reader::Take(std::size_t n) {
  if (Remaining() < n) return Error::New("msgpack: unexpected end of data");
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return {out, {}};
}

// Shifts the bytes in from the highest down, so 0x01 0x02 becomes 258. Callers ask for at most 8
// bytes, which the result can hold.
errors::Result<std::uint64_t> Reader::Uint(int bytes) {
  auto [raw, err] = Take(static_cast<std::size_t>(bytes));
  if (err) return err;
  std::uint64_t out = 0;
  for (char c : raw) out = (out << 8) | static_cast<unsigned char>(c);
  return {out, {}};
}

Error Reader::Unexpected(std::uint8_t code, std::string_view what) const {
  return Error::New(Sprintf("msgpack: unexpected code 0x%02x decoding %s", code, what));
}

// Returns the count without comparing it with the data left; a count that is too large shows up as
// an end-of-data error when the entries are read.
errors::Result<std::uint32_t> Reader::MapHeader() {
  auto [code, cerr] = Uint(1);
  if (cerr) return cerr;
  std::uint64_t n = 0;
  if (code >= 0x80 && code <= 0x8f) {
    n = code & 0x0f;
  } else if (code == 0xde) {
    if (auto got = Uint(2); got.err()) return got.err(); else n = got.value();
  } else if (code == 0xdf) {
    if (auto got = Uint(4); got.err()) return got.err(); else n = got.value();
  } else if (code == 0xc0) {
    n = 0;
  } else {
    return Unexpected(static_cast<std::uint8_t>(code), "map length");
  }
  return {static_cast<std::uint32_t>(n), {}};
}

// Text and binary codes share the branches because their lengths are laid out alike, so a field
// written as one can be read as the other.
errors::Result<std::optional<std::string>> Reader::Bytes() {
  auto [code, cerr] = Uint(1);
  if (cerr) return cerr;
  std::uint64_t n = 0;
  if (code >= 0xa0 && code <= 0xbf) {
    n = code & 0x1f;
  } else if (code == 0xc4 || code == 0xd9) {
    if (auto got = Uint(1); got.err()) return got.err(); else n = got.value();
  } else if (code == 0xc5 || code == 0xda) {
    if (auto got = Uint(2); got.err()) return got.err(); else n = got.value();
  } else if (code == 0xc6 || code == 0xdb) {
    if (auto got = Uint(4); got.err()) return got.err(); else n = got.value();
  } else if (code == 0xc0) {
    return {std::nullopt, {}};
  } else {
    return Unexpected(static_cast<std::uint8_t>(code), "bytes");
  }
  // The length is checked against the remaining data before the copy, so a false length of up to 4
  // GiB causes no allocation.
  auto [raw, err] = Take(n);
  if (err) return err;
  return {std::string(raw), {}};
}

errors::Result<WallTime> Reader::Time() {
  auto [code, cerr] = Uint(1);
  if (cerr) return cerr;
  std::uint64_t len = 0;
  if (code == 0xc0) {
    return {WallTime{}, {}};
  } else if (code == 0xd6) {
    len = 4;
  } else if (code == 0xd7) {
    len = 8;
  } else if (code == 0xc7) {
    if (auto got = Uint(1); got.err()) return got.err(); else len = got.value();
  } else {
    return Unexpected(static_cast<std::uint8_t>(code), "time");
  }
  // The type byte follows the length in the 0xc7 form and the code itself in the fixed forms, so
  // one read here serves both.
  auto [type, terr] = Uint(1);
  if (terr) return terr;
  if (static_cast<std::int8_t>(type) != kTimestampType) {
    return Error::New(Sprintf("msgpack: extension type %d is not a timestamp", static_cast<std::int8_t>(type)));
  }
  std::int64_t sec = 0;
  std::uint64_t nsec = 0;
  if (len == 4) {
    std::uint64_t v = 0;
    if (auto got = Uint(4); got.err()) return got.err(); else v = got.value();
    sec = static_cast<std::int64_t>(v);
  } else if (len == 8) {
    std::uint64_t v = 0;
    if (auto got = Uint(8); got.err()) return got.err(); else v = got.value();
    // Undoes the packing of the 8-byte form: the upper 30 bits are nanoseconds, the lower 34 are
    // seconds.
    nsec = v >> 34;
    sec = static_cast<std::int64_t>(v & ((std::uint64_t{1} << 34) - 1));
  } else if (len == 12) {
    std::uint64_t s = 0;
    if (auto got = Uint(4); got.err()) return got.err(); else nsec = got.value();
    if (auto got = Uint(8); got.err()) return got.err(); else s = got.value();
    sec = static_cast<std::int64_t>(s);
  } else {
    return Error::New(Sprintf("msgpack: invalid timestamp length %d", len));
  }
  // Thirty or 32 bits can hold more than a second's worth; such a value is refused rather than
  // carried into the seconds.
  if (nsec >= static_cast<std::uint64_t>(kNanos)) return Error::New("msgpack: invalid timestamp nanoseconds");
  // The clock counts nanoseconds in 64 bits: about 292 years around 1970.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanos - 1;
  // The limit is one second short of the full range, so adding up to 999999999 ns to the product
  // below cannot overflow.
  if (sec > kMax || sec < -kMax) return Error::New("msgpack: timestamp out of range");
  auto ns = std::chrono::nanoseconds(sec * kNanos + static_cast<std::int64_t>(nsec));
  return {WallTime(std::chrono::duration_cast<WallTime::duration>(ns)), {}};
}

Error Reader::Skip() { return SkipValue(0); }

// Reads the code and steps over its payload, recursing for containers. The outermost value has
// depth 0, so values down to depth 64 are accepted.
Error Reader::SkipValue(int depth) {
  if (depth > kMaxDepth) return Error::New("msgpack: nesting too deep");
  auto [code, cerr] = Uint(1);
  if (cerr) return cerr;
  std::uint64_t n = 0;
  auto skipItems = [&](std::uint64_t items) -> Error {
    // A huge false count ends early, since each item takes at least one byte and the first one
    // past the end fails.
    for (std::uint64_t i = 0; i < items; ++i) {
      if (Error err = SkipValue(depth + 1)) return err;
    }
    return {};
  };
  if (code <= 0x7f || code >= 0xe0) return {};  // fixints
  // These range tests rely on their order, each starting where the previous one ended. A map
  // counts pairs, so 0x82 skips four values.
  if (code <= 0x8f) return skipItems(2 * (code & 0x0f));
  if (code <= 0x9f) return skipItems(code & 0x0f);
  if (code <= 0xbf) return Take(code & 0x1f).err();
  switch (code) {
    case 0xc0:
    case 0xc2:
    case 0xc3:
      return {};
    case 0xc4:
    case 0xd9:
      if (auto got = Uint(1); got.err()) return got.err(); else n = got.value();
      return Take(n).err();
    case 0xc5:
    case 0xda:
      if (auto got = Uint(2); got.err()) return got.err(); else n = got.value();
      return Take(n).err();
    case 0xc6:
    case 0xdb:
      if (auto got = Uint(4); got.err()) return got.err(); else n = got.value();
      return Take(n).err();
    case 0xc7:
      if (auto got = Uint(1); got.err()) return got.err(); else n = got.value();
      // The length of an extension leaves out its type byte, hence one more. The fixed forms 0xd4
      // to 0xd8 below include it too: 0xd6 takes 1 + 4 = 5 bytes.
      return Take(n + 1).err();
    case 0xc8:
      if (auto got = Uint(2); got.err()) return got.err(); else n = got.value();
      return Take(n + 1).err();
    case 0xc9:
      if (auto got = Uint(4); got.err()) return got.err(); else n = got.value();
      return Take(n + 1).err();
    case 0xca: return Take(4).err();
    case 0xcb: return Take(8).err();
    case 0xcc: return Take(1).err();
    case 0xcd: return Take(2).err();
    case 0xce: return Take(4).err();
    case 0xcf: return Take(8).err();
    case 0xd0: return Take(1).err();
    case 0xd1: return Take(2).err();
    case 0xd2: return Take(4).err();
    case 0xd3: return Take(8).err();
    case 0xd4: return Take(2).err();
    case 0xd5: return Take(3).err();
    case 0xd6: return Take(5).err();
    case 0xd7: return Take(9).err();
    case 0xd8: return Take(17).err();
    case 0xdc:
      if (auto got = Uint(2); got.err()) return got.err(); else n = got.value();
      return skipItems(n);
    case 0xdd:
      if (auto got = Uint(4); got.err()) return got.err(); else n = got.value();
      return skipItems(n);
    case 0xde:
      if (auto got = Uint(2); got.err()) return got.err(); else n = got.value();
      // Doubled in 64 bits, so even the largest 32-bit count in the next case does not wrap.
      return skipItems(2 * n);
    case 0xdf:
      if (auto got = Uint(4); got.err()) return got.err(); else n = got.value();
      return skipItems(2 * n);
    default:
      return Unexpected(static_cast<std::uint8_t>(code), "value");
  }
}

}  // namespace ostrel::cachefile::msgpack
