// Connection wrappers that tell their owner what happens to a connection:
// one runs a function once when the connection is first closed, one reports
// the outcome of the first write.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::callback {

// Runs closeFunc once, on the first Close; every Close closes the wrapped
// connection and returns its result.
class closeCallbackConn final : public net::Conn {
 public:
  closeCallbackConn(net::ConnPtr conn, std::function<void()> closeFunc)
      : conn_(std::move(conn)), closeFunc_(std::move(closeFunc)) {}

  Task<IoResult> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  Task<IoResult> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  Task<Error> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  Task<Error> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Error Close() override;
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

  net::NetObject* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  net::ConnPtr conn_;
  std::function<void()> closeFunc_;
  std::once_flag closeOnce_;
};

class closeCallbackPacketConn final : public net::PacketConn {
 public:
  closeCallbackPacketConn(net::PacketConnPtr conn, std::function<void()> closeFunc)
      : conn_(std::move(conn)), closeFunc_(std::move(closeFunc)) {}

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override { return conn_->ReadFrom(p); }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override { return conn_->WriteTo(p, to); }
  Error Close() override;
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  net::NetObject* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  net::PacketConnPtr conn_;
  std::function<void()> closeFunc_;
  std::once_flag closeOnce_;
};

// Calls callback once, after the first write, with that write's error (nil
// on success); the write's own result is returned unchanged. A connection
// has one writer at a time, so `written` needs no lock.
class firstWriteCallBackConn final : public net::Conn {
 public:
  firstWriteCallBackConn(net::ConnPtr conn, std::function<void(Error)> callback)
      : conn_(std::move(conn)), callback_(std::move(callback)) {}

  Task<IoResult> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  Task<IoResult> Write(std::span<const std::byte> p) override;
  Task<Error> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  Task<Error> WriteBuffer(buf::Buffer b) override;
  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

  net::NetObject* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_; }

 private:
  void Report(const Error& err);

  net::ConnPtr conn_;
  std::function<void(Error)> callback_;
  bool written_ = false;
};

net::ConnPtr NewCloseCallbackConn(net::ConnPtr conn, std::function<void()> closeFunc);
net::PacketConnPtr NewCloseCallbackPacketConn(net::PacketConnPtr conn, std::function<void()> closeFunc);
net::ConnPtr NewFirstWriteCallBackConn(net::ConnPtr conn, std::function<void(Error)> callback);

}  // namespace ostrel::callback
