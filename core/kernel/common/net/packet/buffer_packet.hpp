// Packet operations on managed buffers, and the packet read waiter: the
// capabilities that packet connections of the protocol libraries offer.
#pragma once

#include <memory>

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::net {

using PacketBufferResult = errors::Result<Addr>;

struct PacketWaitResult {
  buf::Buffer buffer;
  Addr dest;
  Error err;
};

// A packet connection that reads datagrams into and writes them from managed
// buffers.
class BufferPacketConn {
 public:
  virtual ~BufferPacketConn() = default;
  // Reads one datagram into the buffer's free space and extends it.
  virtual Task<PacketBufferResult> ReadPacket(buf::Buffer& b) = 0;
  // Writes the buffer's readable bytes as one datagram; the buffer is consumed.
  virtual Task<Error> WritePacket(buf::Buffer b, const Addr& dest) = 0;
};

// A packet reader that makes its own buffer once a datagram has arrived.
class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  // Stores the options; true when the caller must still copy.
  virtual bool InitializeReadWaiter(const ReadWaitOptions& opts) = 0;
  virtual Task<PacketWaitResult> WaitReadPacket() = 0;
};

// A packet connection that can hand out a read waiter.
class PacketReadWaitCreator {
 public:
  virtual ~PacketReadWaitCreator() = default;
  // Null when the connection has none at the moment.
  virtual std::shared_ptr<PacketReadWaiter> CreateReadWaiter() = 0;
};

// The connection's own packet read waiter, or null. Only the connection itself
// is asked: a wrapper in front of it may change what a read gives.
std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter(NetObject* conn);

}  // namespace ostrel::net
