// Buffers the Shadowsocks framings share: pooled blocks and a read buffer
// that gathers whole units from a connection.
#pragma once

#include <array>
#include <cstring>
#include <utility>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/gather.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/transport/addr/socks.hpp"

namespace ostrel::transport::shadowsocks::detail {

inline std::uint8_t* U8(std::byte* p) { return reinterpret_cast<std::uint8_t*>(p); }
inline const std::uint8_t* U8(const std::byte* p) { return reinterpret_cast<const std::uint8_t*>(p); }

inline void Increment(std::uint8_t* nonce, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (++nonce[i] != 0) return;
}

// Writes seal into pool blocks of kTxSize; up to 1 + kTxBlocks of them
// leave in one gathered write.
inline constexpr std::size_t kTxSize = pool::kMaxSize;
inline constexpr std::size_t kTxBlocks = 3;

// A pool block given back when its holder ends.
class Pooled {
 public:
  Pooled() = default;
  Pooled(Pooled&&) = default;
  Pooled& operator=(Pooled&&) = default;
  ~Pooled() { Release(); }
  std::uint8_t* Get(std::size_t n) {
    if (!b_.data()) b_ = pool::Default().Get(static_cast<std::ptrdiff_t>(n));
    return U8(b_.data());
  }
  std::uint8_t* data() const { return U8(b_.data()); }
  std::size_t capacity() const { return b_.capacity(); }
  void Release() {
    if (b_.data()) (void)pool::Default().Put(std::move(b_));
  }
  // Hands the block over (empty afterwards) / takes one in place of none.
  pool::Block Take() { return std::move(b_); }
  void Adopt(pool::Block&& b) {
    Release();
    b_ = std::move(b);
  }

 private:
  pool::Block b_;
};

// The pool blocks one write seals its chunks into: the connection's own
// block, then blocks for this write only. Full blocks leave together in one
// gathered write once kTxBlocks + 1 of them are waiting, the rest at Flush.
class TxBlocks {
 public:
  explicit TxBlocks(Pooled& own) : own_(own), at_(own.Get(kTxSize)) {}
  std::uint8_t* At() const { return at_ + used_; }
  std::size_t Room() const { return kTxSize - used_; }
  void Add(std::size_t n) { used_ += n; }
  // The bytes of the caller's write that had been sealed when the blocks
  // last went out.
  std::size_t Sent() const { return sent_; }
  // Moves on to an empty block; done: the caller's bytes sealed so far.
  Task<Error> Next(net::Conn& c, std::size_t done) {
    parts_[count_++] = std::as_bytes(std::span(at_, used_));
    if (count_ == parts_.size()) {
      if (Error e = co_await WriteParts(c)) co_return e;
      sent_ = done;
    }
    at_ = count_ == 0 ? own_.data() : extra_[count_ - 1].Get(kTxSize);
    used_ = 0;
    co_return Error{};
  }
  Task<Error> Flush(net::Conn& c) {
    if (used_) parts_[count_++] = std::as_bytes(std::span(at_, used_));
    used_ = 0;
    if (count_ == 0) co_return Error{};
    co_return co_await WriteParts(c);
  }

 private:
  Task<Error> WriteParts(net::Conn& c) {
    std::size_t n = std::exchange(count_, 0);
    co_return co_await net::WriteGathered(c, std::span(parts_.data(), n));
  }

  Pooled& own_;
  std::array<Pooled, kTxBlocks> extra_;
  std::array<std::span<const std::byte>, kTxBlocks + 1> parts_;
  std::uint8_t* at_;
  std::size_t used_ = 0, count_ = 0, sent_ = 0;
};

// Reads from c until `have` bytes of buf[start, cap) are there, moving the
// unread bytes to the front when the rest of the buffer is too small.
struct RxBuffer {
  Pooled block;
  std::size_t start = 0, end = 0;
  // Room for one whole chunk plus what a read may bring beyond it.
  std::size_t cap = 32768;
  // A unit longer than cap gets a plain block of this size while it is
  // read (0: none is longer); the pool's blocks serve all others.
  std::size_t bigCap = 0;
  std::size_t Avail() const { return end - start; }
  std::uint8_t* At() const { return block.data() + start; }
  Task<Error> Fill(net::Conn& c, std::size_t need) {
    const std::size_t size = need > cap && bigCap ? bigCap : cap;
    if (!block.data()) block.Get(size);
    if (Avail() >= need) co_return Error{};
    if (block.capacity() < size) {
      Pooled big;
      if (Avail()) std::memcpy(big.Get(size), block.data() + start, Avail());
      else big.Get(size);
      block.Release();
      block = std::move(big);
      end -= start, start = 0;
    }
    const std::size_t room = block.capacity();
    if (room - start < need) {
      std::memmove(block.data(), block.data() + start, Avail());
      end -= start, start = 0;
    }
    while (Avail() < need) {
      IoResult r = co_await c.Read(std::as_writable_bytes(std::span(block.data() + end, room - end)));
      end += r.value();
      if (r.err()) {
        if (Avail() >= need) break;
        // An end inside a unit is a cut stream, not a finished one.
        if (r.err().Is(errors::EOF_()) && Avail() > 0) co_return errors::UnexpectedEOF();
        co_return r.err();
      }
    }
    co_return Error{};
  }
  void Consume(std::size_t n) {
    start += n;
    if (start == end) start = end = 0;
  }
};

// An opened chunk's plaintext, handed out over as many reads as it takes;
// the read buffer goes back to the pool once nothing is left in it.
struct PlainRun {
  const std::uint8_t* at = nullptr;
  std::size_t len = 0;
  std::size_t Take(std::span<std::byte> p, RxBuffer& rx) {
    std::size_t n = std::min(p.size(), len);
    // An empty run has no bytes to point at: memcpy must not see its null.
    if (n) {
      std::memcpy(p.data(), at, n);
      at += n, len -= n;
    }
    if (len == 0 && rx.Avail() == 0) rx.block.Release();
    return n;
  }
};

// Reads datagrams from pc until one opens (open gives its plaintext: the
// source in SOCKS form and the payload) and copies the payload into p. A
// datagram that does not open is someone else's and is passed over.
template <class Open>
Task<net::PacketReadResult> ReadOpened(net::PacketConn& pc, std::span<std::byte> p, Open open) {
  Pooled in;
  constexpr std::size_t kSize = 65536;
  std::uint8_t* b = in.Get(kSize);
  for (;;) {
    net::PacketReadResult r = co_await pc.ReadFrom(std::as_writable_bytes(std::span(b, kSize)));
    if (r.err) co_return r;
    auto [plain, err] = open(std::span<std::uint8_t>(b, r.n));
    if (err) continue;
    socks5::AddrView a = socks5::SplitAddr(plain);
    if (a.empty()) continue;
    std::optional<net::Addr> from = socks5::UDPAddrOf(a);
    if (!from) continue;
    std::size_t n = std::min(p.size(), plain.size() - a.size());
    if (n) std::memcpy(p.data(), plain.data() + a.size(), n);
    co_return net::PacketReadResult{n, *from, {}};
  }
}

}  // namespace ostrel::transport::shadowsocks::detail
