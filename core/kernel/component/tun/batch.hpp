// Batched writes to the device. A TUN device takes one packet per write,
// so batching means fewer, larger writes: runs of consecutive segments of
// one TCP flow leave as one offload segment, which the system takes whole
// (as its own receive offload would have made it) or splits itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/kernel/common/buf/buffer.hpp"
#include "core/kernel/component/tun/device.hpp"

namespace ostrel::tun {

// Consecutive packets that can leave as one write.
struct Run {
  std::size_t first = 0, count = 1;
  friend bool operator==(const Run&, const Run&) = default;
};

// Splits packets, in order, into runs: each run of more than one packet
// holds plain data segments of one TCP flow, in sequence, with one ACK
// number, all of the first one's payload size but the last (which may be
// shorter), at most maxBytes of IP packet in all.
inline constexpr std::size_t kMaxJoined = 65535;  // an IP length field's reach
std::vector<Run> Coalesce(std::span<const buf::Buffer> packets, std::size_t maxBytes = kMaxJoined);

// The headers of one offload segment made of a run of at least two
// packets: the first's IP and TCP headers, with the lengths, the last
// packet's window and push flag, and the partial checksum of the whole.
struct Joined {
  Offload info;
  std::vector<std::uint8_t> header;
  std::size_t payload = 0;  // bytes of data after the header
  std::vector<std::span<const std::byte>> payloads;  // within the run's buffers
};
Joined Join(std::span<const buf::Buffer> run);

// The offload header of a TCP packet with plain IP and TCP headers whose
// checksum holds only the pseudo-header sum: the device completes the sum
// and, when it carries more than mss bytes of data, cuts it at mss.
Offload TcpOffload(std::span<const std::byte> packet, std::uint16_t mss);
// The same for a packet of total bytes whose headers come first.
Offload TcpOffload(std::span<const std::byte> headers, std::size_t total, std::uint16_t mss);

// Queues packets for the device and writes them from a thread of its own,
// run by run, so the stack never waits for the device.
class BatchWriter {
 public:
  // maxQueue: packets held before new ones are dropped, as a device queue
  // would drop them.
  explicit BatchWriter(Device& dev, std::size_t maxQueue = 4096);
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // mss as TcpOffload takes it; 0: a complete packet, which may be joined
  // with others.
  void Write(buf::Buffer packet, std::uint16_t mss = 0);
  // Writes what is queued and stops; later packets are dropped.
  void Close();
  std::uint64_t Writes() const noexcept { return writes_.load(std::memory_order_relaxed); }
  std::uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Loop();
  Device& dev_;
  std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<buf::Buffer> queue_;
  std::vector<std::uint16_t> mss_;  // each queued packet's
  bool closed_ = false, waiting_ = false;
  std::atomic<std::uint64_t> writes_{0}, dropped_{0};
  std::thread thread_;
};

}  // namespace ostrel::tun
