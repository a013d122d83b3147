/*
 * Turns stored domain sets and address ranges into live sets and back. ReadFull makes whole reads
 * out of a Reader's short ones, ReadElements pulls a list through it in chunks, and
 * ReadDomainSetBin and ReadIpCidrSet build a set only once each list has arrived. ZstdReader can
 * sit beneath them, so its size limit and its truncation errors come out as ordinary read errors.
 * Both body readers expect the stream to stand at the version byte, past the header that WriteQtb
 * puts first. The Write functions produce the same layout through the Put helpers.
 */
#include "core/kernel/rules/provider/qtb.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::rules::provider {

namespace {

// Lists grow as their data arrives rather than by the counts in the file, so
// a forged count cannot make the reader reserve more than the stream holds.
constexpr std::size_t kChunkBytes = 64 * 1024;

// A function-local static is built on the first call, safely even when threads race, and then
// shared by reference.
const Error& ErrVersion() {
  static const Error e = Error::New("version is invalid");
  return e;
}
const Error& ErrLength() {
  static const Error e = Error::New("length is invalid");
  return e;
}

Error ReadByte(Reader& r, std::uint8_t& out) { return ReadFull(r, std::span<std::uint8_t>(&out, 1)); }

Error ReadInt64(Reader& r, std::int64_t& out) {
  std::array<std::uint8_t, 8> b{};
  if (Error e = ReadFull(r, b)) return e;
  std::uint64_t v = 0;
  // Most significant byte first: 00 00 00 00 00 00 01 02 gives 258. A set top bit makes the result
  // negative, which ReadLength refuses.
  for (std::uint8_t x : b) v = (v << 8) | x;
  out = static_cast<std::int64_t>(v);
  return {};
}

// Reads count elements of elemSize bytes each into out, chunk by chunk.
Error ReadElements(Reader& r, std::uint64_t count, std::size_t elemSize, std::vector<std::uint8_t>& out) {
  out.clear();
  std::uint64_t left = count;
  // Elements per chunk: 65536 for bytes, 8192 for words, 2048 for 32-byte ranges. An elemSize
  // above kChunkBytes would make this 0, and the loop would never advance.
  const std::uint64_t perChunk = kChunkBytes / elemSize;
  while (left > 0) {
    const std::uint64_t n = std::min(left, perChunk);
    const std::size_t at = out.size();
    // Memory grows by one chunk before each read. A list of 20000 words is read as 8192, 8192 and
    // 3616, so a count far beyond the data costs one surplus chunk before ReadFull fails.
    out.resize(at + static_cast<std::size_t>(n) * elemSize);
    if (Error e = ReadFull(r, std::span<std::uint8_t>(out.data() + at, static_cast<std::size_t>(n) * elemSize))) {
      // A list cut short inside its data is cut short, wherever the chunk
      // boundary fell.
      if (at > 0 && e.Is(errors::EOF_())) return errors::UnexpectedEOF();
      return e;
    }
    left -= n;
  }
  return {};
}

Error ReadWords(Reader& r, std::int64_t count, std::vector<std::uint64_t>& out) {
  std::vector<std::uint8_t> raw;
  // The count is cast to unsigned, so a negative one would become huge; callers pass it through
  // ReadLength first.
  if (Error e = ReadElements(r, static_cast<std::uint64_t>(count), 8, raw)) return e;
  out.resize(raw.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < 8; ++j) v = (v << 8) | raw[i * 8 + j];
    out[i] = v;
  }
  return {};
}

// Reads a length field that must be greater than 0.
Error ReadLength(Reader& r, std::int64_t& out) {
  if (Error e = ReadInt64(r, out)) return e;
  if (out <= 0) return ErrLength();
  return {};
}

cidr::IpAddr AddrFrom16(const std::uint8_t* b) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), b, 16);
  return cidr::IpAddr::V6(bytes).Unmap();
}

void PutInt64(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xFF));
}

void PutWords(std::string& out, const std::vector<std::uint64_t>& words) {
  // The prefix counts words, not bytes: three words take 8 + 24 bytes.
  PutInt64(out, static_cast<std::int64_t>(words.size()));
  for (std::uint64_t w : words)
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((w >> shift) & 0xFF));
}

void PutAddr16(std::string& out, const cidr::IpAddr& a) {
  std::uint64_t hi = a.High(), lo = a.Low();
  if (a.Is4()) {
    hi = 0;
    lo = 0x0000FFFF00000000ULL | (a.Low() & 0xFFFFFFFFULL);
  }
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((hi >> shift) & 0xFF));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((lo >> shift) & 0xFF));
}

}  // namespace

Error ReadFull(Reader& r, std::span<std::uint8_t> p) {
  std::size_t got = 0;
  while (got < p.size()) {
    IoResult res = r.Read(p.subspan(got));
    got += res.value();
    // Tested before the error, because a Read may hand out its last bytes together with one. When
    // those bytes fill p the call succeeds, and the error is left for the next Read to report.
    if (got == p.size()) return {};
    if (res.err()) {
      if (res.err().Is(errors::EOF_())) return got == 0 ? errors::EOF_() : errors::UnexpectedEOF();
      return res.err();
    }
    if (res.value() == 0) return errors::UnexpectedEOF();  // a reader that makes no progress
  }
  return {};
}

IoResult BytesReader::Read(std::span<std::uint8_t> p) {
  // An empty request is no sign of the end, so it is answered before the EOF test.
  if (p.empty()) return {};
  if (data_.empty()) return {0, errors::EOF_()};
  const std::size_t n = std::min(p.size(), data_.size());
  std::memcpy(p.data(), data_.data(), n);
  // Only the view moves forward; the bytes stay with the caller and must outlive the reader.
  data_.remove_prefix(n);
  return {n, Error()};
}

errors::Result<std::unique_ptr<ZstdReader>> ZstdReader::New(std::string_view compressed, std::int64_t maxDecoded) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (!ctx) return {nullptr, Error::New("zstd: cannot create decompressor")};
  // The constructor is private, so make_unique cannot reach it. The reader takes over ctx but only
  // views compressed, which must stay alive as long as the reader does.
  return {std::unique_ptr<ZstdReader>(new ZstdReader(ctx, compressed, maxDecoded)), Error()};
}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx_)); }

IoResult ZstdReader::Read(std::span<std::uint8_t> p) {
  if (p.empty()) return {};
  // Once an error or the end has been recorded, the decompressor is not called again and each
  // later read gives the same answer.
  if (err_) return {0, err_};
  auto* ctx = static_cast<ZSTD_DCtx*>(ctx_);
  // At most one byte past what may be decoded: enough to know it is too much.
  const std::size_t room = static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(std::min<std::size_t>(p.size(), INT64_MAX)), left_ + 1));
  ZSTD_outBuffer out{p.data(), room, 0};
  // One call may take in header bytes and yield nothing. Looping until a byte comes out keeps the
  // Reader rule that 0 bytes come only with an error.
  while (out.pos == 0) {
    // A finished frame with no input left is the clean end; an open frame
    // may still hold decoded bytes, so it is asked before giving up.
    if (!frameOpen_ && inPos_ == in_.size()) {
      err_ = errors::EOF_();
      return {0, err_};
    }
    ZSTD_inBuffer in{in_.data(), in_.size(), inPos_};
    const std::size_t ret = ZSTD_decompressStream(ctx, &out, &in);
    const bool consumed = in.pos != inPos_;
    inPos_ = in.pos;
    if (ZSTD_isError(ret)) {
      err_ = Errorf("zstd: %s", ZSTD_getErrorName(ret));
      // Bytes decoded before the fault are still handed out.
      return {out.pos, out.pos ? Error() : err_};
    }
    // zstd returns 0 when a frame is fully decoded and flushed. If input remains, the next call
    // starts the following frame, which is how several frames read as one stream; an empty frame
    // just goes round the loop again.
    frameOpen_ = ret != 0;
    // No output, nothing consumed, no input left and the frame still open: another call could
    // change nothing, so without this exit a truncated stream would loop forever.
    if (out.pos == 0 && !consumed && inPos_ == in_.size() && frameOpen_) {
      err_ = errors::UnexpectedEOF();
      return {0, err_};
    }
  }
  // With left_ at 2 and a large p, room is 3. Two bytes are accepted and bring left_ to 0; a third
  // shows that the stream is too long, and the whole read is then withheld. A stream of exactly
  // max_ bytes still reaches its clean end, as the extra byte never comes.
  if (static_cast<std::int64_t>(out.pos) > left_) {
    err_ = Errorf("zstd: the stream decodes to more than %d bytes", max_);
    return {0, err_};
  }
  left_ -= static_cast<std::int64_t>(out.pos);
  return {out.pos, Error()};
}

errors::Result<std::shared_ptr<trie::DomainSet>> ReadDomainSetBin(Reader& r) {
  std::uint8_t version = 0;
  if (Error e = ReadByte(r, version)) return {nullptr, e};
  if (version != 1) return {nullptr, ErrVersion()};

  // n is reused for all three lengths, so each list has to be read before the next ReadLength
  // overwrites it.
  std::int64_t n = 0;
  std::vector<std::uint64_t> leaves, labelBitmap;
  if (Error e = ReadLength(r, n)) return {nullptr, e};
  if (Error e = ReadWords(r, n, leaves)) return {nullptr, e};
  if (Error e = ReadLength(r, n)) return {nullptr, e};
  if (Error e = ReadWords(r, n, labelBitmap)) return {nullptr, e};
  if (Error e = ReadLength(r, n)) return {nullptr, e};
  std::vector<std::uint8_t> labels;
  // Labels are single bytes, so they need no conversion from big-endian words.
  if (Error e = ReadElements(r, static_cast<std::uint64_t>(n), 1, labels)) return {nullptr, e};
  return {std::make_shared<trie::DomainSet>(std::move(leaves), std::move(labelBitmap), std::move(labels)), Error()};
}

errors::Result<std::shared_ptr<cidr::IpCidrSet>> ReadIpCidrSet(Reader& r) {
  std::uint8_t version = 0;
  if (Error e = ReadByte(r, version)) return {nullptr, e};
  if (version != 1) return {nullptr, ErrVersion()};
  std::int64_t n = 0;
  if (Error e = ReadLength(r, n)) return {nullptr, e};
  std::vector<std::uint8_t> raw;
  if (Error e = ReadElements(r, static_cast<std::uint64_t>(n), 32, raw)) return {nullptr, e};
  std::vector<cidr::IpRange> ranges;
  ranges.reserve(raw.size() / 32);
  // Each step covers one range, from in the first 16 bytes and to in the next 16: two ranges fill
  // 64 bytes and start at 0 and 32.
  for (std::size_t at = 0; at + 32 <= raw.size(); at += 32)
    ranges.push_back(cidr::IpRange{AddrFrom16(raw.data() + at), AddrFrom16(raw.data() + at + 16)});
  return {std::make_shared<cidr::IpCidrSet>(std::move(ranges)), Error()};
}

std::string WriteDomainSetBin(const trie::DomainSet& set) {
  // The version byte that ReadDomainSetBin checks. The order of the lists below must match that
  // function too; an empty list is written with length 0, which it refuses.
  std::string out(1, '\x01');
  PutWords(out, set.Leaves());
  PutWords(out, set.LabelBitmap());
  PutInt64(out, static_cast<std::int64_t>(set.Labels().size()));
  out.append(reinterpret_cast<const char*>(set.Labels().data()), set.Labels().size());
  return out;
}

std::string WriteIpCidrSet(std::span<const cidr::IpRange> ranges) {
  std::string out(1, '\x01');
  // An empty span writes count 0, which ReadIpCidrSet rejects as an invalid length.
  PutInt64(out, static_cast<std::int64_t>(ranges.size()));
  for (const cidr::IpRange& r : ranges) {
    PutAddr16(out, r.From);
    PutAddr16(out, r.To);
  }
  return out;
}

std::string WriteQtb(constant::provider::RuleBehavior behavior, std::int64_t count, std::string_view body,
                     std::string_view extra, int level) {
  // The fixed header takes 4 + 1 + 8 + 8 = 21 bytes, followed by extra and then the body. count is
  // stored as given, not derived from the body.
  std::string raw(reinterpret_cast<const char*>(kQtbMagic), 4);
  raw.push_back(static_cast<char>(behavior.v));
  PutInt64(raw, count);
  PutInt64(raw, static_cast<std::int64_t>(extra.size()));
  raw.append(extra);
  raw.append(body);
  // The bound is the worst case for one-shot compression, so the buffer cannot be too small; it is
  // cut to the real size afterwards.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
  // An empty string is the only sign of failure, so callers have to test for it.
  if (ZSTD_isError(n)) return {};
  out.resize(n);
  return out;
}

}  // namespace ostrel::rules::provider
