#include "client/common/utf8_stream.hpp"

namespace talvane {
namespace {

// Length of the sequence a lead byte starts, 0 for a byte that cannot lead.
size_t SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether s[i..i+n) holds a well-formed character (no overlongs, no
// surrogates, nothing above U+10FFFF); only the bytes present are checked.
bool Valid(const std::string& s, size_t i, size_t n, size_t have) {
  auto b0 = static_cast<unsigned char>(s[i]);
  for (size_t k = 1; k < have; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1) {
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) return false;
  }
  return n > 0;
}

}  // namespace

std::string Utf8StreamDecoder::Feed(std::string_view chunk) {
  pending_.append(chunk);
  size_t i = 0;
  while (i < pending_.size()) {
    size_t n = SequenceLength(static_cast<unsigned char>(pending_[i]));
    size_t have = std::min(n, pending_.size() - i);
    if (n == 0 || !Valid(pending_, i, n, have)) {
      pending_.clear();
      throw std::runtime_error("malformed UTF-8 in the core's stream");
    }
    if (have < n) break;
    i += n;
  }
  std::string out = pending_.substr(0, i);
  pending_.erase(0, i);
  return out;
}

void Utf8StreamDecoder::Close() {
  if (!pending_.empty()) {
    pending_.clear();
    throw std::runtime_error("unfinished UTF-8 character at the end of the core's stream");
  }
}

}  // namespace talvane
