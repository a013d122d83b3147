// What the two Hysteria versions share: exact reads, packet obfuscation over
// a packet connection, the port-hopping client socket and a bounded queue of
// messages handed between tasks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/packet/async.hpp"

namespace ostrel::hysteria {

Task<Error> ReadFull(net::Conn& c, std::span<std::uint8_t> p);
std::uint32_t RandomUint32();

// A datagram transform. Deobfuscate gives 0 for a packet that is not one.
class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Bytes the obfuscated form adds.
  virtual std::size_t Overhead() const = 0;
  virtual std::size_t Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
  virtual std::size_t Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
};
using ObfuscatorPtr = std::shared_ptr<Obfuscator>;

// Obfuscates what is written and skips what does not deobfuscate.
class ObfsPacketConn final : public net::PacketConnWrapper<ObfsPacketConn> {
 public:
  ObfsPacketConn(net::PacketConnPtr pc, ObfuscatorPtr obfs);
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;

 private:
  ObfuscatorPtr obfs_;
  std::vector<std::uint8_t> rbuf_, wbuf_;
};

// Port lists: "443,8443,10000-10002"; a range may be written high to low.
errors::Result<std::vector<std::uint16_t>> ParsePorts(std::string_view text);

// A bounded queue between tasks: Push never waits and drops when full; Pop
// waits for an item or for Close.
template <class T>
class MessageQueue {
 public:
  explicit MessageQueue(std::size_t cap) : cap_(cap) {}
  bool Push(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    ev_.NotifyAll();
    return true;
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    ev_.NotifyAll();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Nothing once closed and drained.
  Task<std::optional<T>> Pop() {
    for (;;) {
      auto key = ev_.Prepare();
      {
        std::lock_guard lk(mu_);
        if (!q_.empty()) {
          T v = std::move(q_.front());
          q_.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        if (closed_) co_return std::nullopt;
      }
      co_await ev_.Wait(key);
    }
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> q_;
  std::size_t cap_;
  bool closed_ = false;
  packet::EventCount ev_;
};

// The client's socket for port hopping: it sends to one port of the list at
// a time and moves to a fresh local socket and a new random port at each
// hop, still reading the previous socket until the next hop. Reads report
// the first server address whatever port answered.
class HopPacketConn final : public net::PacketConn {
 public:
  using Opener = std::function<Task<errors::Result<net::PacketConnPtr>>()>;
  // interval(): the time until the next hop.
  static Task<errors::Result<std::shared_ptr<HopPacketConn>>> New(std::vector<net::Addr> servers,
                                                                   std::function<Duration()> interval, Opener open,
                                                                   ObfuscatorPtr obfs);
  ~HopPacketConn() override;
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  Error Close() override;
  net::Addr LocalAddr() const override;
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  // Hops now (tests); false when no new socket could be opened.
  Task<bool> Hop();
  std::size_t Index() const;
  std::size_t Hops() const;

 private:
  HopPacketConn() : queue_(1024) {}
  static Task<void> Receive(std::shared_ptr<HopPacketConn> self, net::PacketConnPtr pc);
  static Task<void> HopLoop(std::weak_ptr<HopPacketConn> self, std::function<Duration()> interval);
  net::PacketConnPtr Wrap(net::PacketConnPtr pc) const;

  std::vector<net::Addr> servers_;
  Opener open_;
  ObfuscatorPtr obfs_;
  mutable std::mutex mu_;
  net::PacketConnPtr cur_, prev_;
  std::size_t index_ = 0, hops_ = 0;
  bool closed_ = false;
  MessageQueue<std::vector<std::uint8_t>> queue_;
};

}  // namespace ostrel::hysteria
