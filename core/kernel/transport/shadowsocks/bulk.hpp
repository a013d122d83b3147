// The copier's loops of the chunked AEAD framings, shared by the classic
// streams and the 2022 edition. Into a connection: one large read of a
// plain socket straight into the payload places of a bulk block's chunks,
// every chunk sealed in place and the run out in one write. Out of one: one
// large read of the socket below, every whole chunk in it opened in place
// and their payloads out in one gathered write. The callers' reads and a
// relay's read waiter take every whole chunk received the same way.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/sscipher/buffers.hpp"

namespace ostrel::transport::shadowsocks::detail {

// The chunks one bulk read fills, back to back from `lead` (the salt in
// front of a stream's first chunk): each takes 2 + tag + payload + tag
// bytes, and the first one's payload place begins with `head` bytes that
// are not read (the request address).
struct BulkSlots {
  std::size_t lead = 0, head = 0, payload = 0;
  std::size_t Space() const { return 2 + kTag + payload + kTag; }
};

// The most chunks one bulk read fills.
inline constexpr std::size_t kMaxBulkSlots = 16;
// A copy that never has to wait lets the other tasks of its executor run
// every so many blocks.
inline constexpr int kYieldEvery = 16;

inline Error SocketError(net::TcpConn& s, int err) {
  return s.Closed() ? errors::NetClosed()
                    : Error::FromCode(boost::system::error_code(err, boost::system::system_category()));
}

// Any source that is no plain socket: its reads, each written to into as
// a caller's write would be.
inline Task<IoResult> CopyReads(net::Conn& into, net::Conn& src, const net::CopyProgress& progress) {
  std::size_t total = 0;
  auto* rw = utils::CachedCast<net::ReadWaiter>(&src);
  const bool waiter = rw && !rw->InitializeReadWaiter({});
  for (;;) {
    buf::Buffer b;
    Error re;
    if (waiter) {
      net::BufferReadResult r = co_await rw->WaitReadBuffer();
      b = std::move(r.value());
      re = r.err();
    } else {
      b = buf::NewSize(buf::kStreamChunk);
      re = co_await src.ReadBuffer(b);
    }
    if (!b.IsEmpty()) {
      IoResult w = co_await into.Write(b.Bytes());
      if (w.err()) co_return IoResult{total, w.err()};
      total += b.Len();
      if (progress) progress(b.Len());
    }
    if (re) co_return IoResult{total, re.Is(errors::EOF_()) ? Error{} : re};
  }
}

// The sealing side of a chunked framing, for a copy into it.
class BulkSealer {
 protected:
  ~BulkSealer() = default;
  // Where the next read's bytes go.
  virtual BulkSlots Slots() const = 0;
  // Seals the n bytes a read put into the payload places of slots at base
  // (and what leads them); returns where the last chunk ends. Whole chunks
  // lie back to back, so the result is one run.
  virtual std::size_t SealInPlace(std::uint8_t* base, const BulkSlots& slots, std::size_t n) = 0;

  // Reads sock until it ends, each read sealed in place and written to out.
  Task<IoResult> CopyFromSocket(net::TcpConn& sock, net::Conn& out, const net::CopyProgress& progress) {
    const Executor ex = co_await asio::this_coro::executor;
    std::size_t total = 0;
    // Held only while bytes flow, and given back however the copy ends.
    struct Held {
      pool::Block b;
      ~Held() {
        if (b.data()) pool::PutBulk(std::move(b));
      }
    } held;
    pool::Block& block = held.b;
    // A socket this side just dialled has heard nothing: wait before asking.
    bool ready = !sock.Unheard();
    int rounds = 0;
    for (;;) {
      if (!ready) {
        if (Error e = co_await sock.WaitReadable(net::Seen::kMaybeReady)) co_return IoResult{total, e};
        ready = true;
      }
      if (sock.Closed()) co_return IoResult{total, errors::NetClosed()};
      if (!block.data()) block = pool::GetBulk();
      std::uint8_t* base = U8(block.data());
      const BulkSlots slots = Slots();
      const std::size_t count = std::min(kMaxBulkSlots, (pool::kBulkSize - slots.lead) / slots.Space());
      std::array<iovec, kMaxBulkSlots> iov;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t skip = i == 0 ? slots.head : 0;
        iov[i] = {base + slots.lead + i * slots.Space() + 2 + kTag + skip, slots.payload - skip};
      }
      ssize_t n = ::readv(sock.NativeHandle(), iov.data(), static_cast<int>(count));
      if (n == 0) break;
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return IoResult{total, SocketError(sock, err)};
        // A quiet source holds no block while it is waited for.
        pool::PutBulk(std::move(block));
        if (Error e = co_await sock.WaitReadable(net::Seen::kWouldBlock)) co_return IoResult{total, e};
        continue;
      }
      const auto got = static_cast<std::size_t>(n);
      const std::size_t end = SealInPlace(base, slots, got);
      IoResult w = co_await out.Write(std::as_bytes(std::span(base, end)));
      if (w.err()) co_return IoResult{total, w.err()};
      total += got;
      if (progress) progress(got);
      if (++rounds >= kYieldEvery) {
        rounds = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }
    co_return IoResult{total, {}};
  }
};

// The opening side of a chunked framing, for a copy out of it: the read
// buffer, the opened run a read left, the length of a chunk whose body is
// awaited and the failure that ended the stream.
class BulkOpener {
 protected:
  ~BulkOpener() = default;
  // True when the next chunk's body is all received (its length opened and
  // kept in bodyLen_); false when more bytes are needed (e unset) or the
  // stream is broken (e set).
  virtual bool ChunkHeld(Error& e) = 0;
  // Opens the held body into out, or in place into plain_ when out is null.
  virtual bool OpenBody(Error& e, std::uint8_t* out) = 0;
  // The bytes that must be held for the next step of ChunkHeld.
  virtual std::size_t Need() const = 0;
  // True inside a unit of the framing, where an end is a cut stream.
  virtual bool MidUnit() const { return bodyLen_ != 0; }

  // Waits until a whole chunk is held; a failure is kept, so nothing after a
  // broken chunk is ever read.
  Task<Error> NextChunk(net::Conn& below) {
    if (failed_) co_return failed_;
    for (;;) {
      Error e;
      if (ChunkHeld(e)) co_return Error{};
      if (!e) {
        const bool mid = MidUnit();
        Error f = co_await rx_.Fill(below, Need());
        if (!f) continue;
        e = mid && f.Is(errors::EOF_()) ? errors::UnexpectedEOF() : f;
      }
      if (!e.Is(errors::EOF_())) failed_ = e;
      co_return e;
    }
  }

  // A caller's read: what plain_ holds and every whole chunk already
  // received behind it, as far as p goes.
  Task<IoResult> ReadHeld(net::Conn& below, std::span<std::byte> p) {
    if (p.empty()) co_return IoResult{};
    for (;;) {
      if (plain_.len == 0) {
        if (Error e = co_await NextChunk(below)) co_return IoResult{0, e};
      }
      const std::size_t n = TakeHeld(p);
      // An empty chunk hands out nothing: the next one is awaited.
      if (n || failed_) co_return IoResult{n, n ? Error{} : failed_};
    }
  }

  // A relay's reads: the opened chunks go out in one pool block as large as
  // they fill, made only once a chunk has arrived.
  Task<net::BufferReadResult> WaitHeld(net::Conn& below, const net::ReadWaitOptions& o) {
    for (;;) {
      if (plain_.len == 0) {
        if (Error e = co_await NextChunk(below)) co_return net::BufferReadResult{{}, e};
      }
      const std::size_t room = o.frontHeadroom + o.rearHeadroom;
      buf::Buffer b = room || o.mtu ? o.NewBuffer(room + kMaxChunk < pool::kMaxSize ? pool::kMaxSize - 1 - room : kMaxChunk)
                                    : buf::Buffer::Managed(pool::Get(static_cast<std::ptrdiff_t>(pool::kMaxSize)), pool::kMaxSize);
      b.Extend(TakeHeld(b.FreeBytes()));
      if (!b.IsEmpty()) {
        o.PostReturn(b);
        co_return net::BufferReadResult{std::move(b), {}};
      }
      // An empty chunk hands out nothing: the next one is awaited.
      if (failed_) co_return net::BufferReadResult{{}, failed_};
    }
  }

  // Hands out what plain_ holds and every whole chunk after it already
  // received, as far as p goes: a chunk that fits opens straight into p.
  std::size_t TakeHeld(std::span<std::byte> p) {
    std::size_t n = plain_.Take(p, rx_);
    while (n < p.size() && !failed_) {
      Error e;
      if (!ChunkHeld(e)) {
        // A broken chunk ends the stream at the next read, after what came
        // before it.
        if (e) failed_ = e;
        break;
      }
      std::span<std::byte> rest = p.subspan(n);
      const std::size_t len = bodyLen_;
      const bool direct = rest.size() >= len;
      if (!OpenBody(e, direct ? U8(rest.data()) : nullptr)) {
        failed_ = e;
        break;
      }
      n += direct ? len : plain_.Take(rest, rx_);
    }
    if (plain_.len == 0 && rx_.Avail() == 0) rx_.block.Release();
    return n;
  }

  // Everything from below (the stream's connection) to dst, beginning with
  // what plain_ holds.
  Task<IoResult> CopyOpened(net::Conn& below, net::Conn& dst, const net::CopyProgress& progress) {
    std::size_t total = 0;
    if (plain_.len) {
      // What a read left of its chunk goes first.
      IoResult w = co_await dst.Write(std::as_bytes(std::span(plain_.at, plain_.len)));
      plain_ = {};
      if (w.err()) co_return IoResult{total, w.err()};
      total += w.value();
      if (progress) progress(w.value());
    }
    net::TcpConn* sock = net::SocketBelow(&below);
    std::array<std::span<const std::byte>, net::kMaxGathered> parts;
    for (;;) {
      std::size_t count = 0, bytes = 0;
      Error e;
      while (count < parts.size() && !failed_ && ChunkHeld(e)) {
        std::uint8_t* body = rx_.At();
        if (!OpenBody(e, nullptr)) {
          failed_ = e;
          break;
        }
        if (plain_.len) parts[count++] = std::as_bytes(std::span(body, plain_.len));
        bytes += plain_.len;
        plain_ = {};
      }
      if (e && !failed_) failed_ = e;
      if (count) {
        if (Error we = co_await WriteOpened(dst, std::span(parts.data(), count))) co_return IoResult{total, we};
        total += bytes;
        if (progress) progress(bytes);
        continue;
      }
      if (failed_) break;
      Error f;
      if (sock) f = co_await FillFromSocket(*sock);
      else f = co_await rx_.Fill(below, rx_.Avail() + 1);
      if (f) {
        // An end inside a chunk is a cut stream, not a finished one.
        if (f.Is(errors::EOF_()) && (MidUnit() || rx_.Avail() > 0)) f = errors::UnexpectedEOF();
        if (!f.Is(errors::EOF_())) failed_ = f;
        break;
      }
    }
    if (rx_.Avail() == 0 && rx_.block.capacity() == pool::kBulkSize) {
      pool::PutBulk(rx_.block.Take());
      rx_.start = rx_.end = 0;
    }
    if (!failed_ || failed_.Is(errors::EOF_())) co_return IoResult{total, {}};
    co_return IoResult{total, failed_};
  }

  RxBuffer rx_;
  PlainRun plain_;
  std::size_t bodyLen_ = 0;  // the opened length of a chunk whose body is awaited
  Error failed_;

 private:
  // The opened payloads to dst: gathered where dst ends at a socket, else
  // moved together in the block and written at once.
  static Task<Error> WriteOpened(net::Conn& dst, std::span<std::span<const std::byte>> parts) {
    if (parts.size() == 1 || utils::CachedCast<net::TcpConn>(net::UnwrapWriter(&dst)))
      co_return co_await net::WriteGathered(dst, parts);
    auto* at = const_cast<std::byte*>(parts[0].data());
    std::size_t n = parts[0].size();
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::memmove(at + n, parts[i].data(), parts[i].size());
      n += parts[i].size();
    }
    IoResult w = co_await dst.Write(std::span<const std::byte>(at, n));
    if (!w.err() && w.value() < n) co_return errors::ShortWrite();
    co_return w.err();
  }

  // One read of the socket into a bulk block behind what is held. An empty
  // socket is waited for with the block given back, so a quiet connection
  // holds none.
  Task<Error> FillFromSocket(net::TcpConn& s) {
    for (;;) {
      if (rx_.block.capacity() != pool::kBulkSize) {
        pool::Block b = pool::GetBulk();
        if (rx_.Avail()) std::memcpy(b.data(), rx_.At(), rx_.Avail());
        rx_.end = rx_.Avail(), rx_.start = 0;
        rx_.block.Adopt(std::move(b));
      } else if (rx_.start > 0) {
        std::memmove(rx_.block.data(), rx_.At(), rx_.Avail());
        rx_.end = rx_.Avail(), rx_.start = 0;
      }
      if (s.Closed()) co_return errors::NetClosed();
      ssize_t n = ::recv(s.NativeHandle(), rx_.block.data() + rx_.end, pool::kBulkSize - rx_.end, 0);
      if (n > 0) {
        rx_.end += static_cast<std::size_t>(n);
        co_return Error{};
      }
      if (n == 0) co_return errors::EOF_();
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return SocketError(s, err);
      if (rx_.Avail() == 0) {
        pool::PutBulk(rx_.block.Take());
        rx_.start = rx_.end = 0;
      }
      if (Error w = co_await s.WaitReadable(net::Seen::kWouldBlock)) co_return w;
    }
  }
};

}  // namespace ostrel::transport::shadowsocks::detail
