// Helpers for connection tests: loopback socket pairs, reading exact counts,
// and an in-memory connection that replays scripted reads.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <deque>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/bytes.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel::testing {

struct Pair {
  net::ConnPtr client;  // bound to the executor that made the pair
  net::ConnPtr server;  // bound to the same executor
};

inline Task<Pair> MakePair() {
  using asio::ip::tcp;
  auto [ln, err] = net::ListenTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(err) << err.Text();
  auto addr = ln->LocalAddr();
  auto dialed = co_await net::DialTcp(tcp::endpoint(addr.IpAddr(), addr.Port()));
  EXPECT_FALSE(dialed.err()) << dialed.err().Text();
  // Both ends are driven from this coroutine, so both live on its executor.
  Executor here = co_await asio::this_coro::executor;
  auto accepted = co_await static_cast<net::TcpListener&>(*ln).AcceptOn(here);
  EXPECT_FALSE(accepted.err()) << accepted.err().Text();
  ln->Close();
  co_return Pair{dialed.value(), accepted.value()};
}

// Whether a connection from MakePair has been closed on our side.
inline bool IsClosed(const net::ConnPtr& c) { return static_cast<net::TcpConn*>(c.get())->Closed(); }

// Reads exactly n bytes, or fewer with the error that stopped it.
struct ReadOut {
  std::string data;
  Error err;
};
inline Task<ReadOut> ReadN(net::ConnPtr c, std::size_t n) {
  ReadOut out;
  std::byte b[4096];
  while (out.data.size() < n) {
    std::size_t want = std::min(sizeof b, n - out.data.size());
    IoResult r = co_await c->Read(std::span(b, want));
    out.data += Str(std::span(b, r.value()));
    if (r.err()) {
      out.err = r.err();
      break;
    }
  }
  co_return out;
}

// Reads until an error; EOF ends it normally.
inline Task<ReadOut> ReadAll(net::ConnPtr c) {
  ReadOut out;
  std::byte b[16384];
  for (;;) {
    IoResult r = co_await c->Read(b);
    out.data += Str(std::span(b, r.value()));
    if (r.err()) {
      out.err = r.err();
      co_return out;
    }
  }
}

// An in-memory connection: each Read hands out (part of) the next scripted
// chunk, then EOF; writes are recorded.
class ScriptConn : public net::Conn {
 public:
  explicit ScriptConn(std::vector<std::string> chunks = {}) : chunks_(chunks.begin(), chunks.end()) {}

  Task<IoResult> Read(std::span<std::byte> p) override {
    ++reads;
    if (closed) co_return IoResult{0, errors::NetClosed()};
    if (chunks_.empty()) co_return IoResult{0, errors::EOF_()};
    std::string& c = chunks_.front();
    std::size_t n = std::min(p.size(), c.size());
    std::memcpy(p.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (closed) co_return IoResult{0, errors::NetClosed()};
    written += Str(p);
    co_return IoResult{p.size(), {}};
  }
  void Close() override {
    closed = true;
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  void Push(std::string s) { chunks_.push_back(std::move(s)); }

  int reads = 0;
  bool closed = false;
  std::string written;

 private:
  std::deque<std::string> chunks_;
};

// A ScriptConn that also keeps each write on its own, to check what leaves
// in one write.
class WriteLogConn final : public ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  Task<IoResult> Write(std::span<const std::byte> p) override {
    writes.push_back(Str(p));
    return ScriptConn::Write(p);
  }
  std::vector<std::string> writes;
};

// Counts what a copier going below it reports (the connection statistics).
class CountedConn final : public net::ConnWrapper<CountedConn>, public net::ByteCounter {
 public:
  using ConnWrapper::ConnWrapper;
  Task<IoResult> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  Task<IoResult> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  void CountRead(std::int64_t n) override { read += n; }
  void CountWrite(std::int64_t n) override { written += n; }
  std::int64_t read = 0, written = 0;
};

// Writes back what c reads, in reads of at most bufSize bytes, until a read
// or a write fails. True when the read side ended it (the peer's end or an
// error), false when a write failed.
inline Task<bool> EchoUntilEnd(net::Conn& c, std::size_t bufSize) {
  std::vector<std::byte> buf(bufSize);
  for (;;) {
    IoResult r = co_await c.Read(buf);
    if (r.value() > 0) {
      IoResult w = co_await c.Write(std::span<const std::byte>(buf.data(), r.value()));
      if (w.err()) co_return false;
    }
    if (r.err()) co_return true;
  }
}

// A pass-through wrapper that hides chosen shortcuts from the copier: with
// writerOpaque the copier must write through it (so two sockets are not both
// plain), with readerOpaque it must also read through it (no read waiter).
class OpaqueConn final : public net::Conn {
 public:
  OpaqueConn(net::ConnPtr inner, bool readerOpaque, bool writerOpaque)
      : inner_(std::move(inner)), readerOpaque_(readerOpaque), writerOpaque_(writerOpaque) {}

  Task<IoResult> Read(std::span<std::byte> p) override { return inner_->Read(p); }
  Task<IoResult> Write(std::span<const std::byte> p) override { return inner_->Write(p); }
  Task<Error> ReadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Task<Error> WriteBuffer(buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
  void Close() override { inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  NetObject* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return !readerOpaque_; }
  bool WriterReplaceable() const override { return !writerOpaque_; }

 private:
  net::ConnPtr inner_;
  bool readerOpaque_, writerOpaque_;
};

}  // namespace ostrel::testing
