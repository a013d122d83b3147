/*
 * Runs many byte streams over one connection in smux or yamux framing. Outgoing data and control
 * frames are encoded into one queue that a single write loop drains, so frames reach the wire in
 * the order they were queued. A read loop parses incoming frames and hands them to dispatch, which
 * fills stream buffers, raises send windows and queues replies. Session and stream state, the
 * queue included, is guarded by the session's one mutex, and waiting is done outside it on
 * notifiers. Whoever queues a frame must see that the write loop is notified afterwards, or the
 * frame may sit there.
 */
#include "core/kernel/transport/mux/mux.hpp"

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/session_end.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/transport/http/session_stream.hpp"

namespace ostrel::transport::mux {

namespace {

using transport::http::detail::Notifier;
using transport::http::detail::NotifierPtr;
using buf::TakeBuffered;

// smux commands
constexpr std::uint8_t kSYN = 0, kFIN = 1, kPSH = 2, kNOP = 3, kUPD = 4;
// yamux types and flags
constexpr std::uint8_t kData = 0, kWindow = 1, kPing = 2, kGoAway = 3;
constexpr std::uint16_t fSYN = 1, fACK = 2, fFIN = 4, fRST = 8;

// Stream writes wait once this much is queued; control frames are queued regardless. The test
// comes before a frame is added, so the queue can pass the mark.
constexpr std::size_t kQueueHigh = 1 << 20;        // bytes waiting for the connection
constexpr std::uint32_t kYamuxMaxData = 16 << 20;  // a data frame no peer window allows
constexpr std::uint32_t kYamuxInitialWindow = 256 * 1024;
constexpr std::uint64_t kPeerFirstWindow = 256 * 1024;

// Shifting bytes together makes host byte order and alignment irrelevant: 01 02 00 00 gives 513.
std::uint32_t le32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8 |
         std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[3]) << 24;
}
// Most significant byte first: 00 04 00 00 gives 262144.
std::uint32_t be32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) << 24 | std::to_integer<std::uint32_t>(p[1]) << 16 |
         std::to_integer<std::uint32_t>(p[2]) << 8 | std::to_integer<std::uint32_t>(p[3]);
}
void putLE32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}
void putBE32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (24 - 8 * i));
}

}  // namespace

// Fills h before checking it, so h is meaningful only when the result is positive. Nothing is
// consumed; the caller advances by the returned size. In yamux, 00 01 00 01, 00 00 00 03, 00 00 00
// 00 reads as a window frame with SYN for stream 3.
int ParseFrameHeader(Protocol p, std::span<const std::byte> in, FrameHeader& h) {
  if (p == Protocol::Yamux) {
    if (in.size() < kYamuxHeader) return 0;
    h.version = std::to_integer<std::uint8_t>(in[0]);
    h.type = std::to_integer<std::uint8_t>(in[1]);
    h.flags = static_cast<std::uint16_t>(std::to_integer<unsigned>(in[2]) << 8 | std::to_integer<unsigned>(in[3]));
    h.sid = be32(in.data() + 4);
    h.length = be32(in.data() + 8);
    if (h.version != 0 || h.type > kGoAway) return -1;
    // Bounds what readLoop collects for one frame, since the length is a 32-bit number chosen by
    // the peer. Window, ping and go-away lengths are values and stay unlimited.
    if (h.type == kData && h.length > kYamuxMaxData) return -1;
    return static_cast<int>(kYamuxHeader);
  }
  if (in.size() < kSmuxHeader) return 0;
  h.version = std::to_integer<std::uint8_t>(in[0]);
  h.type = std::to_integer<std::uint8_t>(in[1]);
  h.flags = 0;
  // smux lengths are 16 bits, low byte first: 00 80 is 32768.
  h.length = std::to_integer<std::uint32_t>(in[2]) | std::to_integer<std::uint32_t>(in[3]) << 8;
  h.sid = le32(in.data() + 4);
  const std::uint8_t want = p == Protocol::SmuxV1 ? 1 : 2;
  if (h.version != want || h.type > (want == 1 ? kNOP : kUPD)) return -1;
  // dispatch reads 8 payload bytes of an update without looking at the size, so it has to be
  // settled here.
  if (h.type == kUPD && h.length != 8) return -1;
  return static_cast<int>(kSmuxHeader);
}

// Writes the version that p implies and ignores h.version. out needs room for 12 bytes in yamux
// and 8 in smux. A smux length keeps only its low 16 bits, so maxFrame must not exceed 65535
// there.
std::size_t EncodeFrameHeader(Protocol p, const FrameHeader& h, std::byte* out) {
  if (p == Protocol::Yamux) {
    out[0] = std::byte{0};
    out[1] = std::byte(h.type);
    out[2] = std::byte(h.flags >> 8);
    out[3] = std::byte(h.flags);
    putBE32(out + 4, h.sid);
    putBE32(out + 8, h.length);
    return kYamuxHeader;
  }
  out[0] = std::byte(p == Protocol::SmuxV1 ? 1 : 2);
  out[1] = std::byte(h.type);
  out[2] = std::byte(h.length);
  out[3] = std::byte(h.length >> 8);
  putLE32(out + 4, h.sid);
  return kSmuxHeader;
}

bool HasPayload(Protocol p, const FrameHeader& h) { return p != Protocol::Yamux || h.type == kData; }

namespace {

class SessionImpl;

// A stream ends in halves: localFin stops writing, remoteFin marks the peer's end, and both
// together, or a reset, take it out of the session's map. A closed smux stream can still be in the
// map, waiting for the peer's FIN.
class StreamImpl final : public transport::http::detail::SessionStream<Stream, SessionImpl> {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> s, std::uint32_t id, std::uint64_t window)
      : SessionStream(std::move(s)), id_(id), sendWindow(window) {}
  std::uint32_t Id() const override { return id_; }
  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  Error CloseWrite() override;
  void Close() override;

  std::uint32_t id_;
  // Under the session's lock.
  bool remoteFin = false, localFin = false, closed = false, reset = false;
  // When set, Read and Write report this in place of their plain closed errors.
  Error sessErr;
  std::uint64_t sendWindow;     // yamux: bytes we may still send; smux v2: the peer's window
  std::uint64_t written = 0;    // smux v2
  std::uint64_t peerConsumed = 0;
  std::uint64_t consumed = 0, reported = 0;  // what we read, and what we told the peer
};

// The loops each hold a shared pointer to the session, so dropping the caller's pointer does not
// end it; Close or a failure does.
class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(net::ConnPtr conn, Options o) : conn_(std::move(conn)), o_(o) {
    // Ids go up by two from here, 1, 3, 5 for the client and 2, 4, 6 for the server, so the two
    // ends cannot pick the same one.
    nextId_ = o.client ? 1 : 2;
    // Holds streams the peer opened until Accept takes them. When it is full, dispatch turns a new
    // stream away.
    auto [tx, rx] = queue::NewChan<StreamPtr>(o.maxStreams);
    acceptTx_ = tx;
    acceptRx_ = rx;
  }

  // Kept out of the constructor because shared_from_this needs a shared_ptr that already owns the
  // object. Keep-alive runs for smux alone, as it sends the smux NOP.
  void start() {
    auto self = shared_from_this();
    rt::Spawn(conn_->GetExecutor(), readLoop(self), "mux.read");
    rt::Spawn(conn_->GetExecutor(), writeLoop(self), "mux.write");
    if (!yamux() && o_.keepAliveInterval.count() > 0) rt::Spawn(conn_->GetExecutor(), keepAlive(self), "mux.keepalive");
  }

  static Task<void> keepAlive(std::shared_ptr<SessionImpl> self) {
    auto lastCheck = Clock::now();
    for (;;) {
      co_await rt::Sleep(self->o_.keepAliveInterval);
      {
        std::lock_guard lk(self->mu);
        if (self->dead_) co_return;
        self->enqueue(FrameHeader{0, kNOP, 0, 0, 0}, {});
      }
      self->writeN_->Notify();
      // heard_ is set by readLoop and cleared by each check. With a 10 s interval and a 30 s
      // timeout, a frame at 5 s lets the check at about 30 s pass; silence after it fails the
      // session at about 60 s.
      if (self->o_.keepAliveTimeout.count() > 0 && Clock::now() - lastCheck >= self->o_.keepAliveTimeout) {
        if (!self->heard_.exchange(false)) {
          self->fail(Error::New("mux: keep-alive timeout"));
          co_return;
        }
        lastCheck = Clock::now();
      }
    }
  }

  // Returns without waiting for the peer. The id is taken and the opening frame queued under one
  // lock, so openings leave in id order and ahead of the stream's data. maxStreams is not applied
  // here.
  errors::Result<StreamPtr> Open() override {
    std::shared_ptr<StreamImpl> st;
    {
      std::lock_guard lk(mu);
      if (dead_) return {nullptr, err_ ? err_ : errors::NetClosed()};
      std::uint32_t id = nextId_;
      nextId_ += 2;
      st = std::make_shared<StreamImpl>(shared_from_this(), id, initialWindow());
      streams_[id] = st;
      if (yamux()) enqueue(FrameHeader{0, kWindow, fSYN, id, 0}, {});
      else enqueue(FrameHeader{0, kSYN, 0, id, 0}, {});
    }
    writeN_->Notify();
    return {st, {}};
  }

  Task<AcceptStreamResult> Accept() override {
    std::optional<StreamPtr> s = co_await acceptRx_.AsyncReceive();
    // No stream means the channel was closed, which fail() does; err_ then holds the reason, if
    // there is one.
    if (!s) {
      std::lock_guard lk(mu);
      co_return AcceptStreamResult{nullptr, err_ ? err_ : errors::NetClosed()};
    }
    co_return AcceptStreamResult{*s, {}};
  }

  std::size_t NumStreams() const override {
    std::lock_guard lk(mu);
    return streams_.size();
  }
  bool IsClosed() const override {
    std::lock_guard lk(mu);
    return dead_;
  }
  void Close() override { fail(errors::NetClosed()); }

  bool yamux() const { return o_.protocol == Protocol::Yamux; }
  bool windowed() const { return o_.protocol != Protocol::SmuxV1; }
  // yamux streams start from the fixed 256 KiB whatever streamWindow says; the option counts only
  // for smux.
  std::uint64_t initialWindow() const { return yamux() ? kYamuxInitialWindow : o_.streamWindow; }

  // Under mu.
  void enqueue(FrameHeader h, std::span<const std::byte> payload) {
    // Sized for the longer yamux header and trimmed at the end. A 100-byte smux payload takes 112
    // bytes, goes in at offset 8 and leaves a 108-byte frame.
    std::string f(kYamuxHeader + payload.size(), '\0');
    // A yamux control frame keeps the length it was given, because there it is a value such as a
    // window increase.
    if (HasPayload(o_.protocol, h)) h.length = static_cast<std::uint32_t>(payload.size());
    std::size_t n = EncodeFrameHeader(o_.protocol, h, reinterpret_cast<std::byte*>(f.data()));
    if (!payload.empty()) std::memcpy(f.data() + n, payload.data(), payload.size());
    f.resize(n + payload.size());
    qBytes_ += f.size();
    q_.push_back(std::move(f));
  }

  // Under mu: tells the peer about what was read, once half a window is due.
  void credit(StreamImpl& st) {
    if (!windowed() || dead_) return;
    // Updates are batched to save frames. With a 1 MiB smux window the threshold is 128 KiB, not
    // 512 KiB; with a 64 KiB window it is 32 KiB.
    std::uint64_t due = st.consumed - st.reported;
    // A smux peer starts from a 256 KiB window whatever ours is, so it must
    // hear from us before that is used up.
    if (due < std::min<std::uint64_t>(initialWindow() / 2, kPeerFirstWindow / 2) && !(st.remoteFin)) return;
    // After the peer's FIN the threshold no longer applies, so zero has to be caught separately.
    if (due == 0) return;
    // yamux reports only the bytes read since the last update, while smux reports the running
    // total together with the window size.
    if (yamux()) {
      enqueue(FrameHeader{0, kWindow, 0, st.id_, static_cast<std::uint32_t>(due)}, {});
    } else {
      std::array<std::byte, 8> v;
      putLE32(v.data(), static_cast<std::uint32_t>(st.consumed));
      putLE32(v.data() + 4, static_cast<std::uint32_t>(o_.streamWindow));
      enqueue(FrameHeader{0, kUPD, 0, st.id_, 8}, v);
    }
    st.reported = st.consumed;
  }

  // Under mu. The map may hold the last reference, so st must not be touched after this call.
  // Bytes already buffered stay in the stream, and a reader that still holds it can drain them.
  void removeIfDone(StreamImpl& st) {
    if ((st.localFin && st.remoteFin) || st.reset) {
      st.closed = true;
      streams_.erase(st.id_);
    }
  }

  // Call without mu held, as the mutex itself is handed to EndStreams. The notifiers wake the
  // write loop, writers waiting for queue space and a paused read loop, so that they see dead_ or
  // the stream's end instead of sleeping on.
  void fail(Error e) {
    auto streams = net::EndStreams(mu, dead_, err_, streams_, e, [](StreamImpl&) {});
    if (!streams) return;
    acceptTx_->Close();
    conn_->Close();
    writeN_->Notify();
    spaceN_->Notify();
    bufN_->Notify();
  }

  static Task<void> writeLoop(std::shared_ptr<SessionImpl> self) {
    std::string batch;
    for (;;) {
      batch.clear();
      {
        std::lock_guard lk(self->mu);
        if (self->dead_) break;
        // Gathers small frames into one connection write. The limit is tested before each frame,
        // so the last one may carry the batch past 256 KiB.
        while (!self->q_.empty() && batch.size() < 256 * 1024) {
          batch += self->q_.front();
          self->qBytes_ -= self->q_.front().size();
          self->q_.pop_front();
        }
      }
      if (batch.empty()) {
        co_await self->writeN_->Wait();
        continue;
      }
      // The batch no longer counts towards qBytes_, so writers may refill the queue while this one
      // is being sent.
      self->spaceN_->Notify();
      IoResult w = co_await self->conn_->Write(std::as_bytes(std::span(batch.data(), batch.size())));
      if (w.err()) {
        self->fail(w.err());
        break;
      }
    }
  }

  // Parses a header, gathers the whole payload, then dispatches. The bytes between r and w are
  // read but not yet parsed, and may hold several frames or part of one.
  static Task<void> readLoop(std::shared_ptr<SessionImpl> self) {
    std::vector<std::byte> buf(64 * 1024);
    std::size_t r = 0, w = 0;
    std::string payload;
    for (;;) {
      FrameHeader h;
      int n = ParseFrameHeader(self->o_.protocol, std::span(buf.data() + r, w - r), h);
      if (n < 0) {
        self->fail(Error::New("mux: invalid frame"));
        co_return;
      }
      if (n == 0) {
        if (r == w) r = w = 0;
        // A partial header at the very end of the buffer is moved to the front to make room: with
        // r = 65531 and w = 65536, five bytes move and w becomes 5.
        if (w == buf.size()) {
          std::memmove(buf.data(), buf.data() + r, w - r);
          w -= r;
          r = 0;
        }
        IoResult res = co_await self->conn_->Read(std::span(buf.data() + w, buf.size() - w));
        w += res.value();
        if (res.value() == 0) {
          self->fail(res.err().Is(errors::EOF_()) ? Error::New("mux: connection closed by peer") : res.err());
          co_return;
        }
        continue;
      }
      r += static_cast<std::size_t>(n);
      self->heard_ = true;
      payload.clear();
      if (HasPayload(self->o_.protocol, h)) {
        // A payload may be larger than buf, so it is collected piece by piece. The connection
        // ending in here is an unexpected EOF, because a frame was cut short.
        while (payload.size() < h.length) {
          if (r == w) {
            r = w = 0;
            IoResult res = co_await self->conn_->Read(buf);
            w = res.value();
            if (res.value() == 0) {
              self->fail(res.err().Is(errors::EOF_()) ? errors::UnexpectedEOF() : res.err());
              co_return;
            }
          }
          std::size_t take = std::min<std::size_t>(h.length - payload.size(), w - r);
          payload.append(reinterpret_cast<const char*>(buf.data() + r), take);
          r += take;
        }
      }
      if (Error e = self->dispatch(h, payload)) {
        self->fail(e);
        co_return;
      }
      // dispatch queues replies and window updates but does not wake the write loop itself.
      self->writeN_->Notify();
      // Without windows the only brake is to stop reading.
      while (!self->windowed()) {
        {
          // smux v1 streams share this one limit, so a stream nobody reads can hold up the others.
          // Read and Close lower buffered_ and notify bufN_ to resume.
          std::lock_guard lk(self->mu);
          if (self->dead_ || self->buffered_ <= self->o_.sessionBuffer) break;
        }
        co_await self->bufN_->Wait();
      }
    }
  }

  // Applies one complete frame under mu. An error is returned for readLoop to pass to fail() once
  // the lock is gone. Frames for unknown streams are ignored.
  Error dispatch(const FrameHeader& h, const std::string& payload) {
    std::lock_guard lk(mu);
    if (dead_) return {};
    auto find = [&]() -> StreamImpl* {
      auto it = streams_.find(h.sid);
      return it == streams_.end() ? nullptr : it->second.get();
    };
    // A repeated SYN gets the existing stream. Null means the limit is reached, locally opened
    // streams included, or the accept channel is full; yamux then answers with RST, while smux
    // drops the SYN and later frames for that id find nothing.
    auto open = [&]() -> StreamImpl* {
      if (StreamImpl* st = find()) return st;
      if (streams_.size() >= o_.maxStreams) return nullptr;
      auto st = std::make_shared<StreamImpl>(shared_from_this(), h.sid, initialWindow());
      streams_[h.sid] = st;
      StreamPtr sp = st;
      if (!acceptTx_->TrySend(sp)) {
        streams_.erase(h.sid);
        return nullptr;
      }
      return st.get();
    };
    auto deliver = [&](StreamImpl* st) {
      if (!st || payload.empty()) return;
      // Data for a smux stream closed here is thrown away but still counted as consumed, so a
      // windowed peer is not left stuck before its FIN.
      if (st->closed) {
        st->consumed += payload.size();
        credit(*st);
        return;
      }
      st->in += payload;
      buffered_ += payload.size();
      st->readable->Notify();
    };
    if (!yamux()) {
      switch (h.type) {
        case kSYN:
          if (!open()) return {};
          return {};
        case kFIN:
          if (StreamImpl* st = find()) {
            st->remoteFin = true;
            st->readable->Notify();
            removeIfDone(*st);
          }
          return {};
        case kPSH:
          deliver(find());
          return {};
        case kNOP:
          return {};
        case kUPD:
          if (StreamImpl* st = find()) {
            const auto* p = reinterpret_cast<const std::byte*>(payload.data());
            // Both values replace the old ones, unlike yamux, where an update is added to the
            // window.
            st->peerConsumed = le32(p);
            st->sendWindow = le32(p + 4);
            st->writable->Notify();
          }
          return {};
      }
      return {};
    }
    switch (h.type) {
      case kPing:
        // A ping request is echoed with its value; a ping without SYN is an answer and needs
        // nothing.
        if (h.flags & fSYN) enqueue(FrameHeader{0, kPing, fACK, 0, h.length}, {});
        return {};
      case kGoAway:
        return Errorf("mux: peer went away (code %d)", h.length);
      default:
        break;
    }
    StreamImpl* st = nullptr;
    if (h.flags & fSYN) {
      st = open();
      if (!st) {
        enqueue(FrameHeader{0, kWindow, fRST, h.sid, 0}, {});
        return {};
      }
      enqueue(FrameHeader{0, kWindow, fACK, h.sid, 0}, {});
    } else {
      st = find();
    }
    if (!st) return {};
    if (h.type == kWindow && h.length > 0) {
      // An increase may come with the SYN itself: 786432 on top of the initial 262144 gives a 1
      // MiB window.
      st->sendWindow += h.length;
      st->writable->Notify();
    }
    if (h.type == kData) {
      if (payload.size() > kYamuxInitialWindow * 64) return Error::New("mux: peer overran the window");
      deliver(st);
    }
    // Flags are handled after the payload, so data arriving in the same frame as a FIN or RST is
    // still delivered. RST wins when both are set.
    if (h.flags & fRST) {
      st->reset = true;
      st->readable->Notify();
      st->writable->Notify();
      removeIfDone(*st);
    } else if (h.flags & fFIN) {
      st->remoteFin = true;
      st->readable->Notify();
      removeIfDone(*st);
    }
    return {};
  }

  mutable std::mutex mu;
  net::ConnPtr conn_;
  Options o_;
  std::uint32_t nextId_;
  std::map<std::uint32_t, std::shared_ptr<StreamImpl>> streams_;
  std::shared_ptr<queue::Chan<StreamPtr>> acceptTx_;
  queue::Receiver<StreamPtr> acceptRx_;
  std::deque<std::string> q_;
  std::size_t qBytes_ = 0;
  // Grows in deliver and shrinks in Read and Close; only the smux v1 brake in readLoop tests it.
  std::size_t buffered_ = 0;
  bool dead_ = false;
  std::atomic<bool> heard_{false};
  Error err_;
  NotifierPtr writeN_ = std::make_shared<Notifier>(), spaceN_ = std::make_shared<Notifier>(),
              bufN_ = std::make_shared<Notifier>();
};

Task<IoResult> StreamImpl::Read(std::span<std::byte> p) {
  if (p.empty()) co_return IoResult{};
  for (;;) {
    IoResult res;
    bool done = false;
    {
      std::lock_guard lk(sess_->mu);
      // Buffered bytes come before every ending, so data that arrived ahead of a reset, FIN or
      // deadline is still handed out.
      if (inPos < in.size()) {
        std::size_t n = TakeBuffered(in, inPos, p);
        consumed += n;
        sess_->buffered_ -= n;
        sess_->credit(*this);
        res.value() = n;
        done = true;
      } else if (reset) {
        res.err() = Error::New("mux: stream reset by peer");
        done = true;
      } else if (remoteFin) {
        res.err() = errors::EOF_();
        done = true;
      } else if (closed) {
        res.err() = sessErr ? sessErr : errors::NetClosed();
        done = true;
      } else if (readDl != TimePoint{} && Clock::now() >= readDl) {
        res.err() = errors::DeadlineExceeded();
        done = true;
      }
    }
    if (done) {
      if (res.value() > 0) {
        // credit may have queued a window update, and the smaller buffer may let a paused smux v1
        // read loop go on.
        sess_->writeN_->Notify();
        sess_->bufN_->Notify();
      }
      co_return res;
    }
    co_await readable->Wait();
  }
}

// Copies p into the session queue frame by frame and returns once all of it is queued, not once it
// is sent. On an error the count tells how much was queued before it. An empty p succeeds whatever
// the stream's state.
Task<IoResult> StreamImpl::Write(std::span<const std::byte> p) {
  std::size_t sent = 0;
  while (sent < p.size()) {
    Error err;
    NotifierPtr wait;
    {
      std::lock_guard lk(sess_->mu);
      if (reset) err = Error::New("mux: stream reset by peer");
      else if (closed || localFin) err = closed && sessErr ? sessErr : errors::ClosedPipe();
      else if (writeDl != TimePoint{} && Clock::now() >= writeDl) err = errors::DeadlineExceeded();
      else if (sess_->qBytes_ >= kQueueHigh) wait = sess_->spaceN_;
      else {
        std::uint64_t allowed = sess_->o_.maxFrame;
        if (sess_->o_.protocol == Protocol::Yamux) allowed = std::min(allowed, sendWindow);
        else if (sess_->o_.protocol == Protocol::SmuxV2) {
          // With a window of 262144, 300000 written and 100000 consumed, 200000 are in flight and
          // a full 32768 frame may go. After it 29376 remain, and after those the writer waits for
          // an update.
          std::uint64_t inflight = written - peerConsumed;
          allowed = inflight >= sendWindow ? 0 : std::min(allowed, sendWindow - inflight);
        }
        if (allowed == 0) {
          wait = writable;
        } else {
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, p.size() - sent));
          if (sess_->yamux()) {
            sess_->enqueue(FrameHeader{0, kData, 0, id_, 0}, p.subspan(sent, n));
            sendWindow -= n;
          } else {
            sess_->enqueue(FrameHeader{0, kPSH, 0, id_, 0}, p.subspan(sent, n));
            written += n;
          }
          sent += n;
        }
      }
    }
    if (err) co_return IoResult{sent, err};
    sess_->writeN_->Notify();
    if (wait) co_await wait->Wait();
  }
  co_return IoResult{sent, {}};
}

// The FIN is queued behind data already written, so the peer gets that first. Reading goes on
// until the peer finishes; a second call does nothing.
Error StreamImpl::CloseWrite() {
  {
    std::lock_guard lk(sess_->mu);
    if (localFin || closed) return {};
    localFin = true;
    if (sess_->yamux()) sess_->enqueue(FrameHeader{0, kWindow, fFIN, id_, 0}, {});
    else sess_->enqueue(FrameHeader{0, kFIN, 0, id_, 0}, {});
    sess_->removeIfDone(*this);
  }
  sess_->writeN_->Notify();
  return {};
}

// Ends both directions and drops unread data. After CloseWrite no further frame is sent, since
// localFin is already set.
void StreamImpl::Close() {
  {
    std::lock_guard lk(sess_->mu);
    if (closed) return;
    if (!localFin) {
      localFin = true;
      // A stream given up before the peer finished: yamux can say so.
      if (sess_->yamux() && !remoteFin) sess_->enqueue(FrameHeader{0, kWindow, fRST, id_, 0}, {});
      else if (sess_->yamux()) sess_->enqueue(FrameHeader{0, kWindow, fFIN, id_, 0}, {});
      else sess_->enqueue(FrameHeader{0, kFIN, 0, id_, 0}, {});
    }
    closed = true;
    // Gives back only the unread part: 5000 bytes buffered with 1200 read returns 3800.
    sess_->buffered_ -= in.size() - inPos;
    in.clear();
    inPos = 0;
    // A smux stream the peer has not finished stays in the map, and in NumStreams, so late data is
    // still credited; the peer's FIN then removes it. yamux forgets the stream at once.
    if (remoteFin || sess_->yamux()) sess_->streams_.erase(id_);
    readable->Notify();
    writable->Notify();
  }
  sess_->writeN_->Notify();
  sess_->bufN_->Notify();
}

}  // namespace

SessionPtr NewSession(net::ConnPtr conn, Options o) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), o);
  s->start();
  return s;
}

}  // namespace ostrel::transport::mux
