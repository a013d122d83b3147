// The KCP automatic-repeat-request engine: segments, windows, retransmission
// and congestion control, with no I/O of its own. The owner feeds it
// datagrams (Input), drives its clock (Flush, every interval) and sends what
// it hands to the output function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace ostrel::transport::kcp {

// The little-endian fields of every header here.
inline std::uint16_t Le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | std::to_integer<unsigned>(p[1]) << 8);
}
inline std::uint32_t Le32(const std::byte* p) { return Le16(p) | static_cast<std::uint32_t>(Le16(p + 2)) << 16; }
inline void PutLe32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}

inline constexpr std::size_t kOverhead = 24;
inline constexpr std::uint8_t kCmdPush = 81, kCmdAck = 82, kCmdWask = 83, kCmdWins = 84;

// One segment header as it travels (little-endian).
struct SegmentHeader {
  std::uint32_t conv = 0;
  std::uint8_t cmd = 0;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t len = 0;
};

// Parses one segment at the front of in: the bytes it takes (header and
// data), or -1 when it is not a whole, valid segment.
int ParseSegment(std::span<const std::byte> in, SegmentHeader& h);
void EncodeSegment(const SegmentHeader& h, std::byte* out);

// Milliseconds of the kernel clock, wrapping at 2^32 as the protocol's stamps
// do; a test drives the engines' timers through rt::testing::AdvanceClock.
std::uint32_t NowMs();

class Kcp {
 public:
  // Gets every packet that is ready: `reserved` bytes of room at its front,
  // then the segments.
  using Output = std::function<void(std::span<std::byte> packet)>;

  Kcp(std::uint32_t conv, Output out);

  // Queues data (stream mode merges it into the last segment). False when it
  // is too large for one call in message mode.
  bool Send(std::span<const std::byte> data);
  // Stream mode: copies up to p.size() bytes of in-order data; 0 when none.
  std::size_t Recv(std::span<std::byte> p);
  // Bytes Recv could deliver now (in-order data waiting).
  std::size_t Readable() const { return readable_; }

  // One datagram's segments. regular is false for packets recovered by
  // erasure coding, which do not update the peer's window or round-trip time.
  // Returns false when the packet is malformed or not for this conversation.
  bool Input(std::span<const std::byte> data, bool regular, bool ackNoDelay);
  // Sends acknowledgements, window probes and due segments.
  void Flush(bool ackOnly = false);

  void SetMtu(std::size_t mtu);
  void ReserveBytes(std::size_t n);
  void NoDelay(int nodelay, int interval, int resend, int nc);
  void WndSize(int sndwnd, int rcvwnd);
  void SetStream(bool on) { stream_ = on; }

  std::size_t Mss() const { return mss_; }
  std::uint32_t Interval() const { return interval_; }
  std::uint32_t SndWnd() const { return sndWnd_; }
  // Segments queued or in flight.
  std::size_t WaitSnd() const { return sndBuf_.size() + sndQueue_.size(); }
  std::uint32_t Conv() const { return conv_; }
  std::uint32_t Rto() const { return rxRto_; }
  // A segment was sent this many times without acknowledgement.
  bool Dead() const { return dead_; }

 private:
  struct Segment {
    std::uint32_t sn = 0, ts = 0, frg = 0;
    std::uint32_t resendts = 0, rto = 0, fastack = 0, xmit = 0;
    std::vector<std::byte> data;
  };
  std::uint16_t wndUnused() const;
  void parseUna(std::uint32_t una);
  void parseAck(std::uint32_t sn);
  void parseFastack(std::uint32_t sn);
  void updateAck(std::int32_t rtt);
  void parseData(Segment seg);
  void moveToQueue();

  std::uint32_t conv_;
  Output out_;
  std::size_t mtu_ = 1400, mss_ = 1400 - kOverhead, reserved_ = 0;
  std::uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
  std::uint32_t ssthresh_ = 2;
  std::int32_t rxRttval_ = 0, rxSrtt_ = 0;
  std::uint32_t rxRto_ = 200, rxMinrto_ = 100;
  std::uint32_t sndWnd_ = 32, rcvWnd_ = 128, rmtWnd_ = 128, cwnd_ = 1, incr_ = 0;
  std::uint32_t probe_ = 0, tsProbe_ = 0, probeWait_ = 0;
  std::uint32_t interval_ = 100;
  std::uint32_t nodelay_ = 0, fastresend_ = 0, fastlimit_ = 5;
  bool nocwnd_ = false, stream_ = false, dead_ = false;
  std::uint32_t deadLink_ = 20;
  std::deque<Segment> sndQueue_, sndBuf_, rcvBuf_, rcvQueue_;
  std::size_t rcvFrontPos_ = 0, readable_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acks_;  // sn, ts
  std::vector<std::byte> buffer_;
};

}  // namespace ostrel::transport::kcp
