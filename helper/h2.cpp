/*
 * Serves one HTTP/2 connection by joining nghttp2, which does no socket work of its own, to an
 * Asio socket. ServeH2 opens a session and runs one loop: finished requests are answered, the
 * frames nghttp2 has queued are written, and only then is more input read. Bytes read go into
 * nghttp2, whose callbacks build up a request for each stream and queue its id once the peer has
 * ended it. Timers and the drain hook act from outside the loop: they queue a frame and cancel a
 * pending read so that it gets sent.
 */
#include "helper/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace talvane::helper {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One request and its reply, kept from the request's header until nghttp2 closes the stream. The
// reply must stay here after Answer returns, because ReadBody copies its body out piece by piece
// later.
struct Stream {
  int32_t id = 0;
  std::string method;
  std::string path;
  WireRequest req;
  // Set before the handler runs; from then on neither a second queue entry nor the time limit
  // touches the stream.
  bool answered = false;
  WireReply reply;
  size_t sent = 0;  // bytes of reply.body handed to the session
  std::unique_ptr<asio::steady_timer> limit;
};

// Must be owned by a shared_ptr, since Run and the timers use shared_from_this and weak_from_this.
// It holds only a reference to the socket, which has to outlive it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket& sock, WireAnswer answer, H2Link link)
      : sock_(sock), answer_(std::move(answer)), link_(link) {}
  ~Session() {
    if (s_) nghttp2_session_del(s_);
  }

  bool Open();
  asio::awaitable<void> Run(std::string received);

  // The server drains: no new streams, the open ones finish.
  void Drain() {
    // A repeated call must not queue a second GOAWAY. Once the open streams are done, nghttp2
    // wants neither to read nor to write, and that ends Run.
    if (draining_) return;
    draining_ = true;
    nghttp2_submit_goaway(s_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    Wake();
  }

 private:
  static Session* Of(void* user) { return static_cast<Session*>(user); }
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* user);

  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void Answer(Stream& st);
  void AnswerReady();
  void ResetStalled(int32_t id);
  // Lets a pending read return so what was just queued goes out.
  void Wake() {
    // With no read pending there is nothing to cancel: Run asks nghttp2 for queued frames again
    // before it next reads.
    if (!reading_) return;
    woken_ = true;
    error_code ignored;
    sock_.cancel(ignored);
  }

  tcp::socket& sock_;
  WireAnswer answer_;
  H2Link link_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  // Ids rather than pointers, as a stream may be closed and erased before its turn comes.
  std::vector<int32_t> ready_;
  bool reading_ = false;
  // Tells Run that the aborted read was Wake's doing and not the end of the connection.
  bool woken_ = false;
  bool draining_ = false;
};

// Must succeed before Run or Drain, which both use s_. The SETTINGS frame is only queued here;
// Run's first write sends it.
bool Session::Open() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
  int rv = nghttp2_session_server_new(&s_, cb, this);
  // The session has its own copy of the callbacks, so this set can go whether or not the creation
  // succeeded.
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  return nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
}

int Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
  // Trailers come as HEADERS too, but in another category; a new Stream for them would replace the
  // request already collected.
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Session* self = Of(user);
  auto st = std::make_unique<Stream>();
  st->id = f->hd.stream_id;
  // Like a request over HTTP/1.1: from its header on, answered within the
  // limit or dropped.
  st->limit = std::make_unique<asio::steady_timer>(self->sock_.get_executor(), self->link_.request_limit);
  // The timer's handler can still run after the session is gone, so it holds no owning pointer and
  // finds the stream again by id.
  std::weak_ptr<Session> weak = self->weak_from_this();
  int32_t id = st->id;
  st->limit->async_wait([weak, id](const error_code& ec) {
    if (ec) return;
    if (auto live = weak.lock()) live->ResetStalled(id);
  });
  self->streams_[st->id] = std::move(st);
  return 0;
}

int Session::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* st = Of(user)->Find(f->hd.stream_id);
  if (st == nullptr) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  // nghttp2 hands names over in lower case, as HTTP/2 requires them.
  if (n == ":method") {
    st->req.method = std::move(v);
  } else if (n == ":path") {
    st->req.target = std::move(v);
  } else if (n == "content-type") {
    st->req.content_type = std::move(v);
  } else if (n == "x-talvane-token") {
    st->req.token = std::move(v);
  } else if (n == "x-talvane-challenge") {
    st->req.challenge = std::move(v);
  }
  return 0;
}

int Session::OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  Session* self = Of(user);
  Stream* st = self->Find(id);
  if (st == nullptr || st->req.body_error) return 0;
  // With max_body 10 and 8 bytes held, a chunk of 4 makes 12 and is refused. The stream is not
  // reset: later chunks are ignored, and the handler gets the request with body_error set.
  if (st->req.body.size() + len > self->link_.max_body) {
    st->req.body_error = "length limit exceeded";
    st->req.body.clear();
    return 0;
  }
  st->req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Session::OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
  if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
  // The end flag sits on HEADERS when a request has no body, otherwise on the last DATA frame or
  // the trailers.
  if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  Session* self = Of(user);
  // Only queued, so that the handler runs from AnswerReady and not inside nghttp2's receive call.
  if (self->Find(f->hd.stream_id) != nullptr) self->ready_.push_back(f->hd.stream_id);
  return 0;
}

int Session::OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  Session* self = Of(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  // The waiting handler then gets an error code and returns without looking for the stream.
  it->second->limit->cancel();
  self->streams_.erase(it);
  return 0;
}

ssize_t Session::ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
  Stream* st = Of(user)->Find(id);
  if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // A body of 40000 bytes read with len 16384 goes out as 16384, 16384 and 7232; the last call
  // also sets the EOF flag.
  size_t n = std::min(len, st->reply.body.size() - st->sent);
  std::memcpy(buf, st->reply.body.data() + st->sent, n);
  st->sent += n;
  if (st->sent == st->reply.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Session::Answer(Stream& st) {
  st.answered = true;
  st.reply = answer_(st.req);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(st.reply.status));
  for (auto& [name, value] : st.reply.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields.emplace_back(std::move(lower), value);
  }
  // A HEAD reply states the length the body would have but sends none.
  bool head = st.req.method == "HEAD";
  fields.emplace_back("content-length", std::to_string(st.reply.body.size()));
  std::vector<nghttp2_nv> nva;
  // Runs only after fields is complete, because nva points into its strings and a growing vector
  // would move them. nghttp2 copies names and values on submit, so both may go when Answer
  // returns.
  for (auto& [n, v] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                             v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider body{};
  body.read_callback = ReadBody;
  // Without a provider nghttp2 ends the stream with the header frame itself.
  bool with_body = !head && !st.reply.body.empty();
  nghttp2_submit_response(s_, st.id, nva.data(), nva.size(), with_body ? &body : nullptr);
}

void Session::AnswerReady() {
  std::vector<int32_t> ready;
  ready.swap(ready_);
  for (int32_t id : ready) {
    Stream* st = Find(id);
    if (st == nullptr || st->answered) continue;
    st->limit->cancel();
    Answer(*st);
  }
}

void Session::ResetStalled(int32_t id) {
  Stream* st = Find(id);
  // The timer may have fired just before its cancel, so the stream can be gone or answered by now.
  if (st == nullptr || st->answered) return;
  nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  Wake();
}

asio::awaitable<void> Session::Run(std::string received) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto self = shared_from_this();  // the timers' callbacks find it while it runs
  *link_.drain = [weak = weak_from_this()] {
    if (auto live = weak.lock()) live->Drain();
  };
  // Checked after the hook is set: a stop that came earlier found no hook to call, and would
  // otherwise be missed.
  if (link_.stopping->load()) Drain();
  std::string out;
  std::vector<uint8_t> in(16 * 1024);
  // Bytes the caller had already taken off the socket come first in the stream, so they are parsed
  // before any read.
  if (nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(received.data()), received.size()) < 0) {
    co_return;
  }
  for (;;) {
    AnswerReady();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(s_, &data);
      if (n < 0) co_return;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) {
      auto [wec, wn] = co_await asio::async_write(sock_, asio::buffer(out), tok);
      if (wec) co_return;
      out.clear();
      // Goes round again before reading, since a timer or Drain may have queued frames while the
      // write was waiting.
      continue;
    }
    if (nghttp2_session_want_read(s_) == 0 && nghttp2_session_want_write(s_) == 0) co_return;
    reading_ = true;
    auto [rec, rn] = co_await sock_.async_read_some(asio::buffer(in), tok);
    reading_ = false;
    const bool woken = std::exchange(woken_, false);
    // Both conditions count: an abort that Wake did not cause ends the connection below.
    if (rec == asio::error::operation_aborted && woken) continue;
    if (rec) co_return;
    if (nghttp2_session_mem_recv(s_, in.data(), rn) < 0) co_return;
  }
}

}  // namespace

// Takes over a connection whose first bytes are in received, and returns when it is finished or
// fails. The drain hook is cleared afterwards, so a later stop does not call into an ended
// session.
asio::awaitable<void> ServeH2(tcp::socket& sock, std::string received, WireAnswer answer, H2Link link) {
  auto session = std::make_shared<Session>(sock, std::move(answer), link);
  if (!session->Open()) co_return;
  co_await session->Run(std::move(received));
  *link.drain = nullptr;
}

}  // namespace talvane::helper
