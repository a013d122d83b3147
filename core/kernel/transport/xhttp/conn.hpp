// The tunnel as a stream connection: a writer and a reader, each closable,
// an optional action after both are closed, the addresses of the HTTP
// connection underneath, and deadlines that close the whole tunnel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/conn.hpp"

namespace ostrel::transport::xhttp {

// A one-direction part of a tunnel: what it does not offer fails.
class HalfConn : public net::Conn {
 public:
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, errors::ClosedPipe()}; }
  Task<IoResult> Write(std::span<const std::byte>) override { co_return IoResult{0, errors::ClosedPipe()}; }
  void Close() override {}
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

class TunnelConn final : public net::Conn {
 public:
  TunnelConn() = default;
  void Setup(net::ConnPtr writer, net::ConnPtr reader, std::function<void()> onClose);
  void SetAddrs(const net::Addr& local, const net::Addr& remote);

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  // Any deadline closes the whole tunnel at that time; zero stops it.
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override { return SetDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return SetDeadline(t); }

 private:
  static Task<void> deadlineTask(std::weak_ptr<Conn> self, std::uint64_t gen, TimePoint t);

  mutable std::mutex mu_;
  net::ConnPtr writer_, reader_;
  std::function<void()> onClose_;
  net::Addr local_, remote_;
  bool closed_ = false;
  std::atomic<std::uint64_t> deadlineGen_{0};
};

// A reader whose body arrives later: reads wait for it, or fail with the
// error recorded instead.
class WaitReadCloser final : public HalfConn {
 public:
  void setup(net::ConnPtr body, Error err);
  Task<IoResult> Read(std::span<std::byte> p) override;
  void Close() override;
  Error err() const;

 private:
  net::detail::AsyncEvent wait_;
  mutable std::mutex mu_;
  bool set_ = false;
  net::ConnPtr rc_;
  Error err_;
};

}  // namespace ostrel::transport::xhttp
