// In-memory packet connections for the packet and deadline tests: datagrams
// are pushed in by the test; reads block until one arrives or the connection
// closes, and read deadlines do nothing, like many tunnelled connections.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/net/packet/buffer_packet.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/tests/bytes.hpp"

namespace ostrel::testing {


// Starts t on a fresh strand; the future holds its result.
template <class T>
std::future<T> Go(Task<T> t) {
  return asio::co_spawn(rt::NewStrand(), std::move(t), asio::use_future);
}

// Waits, without blocking the caller's strand, until f is ready or `limit`
// has passed; true when ready.
template <class T>
Task<bool> Ready(std::future<T>& f, Duration limit = std::chrono::seconds(10)) {
  auto end = Clock::now() + limit;
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (Clock::now() >= end) co_return false;
    co_await rt::Sleep(std::chrono::milliseconds(1));
  }
  co_return true;
}

struct Datagram {
  std::vector<std::byte> data;
  net::Addr addr;
};

class FakePacketConn : public net::PacketConn {
 public:
  void Push(std::vector<std::byte> data, net::Addr from) {
    {
      std::lock_guard lk(mu_);
      in_.push_back({std::move(data), std::move(from)});
    }
    ev_.NotifyAll();
  }
  std::vector<Datagram> Written() {
    std::lock_guard lk(mu_);
    return out_;
  }
  // Each write lands in two halves with a pause in between, so that writes
  // that are not serialised interleave.
  bool splitWrites = false;
  // Writes wait until this is cleared.
  std::atomic<bool> holdWrites{false};
  net::Addr local;

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    Datagram d;
    if (Error e = co_await Pop(d)) co_return net::PacketReadResult{0, {}, e};
    std::size_t n = p.size() < d.data.size() ? p.size() : d.data.size();
    if (n) std::memcpy(p.data(), d.data.data(), n);
    co_return net::PacketReadResult{n, d.addr, {}};
  }

  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    while (holdWrites.load()) co_await rt::Sleep(std::chrono::milliseconds(1));
    if (closed_.load()) co_return IoResult{0, errors::NetClosed()};
    if (!splitWrites) {
      Record(p, to);
      co_return IoResult{p.size(), {}};
    }
    Record(p.first(p.size() / 2), to);
    co_await rt::Sleep(std::chrono::milliseconds(2));
    Record(p.subspan(p.size() / 2), to);
    co_return IoResult{p.size(), {}};
  }

  void Close() override {
    closed_.store(true);
    ev_.NotifyAll();
  }
  net::Addr LocalAddr() const override { return local; }
  Error SetReadDeadline(TimePoint) override {
    readDeadlines_.fetch_add(1);
    return {};
  }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  int ReadDeadlineCalls() const { return readDeadlines_.load(); }

 protected:
  Task<Error> Pop(Datagram& d) {
    for (;;) {
      auto key = ev_.Prepare();
      {
        std::lock_guard lk(mu_);
        if (!in_.empty()) {
          d = std::move(in_.front());
          in_.pop_front();
          break;
        }
      }
      if (closed_.load()) co_return errors::NetClosed();
      co_await ev_.Wait(key);
    }
    co_return Error();
  }
  void Record(std::span<const std::byte> p, const net::Addr& to) {
    std::lock_guard lk(mu_);
    out_.push_back({{p.begin(), p.end()}, to});
  }

  std::mutex mu_;
  std::deque<Datagram> in_;
  std::vector<Datagram> out_;
  packet::EventCount ev_;
  std::atomic<bool> closed_{false};
  std::atomic<int> readDeadlines_{0};
};

// The same with buffer packet operations, and a read waiter when asked to.
class FakeBufferPacketConn : public FakePacketConn,
                             public net::BufferPacketConn,
                             public net::PacketReadWaitCreator,
                             public net::PacketReadWaiter {
 public:
  bool offerWaiter = false;
  Error readError;  // returned by the next read, with its datagram
  std::atomic<int> waiterInits{0};
  net::ReadWaitOptions waitOpts;

  Task<net::PacketBufferResult> ReadPacket(buf::Buffer& b) override {
    Datagram d;
    if (Error e = co_await Pop(d)) co_return net::PacketBufferResult{{}, e};
    (void)b.Write(d.data);
    co_return net::PacketBufferResult{d.addr, std::exchange(readError, Error())};
  }
  Task<Error> WritePacket(buf::Buffer b, const net::Addr& dest) override {
    IoResult r = co_await WriteTo(b.Bytes(), dest);
    co_return r.err();
  }

  std::shared_ptr<net::PacketReadWaiter> CreateReadWaiter() override {
    if (!offerWaiter) return nullptr;
    return std::shared_ptr<net::PacketReadWaiter>(shared_from_this(), static_cast<net::PacketReadWaiter*>(this));
  }
  bool InitializeReadWaiter(const net::ReadWaitOptions& opts) override {
    waiterInits.fetch_add(1);
    waitOpts = opts;
    return false;
  }
  Task<net::PacketWaitResult> WaitReadPacket() override {
    Datagram d;
    if (Error e = co_await Pop(d)) co_return net::PacketWaitResult{{}, {}, e};
    buf::Buffer b = waitOpts.NewBuffer(buf::kPacketSize);
    (void)b.Write(d.data);
    waitOpts.PostReturn(b);
    co_return net::PacketWaitResult{std::move(b), d.addr, std::exchange(readError, Error())};
  }
};

}  // namespace ostrel::testing
