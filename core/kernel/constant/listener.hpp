// The inbound side of the kernel's vocabulary: listeners, the routing engine
// as the listeners see it (Tunnel), its UDP flow table, datagrams and the
// per-connection context.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::constant {

using utils::UUID;

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<InboundConfig>;

class Tunnel;
using TunnelPtr = std::shared_ptr<Tunnel>;

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual std::string Address() const = 0;
  virtual void Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  virtual Error Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  virtual std::string RawAddress() const = 0;
  // The networks ("tcp", "udp") whose sockets Listen opens on each of its
  // RawAddress entries, so that an apply can see before it switches whether
  // they can open. Empty: the kind opens its sockets in a way of its own,
  // and nothing is looked at beforehand.
  virtual std::vector<std::string> ListenNetworks() const { return {}; }
  // Tries the settings only Listen reads (certificates, keys, users,
  // paths): what Listen opens, on port 0 of each listen host, is opened and
  // closed again, so that an apply refuses a listener that would not open
  // before it switches anything. Kinds that would start more than sockets
  // (a device, a server process) try nothing.
  virtual Error Probe(TunnelPtr tunnel) const {
    (void)tunnel;
    return {};
  }
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<net::Addr> AddrList() const = 0;
  virtual void Close() = 0;
  virtual std::string Config() const = 0;
};

// One datagram received by an inbound.
class UDPPacket {
 public:
  virtual ~UDPPacket() = default;
  virtual std::span<const std::byte> Data() const = 0;
  // Gives the datagram's buffer back.
  virtual void Drop() = 0;
  virtual net::Addr LocalAddr() const = 0;
  // Answers the sender.
  virtual Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  // The address the datagram arrived on.
  virtual net::Addr InAddr() const = 0;
};

// A datagram with its flow.
class PacketAdapter : public UDPPacket {
 public:
  virtual std::string Key() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Keeps the packet and the metadata; the key is the packet's local address
// as text, taken once now.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

// Answers a datagram's sender (the interface is named for its one operation,
// which C++ does not allow as the class's own name).
class WriteBacker {
 public:
  virtual ~WriteBacker() = default;
  virtual Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) = 0;
};
using WriteBackPtr = std::shared_ptr<WriteBacker>;

class WriteBackProxy : public WriteBacker {
 public:
  virtual void UpdateWriteBack(WriteBackPtr wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// The per-flow UDP worker of the routing engine.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  virtual void AddMapping(MetadataPtr origin, MetadataPtr metadata) = 0;
  virtual void Close() = 0;
  // Completes the flow's metadata from what was sniffed; may wait a little
  // for the rest of a name that spans several datagrams.
  virtual Task<Error> DoSniff(MetadataPtr metadata) = 0;
  virtual Task<void> Process(PacketConnPtr conn, WriteBackProxyPtr proxy) = 0;
  virtual IPAddr RestoreReadFrom(const IPAddr& addr) = 0;
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The UDP flow table of the routing engine.
class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual bool AddForLocalConn(const std::string& lAddr, const std::string& rAddr, PacketConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& lAddr, const std::string& rAddr) = 0;
  virtual void DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) = 0;
  virtual PacketConnPtr GetForLocalConn(const std::string& lAddr, const std::string& rAddr) = 0;
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       const std::function<PacketSenderPtr()>& maker) = 0;
  virtual std::pair<std::shared_ptr<std::condition_variable_any>, bool> GetOrCreateLockForLocalConn(
      const std::string& lAddr, const std::string& key) = 0;
  virtual void RangeForLocalConn(const std::string& lAddr,
                                 const std::function<bool(const std::string&, const PacketConnPtr&)>& f) = 0;
};
using NatTablePtr = std::shared_ptr<NatTable>;

// The routing engine as the listeners see it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual Task<void> HandleTCPConn(ConnPtr conn, MetadataPtr metadata) = 0;
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  virtual NatTablePtr NatTable() const = 0;
};

// The per-connection context of an accepted connection.
class ConnContext {
 public:
  virtual ~ConnContext() = default;
  // The accepted connection, wrapped as a buffered connection.
  virtual ConnPtr Conn() const = 0;
  virtual UUID ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using ConnContextPtr = std::shared_ptr<ConnContext>;

// A fresh random id, the metadata, and conn wrapped in a new buffered
// connection.
ConnContextPtr NewConnContext(ConnPtr conn, MetadataPtr metadata);

}  // namespace ostrel::constant
