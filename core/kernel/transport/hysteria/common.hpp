// What the two Hysteria versions share: exact reads, packet obfuscation over
// a packet connection, the port-hopping client socket and a bounded queue of
// messages handed between tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"

namespace ostrel::transport::hysteria {

inline Task<Error> ReadFull(net::Conn& c, std::span<std::uint8_t> p) { return net::ReadExact(c, p); }
std::uint32_t RandomUint32();
// Equal in constant time for equal lengths.
bool SecretEqual(std::string_view a, std::string_view b);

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
  // wbuf_ is in use by a write that may be waiting for the socket.
  std::atomic<bool> writing_{false};
};

// Port lists: "443,8443,10000-10002"; a range may be written high to low.
errors::Result<std::vector<std::uint16_t>> ParsePorts(std::string_view text);

// Splits a UDP message into datagrams of at most maxSize bytes, each with
// the whole header. Fails when the header alone leaves no room for data or
// more than 255 fragments would be needed; nothing is sent then. The caller
// sets a non-zero packet id first.
template <class Msg>
errors::Result<std::vector<Msg>> Fragment(const Msg& m, std::size_t maxSize) {
  std::vector<Msg> out;
  if (m.Size() <= maxSize) {
    out.push_back(m);
    return {std::move(out), Error{}};
  }
  std::size_t header = m.HeaderSize();
  if (maxSize <= header)
    return Error::New(Sprintf("hysteria: UDP header of %d bytes does not fit a datagram of %d", header, maxSize));
  std::size_t room = maxSize - header;
  std::size_t count = (m.data.size() + room - 1) / room;
  if (count > 255)
    return Error::New(Sprintf("hysteria: UDP message of %d bytes needs too many fragments", m.data.size()));
  for (std::size_t i = 0; i < count; ++i) {
    Msg f = m;
    f.fragId = static_cast<std::uint8_t>(i);
    f.fragCount = static_cast<std::uint8_t>(count);
    std::size_t off = i * room, len = std::min(room, m.data.size() - off);
    f.data.assign(m.data.begin() + static_cast<std::ptrdiff_t>(off),
                  m.data.begin() + static_cast<std::ptrdiff_t>(off + len));
    out.push_back(std::move(f));
  }
  return {std::move(out), Error{}};
}

// Reassembly for the sessions of one connection, one message in progress a
// session, so fragments of two sessions never meet. A fragment of another
// packet id gives up the message in progress; repeats and fragments out of
// range are dropped.
template <class Msg>
class Defragger {
 public:
  // A complete message, or nothing while fragments are missing.
  std::optional<Msg> Feed(Msg m) {
    if (m.fragCount <= 1) return m;
    if (m.fragId >= m.fragCount) return std::nullopt;
    Slot& s = slots_[m.sessionId];
    if (m.packetId != s.packetId || s.frags.size() != m.fragCount) {
      s.packetId = m.packetId;
      s.frags.assign(m.fragCount, std::nullopt);
      s.count = 0;
      s.bytes = 0;
    }
    auto& slot = s.frags[m.fragId];
    if (slot) return std::nullopt;
    s.bytes += m.data.size();
    slot = std::move(m);
    if (++s.count < s.frags.size()) return std::nullopt;
    Msg whole = std::move(*s.frags[0]);
    whole.data.reserve(s.bytes);
    for (std::size_t i = 1; i < s.frags.size(); ++i)
      whole.data.insert(whole.data.end(), s.frags[i]->data.begin(), s.frags[i]->data.end());
    whole.fragId = 0;
    whole.fragCount = 1;
    slots_.erase(whole.sessionId);
    return whole;
  }
  void Forget(std::uint32_t sessionId) { slots_.erase(sessionId); }
  std::size_t Sessions() const { return slots_.size(); }

 private:
  struct Slot {
    std::uint16_t packetId = 0;
    std::vector<std::optional<Msg>> frags;
    std::size_t count = 0;
    std::size_t bytes = 0;
  };
  std::map<std::uint32_t, Slot> slots_;
};

// Sends m in one datagram, or in fragments under a fresh random packet id
// when it is larger than mtu or than what the connection takes. Returns the
// first failed send; the fragments after it are not sent.
template <class Msg>
Task<Error> SendMessage(quic::QuicConn& conn, Msg m, std::size_t mtu) {
  if (m.Size() <= mtu) {
    Error e = co_await conn.SendDatagram(Pack(m));
    if (!e) co_return e;
    auto limit = quic::DatagramTooLargeLimit(e);
    if (!limit) co_return e;
    mtu = *limit;
  }
  m.packetId = static_cast<std::uint16_t>(1 + RandomUint32() % 65535);
  auto [frags, ferr] = Fragment(m, mtu);
  if (ferr) co_return ferr;
  for (auto& f : frags) {
    if (Error e = co_await conn.SendDatagram(Pack(f))) co_return e;
  }
  co_return Error{};
}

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

// A UDP session's read: the next queued message copied into p (cut to its
// size) with the address addrOf gives it; NetClosed once the queue has
// been closed and drained (or closedErr when given).
template <class Msg, class AddrOf>
Task<net::PacketReadResult> ReadQueued(MessageQueue<Msg>& q, std::span<std::byte> p, AddrOf addrOf,
                                       Error closedErr = {}) {
  auto m = co_await q.Pop();
  if (!m) co_return net::PacketReadResult{0, {}, closedErr ? closedErr : errors::NetClosed()};
  std::size_t n = std::min(p.size(), m->data.size());
  if (n) std::memcpy(p.data(), m->data.data(), n);
  co_return net::PacketReadResult{n, addrOf(*m), Error{}};
}

// The client's socket for port hopping: it sends to one port of the list at
// a time and moves to a fresh local socket and a new random port at each
// hop, still reading the previous socket until the next hop. Reads report
// one address whatever port answered: reportAs, else the first server.
class HopPacketConn final : public net::PacketConn {
 public:
  using Opener = std::function<Task<errors::Result<net::PacketConnPtr>>()>;
  // interval(): the time until the next hop.
  static Task<errors::Result<std::shared_ptr<HopPacketConn>>> New(std::vector<net::Addr> servers,
                                                                   std::function<Duration()> interval, Opener open,
                                                                   ObfuscatorPtr obfs, net::Addr reportAs = {});
  ~HopPacketConn() override;
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  void Close() override;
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
  net::Addr reportAs_;
  Opener open_;
  ObfuscatorPtr obfs_;
  mutable std::mutex mu_;
  net::PacketConnPtr cur_, prev_;
  std::size_t index_ = 0, hops_ = 0;
  bool closed_ = false;
  MessageQueue<std::vector<std::uint8_t>> queue_;
};

}  // namespace ostrel::transport::hysteria
