/*
 * Runs HTTP/2 sessions over a connection, with nghttp2 keeping the protocol state. One coroutine
 * reads bytes into nghttp2, whose callbacks fill the streams, and another sends the frames nghttp2
 * has queued. Stream methods change buffers and flags under the session's mutex, kick the writer,
 * and wait on notifiers with the mutex released. nghttp2 does no locking of its own, so while the
 * loops run, calls on its session are made under that mutex. When the session fails, its streams
 * are ended and waiters are woken to look at the state again.
 */
#include "core/kernel/transport/http/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/session_end.hpp"
#include "core/kernel/transport/http/session_stream.hpp"

namespace ostrel::transport::http::h2 {

// Returns the first match and compares exactly, so name must be in lower case, as HTTP/2 sends it.
// An absent field and an empty value give the same result.
std::string Find(const HeaderList& h, std::string_view name) {
  for (const auto& f : h)
    if (f.name == name) return f.value;
  return {};
}

namespace {

using detail::Notifier;
using detail::NotifierPtr;
using buf::TakeBuffered;

// Bytes a stream buffers for sending before Write waits.
constexpr std::size_t kSendHigh = 256 * 1024;
// What one writer round hands to the connection at most.
constexpr std::size_t kWriteBatch = 64 * 1024;

NotifierPtr newNotifier() { return std::make_shared<Notifier>(); }

class SessionImpl;

// The state fields are guarded by the session's mu, since both the owner's calls and the nghttp2
// callbacks change them. nghttp2 holds raw pointers to this object; the entry in streams_ keeps it
// alive until onStreamClose clears the pointer.
class StreamImpl final : public detail::SessionStream<Stream, SessionImpl> {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> s, bool server) : SessionStream(std::move(s)), server_(server) {}

  std::int32_t Id() const override { return id; }
  const HeaderList& Request() const override { return request; }
  Task<errors::Result<HeaderList>> Response() override;
  Error Respond(HeaderList head, bool endStream) override;
  Task<void> Closed() override;

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  Error CloseWrite() override;
  void Close() override;

  // Under the session's lock.
  Error closedError() const;

  bool server_;
  // Stays -1 until nghttp2 has given a number; Close sends a reset only for an id above 0.
  std::int32_t id = -1;
  // building collects the header block being received; onFrameRecv moves it to request or response
  // once the block is complete.
  HeaderList request, response, building;
  std::size_t buildingBytes = 0;
  bool responseReady = false;
  bool responded = false;
  bool remoteEnd = false;
  // The unsent bytes are those from outPos on. readData moves outPos forward instead of erasing
  // after a frame.
  std::string out;
  std::size_t outPos = 0;
  // Further writes are refused, and END_STREAM goes out after the bytes still in out.
  bool localEnd = false;
  // readData had nothing to give, so nghttp2 stopped asking. Whoever then adds data or sets
  // localEnd must call nghttp2_session_resume_data, or the stream stalls.
  bool deferred = false;
  bool hasProvider = false;
  bool closed = false;
  // We have queued a reset: data that still arrives is dropped, and closedError reports a local
  // close.
  bool resetByUs = false;
  bool resetAfterEnd = false;  // closed with data still to send: reset once it is out
  bool endSent = false;
  std::uint32_t errorCode = 0;
  Error sessErr;
  // Wakes both Response and Closed. They test the state again after a wake, so one notifier can
  // serve the two.
  NotifierPtr head = newNotifier();
};

// Lives in a shared_ptr: the loops and handlers hold a reference while they run, except idleLoop,
// which holds a weak one and so does not lengthen the session's life.
class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(net::ConnPtr conn, bool server, Handler handler, Options o)
      : conn_(std::move(conn)), server_(server), handler_(std::move(handler)), opt_(o) {}
  ~SessionImpl() override {
    if (s_) nghttp2_session_del(s_);
  }

  Error init();
  void start();

  errors::Result<StreamPtr> Open(HeaderList request, bool endStream) override;
  Task<Error> Ping(Duration timeout) override;
  bool Usable() const override {
    std::lock_guard lk(mu);
    return !dead_ && !goaway_;
  }
  std::size_t ActiveStreams() const override {
    std::lock_guard lk(mu);
    return streams_.size();
  }
  bool PeerAllowsExtendedConnect() const override {
    std::lock_guard lk(mu);
    return peerConnect_;
  }
  Task<Error> Ready() override;
  void Close() override { fail(errors::NetClosed()); }
  Task<Error> Wait() override;

  // Must follow a change that gives nghttp2 something to send, because writeLoop sleeps after an
  // empty round.
  void kick() { writeN_->Notify(); }
  void fail(Error e);
  std::vector<nghttp2_nv> nva(const HeaderList& h);

  static Task<void> readLoop(std::shared_ptr<SessionImpl> self);
  static Task<void> writeLoop(std::shared_ptr<SessionImpl> self);
  static Task<void> healthLoop(std::shared_ptr<SessionImpl> self);
  static Task<void> idleLoop(std::weak_ptr<SessionImpl> weak);
  static Task<void> runHandler(std::shared_ptr<SessionImpl> self, std::shared_ptr<StreamImpl> st);

  // nghttp2 callbacks
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* u);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                         void* u);
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* u);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u);
  static ssize_t readData(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* src, void*);

  // Not recursive: the nghttp2 callbacks run with it held and must not lock it, and fail, which
  // hands it to EndStreams, is called with it released.
  mutable std::mutex mu;
  nghttp2_session* s_ = nullptr;
  net::ConnPtr conn_;
  bool server_;
  Handler handler_;
  Options opt_;
  std::map<std::int32_t, std::shared_ptr<StreamImpl>> streams_;
  // Requests completed inside a callback wait here until readLoop has released mu and can start
  // their handlers.
  std::vector<std::shared_ptr<StreamImpl>> newRequests_;
  bool dead_ = false, goaway_ = false, peerSettings_ = false, peerConnect_ = false;
  Error err_;
  // Pings are numbered from 1; a waiter is done when pingAcked_ reaches its own number.
  std::uint64_t pingSent_ = 0, pingAcked_ = 0;
  TimePoint lastRecv_ = Clock::now();
  TimePoint idleSince_ = Clock::now();  // when the last open stream ended
  NotifierPtr writeN_ = newNotifier(), readyN_ = newNotifier(), pingN_ = newNotifier(), doneN_ = newNotifier();
};

// --- session ------------------------------------------------------------

Error SessionImpl::init() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
  nghttp2_option* op = nullptr;
  nghttp2_option_new(&op);
  // Windows follow what the application has read (nghttp2_session_consume).
  nghttp2_option_set_no_auto_window_update(op, 1);
  nghttp2_option_set_max_send_header_block_length(op, 256 * 1024);
  int rv = server_ ? nghttp2_session_server_new2(&s_, cb, this, op) : nghttp2_session_client_new2(&s_, cb, this, op);
  // nghttp2 has copied the options and callbacks, so both are freed here, before rv is tested, and
  // do not leak on failure.
  nghttp2_option_del(op);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return Errorf("http2: %s", std::string(nghttp2_strerror(rv)));
  std::vector<nghttp2_settings_entry> settings = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opt_.streamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, opt_.maxHeaderListSize},
  };
  if (server_) {
    settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opt_.maxConcurrentStreams});
    if (opt_.enableConnectProtocol) settings.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
  } else {
    // onBeginHeaders makes streams for requests alone, so a client has no place for pushed streams
    // and turns push off.
    settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  }
  rv = nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // The settings above size stream windows; the connection window starts at 65,535 bytes by the
  // standard and grows by a WINDOW_UPDATE on stream 0. A connWindow of 1,048,576 adds 983,041
  // bytes. The value must fit in a signed 32-bit integer.
  if (rv == 0 && opt_.connWindow > 65535)
    rv = nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(opt_.connWindow));
  if (rv != 0) return Errorf("http2: %s", std::string(nghttp2_strerror(rv)));
  return {};
}

// shared_from_this needs an owning shared_ptr, so this cannot happen in the constructor. init must
// have succeeded before, because the loops use s_.
void SessionImpl::start() {
  auto self = shared_from_this();
  Executor ex = conn_->GetExecutor();
  rt::Spawn(ex, readLoop(self), "http2.read");
  rt::Spawn(ex, writeLoop(self), "http2.write");
  if (opt_.pingIdle > Duration::zero()) rt::Spawn(ex, healthLoop(self), "http2.health");
  if (!server_ && opt_.idleClose > Duration::zero()) rt::Spawn(ex, idleLoop(self), "http2.idle");
}

// The entries point into h, so h must stay unchanged until the submit call returns. With these
// flags nghttp2 copies names and values, which is why Open may move the list afterwards.
std::vector<nghttp2_nv> SessionImpl::nva(const HeaderList& h) {
  std::vector<nghttp2_nv> out;
  out.reserve(h.size());
  for (const auto& f : h) {
    out.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                             f.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return out;
}

// The state changes before the notifiers fire, so a woken coroutine finds the session dead and
// returns instead of waiting again.
void SessionImpl::fail(Error e) {
  auto streams = net::EndStreams(mu, dead_, err_, streams_, e, [](StreamImpl& st) { st.head->Notify(); });
  if (!streams) return;
  conn_->Close();
  writeN_->Notify();
  readyN_->Notify();
  pingN_->Notify();
  doneN_->Notify();
}

errors::Result<StreamPtr> SessionImpl::Open(HeaderList request, bool endStream) {
  if (server_) return {nullptr, Error::New("http2: a server session opens no streams")};
  auto st = std::make_shared<StreamImpl>(shared_from_this(), false);
  {
    // Submitting, setting the id and entering the stream in streams_ share one lock, so the writer
    // cannot send the request before callbacks are able to find the stream.
    std::lock_guard lk(mu);
    if (dead_) return {nullptr, err_ ? err_ : errors::NetClosed()};
    if (goaway_) return {nullptr, Error::New("http2: server sent GOAWAY")};
    auto v = nva(request);
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = readData;
    // Without a provider nghttp2 puts END_STREAM on the HEADERS frame; with one the stream stays
    // open and readData supplies the body.
    std::int32_t id = nghttp2_submit_request(s_, nullptr, v.data(), v.size(), endStream ? nullptr : &prd, st.get());
    if (id < 0) return {nullptr, Errorf("http2: %s", std::string(nghttp2_strerror(id)))};
    st->id = id;
    st->request = std::move(request);
    st->localEnd = endStream;
    st->hasProvider = !endStream;
    streams_[id] = st;
  }
  kick();
  return {st, {}};
}

Task<Error> SessionImpl::Ping(Duration timeout) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(mu);
    if (dead_) co_return err_ ? err_ : errors::NetClosed();
    seq = ++pingSent_;
    std::array<std::uint8_t, 8> opaque{};
    // Stored high byte first and read back the same way in onFrameRecv: 258 becomes six zero
    // bytes, then 1 and 2.
    for (int i = 0; i < 8; ++i) opaque[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, opaque.data());
  }
  kick();
  TimePoint deadline = Clock::now() + timeout;
  // Arranges a wake-up at the deadline, since a silent peer would not cause one.
  pingN_->NotifyAt(conn_->GetExecutor(), deadline);
  for (;;) {
    {
      std::lock_guard lk(mu);
      // Tested before the deadline, so an answer that came just in time counts. The ack of a later
      // ping satisfies this one too.
      if (pingAcked_ >= seq) co_return Error{};
      if (dead_) co_return err_ ? err_ : errors::NetClosed();
    }
    if (Clock::now() >= deadline) co_return Error::New("http2: ping timed out");
    co_await pingN_->Wait();
  }
}

// Waits for the peer's first SETTINGS; until then PeerAllowsExtendedConnect reports false whatever
// the peer supports. A dead session gives its error even if the settings had come.
Task<Error> SessionImpl::Ready() {
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (dead_) co_return err_ ? err_ : errors::NetClosed();
      if (peerSettings_) co_return Error{};
    }
    co_await readyN_->Wait();
  }
}

Task<Error> SessionImpl::Wait() {
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (dead_) co_return err_;
    }
    co_await doneN_->Wait();
  }
}

Task<void> SessionImpl::readLoop(std::shared_ptr<SessionImpl> self) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    IoResult r = co_await self->conn_->Read(buf);
    // Bytes are handled before the read error, so frames that arrive together with EOF still reach
    // their streams.
    if (r.value() > 0) {
      std::vector<std::shared_ptr<StreamImpl>> started;
      Error perr;
      {
        std::lock_guard lk(self->mu);
        if (self->dead_) break;
        self->lastRecv_ = Clock::now();
        // Runs the callbacks below with mu held, which is why they change stream state without
        // locking.
        ssize_t rv = nghttp2_session_mem_recv(self->s_, reinterpret_cast<const std::uint8_t*>(buf.data()), r.value());
        if (rv < 0) perr = Errorf("http2: %s", std::string(nghttp2_strerror(static_cast<int>(rv))));
        started.swap(self->newRequests_);
      }
      for (auto& st : started) rt::Spawn(self->conn_->GetExecutor(), runHandler(self, st), "http2.handler");
      // Received frames can queue replies, such as SETTINGS and PING acks, that need the writer.
      self->kick();
      if (perr) {
        // Let a GOAWAY out before the connection goes.
        co_await rt::Sleep(std::chrono::milliseconds(50));
        self->fail(perr);
        break;
      }
    }
    if (r.err()) {
      self->fail(r.err().Is(errors::EOF_()) ? Error::New("http2: connection closed by peer") : r.err());
      break;
    }
  }
}

Task<void> SessionImpl::writeLoop(std::shared_ptr<SessionImpl> self) {
  std::string batch;
  for (;;) {
    bool finished = false;
    Error err;
    batch.clear();
    {
      std::lock_guard lk(self->mu);
      if (self->dead_) break;
      // The size is tested before a chunk is added, so a batch can pass kWriteBatch by part of its
      // last chunk. The chunk is copied because nghttp2 reuses the memory on the next call.
      while (batch.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(self->s_, &data);
        if (n < 0) {
          err = Errorf("http2: %s", std::string(nghttp2_strerror(static_cast<int>(n))));
          break;
        }
        if (n == 0) break;
        batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      // nghttp2 wants neither direction once the session is over, for instance after a GOAWAY when
      // no streams are left.
      if (batch.empty() && !nghttp2_session_want_read(self->s_) && !nghttp2_session_want_write(self->s_))
        finished = true;
    }
    // Written with mu released, so streams can go on while the connection is slow. An error from
    // the loop above is handled after this, so frames made before it still go out.
    if (!batch.empty()) {
      IoResult w = co_await self->conn_->Write(std::as_bytes(std::span(batch.data(), batch.size())));
      if (w.err()) {
        self->fail(w.err());
        break;
      }
    }
    if (err) {
      self->fail(err);
      break;
    }
    if (finished) {
      self->fail(self->goaway_ ? Error::New("http2: session ended by GOAWAY") : errors::NetClosed());
      break;
    }
    // After a sent batch more frames may be ready, so the loop waits only when a round produced
    // nothing.
    if (batch.empty()) co_await self->writeN_->Wait();
  }
}

Task<void> SessionImpl::healthLoop(std::shared_ptr<SessionImpl> self) {
  for (;;) {
    TimePoint next;
    {
      std::lock_guard lk(self->mu);
      if (self->dead_) co_return;
      // Received bytes put the ping off: with pingIdle at 30 s and the last bytes at second 10 it
      // is due at 40, but bytes at 35 move it to 65. The ping's own ack counts as received bytes
      // as well.
      next = self->lastRecv_ + self->opt_.pingIdle;
    }
    if (Clock::now() < next) {
      co_await rt::Sleep(next - Clock::now());
      continue;
    }
    Error e = co_await self->Ping(self->opt_.pingTimeout);
    if (e) {
      self->fail(Errorf("http2: health check: %w", e));
      co_return;
    }
  }
}

Task<void> SessionImpl::idleLoop(std::weak_ptr<SessionImpl> weak) {
  for (;;) {
    TimePoint due;
    {
      // The strong reference lives in this block alone, so the sleep below does not hold the
      // session. lk is declared after self and so unlocks before self can free the mutex.
      auto self = weak.lock();
      if (!self) co_return;
      std::lock_guard lk(self->mu);
      if (self->dead_) co_return;
      // With streams open, the due time is a full idleClose from now, so the loop sleeps and looks
      // again. Otherwise it counts from idleSince_: a last stream ended at second 100 and an
      // idleClose of 60 s give 160.
      due = (self->streams_.empty() ? self->idleSince_ : Clock::now()) + self->opt_.idleClose;
    }
    if (Clock::now() < due) {
      co_await rt::Sleep(due - Clock::now());
      continue;
    }
    if (auto self = weak.lock()) self->fail(Error::New("http2: idle connection closed"));
    co_return;
  }
}

Task<void> SessionImpl::runHandler(std::shared_ptr<SessionImpl> self, std::shared_ptr<StreamImpl> st) {
  co_await self->handler_(st);
  bool answer = false;
  {
    // A handler that returns without responding would leave the client waiting, so the stream is
    // answered with 500 and ended. Respond tests the flags again, as the lock is released in
    // between.
    std::lock_guard lk(self->mu);
    answer = !st->responded && !st->closed;
  }
  if (answer) (void)st->Respond({{":status", "500"}}, true);  // a stream that cannot be answered is gone
}

// Creates the server's stream object when a request's headers begin, so onHeader has a place for
// the fields. Trailers belong to an existing stream and are passed over; a client's streams come
// from Open.
int SessionImpl::onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<SessionImpl*>(u);
  if (!self->server_ || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<StreamImpl>(self->shared_from_this(), true);
  st->id = f->hd.stream_id;
  st->hasProvider = false;
  self->streams_[st->id] = st;
  nghttp2_session_set_stream_user_data(s, st->id, st.get());
  return 0;
}

int SessionImpl::onHeader(nghttp2_session* s, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                          const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* u) {
  auto* self = static_cast<SessionImpl*>(u);
  auto* st = static_cast<StreamImpl*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (!st) return 0;
  // HTTP/2 counts 32 extra bytes per field: ":status" with "200" is 7 + 3 + 32 = 42. Past the
  // limit, the returned code makes nghttp2 reset this stream and keep the session.
  st->buildingBytes += namelen + valuelen + 32;
  if (st->buildingBytes > self->opt_.maxHeaderListSize) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  st->building.push_back({std::string(reinterpret_cast<const char*>(name), namelen),
                          std::string(reinterpret_cast<const char*>(value), valuelen)});
  return 0;
}

int SessionImpl::onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<SessionImpl*>(u);
  switch (f->hd.type) {
    case NGHTTP2_SETTINGS:
      // An ack answers our own settings and carries no values, so it must not count as the peer's.
      if (!(f->hd.flags & NGHTTP2_FLAG_ACK)) {
        self->peerSettings_ = true;
        self->peerConnect_ = nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
        self->readyN_->Notify();
      }
      return 0;
    case NGHTTP2_PING:
      if (f->hd.flags & NGHTTP2_FLAG_ACK) {
        std::uint64_t seq = 0;
        for (int i = 0; i < 8; ++i) seq = seq << 8 | f->ping.opaque_data[i];
        self->pingAcked_ = std::max(self->pingAcked_, seq);
        self->pingN_->Notify();
      }
      return 0;
    case NGHTTP2_GOAWAY:
      // Open refuses new streams from here on, while those already running continue.
      self->goaway_ = true;
      return 0;
    default:
      break;
  }
  auto* st = static_cast<StreamImpl*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (!st) return 0;
  if (f->hd.type == NGHTTP2_HEADERS) {
    if (self->server_ && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st->request = std::move(st->building);
      self->newRequests_.push_back(std::static_pointer_cast<StreamImpl>(st->shared_from_this()));
    } else if (!self->server_) {
      std::string status = Find(st->building, ":status");
      // An interim reply such as 100 or 103 is dropped and the wait goes on for the final one; 101
      // is let through. Headers after the response are trailers, and responseReady makes them be
      // dropped too.
      if (!st->responseReady && !(status.size() == 3 && status[0] == '1' && status != "101")) {
        st->response = std::move(st->building);
        st->responseReady = true;
        st->head->Notify();
      }
    }
    st->building.clear();
    st->buildingBytes = 0;
  }
  if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    // May be set with bytes still in the buffer; Read hands those out before it reports EOF.
    st->remoteEnd = true;
    st->readable->Notify();
  }
  return 0;
}

int SessionImpl::onDataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void*) {
  auto* st = static_cast<StreamImpl*>(nghttp2_session_get_stream_user_data(s, id));
  // Bytes nobody will read are credited back at once. Otherwise they would stay charged to the
  // connection window and in time hold up the other streams. Bytes kept below are credited as Read
  // takes them.
  if (!st || st->resetByUs) {
    nghttp2_session_consume(s, id, len);
    return 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->readable->Notify();
  return 0;
}

int SessionImpl::onStreamClose(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* u) {
  auto* self = static_cast<SessionImpl*>(u);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  // Keeps the object alive past the erase, which may drop the last other reference.
  std::shared_ptr<StreamImpl> st = it->second;
  self->streams_.erase(it);
  if (self->streams_.empty()) self->idleSince_ = Clock::now();
  nghttp2_session_set_stream_user_data(s, id, nullptr);
  st->closed = true;
  st->errorCode = code;
  st->readable->Notify();
  st->writable->Notify();
  st->head->Notify();
  return 0;
}

int SessionImpl::onFrameSend(nghttp2_session* s, const nghttp2_frame* f, void*) {
  if ((f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  auto* st = static_cast<StreamImpl*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (!st) return 0;
  st->endSent = true;
  // Second half of Close: our end is out, so a peer that is still sending is told to stop. If it
  // has ended too, the stream closes by itself.
  if (st->resetAfterEnd && !st->remoteEnd) {
    st->resetByUs = true;
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  }
  return 0;
}

ssize_t SessionImpl::readData(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* src, void*) {
  auto* st = static_cast<StreamImpl*>(src->ptr);
  // nghttp2 calls this from nghttp2_session_mem_send in writeLoop, so mu is already held.
  std::size_t avail = st->out.size() - st->outPos;
  if (avail == 0) {
    if (st->localEnd) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(avail, length);
  std::memcpy(buf, st->out.data() + st->outPos, n);
  st->outPos += n;
  if (st->outPos == st->out.size()) {
    st->out.clear();
    st->outPos = 0;
    // END_STREAM rides on the frame with the last bytes, which saves an empty DATA frame.
    if (st->localEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (st->outPos > kSendHigh) {
    // Drops the sent prefix once it passes 256 KiB. Without this, a writer that keeps the buffer
    // from running empty would make it grow on and on; erasing after every frame would copy far
    // more.
    st->out.erase(0, st->outPos);
    st->outPos = 0;
  }
  st->writable->Notify();
  return static_cast<ssize_t>(n);
}

// --- stream -------------------------------------------------------------

Error StreamImpl::closedError() const {
  // The order matters: a session error outranks the stream's own causes, and our own reset also
  // leaves a nonzero errorCode, so it must be tested before the peer's.
  if (sessErr) return sessErr;
  if (resetByUs) return errors::NetClosed();
  if (errorCode != 0) return Errorf("http2: stream reset by peer (code %d)", errorCode);
  return errors::EOF_();
}

Task<errors::Result<HeaderList>> StreamImpl::Response() {
  for (;;) {
    {
      std::lock_guard lk(sess_->mu);
      // Tested before closed, so a response that came before the stream ended is still returned.
      // It is copied, so later calls get it too.
      if (responseReady) co_return errors::Result<HeaderList>{response, Error{}};
      if (closed) {
        Error e = closedError();
        if (e.Is(errors::EOF_())) e = Error::New("http2: stream ended without a response");
        co_return errors::Result<HeaderList>{HeaderList{}, e};
      }
    }
    co_await head->Wait();
  }
}

Task<void> StreamImpl::Closed() {
  for (;;) {
    {
      std::lock_guard lk(sess_->mu);
      if (closed) co_return;
    }
    co_await head->Wait();
  }
}

Error StreamImpl::Respond(HeaderList h, bool endStream) {
  {
    std::lock_guard lk(sess_->mu);
    if (!server_) return Error::New("http2: a client stream sends no response");
    if (responded) return Error::New("http2: response already sent");
    if (closed) return closedError();
    auto v = sess_->nva(h);
    nghttp2_data_provider prd{};
    prd.source.ptr = this;
    prd.read_callback = SessionImpl::readData;
    // Bytes written before the response are already in out, and an earlier CloseWrite has set
    // localEnd; readData picks up both once the provider is submitted.
    int rv = nghttp2_submit_response(sess_->s_, id, v.data(), v.size(), endStream ? nullptr : &prd);
    if (rv != 0) return Errorf("http2: %s", std::string(nghttp2_strerror(rv)));
    responded = true;
    hasProvider = !endStream;
    if (endStream) localEnd = true;
  }
  sess_->kick();
  return {};
}

Task<IoResult> StreamImpl::Read(std::span<std::byte> p) {
  if (p.empty()) co_return IoResult{};
  for (;;) {
    IoResult res;
    bool done = false, consumed = false;
    {
      std::lock_guard lk(sess_->mu);
      // Buffered bytes come ahead of the end, an error or a passed deadline, so what has arrived
      // is not lost. Taking them credits the flow-control windows, and the kick below lets the
      // WINDOW_UPDATE out.
      if (inPos < in.size()) {
        std::size_t n = TakeBuffered(in, inPos, p);
        if (!sess_->dead_) nghttp2_session_consume(sess_->s_, id, n);
        res.value() = n;
        done = consumed = true;
      } else if (remoteEnd) {
        res.err() = errors::EOF_();
        done = true;
      } else if (closed) {
        res.err() = closedError();
        done = true;
      } else if (readDl != TimePoint{} && Clock::now() >= readDl) {
        res.err() = errors::DeadlineExceeded();
        done = true;
      }
    }
    if (consumed) sess_->kick();
    if (done) co_return res;
    co_await readable->Wait();
  }
}

// Returns once p is buffered, not once it is sent. On an error the count tells how many bytes were
// taken before it.
Task<IoResult> StreamImpl::Write(std::span<const std::byte> p) {
  std::size_t sent = 0;
  while (sent < p.size()) {
    Error err;
    bool wait = false;
    {
      std::lock_guard lk(sess_->mu);
      // A stream that ended in order is EOF to a reader, but a writer gets ClosedPipe for the same
      // state.
      if (closed) err = closedError().Is(errors::EOF_()) ? errors::ClosedPipe() : closedError();
      else if (localEnd) err = errors::ClosedPipe();
      else if (writeDl != TimePoint{} && Clock::now() >= writeDl) err = errors::DeadlineExceeded();
      else if (out.size() - outPos < kSendHigh) {
        // Fills the buffer up to 256 KiB: with 200 KiB unsent, a write of 100 KiB adds 56 now and
        // the other 44 after readData has made room.
        std::size_t take = std::min(p.size() - sent, kSendHigh - (out.size() - outPos));
        out.append(reinterpret_cast<const char*>(p.data()) + sent, take);
        sent += take;
        if (deferred && hasProvider) {
          nghttp2_session_resume_data(sess_->s_, id);
          deferred = false;
        }
      } else {
        wait = true;
      }
    }
    if (err) co_return IoResult{sent, err};
    sess_->kick();
    if (wait) co_await writable->Wait();
  }
  co_return IoResult{sent, {}};
}

Error StreamImpl::CloseWrite() {
  {
    std::lock_guard lk(sess_->mu);
    if (closed || localEnd) return {};
    localEnd = true;
    // There is no provider before the response, so the end waits in localEnd until Respond submits
    // one.
    if (server_ && !responded) return {};
    // Needed even with no bytes left, because readData must be called again to report the end.
    if (deferred && hasProvider) {
      nghttp2_session_resume_data(sess_->s_, id);
      deferred = false;
    }
  }
  sess_->kick();
  return {};
}

void StreamImpl::Close() {
  {
    std::lock_guard lk(sess_->mu);
    if (closed) return;
    // Our side still has something to send: either bytes are left, or the end has not been marked
    // yet.
    const bool pending = hasProvider && !endSent && (outPos < out.size() || !localEnd);
    if (pending && !sess_->dead_ && (!server_ || responded)) {
      // What was written still goes out, ended; the reset follows it.
      localEnd = true;
      resetAfterEnd = true;
      if (deferred) {
        nghttp2_session_resume_data(sess_->s_, id);
        deferred = false;
      }
    } else if (!(localEnd && remoteEnd) && !sess_->dead_ && id > 0) {
      // Reached when nothing is pending or the server has not answered: the stream is cancelled at
      // once, unless both sides have ended. closed is not set here but in onStreamClose.
      resetByUs = true;
      nghttp2_submit_rst_stream(sess_->s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    readable->Notify();
    writable->Notify();
  }
  sess_->kick();
}

SessionPtr newSession(net::ConnPtr conn, bool server, Handler h, Options o) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), server, std::move(h), o);
  // A failed init still returns a session object, ended with the error, so callers get no null and
  // learn of the failure from calls such as Open or Ready.
  if (Error e = s->init()) {
    s->fail(e);
    return s;
  }
  s->start();
  return s;
}

}  // namespace

// The empty handler is not called, because newRequests_ is filled only on a server.
SessionPtr NewClient(net::ConnPtr conn, Options o) { return newSession(std::move(conn), false, {}, o); }
SessionPtr NewServer(net::ConnPtr conn, Handler handler, Options o) {
  return newSession(std::move(conn), true, std::move(handler), o);
}

}  // namespace ostrel::transport::http::h2
