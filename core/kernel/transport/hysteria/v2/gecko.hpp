// Gecko: over Salamander, every QUIC long-header packet (the handshake's,
// whose sizes tell QUIC apart) is cut into 2 to 8 fragments, each padded to
// a random datagram size between the smallest and largest packet size and
// sent on its own; the receiver joins them again. Short-header packets pass
// unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/hysteria/common.hpp"

namespace ostrel::transport::hysteria2 {

struct GeckoSizes {
  int minPacketSize = 512;  // whole datagrams, the Salamander salt included
  int maxPacketSize = 1200;
};

// One fragment as it is inside Salamander.
struct GeckoFrame {
  std::uint8_t msgId = 0;
  std::uint8_t index = 0;
  std::uint8_t total = 0;
  std::vector<std::uint8_t> padding;
  std::vector<std::uint8_t> chunk;
};

inline constexpr std::size_t kGeckoHeader = 5;
inline constexpr std::size_t kGeckoMinChunks = 2, kGeckoMaxChunks = 8;

// Fails for a count outside 2..8 or an index not below it.
errors::Result<std::vector<std::uint8_t>> EncodeGeckoFrame(const GeckoFrame& f);
// Nothing for a datagram that is not a whole, valid fragment.
std::optional<GeckoFrame> DecodeGeckoFrame(std::span<const std::uint8_t> d);
// The padding of a fragment carrying chunkLen bytes, so that its datagram
// lands in [max(min, its bare size), max]; none when even the bare one is
// too large. random picks within the range.
std::size_t GeckoPadLen(std::size_t chunkLen, const GeckoSizes& s, std::uint32_t random);

// Gecko over a connection that already carries Salamander (or any 8-byte
// salted transform): QUIC writes and reads whole packets through it.
class GeckoPacketConn final : public net::PacketConnWrapper<GeckoPacketConn> {
 public:
  static constexpr std::size_t kMaxPendingPerSource = 8;
  static constexpr std::size_t kMaxPending = 4096;
  static constexpr auto kLifetime = std::chrono::seconds(8);

  GeckoPacketConn(net::PacketConnPtr salted, GeckoSizes sizes);
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  // Messages waiting for fragments (tests).
  std::size_t Pending() const;

 private:
  struct Entry {
    std::vector<std::optional<std::vector<std::uint8_t>>> chunks;
    std::size_t have = 0;
    TimePoint deadline;
  };
  using Key = std::pair<std::string, std::uint8_t>;
  // The joined packet once f completes its message.
  std::optional<std::vector<std::uint8_t>> Feed(const std::string& from, GeckoFrame f);
  void Expire(TimePoint now);

  GeckoSizes sizes_;
  std::atomic<std::uint32_t> nextId_{0};
  mutable std::mutex mu_;
  std::map<Key, Entry> pending_;
  std::map<std::string, std::size_t> perSource_;
  TimePoint lastSweep_{};
  std::vector<std::byte> rbuf_;
};

}  // namespace ostrel::transport::hysteria2
