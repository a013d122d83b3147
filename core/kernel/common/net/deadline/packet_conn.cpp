/*
 * Runs four kinds of packet read against a wrapped connection under one emulated deadline. Each
 * read calls Acquire with its own pending type and then times out, takes a stored result, or reads
 * the connection directly. With a deadline set, Starter spawns a background task that reads the
 * connection and puts the result into the slot. All kinds share that slot, so at most one
 * background read runs at a time, and a result waits there for a reader of its own kind. The
 * factories at the end pick the wrapper class from the interfaces the connection implements.
 */
#include "core/kernel/common/net/deadline/packet_conn.hpp"

#include <cstring>

namespace ostrel::deadline {
namespace detail {

// Both casts give non-owning pointers into the object conn_ holds, null when it lacks that
// interface.
PacketCore::PacketCore(net::PacketConnPtr conn)
    : conn_(std::move(conn)),
      enhance_(dynamic_cast<packet::EnhancePacketConn*>(conn_.get())),
      ops_(dynamic_cast<net::BufferPacketConn*>(conn_.get())) {}

// Launches one background read; which one is fixed by the reader's flavour.
struct PacketCore::Starter {
  enum Kind { kReadFrom, kWaitReadFrom, kReadPacket, kWaitReadPacket };
  std::shared_ptr<PacketCore> self;
  Kind kind;
  std::size_t n = 0;
  std::shared_ptr<net::PacketReadWaiter> waiter = nullptr;

  // Acquire calls this while it holds the token, so the spawned task takes the token over. The
  // task gets copies of self and waiter, because the reader may time out and end before it does.
  void operator()(const Executor& ex) const {
    switch (kind) {
      case kReadFrom: rt::Spawn(ex, ReadFromBg(self, n), "deadline packet read"); break;
      case kWaitReadFrom: rt::Spawn(ex, WaitReadFromBg(self), "deadline packet read"); break;
      case kReadPacket: rt::Spawn(ex, ReadPacketBg(self, n), "deadline packet read"); break;
      case kWaitReadPacket: rt::Spawn(ex, WaitReadPacketBg(self, waiter), "deadline packet read"); break;
    }
  }
};

// Each background read gives the slot back even when the read throws, so
// later reads do not hang on a slot nobody owns.
struct TokenOnThrow {
  PacketCore::Emulation& emu;
  bool armed = true;
  // If this ran while still armed after a result was stored, the empty token would overwrite that
  // result. The tasks therefore disarm the guard before their final Put.
  ~TokenOnThrow() {
    if (armed) emu.Put(EmptyToken{});
  }
};

Task<void> PacketCore::ReadFromBg(std::shared_ptr<PacketCore> self, std::size_t n) {
  TokenOnThrow guard{self->emu_};
  // The task reads into its own buffer, since the caller's span may be gone by the time data
  // arrives. The size comes from the read that started the task, which need not be the one that
  // collects the result.
  buf::Buffer b = buf::NewSize(n);
  net::PacketReadResult r = co_await self->conn_->ReadFrom(b.FreeBytes());
  b.Extend(r.n);
  guard.armed = false;
  self->emu_.Put(PendingRead{std::move(b), std::move(r.addr), std::move(r.err)});
}

Task<void> PacketCore::WaitReadFromBg(std::shared_ptr<PacketCore> self) {
  TokenOnThrow guard{self->emu_};
  packet::WaitReadResult r = co_await self->enhance_->WaitReadFrom();
  guard.armed = false;
  self->emu_.Put(PendingEnhanceRead{std::move(r)});
}

Task<void> PacketCore::ReadPacketBg(std::shared_ptr<PacketCore> self, std::size_t n) {
  TokenOnThrow guard{self->emu_};
  buf::Buffer b = buf::NewSize(n);
  net::PacketBufferResult r = co_await self->ops_->ReadPacket(b);
  guard.armed = false;
  self->emu_.Put(PendingBufferRead{std::move(b), std::move(r.value()), std::move(r.err())});
}

Task<void> PacketCore::WaitReadPacketBg(std::shared_ptr<PacketCore> self, std::shared_ptr<net::PacketReadWaiter> w) {
  TokenOnThrow guard{self->emu_};
  net::PacketWaitResult r = co_await w->WaitReadPacket();
  guard.armed = false;
  self->emu_.Put(PendingBufferWaitRead{std::move(r)});
}

Task<net::PacketReadResult> PacketCore::ReadFrom(std::span<std::byte> p) {
  std::optional<Emulation::Item> item;
  const Starter start{shared_from_this(), Starter::kReadFrom, p.size()};
  Emulation::Next next = co_await emu_.Acquire<PendingRead>(item, start);
  if (next == Emulation::Next::Timeout) co_return net::PacketReadResult{0, {}, errors::DeadlineExceeded()};
  if (next == Emulation::Next::Pending) {
    // One datagram is consumed whole: what does not fit is dropped.
    PendingRead r = std::get<PendingRead>(std::move(*item));
    // The data already sits in r, so the token can go back before the copy and let another reader
    // proceed.
    emu_.Put(EmptyToken{});
    // With a 1200-byte datagram pending and a 500-byte span, n is 500 and the other 700 bytes are
    // lost.
    std::size_t n = p.size() < r.data.Len() ? p.size() : r.data.Len();
    if (n) std::memcpy(p.data(), r.data.Bytes().data(), n);
    co_return net::PacketReadResult{n, std::move(r.addr), std::move(r.err)};
  }
  // Must be in place before the read suspends: after DirectInRead it clears inRead however the
  // read ends, and after Direct it does nothing.
  Emulation::DirectScope end{emu_, next};
  co_return co_await conn_->ReadFrom(p);
}

Task<packet::WaitReadResult> PacketCore::WaitReadFrom() {
  std::optional<Emulation::Item> item;
  const Starter start{shared_from_this(), Starter::kWaitReadFrom};
  Emulation::Next next = co_await emu_.Acquire<PendingEnhanceRead>(item, start);
  if (next == Emulation::Next::Timeout) co_return packet::WaitReadResult{{}, {}, {}, errors::DeadlineExceeded()};
  if (next == Emulation::Next::Pending) {
    // This get cannot fail, because Acquire reports Pending only for the type it was asked for.
    PendingEnhanceRead r = std::get<PendingEnhanceRead>(std::move(*item));
    emu_.Put(EmptyToken{});
    co_return std::move(r.r);
  }
  Emulation::DirectScope end{emu_, next};
  co_return co_await enhance_->WaitReadFrom();
}

Task<net::PacketBufferResult> PacketCore::ReadPacket(buf::Buffer& b) {
  std::optional<Emulation::Item> item;
  const Starter start{shared_from_this(), Starter::kReadPacket, b.FreeLen()};
  Emulation::Next next = co_await emu_.Acquire<PendingBufferRead>(item, start);
  if (next == Emulation::Next::Timeout) co_return net::PacketBufferResult{{}, errors::DeadlineExceeded()};
  if (next == Emulation::Next::Pending) {
    PendingBufferRead r = std::get<PendingBufferRead>(std::move(*item));
    emu_.Put(EmptyToken{});
    std::size_t n = b.FreeLen() < r.buffer.Len() ? b.FreeLen() : r.buffer.Len();
    if (n) std::memcpy(b.FreeBytes().data(), r.buffer.Bytes().data(), n);
    // The copy went into the free part of b, so bytes b already held stay in front of it.
    b.Extend(n);
    // Bytes that did not fit go with the stored buffer.
    r.buffer.Release();
    co_return net::PacketBufferResult{std::move(r.dest), std::move(r.err)};
  }
  Emulation::DirectScope end{emu_, next};
  co_return co_await ops_->ReadPacket(b);
}

// A pending result goes to the next call on this core, whichever waiter that call passes.
Task<net::PacketWaitResult> PacketCore::WaitReadPacket(std::shared_ptr<net::PacketReadWaiter> waiter) {
  std::optional<Emulation::Item> item;
  const Starter start{shared_from_this(), Starter::kWaitReadPacket, 0, waiter};
  Emulation::Next next = co_await emu_.Acquire<PendingBufferWaitRead>(item, start);
  if (next == Emulation::Next::Timeout) co_return net::PacketWaitResult{{}, {}, errors::DeadlineExceeded()};
  if (next == Emulation::Next::Pending) {
    PendingBufferWaitRead r = std::get<PendingBufferWaitRead>(std::move(*item));
    emu_.Put(EmptyToken{});
    co_return std::move(r.r);
  }
  Emulation::DirectScope end{emu_, next};
  co_return co_await waiter->WaitReadPacket();
}

Error PacketCore::SetReadDeadline(TimePoint t) {
  // The lambda runs only when a direct read is in progress or emulation is already disabled.
  // Otherwise the wrapped connection never sees the deadline.
  return emu_.SetReadDeadline(t, [this](TimePoint d) { return conn_->SetReadDeadline(d); });
}

}  // namespace detail

net::PacketConnPtr NewNetPacketConn(net::PacketConnPtr conn) {
  auto core = std::make_shared<detail::PacketCore>(std::move(conn));
  bool enhance = core->Enhance() != nullptr;
  bool ops = core->BufferOps() != nullptr;
  // The core uses enhance_ and ops_ without a null check, so a wrapper may expose an interface
  // only when its pointer is set. The combined case comes first, or a connection with both would
  // lose one.
  if (enhance && ops) return std::make_shared<EnhanceBufferPacketConn>(std::move(core));
  if (enhance) return std::make_shared<EnhancePacketConn>(std::move(core));
  if (ops) return std::make_shared<BufferPacketConn>(std::move(core));
  return std::make_shared<NetPacketConn>(std::move(core));
}

packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr conn) {
  // The cast succeeds for a non-null conn, because both kinds chosen when enhance is true derive
  // from packet::EnhancePacketConn.
  return std::dynamic_pointer_cast<packet::EnhancePacketConn>(NewNetPacketConn(std::move(conn)));
}

}  // namespace ostrel::deadline
