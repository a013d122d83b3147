#include "core/kernel/common/net/copy.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "core/kernel/common/net/socket.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace ostrel::net {
namespace {

// A copy that never has to wait would keep its executor to itself; every so
// many chunks it lets the other tasks there (the opposite direction) run.
constexpr int kYieldEvery = 16;

Conn* UnwrapReaderConn(Conn* c) {
  while (c->ReaderReplaceable()) {
    auto* up = utils::CachedCast<Conn>(c->Upstream());
    if (!up) break;
    c = up;
  }
  return c;
}

Conn* UnwrapWriterConn(Conn* c) {
  while (c->WriterReplaceable()) {
    auto* up = utils::CachedCast<Conn>(c->Upstream());
    if (!up) break;
    c = up;
  }
  return c;
}

// Usually one counting wrapper (the connection's statistics): held inline.
using CounterList = boost::container::small_vector<ByteCounter*, 2>;

// Like the two above, but also through wrappers that only count, collected
// in `counters` so that a copier moving bytes below them can report them.
Conn* UnwrapCounted(Conn* c, bool reader, CounterList& counters) {
  for (;;) {
    auto* counter = utils::CachedCast<ByteCounter>(c);
    if (!counter && !(reader ? c->ReaderReplaceable() : c->WriterReplaceable())) return c;
    auto* up = utils::CachedCast<Conn>(c->Upstream());
    if (!up) return c;
    if (counter) counters.push_back(counter);
    c = up;
  }
}

Error EndIsSuccess(const Error& e) { return e.Is(errors::EOF_()) ? Error() : e; }

Task<void> Yield(int& chunks, const Executor& ex) {
  chunks = 0;
  co_await asio::post(ex, asio::use_awaitable);
}

// The counting wrappers a copy went below, told of every byte it moves.
struct Counters {
  CounterList read, write;
  void Add(std::size_t n) const {
    for (ByteCounter* c : read) c->CountRead(static_cast<std::int64_t>(n));
    for (ByteCounter* c : write) c->CountWrite(static_cast<std::int64_t>(n));
  }
};

// The source makes each buffer once data is there, so waiting holds none.
Task<IoResult> CopyWaiting(Conn& dst, ReadWaiter& src, const Executor& ex, const Counters* counters = nullptr) {
  std::size_t total = 0;
  int chunks = 0;
  for (;;) {
    BufferReadResult r = co_await src.WaitReadBuffer();
    if (!r.value().IsEmpty()) {
      std::size_t n = r.value().Len();
      if (counters) counters->Add(n);
      if (Error e = co_await dst.WriteBuffer(std::move(r.value()))) co_return IoResult{total, e};
      total += n;
    }
    if (r.err()) co_return IoResult{total, EndIsSuccess(r.err())};
    if (++chunks >= kYieldEvery) co_await Yield(chunks, ex);
  }
}

// One pool buffer per chunk, handed on to the destination.
Task<IoResult> CopyBuffers(Conn& dst, Conn& src, const Executor& ex) {
  std::size_t total = 0;
  int chunks = 0;
  for (;;) {
    buf::Buffer b = buf::NewSize(buf::kStreamChunk);
    Error re = co_await src.ReadBuffer(b);
    if (!b.IsEmpty()) {
      std::size_t n = b.Len();
      if (Error e = co_await dst.WriteBuffer(std::move(b))) co_return IoResult{total, e};
      total += n;
    }
    if (re) co_return IoResult{total, EndIsSuccess(re)};
    if (++chunks >= kYieldEvery) co_await Yield(chunks, ex);
  }
}

#ifdef __linux__
// Socket to socket through a pipe: the bytes never enter user space.
constexpr std::size_t kPipeSize = 256 * 1024;
constexpr std::size_t kIdlePipes = 8;  // per thread

class Pipe {
 public:
  Pipe() = default;
  Pipe(Pipe&& o) noexcept : r_(std::exchange(o.r_, -1)), w_(std::exchange(o.w_, -1)) {}
  Pipe& operator=(Pipe&& o) noexcept {
    if (this != &o) {
      Close();
      r_ = std::exchange(o.r_, -1);
      w_ = std::exchange(o.w_, -1);
    }
    return *this;
  }
  ~Pipe() { Close(); }

  static Pipe Open() {
    Pipe p;
    int fd[2];
    if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) return p;
    p.r_ = fd[0], p.w_ = fd[1];
    // A larger pipe moves more per call; the default size still works.
    ::fcntl(p.w_, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    return p;
  }
  bool Ok() const noexcept { return r_ >= 0; }
  int R() const noexcept { return r_; }
  int W() const noexcept { return w_; }

 private:
  void Close() noexcept {
    if (r_ >= 0) ::close(r_);
    if (w_ >= 0) ::close(w_);
    r_ = w_ = -1;
  }
  int r_ = -1, w_ = -1;
};

// Empty pipes kept by each thread: a copy holds one only while it moves
// data, so the number of pipes follows the transfers in flight rather than
// the connections (the system limits each user's pipe memory). A copy runs
// on its connection's thread, so taking and giving back need no lock.
class PipePool {
 public:
  static Pipe Get() {
    auto& v = idle();
    if (!v.empty()) {
      Pipe p = std::move(v.back());
      v.pop_back();
      return p;
    }
    return Pipe::Open();
  }
  // p must be empty.
  static void Put(Pipe&& p) {
    if (!p.Ok()) return;
    auto& v = idle();
    if (v.size() < kIdlePipes) v.push_back(std::move(p));
  }

 private:
  static std::vector<Pipe>& idle() {
    thread_local std::vector<Pipe> v = [] {
      std::vector<Pipe> r;
      r.reserve(kIdlePipes);
      return r;
    }();
    return v;
  }
};

// splice() into a socket whose peer has gone raises SIGPIPE (it takes no
// MSG_NOSIGNAL); the copier wants EPIPE instead. A handler someone installed
// is left alone.
void IgnoreSigpipe() {
  static const bool done = [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      ::sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
    return true;
  }();
  (void)done;
}

Error SysError(int err) { return Error::FromCode(boost::system::error_code(err, boost::system::system_category())); }

// Until a read fills it, a copy moves its bytes through this buffer of its
// thread by recv() and send(): the few bytes of a short exchange then cost
// two plain calls instead of two splices through a pipe. A read that fills
// it, or a destination that takes less than it is given, turns the copy to
// splicing for good.
constexpr std::size_t kSmallRead = 16 * 1024;

struct SmallStep {
  ssize_t read = 0;    // what recv() returned
  int err = 0;         // its errno, or send()'s
  std::size_t sent = 0;
};

SmallStep ReadAndSend(int src, int dst, char* scratch) {
  SmallStep s;
  do {
    s.read = ::recv(src, scratch, kSmallRead, 0);
  } while (s.read < 0 && errno == EINTR);
  if (s.read <= 0) {
    s.err = s.read < 0 ? errno : 0;
    return s;
  }
  for (;;) {
    const ssize_t m = ::send(dst, scratch + s.sent, static_cast<std::size_t>(s.read) - s.sent, MSG_NOSIGNAL);
    if (m > 0) {
      s.sent += static_cast<std::size_t>(m);
      if (s.sent == static_cast<std::size_t>(s.read)) return s;
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    s.err = m < 0 ? errno : EPIPE;
    return s;
  }
}

Task<IoResult> CopySplice(TcpConn& dst, TcpConn& src, const Executor& ex, const Counters& counters) {
  IgnoreSigpipe();
  // A socket this side has just connected has heard nothing yet: its first
  // bytes are waited for rather than asked for at once.
  if (src.Unheard()) {
    if (Error e = co_await src.WaitReadable(Seen::kMaybeReady)) co_return IoResult{0, e};
  }
  Pipe pipe;  // held only while bytes are on their way
  std::size_t total = 0;
  int chunks = 0;
  bool small = true;
  for (;;) {
    if (src.Closed() || dst.Closed()) co_return IoResult{total, errors::NetClosed()};
    if (small) {
      thread_local char scratch[kSmallRead];
      const SmallStep s = ReadAndSend(src.NativeHandle(), dst.NativeHandle(), scratch);
      if (s.read == 0) co_return IoResult{total, {}};
      if (s.read < 0) {
        if (s.err != EAGAIN && s.err != EWOULDBLOCK) co_return IoResult{total, SysError(s.err)};
        if (Error e = co_await src.WaitReadable(Seen::kWouldBlock)) co_return IoResult{total, e};
        continue;
      }
      total += s.sent;
      if (s.sent > 0) counters.Add(s.sent);
      if (s.sent < static_cast<std::size_t>(s.read)) {
        if (s.err != EAGAIN && s.err != EWOULDBLOCK) co_return IoResult{total, SysError(s.err)};
        // The rest is the copy's own while it waits: the scratch buffer is
        // its thread's.
        const std::vector<std::byte> rest(reinterpret_cast<const std::byte*>(scratch) + s.sent,
                                          reinterpret_cast<const std::byte*>(scratch) + s.read);
        const IoResult w = co_await dst.Write(rest);
        total += w.value();
        if (w.value() > 0) counters.Add(w.value());
        if (w.err()) co_return IoResult{total, w.err()};
        small = false;
      } else if (static_cast<std::size_t>(s.read) == kSmallRead) {
        small = false;
      }
      if (++chunks >= kYieldEvery) co_await Yield(chunks, ex);
      continue;
    }
    if (!pipe.Ok()) {
      pipe = PipePool::Get();
      if (!pipe.Ok()) {
        // Out of descriptors: go on without a pipe, counting as the copy goes.
        src.InitializeReadWaiter({});
        IoResult r = co_await CopyWaiting(dst, src, ex, &counters);
        r.value() += total;
        co_return r;
      }
    }
    ssize_t n = ::splice(src.NativeHandle(), nullptr, pipe.W(), nullptr, kPipeSize,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) {
      PipePool::Put(std::move(pipe));
      co_return IoResult{total, {}};
    }
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // The pipe is drained before every fill, so this is the socket.
      PipePool::Put(std::move(pipe));
      if (err != EAGAIN) co_return IoResult{total, SysError(err)};
      if (Error e = co_await src.WaitReadable(Seen::kWouldBlock)) co_return IoResult{total, e};
      continue;
    }
    auto pending = static_cast<std::size_t>(n);
    while (pending > 0) {
      if (dst.Closed()) co_return IoResult{total, errors::NetClosed()};
      ssize_t m = ::splice(pipe.R(), nullptr, dst.NativeHandle(), nullptr, pending,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        pending -= static_cast<std::size_t>(m);
        total += static_cast<std::size_t>(m);
        counters.Add(static_cast<std::size_t>(m));
        continue;
      }
      int err = m < 0 ? errno : EPIPE;
      if (err == EINTR) continue;
      // A pipe that still holds bytes is not given back; it closes here.
      if (err != EAGAIN) co_return IoResult{total, SysError(err)};
      if (Error e = co_await dst.WaitWritable(Seen::kWouldBlock)) co_return IoResult{total, e};
    }
    // A short read does not prove the socket empty (the pipe may have run
    // out of slots first), so the next read is tried; its would-block is.
    if (++chunks >= kYieldEvery) co_await Yield(chunks, ex);
  }
}
#endif

// Some wrapper down the source's reader chain holds bytes of its own.
bool HoldsCached(Conn* c) {
  while (c) {
    if (utils::CachedCast<CachedReader>(c)) return true;
    if (!c->ReaderReplaceable()) break;
    c = utils::CachedCast<Conn>(c->Upstream());
  }
  return false;
}

bool MayBecomeReplaceable(Conn* r) {
  auto* pr = utils::CachedCast<PossiblyReplaceable>(r);
  return pr && pr->ReaderPossiblyReplaceable();
}

struct Prelude {
  std::size_t total = 0;
  Error err;
  bool done = false;  // the copy ended here
  Conn* writer = nullptr;
};

// What goes before the plain copy: the bytes the source's wrappers hold, and
// the chunks of a source that may become replaceable. In a frame of its own,
// taken only when there is such a thing, so that the copy's stays small.
Task<Prelude> CopyPrelude(Conn& dst, Conn& src) {
  Prelude out;
  std::size_t& total = out.total;
  // Bytes the source's wrappers hold go first, layer by layer while the layer
  // above has nothing more of its own to deliver.
  for (Conn* c = &src; c;) {
    if (auto* cr = utils::CachedCast<CachedReader>(c)) {
      for (;;) {
        std::optional<buf::Buffer> cached = cr->ReadCached();
        if (!cached || cached->IsEmpty()) break;
        std::size_t n = cached->Len();
        if (Error e = co_await dst.WriteBuffer(std::move(*cached))) co_return Prelude{total, e, true, nullptr};
        total += n;
      }
    }
    if (!c->ReaderReplaceable()) break;
    c = utils::CachedCast<Conn>(c->Upstream());
  }

  Conn* w = UnwrapWriterConn(&dst);
  out.writer = w;
  Conn* r = UnwrapReaderConn(&src);

  // A source that may become replaceable (an early connection before its
  // response) goes a chunk at a time, asked again after each.
  for (int i = 0; i < kPossiblyReplaceableChunks; ++i) {
    if (!MayBecomeReplaceable(r)) break;
    buf::Buffer b = buf::NewSize(buf::kStreamChunk);
    Error re = co_await r->ReadBuffer(b);
    if (!b.IsEmpty()) {
      std::size_t n = b.Len();
      if (Error e = co_await w->WriteBuffer(std::move(b))) co_return Prelude{total, e, true, w};
      total += n;
    }
    if (re) co_return Prelude{total, EndIsSuccess(re), true, w};
    r = UnwrapReaderConn(&src);
  }
  co_return out;
}

}  // namespace

// A source or destination that copies itself, below the counting wrappers
// it sits under, which hear of every step. False when neither offers it.
Task<bool> CopyItself(Conn* r, Conn* w, IoResult& out) {
  Counters counters;
  Conn* src = UnwrapCounted(r, true, counters.read);
  Conn* dst = UnwrapCounted(w, false, counters.write);
  CopyProgress progress;
  if (!counters.read.empty() || !counters.write.empty())
    progress = [&counters](std::size_t n) { counters.Add(n); };
  if (auto* wt = utils::CachedCast<WriterTo>(src); wt && wt->OffersWriteTo()) {
    out = co_await wt->WriteTo(*dst, progress);
    co_return true;
  }
  if (auto* rf = utils::CachedCast<ReaderFrom>(dst)) {
    out = co_await rf->ReadFrom(*src, progress);
    co_return true;
  }
  co_return false;
}

Task<IoResult> Copy(ConnPtr dst, ConnPtr src) {
  std::size_t total = 0;
  Conn* w = nullptr;
  // With no bytes held and no source that may be replaced, the prelude has
  // nothing to do: it neither writes nor changes what the unwrapping below
  // finds.
  if (HoldsCached(src.get()) || MayBecomeReplaceable(UnwrapReaderConn(src.get()))) {
    Prelude pre = co_await CopyPrelude(*dst, *src);
    if (pre.done) co_return IoResult{pre.total, pre.err};
    total = pre.total;
    w = pre.writer;
  } else {
    w = UnwrapWriterConn(dst.get());
  }
  Conn* r = UnwrapReaderConn(src.get());
  Executor ex = co_await asio::this_coro::executor;

  IoResult res;
#ifdef __linux__
  // Counting wrappers (connection statistics) do not keep two plain sockets
  // from splicing: the copier counts for them.
  Counters counters;
  auto* rs = utils::CachedCast<TcpConn>(UnwrapCounted(r, true, counters.read));
  auto* ws = utils::CachedCast<TcpConn>(UnwrapCounted(w, false, counters.write));
  if (rs && ws) {
    res = co_await CopySplice(*ws, *rs, ex, counters);
    res.value() += total;
    co_return res;
  }
#endif
  IoResult own;
  bool copied = co_await CopyItself(r, w, own);
  if (copied) {
    own.value() += total;
    co_return own;
  }
  if (auto* rw = utils::CachedCast<ReadWaiter>(r); rw && !rw->InitializeReadWaiter({})) {
    res = co_await CopyWaiting(*w, *rw, ex);
  } else {
    res = co_await CopyBuffers(*w, *r, ex);
  }
  res.value() += total;
  co_return res;
}

}  // namespace ostrel::net
