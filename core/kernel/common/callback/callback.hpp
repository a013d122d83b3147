// Connection wrappers that tell their owner what happens to a connection:
// one runs a function once when the connection is first closed, one reports
// the outcome of the first write.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"

namespace ostrel::callback {

// Runs closeFunc once, on the first Close; every Close closes the wrapped
// connection and returns its result.
class CloseCallbackConn final : public net::ConnWrapper<CloseCallbackConn> {
 public:
  CloseCallbackConn(net::ConnPtr conn, std::function<void()> closeFunc)
      : ConnWrapper(std::move(conn)), closeFunc_(std::move(closeFunc)) {}

  void Close() override;

 private:
  std::function<void()> closeFunc_;
  // Not a once_flag: that wakes waiters with a system call on every first close.
  std::atomic<bool> closed_{false};
};

class CloseCallbackPacketConn final : public net::PacketConnWrapper<CloseCallbackPacketConn> {
 public:
  CloseCallbackPacketConn(net::PacketConnPtr conn, std::function<void()> closeFunc)
      : PacketConnWrapper(std::move(conn)), closeFunc_(std::move(closeFunc)) {}

  void Close() override;

 private:
  std::function<void()> closeFunc_;
  std::atomic<bool> closed_{false};
};

// Calls callback once, after the first write, with that write's error (nil
// on success); the write's own result is returned unchanged. A connection
// has one writer at a time, so `written` needs no lock.
class FirstWriteCallBackConn final : public net::ConnWrapper<FirstWriteCallBackConn> {
 public:
  FirstWriteCallBackConn(net::ConnPtr conn, std::function<void(Error)> callback)
      : ConnWrapper(std::move(conn)), callback_(std::move(callback)) {}

  Task<IoResult> Write(std::span<const std::byte> p) override;
  Task<Error> WriteBuffer(buf::Buffer b) override;

  bool WriterReplaceable() const override { return written_; }

 private:
  void Report(const Error& err);

  std::function<void(Error)> callback_;
  bool written_ = false;
};

net::ConnPtr NewCloseCallbackConn(net::ConnPtr conn, std::function<void()> closeFunc);
net::PacketConnPtr NewCloseCallbackPacketConn(net::PacketConnPtr conn, std::function<void()> closeFunc);
net::ConnPtr NewFirstWriteCallBackConn(net::ConnPtr conn, std::function<void(Error)> callback);

}  // namespace ostrel::callback
