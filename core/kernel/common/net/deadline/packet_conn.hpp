// Packet connections with emulated read deadlines. One wrapper kind per set of
// read flavours the wrapped connection offers; each keeps one shared core (its
// deadline and result slot).
#pragma once

#include <memory>

#include "core/kernel/common/net/deadline/emulation.hpp"
#include "core/kernel/common/net/packet/buffer_packet.hpp"
#include "core/kernel/common/net/packet/packet.hpp"

namespace ostrel::deadline {

namespace detail {

struct PendingRead {
  buf::Buffer data;
  net::Addr addr;
  Error err;
};
struct PendingEnhanceRead {
  packet::WaitReadResult r;
};
struct PendingBufferRead {
  buf::Buffer buffer;
  net::Addr dest;
  Error err;
};
struct PendingBufferWaitRead {
  net::PacketWaitResult r;
};

// The shared state and reads of every packet kind. Background reads hold it,
// and through it the wrapped connection, until they finish.
class PacketCore : public std::enable_shared_from_this<PacketCore> {
 public:
  using Emulation = ReadEmulation<PendingRead, PendingEnhanceRead, PendingBufferRead, PendingBufferWaitRead>;

  explicit PacketCore(net::PacketConnPtr conn);

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p);
  Task<packet::WaitReadResult> WaitReadFrom();
  Task<net::PacketBufferResult> ReadPacket(buf::Buffer& b);
  Task<net::PacketWaitResult> WaitReadPacket(std::shared_ptr<net::PacketReadWaiter> waiter);
  Error SetReadDeadline(TimePoint t);
  bool ReaderReplaceable() const { return emu_.ReaderReplaceable(); }

  net::PacketConn& Conn() const noexcept { return *conn_; }
  packet::EnhancePacketConn* Enhance() const noexcept { return enhance_; }
  net::BufferPacketConn* BufferOps() const noexcept { return ops_; }

 private:
  struct Starter;
  static Task<void> ReadFromBg(std::shared_ptr<PacketCore> self, std::size_t n);
  static Task<void> WaitReadFromBg(std::shared_ptr<PacketCore> self);
  static Task<void> ReadPacketBg(std::shared_ptr<PacketCore> self, std::size_t n);
  static Task<void> WaitReadPacketBg(std::shared_ptr<PacketCore> self, std::shared_ptr<net::PacketReadWaiter> w);

  net::PacketConnPtr conn_;
  packet::EnhancePacketConn* enhance_;
  net::BufferPacketConn* ops_;
  Emulation emu_;
};

// The operations every kind shares over its core.
template <class Base>
class PacketKind : public Base {
 public:
  explicit PacketKind(std::shared_ptr<PacketCore> core) : core_(std::move(core)) {}

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override { return core_->ReadFrom(p); }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    return core_->Conn().WriteTo(p, to);
  }
  void Close() override { core_->Conn().Close(); }
  net::Addr LocalAddr() const override { return core_->Conn().LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return core_->Conn().SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return core_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return core_->Conn().SetWriteDeadline(t); }

  net::NetObject* Upstream() const override { return &core_->Conn(); }
  bool ReaderReplaceable() const override { return core_->ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }
  // The packet copier need not add a deadline of its own.
  bool NeedAdditionalReadDeadline() const noexcept { return false; }

 protected:
  std::shared_ptr<PacketCore> core_;
};

template <class Base>
class WithWaitReadFrom : public Base {
 public:
  using Base::Base;
  Task<packet::WaitReadResult> WaitReadFrom() override { return this->core_->WaitReadFrom(); }
};

template <class Base>
class WithBufferOps : public Base, public net::BufferPacketConn, public net::PacketReadWaitCreator {
 public:
  using Base::Base;
  Task<net::PacketBufferResult> ReadPacket(buf::Buffer& b) override { return this->core_->ReadPacket(b); }
  Task<Error> WritePacket(buf::Buffer b, const net::Addr& dest) override {
    return this->core_->BufferOps()->WritePacket(std::move(b), dest);
  }
  // A waiter over the wrapped connection's own one, or null when it has none.
  std::shared_ptr<net::PacketReadWaiter> CreateReadWaiter() override;
};

}  // namespace detail

// Plain datagram reads and writes.
class NetPacketConn final : public detail::PacketKind<net::PacketConn> {
 public:
  using PacketKind::PacketKind;
};

// Over a zero-copy connection: adds WaitReadFrom.
class EnhancePacketConn final : public detail::WithWaitReadFrom<detail::PacketKind<packet::EnhancePacketConn>> {
 public:
  using WithWaitReadFrom::WithWaitReadFrom;
};

// Over buffer packet operations: adds ReadPacket, WritePacket and read waiters.
class BufferPacketConn final : public detail::WithBufferOps<detail::PacketKind<net::PacketConn>> {
 public:
  using WithBufferOps::WithBufferOps;
};

// Both of the above.
class EnhanceBufferPacketConn final
    : public detail::WithBufferOps<detail::WithWaitReadFrom<detail::PacketKind<packet::EnhancePacketConn>>> {
 public:
  using WithBufferOps::WithBufferOps;
};

// The wrapped connection's own packet read waiter behind the shared deadline.
class BufferPacketReadWaiter final : public net::PacketReadWaiter {
 public:
  BufferPacketReadWaiter(std::shared_ptr<detail::PacketCore> core, std::shared_ptr<net::PacketReadWaiter> waiter)
      : core_(std::move(core)), readWaiter_(std::move(waiter)) {}

  bool InitializeReadWaiter(const net::ReadWaitOptions& opts) override {
    return readWaiter_->InitializeReadWaiter(opts);
  }
  Task<net::PacketWaitResult> WaitReadPacket() override { return core_->WaitReadPacket(readWaiter_); }
  net::PacketReadWaiter* Upstream() const noexcept { return readWaiter_.get(); }

 private:
  std::shared_ptr<detail::PacketCore> core_;
  std::shared_ptr<net::PacketReadWaiter> readWaiter_;
};

template <class Base>
std::shared_ptr<net::PacketReadWaiter> detail::WithBufferOps<Base>::CreateReadWaiter() {
  auto w = net::CreatePacketReadWaiter(&this->core_->Conn());
  if (!w) return nullptr;
  return std::make_shared<BufferPacketReadWaiter>(this->core_, std::move(w));
}

// The kind that fits what conn offers.
net::PacketConnPtr NewNetPacketConn(net::PacketConnPtr conn);
// The same wrapper seen through the zero-copy interface.
packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr conn);

}  // namespace ostrel::deadline
