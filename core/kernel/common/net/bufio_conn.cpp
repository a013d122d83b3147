/*
 * Serves bytes that were read ahead, or handed in, before a connection's own. BufReader keeps
 * unread bytes between r_ and w_ in one pooled block; Fill adds to them, and a read error waits in
 * err_ until a caller needs more than is buffered. BufferedConn reads through such a reader until
 * ReadCached finds it empty and drops it, while CachedConn walks once through a fixed vector.
 * Peeked or taken bytes are views into that storage, not copies.
 */
#include "core/kernel/common/net/bufio_conn.hpp"

#include <algorithm>
#include <cstring>

namespace ostrel::net {

namespace {
const Error& NoProgress() {
  static const Error e = Error::New("multiple Read calls return no data or error");
  return e;
}
}  // namespace

// --- BufReader ------------------------------------------------------------

BufReader::BufReader(ConnPtr source, std::size_t size)
    : src_(std::move(source)), size_(size < 16 ? 16 : size) {
  block_ = pool::Get(static_cast<std::ptrdiff_t>(size_));
  buf_ = block_.data();
}

BufReader::~BufReader() { (void)pool::Put(std::move(block_)); }

Error BufReader::ReadErr() {
  // Handing out the error clears it, so the next call tries the connection again.
  Error e = std::move(err_);
  err_ = Error();
  return e;
}

Task<void> BufReader::Fill() {
  // Moving unread bytes to the front frees the consumed space: with size 16, r_ 6 and w_ 14, eight
  // bytes are free instead of two. A span handed out earlier no longer shows the same data.
  if (r_ > 0) {
    std::memmove(buf_, buf_ + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ >= size_) co_return;
  // A reader that returns neither data nor an error must not spin us forever.
  for (int i = 0; i < 100; ++i) {
    IoResult res = co_await src_->Read({buf_ + w_, size_ - w_});
    w_ += res.value();
    if (res.err()) {
      err_ = res.err();
      co_return;
    }
    if (res.value() > 0) co_return;
  }
  err_ = NoProgress();
}

Task<PeekResult> BufReader::Peek(std::size_t n) {
  lastByte_ = -1;
  while (w_ - r_ < n && w_ - r_ < size_ && !err_) co_await Fill();
  // A request larger than the buffer can't be met: what is buffered comes back, and a read error
  // in err_ stays stored for a later call.
  if (n > size_) co_return PeekResult{{buf_ + r_, w_ - r_}, errors::BufferFull()};
  Error err;
  if (std::size_t avail = w_ - r_; avail < n) {
    n = avail;
    err = ReadErr();
    if (!err) err = errors::BufferFull();
  }
  co_return PeekResult{{buf_ + r_, n}, err};
}

Task<IoResult> BufReader::Read(std::span<std::byte> p) {
  lastByte_ = -1;
  if (p.empty()) {
    if (Buffered() > 0) co_return IoResult{};
    co_return IoResult{0, ReadErr()};
  }
  if (r_ == w_) {
    if (err_) co_return IoResult{0, ReadErr()};
    if (p.size() >= size_) {
      // Large read into an empty buffer: read directly and skip the copy.
      IoResult res = co_await src_->Read(p);
      co_return res;
    }
    r_ = w_ = 0;
    IoResult res = co_await src_->Read({buf_, size_});
    // With no data the result goes straight back; with data the error is stored below and returned
    // only after the bytes that came with it.
    if (res.value() == 0) co_return IoResult{0, res.err()};
    w_ = res.value();
    err_ = res.err();
  }
  std::size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_ + r_, n);
  r_ += n;
  co_return IoResult{n, {}};
}

Task<ByteResult> BufReader::ReadByte() {
  lastByte_ = -1;
  while (r_ == w_) {
    if (err_) co_return ByteResult{{}, ReadErr()};
    co_await Fill();
  }
  std::byte c = buf_[r_++];
  lastByte_ = static_cast<int>(c);
  co_return ByteResult{c, {}};
}

Error BufReader::UnreadByte() {
  // AppendData may move the unread bytes to the front without clearing lastByte_. Then no slot is
  // left before them, and pushing back would overwrite an unread byte.
  if (lastByte_ < 0 || (r_ == 0 && w_ > 0)) return errors::InvalidUnreadByte();
  if (r_ > 0) --r_;
  else w_ = 1;  // the buffer was emptied by a refill
  buf_[r_] = static_cast<std::byte>(lastByte_);
  lastByte_ = -1;
  return Error();
}

Task<IoResult> BufReader::Discard(std::size_t n) {
  lastByte_ = -1;
  std::size_t remain = n;
  for (;;) {
    std::size_t skip = std::min(Buffered(), remain);
    r_ += skip;
    remain -= skip;
    if (remain == 0) co_return IoResult{n, {}};
    // n - remain is what was really skipped: asked for 10 with 4 buffered and an error stored, the
    // result is 4 and that error.
    if (err_) co_return IoResult{n - remain, ReadErr()};
    co_await Fill();
  }
}

bool BufReader::AppendData(std::span<const std::byte> data) {
  // Free tail plus consumed head is the room available. Size 16, r_ 6 and w_ 14 give 2 + 6 = 8:
  // five bytes fit, but only after the move below, which makes w_ 8 and then 13.
  if ((size_ - w_) + r_ < data.size()) return false;
  if (size_ - w_ < data.size()) {
    std::memmove(buf_, buf_ + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (!data.empty()) std::memcpy(buf_ + w_, data.data(), data.size());
  w_ += data.size();
  return true;
}

std::span<std::byte> BufReader::TakeBuffered() noexcept {
  std::span<std::byte> out{buf_ + r_, w_ - r_};
  // Only the read index moves, so the span holds until a later fill or append overwrites the
  // block.
  r_ = w_;
  lastByte_ = -1;
  return out;
}

std::size_t BufReader::ReadInto(buf::Buffer& b) noexcept {
  std::size_t n = std::min(b.FreeLen(), Buffered());
  if (n == 0) return 0;
  std::memcpy(b.FreeBytes().data(), buf_ + r_, n);
  b.Extend(n);
  r_ += n;
  lastByte_ = -1;
  return n;
}

bool BufReader::TakeExact(std::span<std::byte> p) noexcept {
  if (Buffered() < p.size()) return false;
  if (!p.empty()) std::memcpy(p.data(), buf_ + r_, p.size());
  r_ += p.size();
  lastByte_ = -1;
  return true;
}

// --- BufferedConn ---------------------------------------------------------

BufferedConn::BufferedConn(ConnPtr conn, BufReaderPtr reader, bool peeked)
    : ConnWrapper(std::move(conn)), r_(std::move(reader)), peeked_(peeked) {}

BufReader& BufferedConn::EnsureReader() {
  // After ReadCached dropped the reader, peeking starts over on a fresh one.
  if (!r_) r_ = std::make_shared<BufReader>(conn_);
  return *r_;
}

Task<PeekResult> BufferedConn::Peek(std::size_t n) {
  peeked_ = true;
  return EnsureReader().Peek(n);
}

Task<IoResult> BufferedConn::Discard(std::size_t n) { return EnsureReader().Discard(n); }

bool BufferedConn::AppendData(std::span<const std::byte> data) { return EnsureReader().AppendData(data); }

Task<ByteResult> BufferedConn::ReadByte() { return EnsureReader().ReadByte(); }

Error BufferedConn::UnreadByte() { return r_ ? r_->UnreadByte() : errors::InvalidUnreadByte(); }

Task<IoResult> BufferedConn::Read(std::span<std::byte> p) { return r_ ? r_->Read(p) : conn_->Read(p); }

Task<Error> BufferedConn::ReadBuffer(buf::Buffer& b) {
  if (r_ && r_->Buffered() > 0) {
    // Bytes are waiting, so zero moved means b has no free space; returning success would look
    // like a read without data.
    if (r_->ReadInto(b) == 0) co_return errors::ShortBuffer();
    co_return Error();
  }
  co_return co_await conn_->ReadBuffer(b);
}

std::optional<buf::Buffer> BufferedConn::ReadCached() {
  // The view points into the reader's block, so the reader is kept now and dropped by a later call
  // that finds it empty.
  if (r_ && r_->Buffered() > 0) return buf::As(r_->TakeBuffered());
  r_.reset();
  return std::nullopt;
}

bool TakeBuffered(Conn& c, std::span<std::uint8_t> p) noexcept {
  auto* b = utils::CachedCast<BufferedConn>(&c);
  return b && b->TakeExact(std::as_writable_bytes(p));
}

BufferedConnPtr NewBufferedConn(ConnPtr conn) {
  // Cached by type: every connection asks this once or twice.
  if (auto* bc = utils::CachedCast<BufferedConn>(conn.get())) return BufferedConnPtr(std::move(conn), bc);
  // The reader takes its own share of conn before the next line moves it away.
  auto reader = std::make_shared<BufReader>(conn);
  return std::make_shared<BufferedConn>(std::move(conn), std::move(reader), false);
}

ConnPtr WarpConnWithBioReader(ConnPtr conn, BufReaderPtr reader) {
  if (!reader || reader->Buffered() == 0) return conn;
  if (auto* bc = utils::CachedCast<BufferedConn>(conn.get()); bc && bc->Reader() == reader) return conn;
  return std::make_shared<BufferedConn>(std::move(conn), std::move(reader), true);
}

// --- CachedConn -----------------------------------------------------------

CachedConn::CachedConn(ConnPtr conn, std::vector<std::byte> data) : ConnWrapper(std::move(conn)), data_(std::move(data)) {}

std::size_t CachedConn::Take(std::span<std::byte> out) noexcept {
  std::size_t n = std::min(out.size(), data_.size() - pos_);
  if (n) std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Task<IoResult> CachedConn::Read(std::span<std::byte> p) {
  if (pos_ < data_.size() && !p.empty()) co_return IoResult{Take(p), {}};
  co_return co_await conn_->Read(p);
}

Task<Error> CachedConn::ReadBuffer(buf::Buffer& b) {
  if (pos_ < data_.size()) {
    std::size_t n = Take(b.FreeBytes());
    // Only a b without free space gives 0 here; pos_ has not moved, so the bytes remain for the
    // next call.
    if (n == 0) co_return errors::ShortBuffer();
    b.Extend(n);
    co_return Error();
  }
  co_return co_await conn_->ReadBuffer(b);
}

std::optional<buf::Buffer> CachedConn::ReadCached() {
  if (pos_ == data_.size()) return std::nullopt;
  std::span<std::byte> rest{data_.data() + pos_, data_.size() - pos_};
  // Only the position moves; data_ keeps its storage, so the returned view stays valid.
  pos_ = data_.size();
  return buf::As(rest);
}

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr conn, std::vector<std::byte> data) {
  return std::make_shared<CachedConn>(std::move(conn), std::move(data));
}

}  // namespace ostrel::net
