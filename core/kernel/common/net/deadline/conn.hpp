// Stream and packet connections with emulated read deadlines, for
// connections whose own read deadlines do not work (multiplexed streams,
// WebSocket streams and the like).
#pragma once

#include <memory>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/deadline/emulation.hpp"

namespace ostrel::deadline {

// A stream connection whose read deadline is emulated; writes, Close, the
// addresses, SetDeadline and SetWriteDeadline go straight to the wrapped one.
class Conn final : public net::ConnWrapper<Conn> {
 public:
  explicit Conn(net::ConnPtr conn) : ConnWrapper(std::move(conn)) {}

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<Error> ReadBuffer(buf::Buffer& b) override;
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override;

  bool ReaderReplaceable() const override { return emu_.ReaderReplaceable(); }

 private:
  // A background read's bytes (consumed from the front) and its error.
  using connReadResult = errors::Result<buf::Buffer>;
  using Emulation = detail::ReadEmulation<connReadResult>;
  struct Starter;
  static Task<void> BackgroundRead(std::shared_ptr<Conn> self, std::size_t n);
  // Hands out up to `room` pending bytes to `to`; puts what is left back.
  errors::Result<std::size_t> Deliver(connReadResult& r, std::byte* to, std::size_t room);

  Emulation emu_;
};

std::shared_ptr<Conn> NewConn(net::ConnPtr conn);
bool IsConn(const net::NetObject* o) noexcept;

}  // namespace ostrel::deadline

namespace ostrel::net {

// The wrapper the kernel uses for connections without working read
// deadlines: conn itself when it, or what its reader unwraps to, is a pipe
// end or a deadline connection already; else a deadline Conn over it.
ConnPtr NewDeadlineConn(ConnPtr conn);

}  // namespace ostrel::net
