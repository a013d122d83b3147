// In-memory connections under the HTTP tunnels: the half pipe that joins a
// tunnel session's HTTP side to its Sudoku side (each direction closable on
// its own), and the queue-backed connection of the stream and poll clients.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/http/notifier.hpp"
#include "core/kernel/transport/sudoku/httpmask/mask.hpp"

namespace ostrel::transport::sudoku::httpmask {

// One end of a half pipe. Writes return once the other end has read all of
// them; CloseWrite ends the peer's reads with EOF, CloseRead fails the
// peer's writes.
class HalfPipeConn final : public net::Conn, public net::HalfCloser {
 public:
  HalfPipeConn(net::ConnPtr reader, net::ConnPtr writer) : r_(std::move(reader)), w_(std::move(writer)) {}
  Task<IoResult> Read(std::span<std::byte> p) override { return r_->Read(p); }
  Task<IoResult> Write(std::span<const std::byte> p) override { return w_->Write(p); }
  Error CloseWrite() override {
    w_->Close();
    return {};
  }
  void CloseRead() { r_->Close(); }
  void Close() override {
    r_->Close();
    w_->Close();
  }
  // "pipe" unless set: a session's Sudoku end takes the addresses of the
  // exchange that opened it.
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  void SetAddrs(net::Addr local, net::Addr remote) {
    local_ = std::move(local);
    remote_ = std::move(remote);
  }
  Error SetReadDeadline(TimePoint t) override { return r_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return w_->SetWriteDeadline(t); }

 private:
  net::ConnPtr r_, w_;
  net::Addr local_, remote_;
};
std::pair<std::shared_ptr<HalfPipeConn>, std::shared_ptr<HalfPipeConn>> NewHalfPipe();

// A bounded queue of byte blocks between tasks.
class BlockQueue {
 public:
  explicit BlockQueue(std::size_t cap) : cap_(cap) {}
  // False once closed.
  Task<bool> Push(Bytes b);
  // Nullopt once closed and drained; with a deadline also when it passes.
  Task<std::optional<Bytes>> Pop(TimePoint deadline = {});
  std::optional<Bytes> TryPop();
  void Close();
  bool Closed() const;

 private:
  std::size_t cap_;
  mutable std::mutex mu_;
  std::deque<Bytes> items_;
  bool closed_ = false;
  transport::http::detail::NotifierPtr readable_ = std::make_shared<transport::http::detail::Notifier>();
  transport::http::detail::NotifierPtr writable_ = std::make_shared<transport::http::detail::Notifier>();
};

// The caller's side of a stream or poll tunnel: reads take received blocks,
// writes queue copies for the push loop; the owner supplies Close.
class QueuedConn : public net::Conn, public net::HalfCloser {
 public:
  QueuedConn() = default;
  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  Error CloseWrite() override;
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  void CloseWithErrorQueued(Error e);
  Error ClosedErr() const;
  bool IsClosed() const;
  bool WriteClosed() const;

 protected:
  BlockQueue rx_{64};
  BlockQueue tx_{64};

 private:
  mutable std::mutex mu_;
  bool closed_ = false, writeClosed_ = false;
  Error closeErr_;
  Bytes readBuf_;
  std::size_t readOff_ = 0;
};

}  // namespace ostrel::transport::sudoku::httpmask
