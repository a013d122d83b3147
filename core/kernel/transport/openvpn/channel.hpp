// Below the TLS session: packet transports over UDP and TCP, the
// demultiplexer that splits control from data packets, the reliable control
// channel and the byte stream the TLS client runs over.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/suspend.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/openvpn/packet.hpp"

namespace ostrel::transport::openvpn {

using PacketResult = errors::Result<Bytes>;

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual void Close() = 0;
  virtual net::Addr LocalAddr() const = 0;
  virtual Task<PacketResult> ReadPacket(ContextPtr ctx) = 0;
  virtual net::Addr RemoteAddr() const = 0;
  virtual Task<Error> WritePacket(ContextPtr ctx, ByteView packet) = 0;
  // Where the transport's own tasks best run.
  virtual Executor GetExecutor() const { return rt::IoContext().get_executor(); }
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// A connected UDP socket (one datagram a read) or a TCP stream (packets
// framed with a 16-bit length).
PacketIOPtr NewDatagramPacketIO(net::ConnPtr conn);
PacketIOPtr NewTCPPacketIO(net::ConnPtr conn);

// A bounded queue whose waits end with a context or a close.
template <class T>
class AsyncQueue {
 public:
  using PopResult = errors::Result<T>;
  explicit AsyncQueue(std::size_t cap) : cap_(cap) {}
  // False when the queue closed or ctx ended first.
  Task<bool> Push(ContextPtr ctx, T v) {
    for (;;) {
      std::vector<Waiter> wake;
      bool pushed = false;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return false;
        if (items_.size() < cap_) {
          items_.push_back(std::move(v));
          wake.swap(popWaiters_);
          pushed = true;
        }
      }
      for (auto& w : wake) w();
      if (pushed) co_return true;
      if (ctx && ctx->Done()) co_return false;
      co_await Wait(ctx, true);
    }
  }
  // Drops v when full; false then.
  bool TryPush(T v) {
    std::vector<Waiter> wake;
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
      wake.swap(popWaiters_);
    }
    for (auto& w : wake) w();
    return true;
  }
  // The next value; NetClosed once closed, ctx's error when it ends.
  Task<PopResult> Pop(ContextPtr ctx) {
    for (;;) {
      std::vector<Waiter> wake;
      std::optional<T> got;
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) {
          got = std::move(items_.front());
          items_.pop_front();
          wake.swap(pushWaiters_);
        } else if (closed_) {
          co_return errors::NetClosed();
        }
      }
      for (auto& w : wake) w();
      if (got) co_return PopResult{std::move(*got), {}};
      if (ctx && ctx->Done()) co_return ctx->Err();
      co_await Wait(ctx, false);
    }
  }
  void Close() {
    std::vector<Waiter> wake;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      wake.swap(popWaiters_);
      for (auto& w : pushWaiters_) wake.push_back(std::move(w));
      pushWaiters_.clear();
    }
    for (auto& w : wake) w();
  }
  std::size_t Len() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  using Waiter = std::function<void()>;
  // Calls a resume function once, whoever asks first.
  struct OnceResume {
    explicit OnceResume(std::function<void(bool)> f) : fn(std::move(f)) {}
    void Fire() {
      if (!fired.exchange(true)) fn(true);
    }
    std::function<void(bool)> fn;
    std::atomic<bool> fired{false};
  };
  Task<void> Wait(const ContextPtr& ctx, bool forRoom) {
    Context::CallbackId id = 0;
    co_await net::detail::Suspend<bool>([&](std::function<void(bool)> resume) {
      auto once = std::make_shared<OnceResume>(std::move(resume));
      {
        std::unique_lock lk(mu_);
        const bool ready = closed_ || (forRoom ? items_.size() < cap_ : !items_.empty());
        if (ready) {
          lk.unlock();
          once->Fire();
          return;
        }
        (forRoom ? pushWaiters_ : popWaiters_).push_back([once] { once->Fire(); });
      }
      if (ctx) id = ctx->AfterFunc([once] { once->Fire(); });
    });
    if (ctx && id) ctx->Stop(id);
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<Waiter> popWaiters_, pushWaiters_;
};
using PacketQueue = AsyncQueue<Bytes>;

class PacketMux final : public PacketIO, public std::enable_shared_from_this<PacketMux> {
 public:
  explicit PacketMux(PacketIOPtr io) : io_(std::move(io)) {}
  ~PacketMux() override { Close(); }
  // Until ctx ends or the transport fails; then closes the mux.
  Task<void> Run(ContextPtr ctx);
  Task<PacketResult> ReadPacket(ContextPtr ctx) override { return control_.Pop(std::move(ctx)); }
  Task<PacketResult> ReadDataPacket(ContextPtr ctx) { return data_.Pop(std::move(ctx)); }
  Task<Error> WritePacket(ContextPtr ctx, ByteView packet) override { return io_->WritePacket(std::move(ctx), packet); }
  void Close() override;
  net::Addr LocalAddr() const override { return io_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return io_->RemoteAddr(); }
  Executor GetExecutor() const override { return io_->GetExecutor(); }

 private:
  PacketIOPtr io_;
  PacketQueue control_{64}, data_{256};
  std::once_flag once_;
};

class ControlChannel {
 public:
  using ClockFn = std::function<std::uint32_t()>;
  ControlChannel(std::shared_ptr<PacketIO> io, std::optional<TLSCrypt> crypt, ClockFn clock, SessionID local);

  Task<errors::Result<std::uint32_t>> Send(ContextPtr ctx, Opcode op, ByteView payload);
  Task<Error> SendReset(ContextPtr ctx);
  Task<Error> SendAck(ContextPtr ctx);
  Task<Error> RetransmitPending(ContextPtr ctx);
  // The next in-order message.
  Task<errors::Result<ControlPacket>> Read(ContextPtr ctx);

  // Starts the reliable numbering of a new key; peerReset is the message id
  // of the peer's soft reset that began it, when the peer did.
  void BeginKey(std::uint8_t keyID, std::optional<std::uint32_t> peerReset);
  std::uint8_t KeyID() const;
  SessionID LocalSessionID() const { return local_; }
  SessionID RemoteSessionID() const;
  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);
  PacketIO& IO() const { return *io_; }
  const std::shared_ptr<PacketIO>& IOPtr() const { return io_; }
  // Wrapped packets dropped as replays.
  std::uint64_t ReplaysDropped() const { return replays_.load(); }
  std::size_t PendingCount() const;

 private:
  Task<Error> writeControlPacket(ContextPtr ctx, ControlPacket p);
  Task<errors::Result<ControlPacket>> readControlPacket(ContextPtr ctx);

  std::shared_ptr<PacketIO> io_;
  std::optional<TLSCrypt> crypt_;
  ClockFn clock_;
  std::uint8_t keyID_ = 0;
  SessionID local_;
  SessionID remote_{};
  mutable std::mutex mu_;
  std::uint32_t sendPacketID_ = 0;
  std::uint32_t sendMessage_ = 0;
  std::uint32_t recvMessage_ = 0;
  std::vector<std::uint32_t> ackPending_;
  std::map<std::uint32_t, ControlPacket> pending_;
  std::map<std::uint32_t, ControlPacket> recvPending_;
  ReplayWindow recvReplay_;
  std::atomic<std::uint64_t> replays_{0};
  TimePoint readDeadline_{}, writeDeadline_{};
};

// The most TLS bytes one P_CONTROL_V1 message carries.
inline constexpr std::size_t kMaxControlPayload = 1100;

// The reliable channel's P_CONTROL_V1 payloads as a byte stream.
class ControlConn final : public net::Conn {
 public:
  explicit ControlConn(std::shared_ptr<ControlChannel> ch) : ch_(std::move(ch)) {}
  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void Close() override;
  net::Addr LocalAddr() const override { return ch_->IO().LocalAddr(); }
  net::Addr RemoteAddr() const override { return ch_->IO().RemoteAddr(); }
  Error SetDeadline(TimePoint t) override {
    ch_->SetDeadline(t);
    return {};
  }
  Error SetReadDeadline(TimePoint t) override {
    ch_->SetReadDeadline(t);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    ch_->SetWriteDeadline(t);
    return {};
  }

 private:
  std::shared_ptr<ControlChannel> ch_;
  std::mutex mu_;
  Bytes readBuf_;
  bool closed_ = false;
};

}  // namespace ostrel::transport::openvpn
