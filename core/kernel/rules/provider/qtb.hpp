// The qtb rule-set format: one zstd stream holding a header and the stored
// form of a domain set or an address range set, read back without inserting
// entries one by one. Integers are big-endian.
//
//   "QTB" 0x01 | behaviour (1) | count (int64) | extra length L (int64) |
//   extra (L bytes, skipped) | body
//
// The reader only reads this format; the writer here exists for tests and
// tools.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/component/cidr/ipcidr_set.hpp"
#include "core/kernel/component/trie/domain_set.hpp"
#include "core/kernel/constant/provider/provider.hpp"

namespace ostrel::rules::provider {

inline constexpr std::uint8_t kQtbMagic[4] = {'Q', 'T', 'B', 0x01};

// A byte stream.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to p.size() bytes; 0 bytes only together with an error (EOF_ at the
  // end of the stream).
  virtual IoResult Read(std::span<std::uint8_t> p) = 0;
};

// Fills p whole. "EOF" when the stream ended before the first byte,
// "unexpected EOF" when it ended inside p, or the stream's own error.
Error ReadFull(Reader& r, std::span<std::uint8_t> p);

// Reads bytes of a string.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  IoResult Read(std::span<std::uint8_t> p) override;

 private:
  std::string_view data_;
};

// The most bytes a qtb file may decode to: a small file must not unpack
// into gigabytes (a zstd bomb), while real rule sets decode far below it.
inline constexpr std::int64_t kMaxQtbDecoded = std::int64_t{256} << 20;

// Decompresses a zstd stream (one or more frames) held in memory.
class ZstdReader final : public Reader {
 public:
  // The decompressor's creation error, if any. Decoding past maxDecoded
  // bytes fails with "zstd: the stream decodes to more than N bytes".
  static errors::Result<std::unique_ptr<ZstdReader>> New(std::string_view compressed,
                                                         std::int64_t maxDecoded = kMaxQtbDecoded);
  ~ZstdReader() override;
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  // Data cut short reads as "unexpected EOF"; corrupt data gives the
  // decompressor's message.
  IoResult Read(std::span<std::uint8_t> p) override;

 private:
  ZstdReader(void* ctx, std::string_view compressed, std::int64_t maxDecoded)
      : ctx_(ctx), in_(compressed), max_(maxDecoded), left_(maxDecoded) {}
  void* ctx_;  // ZSTD_DCtx*
  std::string_view in_;
  std::int64_t max_;
  std::int64_t left_;  // bytes it may still decode
  std::size_t inPos_ = 0;
  bool frameOpen_ = false;  // inside a frame that has not ended yet
  Error err_;               // sticky
};

// The domain body: version 1, then leaves, labelBitmap and labels, each
// behind its int64 length (greater than 0). "version is invalid",
// "length is invalid", or the read error.
errors::Result<std::shared_ptr<trie::DomainSet>> ReadDomainSetBin(Reader& r);

// The range body: version 1, an int64 count (greater than 0), then per range
// 16 bytes from and 16 bytes to (IPv4 as IPv4-mapped, read back as IPv4).
// Ranges are taken in file order, unchecked.
errors::Result<std::shared_ptr<cidr::IpCidrSet>> ReadIpCidrSet(Reader& r);

// A strategy that can take its set directly from a qtb body.
class QtbLoadable {
 public:
  virtual ~QtbLoadable() = default;
  virtual Error FromQtb(Reader& r, std::int64_t count) = 0;
};

// The stored forms, for writers.
std::string WriteDomainSetBin(const trie::DomainSet& set);
std::string WriteIpCidrSet(std::span<const cidr::IpRange> ranges);
// A whole qtb file: header and body, compressed at the given zstd level.
std::string WriteQtb(constant::provider::RuleBehavior behavior, std::int64_t count, std::string_view body,
                     std::string_view extra = {}, int level = 3);

}  // namespace ostrel::rules::provider
