// Connection wrappers: one whose first reply comes from a deferred response
// step, one that keeps its owner alive, and the early-handshake lookup.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/conn.hpp"

namespace ostrel::net {

// The response step of an early connection, e.g. reading an upgrade reply.
using ResponseFunc = std::function<Task<Error>()>;

class earlyConn final : public Conn, public PossiblyReplaceable {
 public:
  earlyConn(ConnPtr conn, ResponseFunc response);

  // The first caller runs the response step; concurrent callers wait for it;
  // every caller gets the step's error.
  Task<Error> Response();
  // The step has finished without error.
  bool Success() const noexcept;

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  Task<Error> ReadBuffer(buf::Buffer& b) override;
  Task<Error> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Error Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

  NetObject* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }
  bool WriterReplaceable() const override { return true; }

 private:
  enum : int { kNotRun, kRunning, kDone };

  ConnPtr conn_;
  ResponseFunc resFunc_;
  std::atomic<int> state_{kNotRun};
  Error resErr_;  // written before state_ becomes kDone
  detail::AsyncEvent done_;
};

std::shared_ptr<earlyConn> NewEarlyConn(ConnPtr conn, ResponseFunc response);

// A connection that keeps its owner alive. The owner is a member, so it lives
// as long as the wrapper, which outlives every operation called on it.
class refConn final : public Conn {
 public:
  refConn(ConnPtr conn, std::shared_ptr<void> ref) : conn_(std::move(conn)), ref_(std::move(ref)) {}

  Task<IoResult> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  Task<IoResult> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  Task<Error> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  Task<Error> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Error Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

  NetObject* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  ConnPtr conn_;
  std::shared_ptr<void> ref_;
};

std::shared_ptr<refConn> NewRefConn(ConnPtr conn, std::shared_ptr<void> ref);

// True when conn or one it wraps defers its handshake to the first write.
bool NeedHandshake(NetObject* conn);
inline bool NeedHandshake(const ConnPtr& conn) { return NeedHandshake(conn.get()); }

}  // namespace ostrel::net
