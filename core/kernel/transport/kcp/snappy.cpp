/*
 * Turns a byte stream into Snappy frames and back. CompStream::Write frames the data of one call
 * through SnappyFrame and passes it on in a single write. Read hands raw bytes to
 * SnappyFrameReader, which keeps an incomplete chunk in pending_ and appends decoded data to out_,
 * from where readers are served. The stream identifier goes out once, before the first data, and
 * the parser refuses data chunks that come ahead of it.
 */
#include "core/kernel/transport/kcp/snappy.hpp"

#include <snappy.h>

#include <cstring>

#include "core/kernel/transport/kcp/crypt.hpp"

namespace ostrel::transport::kcp {

namespace {

// The length is given because the text holds zero bytes, which would end it early.
constexpr std::string_view kIdentifier{"\xff\x06\x00\x00sNaPpY", 10};
constexpr std::size_t kMaxBlock = 65536;
// A compressed chunk never decodes to more than a block.
constexpr std::size_t kMaxChunk = 4 + 76490;
constexpr unsigned char kCompressed = 0x00, kStored = 0x01, kPadding = 0xfe, kStreamId = 0xff;

// The CRC rotated right by 15 bits plus a constant, wrapping at 32 bits: 0x8000 rotates to 1 and
// gives 0xa282ead9. It covers the uncompressed bytes.
std::uint32_t masked(std::span<const std::byte> data) {
  std::uint32_t c = Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// len counts the four checksum bytes as well as the body, lowest byte first: a body of 1000 gives
// 1004, written as ec 03 00.
void putHeader(std::string& out, unsigned char type, std::size_t len, std::uint32_t crc) {
  out += static_cast<char>(type);
  for (int i = 0; i < 3; ++i) out += static_cast<char>(len >> (8 * i));
  for (int i = 0; i < 4; ++i) out += static_cast<char>(crc >> (8 * i));
}

}  // namespace

void SnappyFrame(std::span<const std::byte> data, bool first, std::string& out) {
  if (first) out += kIdentifier;
  std::string compressed;
  while (!data.empty()) {
    std::span<const std::byte> block = data.first(std::min(data.size(), kMaxBlock));
    data = data.subspan(block.size());
    std::uint32_t crc = masked(block);
    compressed.clear();
    snappy::Compress(reinterpret_cast<const char*>(block.data()), block.size(), &compressed);
    // Compression must save more than an eighth to be used: a full block of 65536 has to come out
    // below 57344, or it is stored as it is.
    if (compressed.size() < block.size() - block.size() / 8) {
      putHeader(out, kCompressed, compressed.size() + 4, crc);
      out += compressed;
    } else {
      putHeader(out, kStored, block.size() + 4, crc);
      out.append(reinterpret_cast<const char*>(block.data()), block.size());
    }
  }
}

Error SnappyFrameReader::Feed(std::span<const std::byte> in, std::string& out) {
  pending_.append(reinterpret_cast<const char*>(in.data()), in.size());
  std::size_t pos = 0;
  Error err;
  while (pending_.size() - pos >= 4) {
    const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + pos);
    std::size_t len = h[1] | h[2] << 8 | static_cast<std::size_t>(h[3]) << 16;
    // Checked before the chunk is complete, so that pending_ never grows to hold one that would be
    // refused anyway.
    if (len > kMaxChunk) {
      err = Error::New("snappy: chunk too large");
      break;
    }
    if (pending_.size() - pos < 4 + len) break;
    const char* body = pending_.data() + pos + 4;
    unsigned char type = h[0];
    // Moved on before the chunk is handled, so every continue below starts at the next one. body
    // stays valid because pending_ is not changed until the loop ends.
    pos += 4 + len;
    if (type == kStreamId) {
      if (std::string_view(body - 4, 4 + len) != kIdentifier) {
        err = Error::New("snappy: bad stream identifier");
        break;
      }
      sawIdentifier_ = true;
      continue;
    }
    if (!sawIdentifier_) {
      err = Error::New("snappy: stream identifier missing");
      break;
    }
    if (type == kCompressed || type == kStored) {
      if (len < 4) {
        err = Error::New("snappy: chunk too short");
        break;
      }
      std::uint32_t want = static_cast<std::uint32_t>(static_cast<unsigned char>(body[0])) |
                           static_cast<std::uint32_t>(static_cast<unsigned char>(body[1])) << 8 |
                           static_cast<std::uint32_t>(static_cast<unsigned char>(body[2])) << 16 |
                           static_cast<std::uint32_t>(static_cast<unsigned char>(body[3])) << 24;
      std::size_t at = out.size();
      if (type == kStored) {
        if (len - 4 > kMaxBlock) {
          err = Error::New("snappy: chunk too large");
          break;
        }
        out.append(body + 4, len - 4);
      } else {
        std::size_t n = 0;
        // The claimed size is checked before out grows, so that it cannot ask for more than a
        // block.
        if (!snappy::GetUncompressedLength(body + 4, len - 4, &n) || n > kMaxBlock) {
          err = Error::New("snappy: corrupt input");
          break;
        }
        out.resize(at + n);
        if (!snappy::RawUncompress(body + 4, len - 4, out.data() + at)) {
          out.resize(at);
          err = Error::New("snappy: corrupt input");
          break;
        }
      }
      // On a mismatch out is cut back to where this chunk began, so it holds only data whose
      // checksum matched.
      if (masked(std::as_bytes(std::span(out.data() + at, out.size() - at))) != want) {
        out.resize(at);
        err = Error::New("snappy: corrupt input");
        break;
      }
      continue;
    }
    if (type >= 0x80) continue;  // padding and skippable chunks
    err = Error::New("snappy: unsupported chunk type");
    break;
  }
  pending_.erase(0, pos);
  return err;
}

Task<IoResult> CompStream::Read(std::span<std::byte> p) {
  // Loops because a read may bring only an identifier or part of a chunk, which decodes to
  // nothing.
  while (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
    if (readErr_) co_return IoResult{0, readErr_};
    IoResult r = co_await conn_->Read(in_);
    if (r.value() > 0) {
      // The error is kept rather than returned, so data decoded ahead of it is delivered first.
      if (Error e = reader_.Feed(std::span(in_.data(), r.value()), out_)) readErr_ = e;
    }
    if (r.err() && !readErr_) readErr_ = r.err();
  }
  std::size_t n = std::min(p.size(), out_.size() - outPos_);
  std::memcpy(p.data(), out_.data() + outPos_, n);
  outPos_ += n;
  co_return IoResult{n, {}};
}

Task<IoResult> CompStream::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return IoResult{};
  frame_.clear();
  SnappyFrame(p, !wroteIdentifier_, frame_);
  wroteIdentifier_ = true;
  IoResult w = co_await conn_->Write(std::as_bytes(std::span(frame_.data(), frame_.size())));
  // Reports 0 because a count of framed bytes does not translate into bytes of p.
  if (w.err()) co_return IoResult{0, w.err()};
  co_return IoResult{p.size(), {}};
}

}  // namespace ostrel::transport::kcp
