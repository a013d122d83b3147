// The kernel's stream and packet connections. Reads and writes are coroutines
// returning errors as values. Wrappers report what they wrap through
// Upstream(); generic code finds a capability by testing a connection and
// then each Upstream in turn (FindCapability).
//
// Threading: a connection is driven from coroutines on its own executor (a
// strand); Close and the deadline setters may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/kernel/common/buf/buffer.hpp"
#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/utils/cast.hpp"

namespace ostrel::net {

// The root of every connection and wrapper.
class NetObject {
 public:
  virtual ~NetObject() = default;
  // The connection this one wraps, or null.
  virtual NetObject* Upstream() const { return nullptr; }
  // Reading the upstream directly gives exactly what reading this would.
  virtual bool ReaderReplaceable() const { return false; }
  // The same for writing.
  virtual bool WriterReplaceable() const { return false; }
};

// Looks for a capability on o and then down its Upstream chain.
template <class Cap>
Cap* FindCapability(NetObject* o) {
  for (; o; o = o->Upstream())
    if (auto* c = utils::CachedCast<Cap>(o)) return c;
  return nullptr;
}

// Follows Upstream while the reader (writer) is replaceable.
NetObject* UnwrapReader(NetObject* o);
NetObject* UnwrapWriter(NetObject* o);

class Conn : public NetObject, public std::enable_shared_from_this<Conn> {
 public:
  // Reads at least one byte, or returns an error (errors::EOF_() at the end).
  virtual Task<IoResult> Read(std::span<std::byte> p) = 0;
  // Writes all of p unless an error comes first.
  virtual Task<IoResult> Write(std::span<const std::byte> p) = 0;
  // Reads into the buffer's free space and extends it.
  virtual Task<Error> ReadBuffer(buf::Buffer& b);
  // Writes the buffer's readable bytes; the buffer is consumed.
  virtual Task<Error> WriteBuffer(buf::Buffer b);
  virtual void Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // The zero time point clears a deadline.
  virtual Error SetDeadline(TimePoint t);
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
  // The executor this connection is driven on: a socket's strand, or that of
  // the connection a wrapper wraps.
  virtual Executor GetExecutor() const;
};
using ConnPtr = std::shared_ptr<Conn>;

struct PacketReadResult {
  std::size_t n = 0;
  Addr addr;
  Error err;
};

class PacketConn : public NetObject, public std::enable_shared_from_this<PacketConn> {
 public:
  // Reads one datagram; bytes beyond p are dropped.
  virtual Task<PacketReadResult> ReadFrom(std::span<std::byte> p) = 0;
  virtual Task<IoResult> WriteTo(std::span<const std::byte> p, const Addr& to) = 0;
  virtual void Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Error SetDeadline(TimePoint t);
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// --- capabilities -------------------------------------------------------

// Raw socket access: lends the socket's descriptor for the duration of fn.
class SyscallConn {
 public:
  virtual ~SyscallConn() = default;
  virtual Error Control(const std::function<void(int fd)>& fn) = 0;
};

// Half-close: shut the write direction, keep reading.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual Error CloseWrite() = 0;
};

// A wrapper that holds bytes it has not delivered yet.
class CachedReader {
 public:
  virtual ~CachedReader() = default;
  // Hands out, once, the bytes held; nullopt when there are none.
  virtual std::optional<buf::Buffer> ReadCached() = 0;
};

// Options of buffers a read waiter makes.
struct ReadWaitOptions {
  std::size_t frontHeadroom = 0;
  std::size_t rearHeadroom = 0;
  std::size_t mtu = 0;
  // A buffer with room for front headroom + MTU (or `size` when no MTU) +
  // rear headroom, its start after the front headroom, the rear reserved.
  buf::Buffer NewBuffer(std::size_t size) const;
  // Gives the rear headroom back to a filled buffer.
  void PostReturn(buf::Buffer& b) const;
};

using BufferReadResult = errors::Result<buf::Buffer>;

// A stream that makes its own buffer once data has arrived, so an idle
// connection holds none.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  // Stores the options; true when the caller must still copy.
  virtual bool InitializeReadWaiter(const ReadWaitOptions& opts) = 0;
  virtual Task<BufferReadResult> WaitReadBuffer() = 0;
};

// A wrapper whose reads and writes are exactly its upstream's, only counted:
// a copier may move bytes below it when it reports them here.
class ByteCounter {
 public:
  virtual ~ByteCounter() = default;
  virtual void CountRead(std::int64_t n) = 0;
  virtual void CountWrite(std::int64_t n) = 0;
};

// An early connection whose reader may become replaceable later.
class PossiblyReplaceable {
 public:
  virtual ~PossiblyReplaceable() = default;
  virtual bool ReaderPossiblyReplaceable() const = 0;
};

// A connection whose handshake goes out with the first write.
class EarlyHandshake {
 public:
  virtual ~EarlyHandshake() = default;
  virtual bool NeedHandshake() const = 0;
};

// An inbound whose protocol answers its client only once the outbound is
// connected: the tunnel calls Dialed after a successful dial. Closing such an
// inbound without it means the dial failed.
class DialReporter {
 public:
  virtual ~DialReporter() = default;
  virtual void Dialed() = 0;
};

// Reads exactly p.size() bytes. The end of the stream before the first byte
// is EOF, after it "unexpected EOF"; an error that comes with the last bytes
// is no error.
Task<Error> ReadExact(Conn& c, std::span<std::byte> p);
Task<Error> ReadExact(Conn& c, std::span<std::uint8_t> p);

// --- listeners ----------------------------------------------------------

using AcceptResult = errors::Result<ConnPtr>;

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Task<AcceptResult> Accept() = 0;
  virtual void Close() = 0;
  virtual Addr LocalAddr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// A listener with one listening socket per io thread, among which the
// system spreads new connections by the CPU they arrive on; a connection accepted on shard i is driven
// on that shard's thread, so it never changes threads after the accept.
// Every shard needs its own accept loop (Accept alone serves shard 0).
class ShardedListener {
 public:
  virtual ~ShardedListener() = default;
  virtual std::size_t Shards() const = 0;
  // Where shard i's accept loop runs.
  virtual Executor ShardExecutor(std::size_t i) const = 0;
  virtual Task<AcceptResult> AcceptShard(std::size_t i) = 0;
};

}  // namespace ostrel::net
