// A datagram received on a listener's own packet socket, its payload a view
// into the pooled receive block that Drop gives back.
#pragma once

#include <atomic>
#include <span>
#include <utility>

#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/constant/listener.hpp"

namespace ostrel::listener::inbound {

// The protocol's reply framing goes in WriteBack.
class PooledPacket : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  PooledPacket(packet::EnhancePacketConnPtr pc, net::Addr rAddr, std::span<const std::byte> payload,
               packet::PutFunc put)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(payload), put_(std::move(put)) {}

  std::span<const std::byte> Data() const override { return payload_; }
  // Only the first call gives the block back.
  void Drop() override {
    if (dropped_.exchange(true, std::memory_order_acq_rel)) return;
    payload_ = {};
    put_();
  }
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return pc_->LocalAddr(); }

 protected:
  packet::EnhancePacketConnPtr pc_;
  net::Addr rAddr_;  // the sender

 private:
  std::span<const std::byte> payload_;
  packet::PutFunc put_;
  std::atomic<bool> dropped_{false};
};

}  // namespace ostrel::listener::inbound
