// AmneziaWG's obfuscation of WireGuard messages: header values (ranges)
// in the type field, random padding in front of each message kind, junk
// datagrams and signature datagrams built from tag templates before each
// handshake initiation. Two dialects: the current one ("2.0") and the older
// one whose servers know j1-j3 and itime ("1.5"); a configuration text that
// carries any of those keys speaks the older one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::transport::wireguard::awg {

enum class Dialect { V2, V15 };

// The largest datagram a signature or junk packet may be.
inline constexpr std::size_t kMaxPacket = 65507;
// The largest UDP segment the size checks count against.
inline constexpr std::size_t kMaxSegment = 65535;

struct HeaderRange {
  std::uint32_t lo = 0, hi = 0;
  bool Contains(std::uint32_t v) const noexcept { return v >= lo && v <= hi; }
};

// One tag of a template.
struct Tag {
  enum class Kind : std::uint8_t { Bytes, Random, Letters, Digits, Time, Counter, Zeros };
  Kind kind = Kind::Bytes;
  std::vector<std::uint8_t> bytes;  // Bytes
  std::size_t n = 0;                // Random, Letters, Digits, Zeros
};

// A signature packet's template: its tags in order and, in the older
// dialect, the milliseconds it holds the burst back.
struct Template {
  std::vector<Tag> tags;
  int waitMs = 0;
  Dialect dialect = Dialect::V2;
  // The datagram at this Unix time, with this packet counter.
  std::vector<std::uint8_t> Build(std::uint64_t unixSeconds, std::uint64_t counter) const;
};

// A template from its text; the error is the dialect's message.
errors::Result<Template> ParseTemplate(std::string_view text, Dialect d);

// The obfuscation settings of a device.
struct Config {
  Dialect dialect = Dialect::V2;
  int jc = 0, jmin = 0, jmax = 0;
  std::array<int, 4> s{};  // initiation, response, cookie reply, transport
  std::array<HeaderRange, 4> h{{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};
  std::array<std::optional<Template>, 5> i;
  std::array<std::optional<Template>, 3> j;
  std::vector<int> order;  // older dialect: indexes of i (0-4) and j (5-7) as they came
  std::int64_t itime = 0;

  // Reads one key; nullopt when the key is not one of AmneziaWG's. The
  // error is the message alone.
  std::optional<Error> Apply(std::string_view key, std::string_view value);
  // The checks across keys, once a text is read.
  Error Check() const;

  // A header value for message kind k (0-3) to send.
  std::uint32_t Header(int k) const;
};

// Whether a configuration text speaks the older dialect.
Dialect DialectOf(std::string_view text);

// The process-wide packet counter of the older dialect's <c> tag.
std::atomic<std::uint64_t>& Counter();

// What a device sends before one initiation: the signature packets that
// are due and the junk packets, in order, and how long the burst waits.
struct Burst {
  std::vector<std::vector<std::uint8_t>> packets;
  Duration wait{};
};

// The state of the signature schedule (older dialect's itime).
struct Schedule {
  bool sentSinceSet = false;
  TimePoint lastI{};
  Burst Next(const Config& c, TimePoint now);
};

// The kind (0-3) and padding of a received datagram, or nullopt for one
// that is none of the four (junk, signatures, garbage).
struct Classified {
  int kind = 0;
  std::size_t padding = 0;
};
std::optional<Classified> Classify(const Config& c, const std::uint8_t* m, std::size_t n);

}  // namespace ostrel::transport::wireguard::awg
