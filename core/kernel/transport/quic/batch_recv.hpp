// Datagrams from a UDP socket in batches: several per system call
// (recvmmsg), and with GRO a run of equal-sized datagrams the kernel
// coalesced, split back by the segment size it reports; each with the ECN
// codepoint of its IP header.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::net {
class UdpConn;
}

namespace ostrel::transport::quic {

class BatchReceiver {
 public:
  struct Datagram {
    std::span<std::uint8_t> data;
    net::Addr from;
    std::uint8_t ecn = 0;  // 0 when not ECT, or when marks cannot be read
  };

  // Batching needs our own UDP socket; any other packet connection (or
  // batched = false) is read one datagram at a time, as before. GRO is
  // asked for where the kernel offers it, and so are the IP headers'
  // traffic-class bytes for their ECN marks.
  explicit BatchReceiver(net::PacketConnPtr pc, bool batched = true);

  // Waits for at least one datagram; errors as the connection's ReadFrom.
  Task<Error> Receive();
  // What the last Receive got; valid until the next one.
  const std::vector<Datagram>& Datagrams() const { return got_; }

  bool Batched() const { return udp_ != nullptr; }
  bool Gro() const { return gro_; }
  // The ECN marks of arriving datagrams are read.
  bool Marks() const { return marks_; }

 private:
  Error ReceiveNow(bool& wouldBlock);

  net::PacketConnPtr pc_;
  net::UdpConn* udp_ = nullptr;
  bool gro_ = false, marks_ = false;
  std::vector<std::uint8_t> buf_;
  std::vector<Datagram> got_;
};

}  // namespace ostrel::transport::quic
