// What the streams of a multiplexed session over one connection share:
// the connection's addresses and executor, read and write deadlines kept
// under the session's lock, and the buffer of received bytes not yet read
// (for buf::TakeBuffered).
#pragma once

#include <memory>
#include <string>

#include "core/kernel/common/buf/take.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/http/notifier.hpp"

namespace ostrel::transport::http::detail {

// Session needs conn_ (the carrying connection) and mu (its lock).
template <class Interface, class Session>
class SessionStream : public Interface {
 public:
  net::Addr LocalAddr() const override { return sess_->conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return sess_->conn_->RemoteAddr(); }
  Executor GetExecutor() const override { return sess_->conn_->GetExecutor(); }
  Error SetReadDeadline(TimePoint t) override {
    SetStreamDeadline(sess_->mu, readDl, *readable, GetExecutor(), t);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    SetStreamDeadline(sess_->mu, writeDl, *writable, GetExecutor(), t);
    return {};
  }

  std::shared_ptr<Session> sess_;
  // Under the session's lock.
  std::string in;
  std::size_t inPos = 0;
  TimePoint readDl{}, writeDl{};
  NotifierPtr readable = std::make_shared<Notifier>(), writable = std::make_shared<Notifier>();

 protected:
  explicit SessionStream(std::shared_ptr<Session> s) : sess_(std::move(s)) {}
};

}  // namespace ostrel::transport::http::detail
