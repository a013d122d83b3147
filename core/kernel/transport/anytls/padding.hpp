// The AnyTLS padding scheme: which record sizes the first writes of a client
// session are cut and padded to, and the key=value text form that schemes
// and session settings share.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::transport::anytls {

// Key/value text: "k=v" lines joined by line feeds. Nothing is trimmed.
using StringMap = std::map<std::string, std::string>;
std::string ToBytes(const StringMap& m);
StringMap StringMapFromBytes(std::string_view text);

// A size list entry meaning "stop here when the payload is used up".
inline constexpr std::int64_t kCheckMark = -1;
// Bounds a scheme must keep to be taken (a pushed one too): a record size
// fits the 16-bit frame length and a packet is cut into few records.
inline constexpr std::int64_t kMaxRecordSize = 65535;
inline constexpr std::size_t kMaxItemsPerPacket = 64;
inline constexpr std::size_t kMaxSchemeText = 16384;

extern const std::string_view kDefaultPaddingScheme;

class PaddingFactory {
 public:
  // Null when the text is not a scheme or asks for sizes beyond the bounds.
  static std::shared_ptr<const PaddingFactory> New(std::string_view scheme);

  // Fresh random sizes for packet p; empty when the scheme has no line for it.
  std::vector<std::int64_t> GenerateRecordPayloadSizes(std::uint32_t p) const;

  const std::string& RawScheme() const noexcept { return raw_; }
  const std::string& Md5() const noexcept { return md5_; }
  std::uint32_t Stop() const noexcept { return stop_; }
  const StringMap& Scheme() const noexcept { return scheme_; }

 private:
  StringMap scheme_;
  std::string raw_;
  std::uint32_t stop_ = 0;
  std::string md5_;
};
using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;

// The current scheme of a client or listener, shared by all its sessions.
class PaddingRef {
 public:
  PaddingRef();  // the default scheme
  PaddingFactoryPtr Load() const { return std::atomic_load(&p_); }
  void Store(PaddingFactoryPtr p) { std::atomic_store(&p_, std::move(p)); }

 private:
  PaddingFactoryPtr p_;
};
using PaddingRefPtr = std::shared_ptr<PaddingRef>;

// Parses scheme into ref; false (ref unchanged) when it is not a valid scheme.
bool UpdatePaddingScheme(std::string_view scheme, PaddingRef& ref);

// MD5 of text as 32 lower-case hex digits.
std::string Md5Hex(std::string_view text);

}  // namespace ostrel::transport::anytls
