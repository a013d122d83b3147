// Connection wrappers: one whose first reply comes from a deferred response
// step, one that keeps its owner alive, and the early-handshake lookup.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"

namespace ostrel::net {

// The response step of an early connection, e.g. reading an upgrade reply.
using ResponseFunc = std::function<Task<Error>()>;

class EarlyConnImpl final : public ConnWrapper<EarlyConnImpl>, public PossiblyReplaceable {
 public:
  EarlyConnImpl(ConnPtr conn, ResponseFunc response);

  // The first caller runs the response step; concurrent callers wait for it;
  // every caller gets the step's error.
  Task<Error> Response();
  // The step has finished without error.
  bool Success() const noexcept;

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<Error> ReadBuffer(buf::Buffer& b) override;

  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }

 private:
  enum : int { kNotRun, kRunning, kDone };

  ResponseFunc resFunc_;
  std::atomic<int> state_{kNotRun};
  Error resErr_;  // written before state_ becomes kDone
  detail::AsyncEvent done_;
};

std::shared_ptr<EarlyConnImpl> NewEarlyConn(ConnPtr conn, ResponseFunc response);

// A connection that keeps its owner alive. The owner is a member, so it lives
// as long as the wrapper, which outlives every operation called on it.
class RefConn final : public ConnWrapper<RefConn> {
 public:
  RefConn(ConnPtr conn, std::shared_ptr<void> ref) : ConnWrapper(std::move(conn)), ref_(std::move(ref)) {}

 private:
  std::shared_ptr<void> ref_;
};

std::shared_ptr<RefConn> NewRefConn(ConnPtr conn, std::shared_ptr<void> ref);

// True when conn or one it wraps defers its handshake to the first write.
bool NeedHandshake(NetObject* conn);
inline bool NeedHandshake(const ConnPtr& conn) { return NeedHandshake(conn.get()); }

}  // namespace ostrel::net
