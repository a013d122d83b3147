/*
 * Joins neighbouring TCP data segments of one flow into single large device writes and passes
 * everything else through one packet at a time. Read parses each packet into a Segment, RunsOf
 * groups segments that Follows accepts, and JoinOf builds one header for the group over views into
 * the packets' own buffers. BatchWriter drives this from its thread: Write only appends under the
 * mutex, and Loop swaps the whole queue out and does the slow work unlocked. Packet order is kept
 * throughout, so a run ends at the first packet that does not fit.
 */
#include "core/kernel/component/tun/batch.hpp"

#include <cstring>

#include "core/kernel/transport/netstack/ip.hpp"

namespace ostrel::tun {
namespace {

using transport::netstack::Get16;
using transport::netstack::Get32;
using transport::netstack::Put16;

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08;
// virtio-net header values (linux/virtio_net.h, which C++ cannot include).
constexpr std::uint8_t kNeedsCsum = 1, kGsoTcpV4 = 1, kGsoTcpV6 = 4;
// Payloads of one run; with its header they fit one device write.
constexpr std::size_t kMaxRun = 63;

// What a run needs to know of one packet; ok is false for anything but a
// plain TCP data segment without IP options or extension headers.
struct Segment {
  bool ok = false, v6 = false;
  transport::netstack::IpAddr src, dst;
  std::size_t hdr = 0;      // IP and TCP headers
  std::size_t payload = 0;  // data bytes
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
};

// An early return leaves ok false with the other fields unset or half filled, so RunsOf and
// Follows test ok before they use them.
Segment Read(const buf::Buffer& b) {
  Segment s;
  auto [ip, err] = transport::netstack::ParseIp(b.Bytes());
  if (err || ip.proto != transport::netstack::kProtoTcp) return s;
  s.v6 = ip.src.v6;
  s.src = ip.src, s.dst = ip.dst;
  // A transport offset past the fixed header length means IPv4 options or IPv6 extension headers.
  // The 20 bytes are the smallest TCP header, which keeps the reads of t[12] and t[13] inside the
  // packet.
  if (ip.transport != transport::netstack::IpHeaderLen(s.v6) || ip.end < ip.transport + 20) return s;
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.Bytes().data());
  const std::uint8_t* t = p + ip.transport;
  // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, so 12 bytes of options.
  const std::size_t thl = static_cast<std::size_t>(t[12] >> 4) * 4;
  if (thl < 20 || ip.transport + thl > ip.end) return s;
  s.flags = t[13];
  s.hdr = ip.transport + thl;
  s.payload = ip.end - s.hdr;
  s.seq = Get32(t + 4), s.ack = Get32(t + 8);
  // Only ACK, and PSH to end a run: nothing that opens, ends or urges.
  s.ok = s.payload > 0 && (s.flags & ~kPsh) == kAck;
  return s;
}

// Whether next may follow prev in a run that began with first.
bool Follows(const buf::Buffer& fb, const Segment& first, const Segment& prev, const buf::Buffer& nb,
             const Segment& next) {
  // Equal header lengths also keep the comparisons below inside both packets' headers.
  if (!next.ok || next.v6 != first.v6 || next.hdr != first.hdr || next.ack != first.ack) return false;
  // The joined segment is cut again at the first payload's size, so only the last packet may be
  // shorter: 1400, 1400, 600 join, and whatever comes after the 600 starts a new run.
  if (prev.flags & kPsh || prev.payload != first.payload || next.payload > first.payload) return false;
  // Unsigned 32-bit arithmetic wraps as TCP sequence numbers do: 0xFFFFFF00 plus 0x200 bytes
  // expects 0x100.
  if (next.seq != prev.seq + static_cast<std::uint32_t>(prev.payload)) return false;
  const auto* a = reinterpret_cast<const std::uint8_t*>(fb.Bytes().data());
  const auto* b = reinterpret_cast<const std::uint8_t*>(nb.Bytes().data());
  const std::size_t ipl = transport::netstack::IpHeaderLen(first.v6);
  // The same addresses and ports, and the same IP fields but the lengths,
  // identification and checksum; the same TCP options.
  if (first.v6) {
    // IPv6 skips only bytes 4 and 5, the payload length. IPv4 skips bytes 2 to 5 (length,
    // identification) and 10 to 11 (checksum).
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 34) != 0) return false;
  } else if (std::memcmp(a, b, 2) != 0 || std::memcmp(a + 6, b + 6, 4) != 0 || std::memcmp(a + 12, b + 12, 8) != 0) {
    return false;
  }
  // The first four TCP bytes are the ports; options start after the 20 fixed bytes, and with none
  // the second comparison has length zero and matches.
  return std::memcmp(a + ipl, b + ipl, 4) == 0 && std::memcmp(a + ipl + 20, b + ipl + 20, first.hdr - ipl - 20) == 0;
}

std::vector<Segment> ReadAll(std::span<const buf::Buffer> packets) {
  std::vector<Segment> segs;
  segs.reserve(packets.size());
  for (const auto& b : packets) segs.push_back(Read(b));
  return segs;
}

// Each packet lands in exactly one run, and a packet that cannot join gets a run of one, so i
// always advances.
std::vector<Run> RunsOf(std::span<const buf::Buffer> packets, std::span<const Segment> segs, std::size_t maxBytes) {
  std::vector<Run> runs;
  std::size_t i = 0;
  while (i < packets.size()) {
    Run r{i, 1};
    const Segment& first = segs[i];
    if (first.ok) {
      // The header counts once because the joined packet carries one. With 40 header bytes,
      // payloads of 1460 and a limit of 65535, 44 packets fit (64280 bytes); kMaxRun is what stops
      // runs of small payloads.
      std::size_t bytes = first.hdr + first.payload;
      for (std::size_t j = i + 1; j < packets.size() && r.count < kMaxRun; ++j) {
        const Segment& next = segs[j];
        if (bytes + next.payload > maxBytes || !Follows(packets[i], first, segs[j - 1], packets[j], next)) break;
        bytes += next.payload;
        ++r.count;
      }
    }
    runs.push_back(r);
    i += r.count;
  }
  return runs;
}

// segs must be what Read gave for the same buffers, in the same order, and neither may be empty.
// The payload views stay usable only while the run's buffers live.
Joined JoinOf(std::span<const buf::Buffer> run, std::span<const Segment> segs) {
  Joined j;
  const Segment &first = segs.front(), &last = segs.back();
  const auto* p = reinterpret_cast<const std::uint8_t*>(run.front().Bytes().data());
  j.header.assign(p, p + first.hdr);
  // The spare slot is for the header that Loop puts in front.
  j.payloads.reserve(run.size() + 1);
  for (std::size_t i = 0; i < run.size(); ++i) {
    j.payloads.push_back(run[i].Bytes().subspan(segs[i].hdr, segs[i].payload));
    j.payload += segs[i].payload;
  }
  std::uint8_t* h = j.header.data();
  const std::size_t ipl = transport::netstack::IpHeaderLen(first.v6);
  const std::size_t tcpLen = first.hdr - ipl + j.payload;
  if (first.v6) {
    // The IPv6 length field leaves out the fixed IP header, while the IPv4 one below includes it.
    Put16(h + 4, static_cast<std::uint16_t>(tcpLen));
  } else {
    Put16(h + 2, static_cast<std::uint16_t>(ipl + tcpLen));
    // The checksum field must be zero while the header is summed, as the sum covers it too.
    Put16(h + 10, 0);
    Put16(h + 10, static_cast<std::uint16_t>(~transport::netstack::Fold(transport::netstack::Sum(h, ipl))));
  }
  std::uint8_t* t = h + ipl;
  const auto* lt = reinterpret_cast<const std::uint8_t*>(run.back().Bytes().data()) + ipl;
  t[13] = static_cast<std::uint8_t>(first.flags | (last.flags & kPsh));
  std::memcpy(t + 14, lt + 14, 2);  // the newest window
  // Partial: the pseudo-header's sum; the rest is summed by the receiver.
  Put16(t + 16, transport::netstack::Fold(transport::netstack::PseudoSum(first.src, first.dst, transport::netstack::kProtoTcp, tcpLen)));
  j.info.flags = kNeedsCsum;
  j.info.gsoType = first.v6 ? kGsoTcpV6 : kGsoTcpV4;
  j.info.hdrLen = static_cast<std::uint16_t>(first.hdr);
  // Cutting at this size gives back the original segment boundaries.
  j.info.gsoSize = static_cast<std::uint16_t>(first.payload);
  j.info.csumStart = static_cast<std::uint16_t>(ipl);
  // Counted from csumStart: the checksum's place inside the TCP header.
  j.info.csumOffset = 16;
  return j;
}

}  // namespace

std::vector<Run> Coalesce(std::span<const buf::Buffer> packets, std::size_t maxBytes) {
  return RunsOf(packets, ReadAll(packets), maxBytes);
}

Joined Join(std::span<const buf::Buffer> run) { return JoinOf(run, ReadAll(run)); }

Offload TcpOffload(std::span<const std::byte> packet, std::uint16_t mss) {
  return TcpOffload(packet, packet.size(), mss);
}

// Only the headers have to be in packet. One too short for them gives a default Offload.
Offload TcpOffload(std::span<const std::byte> packet, std::size_t total, std::uint16_t mss) {
  Offload o;
  if (packet.empty()) return o;
  const auto* p = reinterpret_cast<const std::uint8_t*>(packet.data());
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t ipl = transport::netstack::IpHeaderLen(v6);
  if (packet.size() < ipl + 20) return o;
  const std::size_t hdr = ipl + static_cast<std::size_t>(p[ipl + 12] >> 4) * 4;
  o.flags = kNeedsCsum;
  o.csumStart = static_cast<std::uint16_t>(ipl);
  o.csumOffset = 16;
  o.hdrLen = static_cast<std::uint16_t>(hdr);
  // Segmentation is asked for only when the data exceeds mss: with 40 header bytes and mss 1400, a
  // total of 1440 goes whole and 1441 is cut.
  if (mss > 0 && total > hdr + mss) {
    o.gsoType = v6 ? kGsoTcpV6 : kGsoTcpV4;
    o.gsoSize = mss;
  }
  return o;
}

BatchWriter::BatchWriter(Device& dev, std::size_t maxQueue) : dev_(dev), max_(maxQueue) {
  thread_ = std::thread([this] { Loop(); });
}

BatchWriter::~BatchWriter() { Close(); }

void BatchWriter::Write(buf::Buffer packet, std::uint16_t mss) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || queue_.size() >= max_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // queue_ and mss_ run in parallel, so both must change under the same lock.
    queue_.push_back(std::move(packet));
    mss_.push_back(mss);
    wake = waiting_;
    // Clearing the flag lets only the first packet of a burst pay for a notify; Loop sets it again
    // before it next sleeps.
    waiting_ = false;
  }
  if (wake) cv_.notify_one();
}

// Loop empties the queue before it returns, so the join waits for those writes. A later call finds
// nothing to join.
void BatchWriter::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BatchWriter::Loop() {
  std::vector<buf::Buffer> batch;
  std::vector<std::uint16_t> mss;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      while (queue_.empty() && !closed_) {
        waiting_ = true;
        cv_.wait(lk);
      }
      // Reached with an empty queue only after closing, so packets queued before Close still go
      // out.
      if (queue_.empty()) return;
      // Swapping hands the emptied vectors back as the new queue, which reuses their memory and
      // keeps the lock short.
      batch.swap(queue_);
      mss.swap(mss_);
    }
    const std::span<const buf::Buffer> all(batch);
    // Without the offload header a joined segment could not be described to the device, so each
    // packet goes alone.
    if (!dev_.Offloading()) {
      for (const auto& b : batch) (void)dev_.Write(b.Bytes());
      writes_.fetch_add(batch.size(), std::memory_order_relaxed);
      batch.clear();
      mss.clear();
      continue;
    }
    std::vector<Segment> segs = ReadAll(all);
    // Segments that come with offload information leave as they are.
    for (std::size_t i = 0; i < segs.size(); ++i)
      if (mss[i]) segs[i].ok = false;
    // Packets with an mss had ok cleared above and so are always runs of one; looking at the first
    // packet's mss is enough.
    for (const tun::Run& r : RunsOf(all, segs, kMaxJoined)) {
      if (r.count == 1) {
        const auto bytes = all[r.first].Bytes();
        if (mss[r.first]) {
          const Offload info = TcpOffload(bytes, mss[r.first]);
          (void)dev_.Write(bytes, &info);
        } else {
          (void)dev_.Write(bytes);
        }
      } else {
        Joined j = JoinOf(all.subspan(r.first, r.count), std::span(segs).subspan(r.first, r.count));
        // At most 63 payloads plus this header make 64 parts, the limit in Device::WriteParts.
        j.payloads.insert(j.payloads.begin(), std::as_bytes(std::span(j.header)));
        (void)dev_.WriteParts(j.payloads, &j.info);
      }
      writes_.fetch_add(1, std::memory_order_relaxed);
    }
    // Both must be empty before the next swap, which turns them into the live queue.
    batch.clear();
    mss.clear();
  }
}

}  // namespace ostrel::tun
