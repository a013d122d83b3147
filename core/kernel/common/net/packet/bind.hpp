// A packet connection presented as a stream connection to one peer, and
// addresses with a text of the caller's choice.
#pragma once

#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/packet/packet.hpp"

namespace ostrel::net {

// Reads accept datagrams from any sender; writes go to the peer. Neither side
// is replaceable: the wrapper changes the kind of connection.
class BindPacketConnImpl final : public Conn {
 public:
  BindPacketConnImpl(packet::EnhancePacketConnPtr pc, Addr peer) : pc_(std::move(pc)), rAddr_(std::move(peer)) {}

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override { return pc_->WriteTo(p, rAddr_); }
  void Close() override { pc_->Close(); }
  // The wrapped connection's address, or UDP 0.0.0.0 port 0 when it has none.
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override { return rAddr_; }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  // The socket's executor when a UDP socket lies underneath.
  Executor GetExecutor() const override;

  NetObject* Upstream() const override { return pc_.get(); }

 private:
  packet::EnhancePacketConnPtr pc_;
  Addr rAddr_;
};

ConnPtr NewBindPacketConn(PacketConnPtr conn, Addr peer);

// An address whose network and text are given as they are and that stands for
// `raw` (see Addr::Custom).
Addr NewCustomAddr(std::string network, std::string text, Addr raw);

}  // namespace ostrel::net
