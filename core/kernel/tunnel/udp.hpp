// The pieces of the UDP path: a flow's packet sender with its address
// mappings, and the write-back proxy that answers through the newest packet.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/tunnel/queue.hpp"

namespace ostrel::tunnel {

class Tunnel;

class PacketSenderImpl final : public constant::PacketSender {
 public:
  // The tunnel outlives the sender's processing (the flow task holds it).
  explicit PacketSenderImpl(Tunnel* tunnel);
  ~PacketSenderImpl() override;

  void Send(constant::PacketAdapterPtr packet) override;
  Task<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr proxy) override;
  void Close() override;
  Task<Error> DoSniff(constant::MetadataPtr metadata) override;
  void AddMapping(constant::MetadataPtr origin, constant::MetadataPtr metadata) override;
  constant::IPAddr RestoreReadFrom(const constant::IPAddr& addr) override;

  std::size_t Queued() const { return ch_.Len(); }

 private:
  Task<void> processPacket(constant::PacketConnPtr conn, constant::PacketAdapterPtr packet);

  Tunnel* tunnel_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  BoundedQueue<constant::PacketAdapterPtr> ch_;
  std::shared_mutex mappingMutex_;
  std::unordered_map<std::string, constant::IPAddr> originToTarget_;
  std::map<constant::IPAddr, constant::IPAddr> targetToOrigin_;
};

class WriteBackProxyImpl final : public constant::WriteBackProxy {
 public:
  explicit WriteBackProxyImpl(constant::WriteBackPtr wb) : wb_(std::move(wb)) {}
  void UpdateWriteBack(constant::WriteBackPtr wb) override { wb_.Store(std::move(wb)); }
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) override;

 private:
  atomic::TypedValue<constant::WriteBackPtr> wb_;
};

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb);
// A datagram as the way back to its sender.
constant::WriteBackPtr PacketWriteBack(constant::UDPPacketPtr packet);

}  // namespace ostrel::tunnel
