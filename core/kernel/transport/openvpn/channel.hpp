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
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/openvpn/packet.hpp"

namespace ostrel::openvpn {

using PacketResult = errors::Result<Bytes>;

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual Error Close() = 0;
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

// A bounded queue of packets whose waits end with a context or a close.
class PacketQueue {
 public:
  explicit PacketQueue(std::size_t cap) : cap_(cap) {}
  // False when the queue closed or ctx ended first.
  Task<bool> Push(ContextPtr ctx, Bytes p);
  // Drops p when full; false then.
  bool TryPush(Bytes p);
  // The next packet; NetClosed once closed, ctx's error when it ends.
  Task<PacketResult> Pop(ContextPtr ctx);
  void Close();
  std::size_t Len() const;

 private:
  using Waiter = std::function<void()>;
  Task<void> Wait(const ContextPtr& ctx, bool forRoom);
  void WakeLocked(std::vector<Waiter>& list, std::vector<Waiter>& out);

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::deque<Bytes> items_;
  bool closed_ = false;
  std::vector<Waiter> popWaiters_, pushWaiters_;
};

class PacketMux final : public PacketIO, public std::enable_shared_from_this<PacketMux> {
 public:
  explicit PacketMux(PacketIOPtr io) : io_(std::move(io)) {}
  ~PacketMux() override { Close(); }
  // Until ctx ends or the transport fails; then closes the mux.
  Task<void> Run(ContextPtr ctx);
  Task<PacketResult> ReadPacket(ContextPtr ctx) override { return control_.Pop(std::move(ctx)); }
  Task<PacketResult> ReadDataPacket(ContextPtr ctx) { return data_.Pop(std::move(ctx)); }
  Task<Error> WritePacket(ContextPtr ctx, ByteView packet) override { return io_->WritePacket(std::move(ctx), packet); }
  Error Close() override;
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
  Error Close() override;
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

}  // namespace ostrel::openvpn
