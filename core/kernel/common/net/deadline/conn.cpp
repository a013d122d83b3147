/*
 * Lets a read give up at its deadline while a spawned task may still be reading the wrapped
 * connection; that task's result is kept in emu_ for a later call. Read and ReadBuffer both ask
 * emu_ first, then report a timeout, take a pending result or read the wrapped connection
 * directly.
 */
#include "core/kernel/common/net/deadline/conn.hpp"

#include <cstring>

#include "core/kernel/common/net/deadline/pipe.hpp"

namespace ostrel::deadline {

// The shared reference keeps the connection alive for the spawned read, which can outlast the call
// that started it.
struct Conn::Starter {
  std::shared_ptr<Conn> self;
  std::size_t n;
  void operator()(const Executor& ex) const { rt::Spawn(ex, BackgroundRead(self, n), "deadline conn read"); }
};

Task<void> Conn::BackgroundRead(std::shared_ptr<Conn> self, std::size_t n) {
  // Reads into a buffer of its own, since the caller's memory may be gone by the time the bytes
  // arrive.
  buf::Buffer b = buf::NewSize(n);
  IoResult r;
  try {
    r = co_await self->conn_->Read(b.FreeBytes());
  } catch (...) {
    // The slot must not stay owned, or every later read would hang.
    self->emu_.Put(detail::EmptyToken{});
    throw;
  }
  b.Extend(r.value());
  self->emu_.Put(connReadResult{std::move(b), std::move(r.err())});
}

// With 100 bytes pending and room for 60, the first call copies 60, puts 40 back and reports no
// error; the next copies 40, returns the stored error and leaves the empty token.
errors::Result<std::size_t> Conn::Deliver(connReadResult& r, std::byte* to, std::size_t room) {
  std::size_t n = room < r.value().Len() ? room : r.value().Len();
  if (n) std::memcpy(to, r.value().Bytes().data(), n);
  r.value().Advance(n);
  if (r.value().Len() > 0) {
    // The error belongs after the last byte: it goes with the final part.
    emu_.Put(std::move(r));
    return {n, Error()};
  }
  Error err = std::move(r.err());
  emu_.Put(detail::EmptyToken{});
  return {n, std::move(err)};
}

Task<IoResult> Conn::Read(std::span<std::byte> p) {
  std::optional<Emulation::Item> item;
  const Starter start{std::static_pointer_cast<Conn>(shared_from_this()), p.size()};
  Emulation::Next next = co_await emu_.Acquire<connReadResult>(item, start);
  switch (next) {
    case Emulation::Next::Timeout: co_return IoResult{0, errors::DeadlineExceeded()};
    case Emulation::Next::Pending: {
      auto [n, err] = Deliver(std::get<connReadResult>(*item), p.data(), p.size());
      co_return IoResult{n, std::move(err)};
    }
    default: break;
  }
  // As a local of the coroutine, this scope lasts until the awaited read below has finished.
  Emulation::DirectScope end{emu_, next};
  co_return co_await conn_->Read(p);
}

Task<Error> Conn::ReadBuffer(buf::Buffer& b) {
  std::optional<Emulation::Item> item;
  const Starter start{std::static_pointer_cast<Conn>(shared_from_this()), b.FreeLen()};
  Emulation::Next next = co_await emu_.Acquire<connReadResult>(item, start);
  switch (next) {
    case Emulation::Next::Timeout: co_return errors::DeadlineExceeded();
    case Emulation::Next::Pending: {
      auto [n, err] = Deliver(std::get<connReadResult>(*item), b.FreeBytes().data(), b.FreeLen());
      // Deliver only copies into the free space, so the length is moved here.
      b.Extend(n);
      co_return std::move(err);
    }
    default: break;
  }
  Emulation::DirectScope end{emu_, next};
  co_return co_await conn_->ReadBuffer(b);
}

Error Conn::SetReadDeadline(TimePoint t) {
  return emu_.SetReadDeadline(t, [this](TimePoint d) { return conn_->SetReadDeadline(d); });
}

std::shared_ptr<Conn> NewConn(net::ConnPtr conn) { return std::make_shared<Conn>(std::move(conn)); }

bool IsConn(const net::NetObject* o) noexcept { return dynamic_cast<const Conn*>(o) != nullptr; }

}  // namespace ostrel::deadline

namespace ostrel::net {

ConnPtr NewDeadlineConn(ConnPtr conn) {
  // Both the connection and what its replaceable readers lead to are checked, so deadline handling
  // is not stacked twice.
  NetObject* u = UnwrapReader(conn.get());
  if (deadline::IsPipe(conn.get()) || deadline::IsPipe(u) || deadline::IsConn(conn.get()) || deadline::IsConn(u))
    return conn;
  return deadline::NewConn(std::move(conn));
}

}  // namespace ostrel::net
