// Packet connections with a zero-copy read: WaitReadFrom hands out a datagram
// in a pooled block together with the handle that gives the block back, plus
// wrappers that keep an owner alive or serialise writes.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <variant>

#include "core/kernel/common/buf/buffer.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/net/packet/buffer_packet.hpp"
#include "core/kernel/common/pool/pool.hpp"

namespace ostrel::net {
class UdpConn;
}

namespace ostrel::packet {

// Gives a datagram's storage (a pool block or a managed buffer) back, exactly
// once: when called, or when dropped uncalled. Moving it moves the duty; the
// storage itself does not move, so views into it stay valid until then.
class PutFunc {
 public:
  PutFunc() noexcept = default;
  explicit PutFunc(pool::Block b) noexcept : v_(std::move(b)) {}
  explicit PutFunc(buf::Buffer b) noexcept : v_(std::move(b)) {}
  PutFunc(PutFunc&& o) noexcept : v_(std::move(o.v_)) { o.v_.emplace<std::monostate>(); }
  PutFunc& operator=(PutFunc&& o) noexcept {
    if (this != &o) {
      (*this)();
      v_ = std::move(o.v_);
      o.v_.emplace<std::monostate>();
    }
    return *this;
  }
  PutFunc(const PutFunc&) = delete;
  PutFunc& operator=(const PutFunc&) = delete;
  ~PutFunc() { (*this)(); }

  // Gives the storage back; later calls do nothing.
  void operator()() noexcept;
  // False for the null handle: nothing to give back.
  explicit operator bool() const noexcept { return !std::holds_alternative<std::monostate>(v_); }

 private:
  std::variant<std::monostate, pool::Block, buf::Buffer> v_;
};

struct WaitReadResult {
  // A view into the storage that `put` gives back; untouchable after put.
  std::span<std::byte> data;
  PutFunc put;
  net::Addr addr;
  Error err;
};

inline constexpr std::size_t kReadSize = buf::kPacketSize;  // one datagram block, pool class 8

// A packet connection with a zero-copy read.
class EnhancePacketConn : public net::PacketConn {
 public:
  // One datagram: data and put, the sender and the read's error (data and an
  // error may come together). No data and a null put for an empty datagram.
  virtual Task<WaitReadResult> WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// The forwarding base of wrappers over a zero-copy connection (see
// net::PacketConnWrapper): WaitReadFrom is forwarded too. A wrapper changes
// ReadFrom and WaitReadFrom together, or neither.
template <class Self, class Iface = EnhancePacketConn>
class EnhancePacketConnWrapper : public net::PacketConnWrapper<Self, Iface, EnhancePacketConn> {
  using Base = net::PacketConnWrapper<Self, Iface, EnhancePacketConn>;

 public:
  explicit EnhancePacketConnWrapper(EnhancePacketConnPtr conn) : Base(std::move(conn)) {
    static_assert(OwnWaitReadFrom() == Base::OwnReadFrom(), "a wrapper changes ReadFrom and WaitReadFrom together");
  }

  Task<WaitReadResult> WaitReadFrom() override { return this->conn_->WaitReadFrom(); }

 private:
  static constexpr bool OwnWaitReadFrom() {
    return !std::is_same_v<decltype(&Self::WaitReadFrom), decltype(&EnhancePacketConnWrapper::WaitReadFrom)>;
  }
};

// The zero-copy form of conn: conn itself when it already is one.
EnhancePacketConnPtr NewEnhancePacketConn(net::PacketConnPtr conn);
// Keeps ref alive for the wrapper's whole life.
EnhancePacketConnPtr NewRefPacketConn(net::PacketConnPtr conn, std::shared_ptr<void> ref);
// Writes from several tasks never interleave.
EnhancePacketConnPtr NewThreadSafePacketConn(net::PacketConnPtr conn);

// --- implementations ----------------------------------------------------

// Any packet connection without a faster path.
class EnhancePacketConnAdapter final : public net::PacketConnWrapper<EnhancePacketConnAdapter, EnhancePacketConn> {
 public:
  using PacketConnWrapper::PacketConnWrapper;

  Task<WaitReadResult> WaitReadFrom() override;
};

// An OS UDP socket: waits for readability, then receives straight into a
// pooled block, so an idle socket holds none.
class EnhanceUDPConnAdapter final : public net::PacketConnWrapper<EnhanceUDPConnAdapter, EnhancePacketConn, net::UdpConn> {
 public:
  explicit EnhanceUDPConnAdapter(std::shared_ptr<net::UdpConn> conn);

  Task<WaitReadResult> WaitReadFrom() override;

  net::UdpConn& Udp() const noexcept { return *conn_; }
};

// A packet connection of the protocol libraries, which read into managed
// buffers; its own read waiter is used when it has one.
class EnhanceBufferPacketConnAdapter final : public net::PacketConnWrapper<EnhanceBufferPacketConnAdapter, EnhancePacketConn>,
                                      public net::BufferPacketConn {
 public:
  explicit EnhanceBufferPacketConnAdapter(net::PacketConnPtr conn);

  Task<WaitReadResult> WaitReadFrom() override;
  Task<net::PacketBufferResult> ReadPacket(buf::Buffer& b) override { return ops_->ReadPacket(b); }
  Task<Error> WritePacket(buf::Buffer b, const net::Addr& dest) override {
    return ops_->WritePacket(std::move(b), dest);
  }

  bool HasReadWaiter() const noexcept { return waiter_ != nullptr; }

 private:
  net::BufferPacketConn* ops_;
  std::shared_ptr<net::PacketReadWaiter> waiter_;
};

// Keeps an owner alive. The owner is a member, so it outlives every call made
// through the wrapper.
class RefPacketConn : public EnhancePacketConnWrapper<RefPacketConn> {
 public:
  RefPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<void> ref)
      : EnhancePacketConnWrapper(std::move(pc)), ref_(std::move(ref)) {}

  const std::shared_ptr<void>& Ref() const noexcept { return ref_; }

 private:
  std::shared_ptr<void> ref_;
};

class RefBufferPacketConn final : public RefPacketConn, public net::BufferPacketConn {
 public:
  RefBufferPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<void> ref, net::PacketConnPtr conn);

  Task<net::PacketBufferResult> ReadPacket(buf::Buffer& b) override { return ops_->ReadPacket(b); }
  Task<Error> WritePacket(buf::Buffer b, const net::Addr& dest) override {
    return ops_->WritePacket(std::move(b), dest);
  }

 private:
  net::PacketConnPtr owner_;  // the connection passed in, owner of ops_
  net::BufferPacketConn* ops_;
};

// Writes run under one lock; reads, Close and the deadline setters take none.
// The writer is not replaceable, so no copier writes past the lock.
class ThreadSafePacketConnImpl : public EnhancePacketConnWrapper<ThreadSafePacketConnImpl> {
 public:
  explicit ThreadSafePacketConnImpl(EnhancePacketConnPtr pc) : EnhancePacketConnWrapper(std::move(pc)) {}

  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;

 protected:
  AsyncMutex access_;
};

class ThreadSafeBufferPacketConn final : public ThreadSafePacketConnImpl, public net::BufferPacketConn {
 public:
  ThreadSafeBufferPacketConn(EnhancePacketConnPtr pc, net::PacketConnPtr conn);

  Task<net::PacketBufferResult> ReadPacket(buf::Buffer& b) override { return ops_->ReadPacket(b); }
  Task<Error> WritePacket(buf::Buffer b, const net::Addr& dest) override;

 private:
  net::PacketConnPtr owner_;
  net::BufferPacketConn* ops_;
};

namespace detail {
// The sender of a received datagram as a UDP address: IPv4-mapped senders as
// IPv4, an IPv6 sender with its scope id as zone (none when 0). `sa` points
// to a sockaddr of `len` bytes.
net::Addr SenderAddr(const void* sa, std::size_t len);
// A destination as the sender of a datagram: a host name with its port as it
// is, an IP endpoint as a UDP address.
net::Addr SenderOf(const net::Addr& dest);
}  // namespace detail

}  // namespace ostrel::packet
