// Datagrams to a UDP socket in batches: a run of equal-sized datagrams to
// one peer goes as one buffer the kernel cuts (GSO, UDP_SEGMENT), where it
// offers that; otherwise a batch goes in one sendmmsg. Any other packet
// connection is written one datagram at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::transport::quic {

class BatchSender {
 public:
  // slotSize: the largest datagram; slots: how many a batch holds.
  explicit BatchSender(std::size_t slotSize, std::size_t slots = 64);

  // Where the next datagram is written (slotSize bytes); empty when full.
  std::span<std::uint8_t> Next();
  // Takes the n bytes just written at Next() for `to` over pc, with the ECN
  // codepoint of its IP header (0: unmarked).
  void Commit(std::size_t n, const net::PacketConnPtr& pc, const net::Addr& to, std::uint8_t ecn);
  bool empty() const { return runs_.empty(); }
  std::size_t pending() const { return count_; }
  // Sends what was committed. A datagram that cannot leave counts as lost,
  // as on any network; the error is for a socket that is gone.
  Task<Error> Flush();

  // The kernel took a segmented send (tests and benchmarks).
  bool Gso() const { return gso_; }
  void DisableGso() { gso_ = false; }

 private:
  // Equal datagrams to one peer, the last one possibly shorter.
  struct Run {
    std::size_t off = 0, bytes = 0, seg = 0, count = 0;
    net::PacketConnPtr pc;
    net::Addr to;
    std::uint8_t ecn = 0;
    bool closed = false;  // a shorter last datagram: nothing more joins
  };
  Task<Error> SendRun(const Run& r);
  // -1: would block; 0: sent (or dropped); else an errno that ends the socket.
  int TrySegmented(int fd, const Run& r);
  int TryEach(int fd, const Run& r, std::size_t& done);

  std::size_t slotSize_, slots_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0, count_ = 0;
  std::vector<Run> runs_;
  bool gso_ = true;
};

}  // namespace ostrel::transport::quic
