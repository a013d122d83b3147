// Stream wrappers that hold bytes in front of a connection: a buffered reader
// whose first bytes can be peeked and pushed back, and a connection with bytes
// to deliver before its own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"

namespace ostrel::net {

// The bytes stay valid until the reader is used again.
using PeekResult = errors::Result<std::span<std::byte>>;

using ByteResult = errors::Result<std::byte>;

// A buffered reader over a connection (one reader at a time). Its storage is a
// pool block of the reader's size.
class BufReader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  explicit BufReader(ConnPtr source, std::size_t size = kDefaultSize);
  ~BufReader();
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  const ConnPtr& Source() const noexcept { return src_; }
  std::size_t Size() const noexcept { return size_; }
  // Unread bytes in the buffer.
  std::size_t Buffered() const noexcept { return w_ - r_; }

  // The next n bytes without consuming them, reading until they are buffered.
  // Fewer bytes come with the read error, or BufferFull when n exceeds the size.
  Task<PeekResult> Peek(std::size_t n);
  // Buffered bytes first; with an empty buffer, a caller buffer of at least the
  // reader's size is filled by one read of the connection directly.
  Task<IoResult> Read(std::span<std::byte> p);
  Task<ByteResult> ReadByte();
  // Pushes back the byte the last ReadByte returned.
  Error UnreadByte();
  // Skips n bytes, reading as needed; fewer come with the read error.
  Task<IoResult> Discard(std::size_t n);
  // Puts bytes behind the unread ones, as if they had arrived; false (and
  // nothing changes) when they do not fit even after moving the unread bytes
  // to the front.
  bool AppendData(std::span<const std::byte> data);
  // Consumes every buffered byte and returns them (valid until the next use).
  std::span<std::byte> TakeBuffered() noexcept;
  // Moves as many buffered bytes as fit into b's free space.
  std::size_t ReadInto(buf::Buffer& b) noexcept;
  // Fills all of p from the buffer when it holds that many bytes (else
  // takes nothing): a read the buffer answers needs no coroutine.
  bool TakeExact(std::span<std::byte> p) noexcept;

 private:
  Task<void> Fill();
  Error ReadErr();

  ConnPtr src_;
  pool::Block block_;
  std::byte* buf_;
  std::size_t size_;
  std::size_t r_ = 0, w_ = 0;
  int lastByte_ = -1;
  Error err_;
};
using BufReaderPtr = std::shared_ptr<BufReader>;

// A connection whose first bytes can be peeked and pushed back. Writes,
// closing, addresses and deadlines pass straight to the wrapped connection.
class BufferedConn final : public ConnWrapper<BufferedConn>, public CachedReader {
 public:
  BufferedConn(ConnPtr conn, BufReaderPtr reader, bool peeked);

  // The buffered reader; null once ReadCached has found it empty.
  const BufReaderPtr& Reader() const noexcept { return r_; }
  const ConnPtr& ExtendedConn() const noexcept { return conn_; }

  // Marks the connection as peeked and returns the next n bytes unconsumed.
  Task<PeekResult> Peek(std::size_t n);
  bool Peeked() const noexcept { return peeked_; }
  void ResetPeeked() noexcept { peeked_ = false; }
  Task<IoResult> Discard(std::size_t n);
  std::size_t Buffered() const noexcept { return r_ ? r_->Buffered() : 0; }
  bool AppendData(std::span<const std::byte> data);
  Task<ByteResult> ReadByte();
  Error UnreadByte();
  bool TakeExact(std::span<std::byte> p) noexcept { return r_ && r_->TakeExact(p); }

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<Error> ReadBuffer(buf::Buffer& b) override;

  // The unread bytes once, as a view into the reader; then null, and the
  // reader is dropped so the connection becomes a plain pass-through.
  std::optional<buf::Buffer> ReadCached() override;

  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }

 private:
  BufReader& EnsureReader();

  BufReaderPtr r_;
  bool peeked_;
};
using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// Fills all of p from c's read buffer when c is a BufferedConn holding that
// many bytes; false (nothing taken) when a read must wait for them.
bool TakeBuffered(Conn& c, std::span<std::uint8_t> p) noexcept;

// conn itself when it already is a BufferedConn; else a new one.
BufferedConnPtr NewBufferedConn(ConnPtr conn);
// Keeps bytes that a reader over conn already buffered: when reader holds
// unread bytes, conn itself if it is a BufferedConn over that reader, else a
// new, peeked BufferedConn that reads through it. Otherwise conn unchanged.
ConnPtr WarpConnWithBioReader(ConnPtr conn, BufReaderPtr reader);

// A connection with bytes to deliver before its own.
class CachedConn final : public ConnWrapper<CachedConn>, public CachedReader {
 public:
  CachedConn(ConnPtr conn, std::vector<std::byte> data);

  const ConnPtr& ExtendedConn() const noexcept { return conn_; }

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<Error> ReadBuffer(buf::Buffer& b) override;

  // The remaining cached bytes once (a view valid while the connection lives).
  std::optional<buf::Buffer> ReadCached() override;

  bool ReaderReplaceable() const override { return pos_ == data_.size(); }

 private:
  std::size_t Take(std::span<std::byte> out) noexcept;

  std::vector<std::byte> data_;
  std::size_t pos_ = 0;
};
using CachedConnPtr = std::shared_ptr<CachedConn>;

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr conn, std::vector<std::byte> data);

}  // namespace ostrel::net
