/*
 * Puts HTTP/3 on a QUIC connection by joining nghttp3, which does framing and header compression,
 * to the connection's own streams. ReadH3 feeds arrived bytes to nghttp3, whose callbacks fill
 * per-stream state, and FlushH3 moves what nghttp3 wants to send back into the streams. Three
 * users share this pair: a client and a server that exchange whole messages held in memory, and a
 * session whose streams are read and written piecemeal. Each runs a loop on the connection's
 * strand that accepts streams, reads, flushes and then waits for the connection to change. Setup
 * must bind the control and QPACK streams before a request or response is submitted.
 */
#include "core/kernel/transport/http/h3.hpp"

#include <nghttp3/nghttp3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "core/kernel/common/buf/take.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/quic/wire.hpp"
#include "core/kernel/transport/http/notifier.hpp"

namespace ostrel::transport::http3 {

// State of one request of the buffered client. requests_ and RoundTrip share it, while nghttp3
// holds a plain pointer to it as stream user data. done with an empty err means a complete
// response; done with err set means the request failed.
struct Client::Pending {
  Response resp;
  std::string body;  // the request body, read by nghttp3
  std::size_t bodyOff = 0;
  std::size_t limit = 0;
  bool done = false;
  Error err;
};

namespace {

Error H3Error(std::string_view what, int rv) {
  return Error::New(Sprintf("http3: %s: %s", what, std::string(nghttp3_strerror(rv))));
}

// Copies the bytes out, because the callbacks take no reference of their own on the nghttp3 buffer
// and it may go away after they return.
std::string Str(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

// The casts are there because nghttp3_nv has non-const pointers. Without the NO_COPY flags nghttp3
// copies name and value during the submit call, so the strings must stay in place until that call
// returns, but no longer.
nghttp3_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP3_NV_FLAG_NONE};
}

// Runs t on the strand and brings its result back to the caller. A caller already on the strand
// awaits t directly; otherwise t is spawned there and the caller resumes on its own executor
// afterwards.
template <class T>
Task<T> OnStrand(Strand s, Task<T> t) {
  if (s.running_in_this_thread()) co_return co_await std::move(t);
  co_return co_await asio::co_spawn(s, std::move(t), asio::use_awaitable);
}

// Opens and binds the control and QPACK streams every endpoint has.
Error BindStreams(nghttp3_conn* h3, quic::QuicConn& conn) {
  auto& core = conn.core();
  // The control stream is opened first, and StreamCore relies on that order to know its id. A
  // negative id means that the peer's stream limit leaves no room.
  std::int64_t ctrl = core.OpenStream(false), enc = core.OpenStream(false), dec = core.OpenStream(false);
  if (ctrl < 0 || enc < 0 || dec < 0) return Error::New("http3: the peer allows too few unidirectional streams");
  if (int rv = nghttp3_conn_bind_control_stream(h3, ctrl)) return H3Error("control stream", rv);
  if (int rv = nghttp3_conn_bind_qpack_streams(h3, enc, dec)) return H3Error("qpack streams", rv);
  return {};
}

// Moves what nghttp3 has to send into our streams. Our streams copy, so
// what they take counts as delivered at once.
// patch may add bytes to what goes out on a stream (extra settings); the
// added count is kept from nghttp3's offsets.
using Patch = std::function<std::size_t(std::int64_t sid, std::vector<std::uint8_t>& data)>;

// Asks nghttp3 for output until it has none, and offers each piece to the QUIC stream. Must run on
// the connection's strand, like everything that touches nghttp3 here.
Error FlushH3(nghttp3_conn* h3, quic::QuicConn& conn, const Patch& patch = {}) {
  auto& core = conn.core();
  bool wrote = false;
  // The bound keeps one call from holding the strand for an unlimited number of writes.
  for (int guard = 0; guard < 1024; ++guard) {
    nghttp3_vec vec[16];
    std::int64_t sid = -1;
    int fin = 0;
    nghttp3_ssize n = nghttp3_conn_writev_stream(h3, &sid, &fin, vec, 16);
    if (n < 0) return H3Error("write", static_cast<int>(n));
    // No stream id means nothing is left to send. A valid id with n of 0 is still a write: it
    // carries just the end of the stream.
    if (sid < 0) break;
    wrote = true;
    std::vector<std::uint8_t> data;
    for (nghttp3_ssize i = 0; i < n; ++i) data.insert(data.end(), vec[i].base, vec[i].base + vec[i].len);
    const std::size_t added = patch ? patch(sid, data) : 0;
    std::size_t took = core.StreamWrite(static_cast<std::uint64_t>(sid), data, fin != 0);
    // A partly taken write that contains patched bytes cannot be expressed in nghttp3's offsets,
    // which know nothing of the addition, so it is an error instead of a retry.
    if (added && took < data.size()) return Error::New("http3: settings did not fit the control stream");
    // From here on the count is in nghttp3's terms. If it supplied 20 bytes and the patch added 9,
    // the stream took 29 and nghttp3 is told 20; data is cut back to 20 below so that the
    // comparison for a short write still fits.
    took -= added;
    nghttp3_conn_add_write_offset(h3, sid, took);
    // Acknowledging at once lets nghttp3 drop its pointers into the body. For streamed bodies this
    // calls H3Stream::Acked, which frees the chunks and wakes waiting writers.
    nghttp3_conn_add_ack_offset(h3, sid, took);
    if (added) data.resize(data.size() - added);
    if (took < data.size()) {
      // The stream took less than offered, so nghttp3 must stop choosing it. ReadH3 lifts the
      // block when the stream is writable again, and the rest is offered from the recorded write
      // offset.
      nghttp3_conn_block_stream(h3, sid);
      break;
    }
  }
  // A kick with nothing written would wake this connection's waiters, the
  // pump that called here among them, which would flush again: a busy loop.
  if (wrote) conn.Kick();
  return {};
}

// Feeds nghttp3 what arrived on the given streams; a reset stream is
// reported through onReset.
Error ReadH3(nghttp3_conn* h3, quic::QuicConn& conn, const std::vector<std::int64_t>& ids,
             std::set<std::int64_t>& ended, const std::function<void(std::int64_t, std::uint64_t)>& onReset,
             const std::function<void(std::int64_t, const std::uint8_t*, std::size_t)>& onData = {}) {
  auto& core = conn.core();
  // This runs at every change of the connection (each datagram of a
  // packet tunnel, too): a buffer made and zeroed per call cost a tenth of
  // such a tunnel's time. Nothing here suspends, so one per thread does.
  static thread_local std::vector<std::uint8_t> buf(65536);
  // The nghttp3 callbacks run inside this loop while buf is being parsed. A nested ReadH3 on the
  // same thread would overwrite the bytes under the parser, so callbacks must not start one.
  for (std::int64_t id : ids) {
    // The end of a stream goes to nghttp3 once.
    for (; !ended.count(id);) {
      auto r = core.StreamRead(static_cast<std::uint64_t>(id), buf);
      // Nothing read and no end means the stream is drained for now or was reset. A reset does not
      // enter ended, so a later pass may report it again; onReset has to tolerate repeats.
      if (r.n == 0 && !r.fin) {
        if (r.reset) onReset(id, r.code);
        break;
      }
      // The raw bytes go to the observer before nghttp3 parses them, so WatchSettings gets its
      // look even at input that nghttp3 then rejects.
      if (onData && r.n) onData(id, buf.data(), r.n);
      nghttp3_ssize rv = nghttp3_conn_read_stream(h3, id, buf.data(), r.n, r.fin ? 1 : 0);
      if (rv < 0) return H3Error("read", static_cast<int>(rv));
      if (r.fin) ended.insert(id);
    }
    // Undoes the block set by FlushH3 after a short write. It also runs for streams whose reading
    // side has ended, since a response may still be going out on them.
    if (core.StreamWritable(static_cast<std::uint64_t>(id))) nghttp3_conn_unblock_stream(h3, id);
  }
  return {};
}

}  // namespace

// The functions nghttp3 calls for the buffered client, on the strand. cud is the Client and sud
// the Pending given at submit; sud is null for streams that have none, such as control streams.
// They return 0 even when a request has failed, because any other value would fail the whole
// connection.
struct Callbacks {
  static int RecvHeader(nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void*, void* sud) {
    auto* p = static_cast<Client::Pending*>(sud);
    if (!p) return 0;
    std::string n = Str(name), v = Str(value);
    if (n == ":status")
      p->resp.status = std::atoi(v.c_str());
    else
      p->resp.headers.emplace_back(std::move(n), std::move(v));
    return 0;
  }
  static int RecvData(nghttp3_conn*, std::int64_t, const std::uint8_t* data, std::size_t len, void*, void* sud) {
    auto* p = static_cast<Client::Pending*>(sud);
    if (!p) return 0;
    // Checked before appending: with a limit of 10 and 8 bytes held, a chunk of 3 sets err and is
    // dropped, while a chunk of 2 still fits. The error is kept in the request, so others on the
    // connection go on.
    if (p->resp.body.size() + len > p->limit) {
      p->err = Error::New("http3: response body too large");
      return 0;
    }
    p->resp.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int EndStream(nghttp3_conn*, std::int64_t, void*, void* sud) {
    if (auto* p = static_cast<Client::Pending*>(sud)) p->done = true;
    return 0;
  }
  static int StreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* cud, void* sud) {
    auto* c = static_cast<Client*>(cud);
    if (auto* p = static_cast<Client::Pending*>(sud)) {
      // A stream that closes before its end was seen counts as failed, so a cut-off response is
      // not taken for a complete one. An earlier, more exact error is kept.
      if (!p->done && !p->err) p->err = Error::New(Sprintf("http3: stream closed with code 0x%x", code));
      p->done = true;
    }
    c->requests_.erase(id);
    c->ended_.erase(id);
    return 0;
  }
  // Hands over the whole body in one piece and reports the end with it: a body of 5000 bytes gives
  // one vector of 5000 and EOF. nghttp3 keeps the pointer while sending, so body must not be
  // changed or moved after the submit.
  static nghttp3_ssize ReadData(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* flags,
                                void*, void* sud) {
    auto* p = static_cast<Client::Pending*>(sud);
    if (!p || veccnt == 0 || p->bodyOff >= p->body.size()) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    vec[0].base = reinterpret_cast<std::uint8_t*>(p->body.data() + p->bodyOff);
    vec[0].len = p->body.size() - p->bodyOff;
    p->bodyOff = p->body.size();
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 1;
  }
};

Client::~Client() {
  if (h3_) nghttp3_conn_del(h3_);
}

// Runs on the strand, once, before Pump and before any request. The this pointer given to nghttp3
// comes back as cud in the callbacks.
Error Client::Setup() {
  nghttp3_callbacks cb{};
  cb.recv_header = Callbacks::RecvHeader;
  cb.recv_data = Callbacks::RecvData;
  cb.end_stream = Callbacks::EndStream;
  cb.stream_close = Callbacks::StreamClose;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  int rv = nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this);
  if (rv) return H3Error("new connection", rv);
  return BindStreams(h3_, *conn_);
}

Task<errors::Result<std::shared_ptr<Client>>> Client::New(quic::QuicConnPtr conn, bool early) {
  // With early set, the streams are bound and requests can be submitted without waiting for the
  // handshake to complete.
  if (!early)
    if (Error e = co_await conn->HandshakeComplete()) co_return e;
  std::shared_ptr<Client> c(new Client(conn));
  Strand s = conn->strand();
  Error e = co_await OnStrand(s, [](std::shared_ptr<Client> c) -> Task<Error> { co_return c->Setup(); }(c));
  if (e) co_return e;
  rt::Spawn(s, c->Pump(), "http3 client");
  co_return errors::Result<std::shared_ptr<Client>>(c, Error{});
}

Error Client::Flush() { return FlushH3(h3_, *conn_); }

void Client::ReadAll() {
  auto& core = conn_->core();
  while (auto id = core.AcceptStream(false)) peerStreams_.push_back(static_cast<std::int64_t>(*id));
  // A copy of the ids is walked, because StreamClose may erase from requests_ while nghttp3 is
  // reading.
  std::vector<std::int64_t> ids = peerStreams_;
  for (auto& [id, p] : requests_) ids.push_back(id);
  // A read failure ends up in err_ and stops Pump. A reset on one stream just finishes that
  // request, and a reset of a stream that carries no request is ignored here.
  err_ = ReadH3(h3_, *conn_, ids, ended_, [this](std::int64_t id, std::uint64_t code) {
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    it->second->err = Error::New(Sprintf("http3: stream reset with code 0x%x", code));
    it->second->done = true;
  });
}

// Drives the connection until it ends, the client is closed or nghttp3 fails. Reading comes before
// flushing because parsed input can itself make nghttp3 queue output, which then leaves in the
// same round. self keeps the client alive for as long as the loop runs.
Task<void> Client::Pump() {
  auto self = shared_from_this();
  while (!closed_ && !conn_->Finished() && !err_) {
    ReadAll();
    if (!err_) err_ = Flush();
    co_await conn_->Changed();
  }
  if (!err_) err_ = conn_->CloseReason() ? conn_->CloseReason() : Error::New("http3: client closed");
  // Every request gets an end here. Those already done keep the result they have; the others take
  // the connection's reason.
  for (auto& [id, p] : requests_) {
    if (!p->done) p->err = err_;
    p->done = true;
  }
}

// Sends one request and waits for its complete response. The work runs on the strand because
// requests_, the nghttp3 connection and the QUIC core are used there without a lock.
Task<errors::Result<Response>> Client::RoundTrip(Request req, std::size_t bodyLimit) {
  auto self = shared_from_this();
  co_return co_await OnStrand(
      conn_->strand(), [](std::shared_ptr<Client> c, Request req, std::size_t limit) -> Task<errors::Result<Response>> {
        if (c->err_) co_return c->err_;
        std::int64_t sid = -1;
        for (;;) {
          // A negative id means the peer allows no further request stream yet, so the request
          // waits for the connection to change and tries again. The check for a finished
          // connection comes before the wait, since then no change would follow.
          sid = c->conn_->core().OpenStream(true);
          if (sid >= 0) break;
          if (c->conn_->Finished()) co_return c->conn_->CloseReason();
          co_await c->conn_->Changed();
        }
        auto p = std::make_shared<Pending>();
        p->body = std::move(req.body);
        p->limit = limit;
        // The map keeps a share of the Pending, because nghttp3 holds a raw pointer that must
        // outlive this coroutine's interest in it.
        c->requests_[sid] = p;
        // HTTP/3 wants the pseudo fields ahead of the ordinary ones. The list is complete before
        // nva is built: a later push_back could move the strings and leave the pointers in nva
        // dangling.
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", req.method}, {":scheme", req.scheme}, {":authority", req.authority}, {":path", req.path}};
        for (auto& h : req.headers) fields.push_back(h);
        std::vector<nghttp3_nv> nva;
        for (auto& [n, v] : fields) nva.push_back(Nv(n, v));
        nghttp3_data_reader dr{Callbacks::ReadData};
        // With no body there is no reader, and the request ends with its head.
        int rv = nghttp3_conn_submit_request(c->h3_, sid, nva.data(), nva.size(), p->body.empty() ? nullptr : &dr,
                                             p.get());
        if (rv) co_return H3Error("submit request", rv);
        // Flushed here so that the request leaves now instead of at the pump's next round.
        if (Error e = c->Flush()) co_return e;
        // A finished connection changes no more: its end is the answer.
        while (!p->done && !c->conn_->Finished()) co_await c->conn_->Changed();
        c->conn_->core().StreamRelease(static_cast<std::uint64_t>(sid));
        // Leaving the wait without done means the connection finished first, so its close reason
        // is the answer.
        if (!p->done) co_return c->conn_->CloseReason();
        if (p->err) co_return p->err;
        co_return errors::Result<Response>(std::move(p->resp), Error{});
      }(self, std::move(req), bodyLimit));
}

void Client::Close() {
  // Set before closing, so that Pump leaves its loop when it next wakes.
  closed_ = true;
  (void)conn_->CloseWithError(0x100, "");  // H3_NO_ERROR
}

// --- server ------------------------------------------------------------------

struct Server::Incoming {
  Request req;
  std::string out;  // the response body, read by nghttp3
  std::size_t outOff = 0;
};

struct ServerCallbacks {
  // Creates the state with the first header section of a request and attaches it to the stream;
  // the later callbacks for that stream receive it as sud.
  static int BeginHeaders(nghttp3_conn* h3, std::int64_t id, void* cud, void*) {
    auto* s = static_cast<Server*>(cud);
    auto in = std::make_shared<Server::Incoming>();
    s->requests_[id] = in;
    nghttp3_conn_set_stream_user_data(h3, id, in.get());
    return 0;
  }
  static int RecvHeader(nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void*, void* sud) {
    auto* in = static_cast<Server::Incoming*>(sud);
    if (!in) return 0;
    std::string n = Str(name), v = Str(value);
    if (n == ":method") in->req.method = v;
    else if (n == ":scheme") in->req.scheme = v;
    else if (n == ":authority") in->req.authority = v;
    else if (n == ":path") in->req.path = v;
    else in->req.headers.emplace_back(std::move(n), std::move(v));
    return 0;
  }
  static int RecvData(nghttp3_conn*, std::int64_t, const std::uint8_t* data, std::size_t len, void* cud, void* sud) {
    auto* s = static_cast<Server*>(cud);
    auto* in = static_cast<Server::Incoming*>(sud);
    if (in && in->req.body.size() + len <= s->maxBody_) in->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static nghttp3_ssize ReadData(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt,
                                std::uint32_t* flags, void*, void* sud) {
    auto* in = static_cast<Server::Incoming*>(sud);
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    if (!in || veccnt == 0 || in->outOff >= in->out.size()) return 0;
    vec[0].base = reinterpret_cast<std::uint8_t*>(in->out.data() + in->outOff);
    vec[0].len = in->out.size() - in->outOff;
    in->outOff = in->out.size();
    return 1;
  }
  // The request is complete and gets answered. An asynchronous handler is spawned and gets the
  // server by weak pointer, so a slow handler does not keep the server alive. A plain handler runs
  // right here inside nghttp3's read, so it holds up the strand until it returns.
  static int EndStream(nghttp3_conn*, std::int64_t id, void* cud, void* sud) {
    auto* s = static_cast<Server*>(cud);
    auto* in = static_cast<Server::Incoming*>(sud);
    if (!in) return 0;
    if (s->async_) {
      auto it = s->requests_.find(id);
      if (it != s->requests_.end())
        rt::Spawn(s->conn_->strand(), Server::Respond(s->weak_from_this(), id, it->second), "http3 response");
      return 0;
    }
    // Submit's result is returned to nghttp3: a non-zero value makes the read fail, which ends
    // Run's loop.
    return s->Submit(id, *in, s->handler_(in->req));
  }
  static int StreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t, void* cud, void*) {
    auto* s = static_cast<Server*>(cud);
    s->requests_.erase(id);
    std::erase(s->streams_, id);
    s->ended_.erase(id);
    s->conn_->core().StreamRelease(static_cast<std::uint64_t>(id));
    return 0;
  }
};

Server::~Server() {
  if (h3_) nghttp3_conn_del(h3_);
}

// Queues the response; a later FlushH3 sends it. A status of 0 is sent as 200.
int Server::Submit(std::int64_t id, Incoming& in, Response resp) {
  in.out = std::move(resp.body);
  std::string status = std::to_string(resp.status ? resp.status : 200);
  // Taken from in.out, since resp.body was moved away above. A body of "hi" gives a content-length
  // of 2, and an empty body gives 0.
  std::string length = std::to_string(in.out.size());
  std::vector<std::pair<std::string, std::string>> fields = {{":status", status}, {"content-length", length}};
  for (auto& h : resp.headers) fields.push_back(h);
  std::vector<nghttp3_nv> nva;
  for (auto& [n, v] : fields) nva.push_back(Nv(n, v));
  nghttp3_data_reader dr{ServerCallbacks::ReadData};
  return nghttp3_conn_submit_response(h3_, id, nva.data(), nva.size(), &dr);
}

// Runs the asynchronous handler and submits its response if the stream is still there. No strong
// pointer to the server is held while the handler runs.
Task<void> Server::Respond(std::weak_ptr<Server> weak, std::int64_t id, std::shared_ptr<Incoming> in) {
  Request req = in->req;
  std::function<Task<Response>(Request)> handler;
  // The handler is copied out, so it stays valid even if the server is destroyed while it runs.
  if (auto s = weak.lock()) handler = s->async_;
  if (!handler) co_return;
  Response resp = co_await handler(std::move(req));
  auto s = weak.lock();
  if (!s || s->conn_->Finished()) co_return;
  // Back on the connection's strand (the handler may have moved us).
  co_await asio::post(s->conn_->strand(), asio::use_awaitable);
  auto it = s->requests_.find(id);
  // While the handler ran the stream may have gone. The entry must still be the same Incoming,
  // otherwise the id no longer stands for the request that was answered.
  if (it == s->requests_.end() || it->second != in) co_return;
  if (s->Submit(id, *in, std::move(resp)) == 0) (void)FlushH3(s->h3_, *s->conn_);  // a failed flush ends the connection
}

Error Server::Setup() {
  nghttp3_callbacks cb{};
  cb.begin_headers = ServerCallbacks::BeginHeaders;
  cb.recv_header = ServerCallbacks::RecvHeader;
  cb.recv_data = ServerCallbacks::RecvData;
  cb.end_stream = ServerCallbacks::EndStream;
  cb.stream_close = ServerCallbacks::StreamClose;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  int rv = nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this);
  if (rv) return H3Error("new connection", rv);
  return BindStreams(h3_, *conn_);
}

// Decides for each new request stream whether it belongs to the hijacker or to nghttp3, by the
// variable-length integer at its start. A stream stays in unsorted_ across rounds until that
// integer has fully arrived or the stream has ended.
Error Server::Sort() {
  auto& core = conn_->core();
  for (auto it = unsorted_.begin(); it != unsorted_.end();) {
    std::int64_t id = it->first;
    auto& head = it->second;
    std::uint8_t buf[64];
    auto r = core.StreamRead(static_cast<std::uint64_t>(id), std::span(buf, sizeof buf));
    head.insert(head.end(), buf, buf + r.n);
    bool end = r.fin || r.reset;
    // The top two bits of the first byte give the integer's length: 0x00 gives 1 byte, 0x40 gives
    // 2, 0x80 gives 4 and 0xc0 gives 8. A head of just 0x40 therefore has to wait for a second
    // byte.
    if (!end && (head.empty() || head.size() < (std::size_t{1} << (head[0] >> 6)))) {
      if (r.n == sizeof buf) continue;  // more may be waiting
      ++it;
      continue;
    }
    quic::Reader rd(head);
    std::uint64_t type = rd.Varint();
    // A hijacked stream does not enter streams_, so nghttp3 gets none of its bytes. The taker
    // receives what was already read past the type and has to read the rest itself.
    if (rd.ok() && hijack_.wants && hijack_.wants(type)) {
      auto rest = rd.Rest();
      hijack_.take(id, std::vector<std::uint8_t>(rest.begin(), rest.end()));
      it = unsorted_.erase(it);
      continue;
    }
    if (!head.empty() || end) {
      // The bytes read while sorting are replayed, so nghttp3 sees the stream from its first byte.
      // An end seen here is recorded in ended_, or ReadH3 would deliver it a second time.
      nghttp3_ssize rv = nghttp3_conn_read_stream(h3_, id, head.data(), head.size(), r.fin ? 1 : 0);
      if (rv < 0) return H3Error("read", static_cast<int>(rv));
      if (r.fin) ended_.insert(id);
    }
    streams_.push_back(id);
    it = unsorted_.erase(it);
  }
  return {};
}

Task<Error> Server::Serve(quic::QuicConnPtr conn, Handler handler, Hijacker hijack, std::size_t maxBody) {
  std::shared_ptr<Server> srv(new Server(conn, std::move(handler)));
  srv->hijack_ = std::move(hijack);
  srv->maxBody_ = maxBody;
  co_return co_await Run(std::move(srv));
}

Task<Error> Server::ServeAsync(quic::QuicConnPtr conn, AsyncHandler handler, Hijacker hijack, std::size_t maxBody) {
  // The plain handler is left empty; EndStream chooses the path by whether async_ is set.
  std::shared_ptr<Server> srv(new Server(conn, nullptr));
  srv->async_ = std::move(handler);
  srv->hijack_ = std::move(hijack);
  srv->maxBody_ = maxBody;
  co_return co_await Run(std::move(srv));
}

// Serves until the connection finishes or a step fails, and gives the reason. Each round takes new
// streams, sorts them, reads and flushes before it waits, so responses made during the read leave
// in the same round.
Task<Error> Server::Run(std::shared_ptr<Server> srv) {
  quic::QuicConnPtr conn = srv->conn_;
  if (Error e = co_await conn->HandshakeComplete()) co_return e;
  co_return co_await OnStrand(conn->strand(), [](std::shared_ptr<Server> s) -> Task<Error> {
    if (Error e = s->Setup()) co_return e;
    auto& core = s->conn_->core();
    while (!s->conn_->Finished()) {
      while (auto id = core.AcceptStream(false)) s->streams_.push_back(static_cast<std::int64_t>(*id));
      while (auto id = core.AcceptStream(true)) {
        // The lookup is used for its side effect: it creates an empty head for Sort to fill.
        // Without a hijacker streams skip sorting.
        if (s->hijack_.wants) s->unsorted_[static_cast<std::int64_t>(*id)];
        else s->streams_.push_back(static_cast<std::int64_t>(*id));
      }
      if (Error e = s->Sort()) co_return e;
      if (Error e = ReadH3(s->h3_, *s->conn_, s->streams_, s->ended_, [](std::int64_t, std::uint64_t) {}))
        co_return e;
      if (Error e = FlushH3(s->h3_, *s->conn_)) co_return e;
      co_await s->conn_->Changed();
    }
    co_return s->conn_->CloseReason();
  }(srv));
}

}  // namespace ostrel::transport::http3

// --- streamed HTTP/3 ---------------------------------------------------------

namespace ostrel::transport::http3 {
namespace {

namespace h2 = http::h2;
using http::detail::Notifier;
using NotifierPtr = std::shared_ptr<Notifier>;

constexpr std::uint64_t kH3NoError = 0x100;
constexpr std::uint64_t kH3RequestCancelled = 0x10c;
// What a writer may have queued before it waits.
constexpr std::size_t kSendHigh = 1 << 20;

class StreamCore;

// One streamed request and response. The application calls Read, Write, Respond and so on from its
// coroutines, while nghttp3's side calls Give, Acked and Finish on the strand; mu guards what they
// share. The stream holds its core and the core's streams_ holds the stream, a cycle that Forget
// or the end of Pump breaks.
class H3Stream final : public h2::Stream {
 public:
  H3Stream(std::shared_ptr<StreamCore> core, bool server) : core_(std::move(core)), server_(server) {}

  std::int32_t Id() const override { return static_cast<std::int32_t>(id.load()); }
  const h2::HeaderList& Request() const override { return request; }
  Task<errors::Result<h2::HeaderList>> Response() override;
  Error Respond(h2::HeaderList head, bool endStream) override;
  Task<void> Closed() override;
  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  Error CloseWrite() override;
  void Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Executor GetExecutor() const override;

  // Hands unsent body bytes to nghttp3 (strand).
  nghttp3_ssize Give(nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* flags);
  void Acked(std::uint64_t n);
  void Finish(Error e);

  std::shared_ptr<StreamCore> core_;
  bool server_;
  // -1 until Submit has opened the QUIC stream; Open returns the stream to its user before that.
  std::atomic<std::int64_t> id{-1};
  h2::HeaderList request;  // set before the stream is shared
  std::mutex mu;
  // building gathers the fields of the head now arriving; EndHeaders moves it to request or
  // response.
  h2::HeaderList response, building;
  bool responseReady = false;
  std::string in;
  std::size_t inPos = 0;
  // localEnd means that no more body will be queued. Chunks still in out are sent first, and Give
  // reports the end after them.
  bool remoteEnd = false, closed = false, localEnd = false, responded = false, resetByUs = false;
  Error err;
  // The body to send: chunks stay unchanged until acknowledged, since
  // nghttp3 holds pointers into them.
  std::deque<std::string> out;
  // ackedFront + handed is the offset in out of the first byte not yet given to nghttp3. Give,
  // Acked and Write together keep this true.
  std::size_t ackedFront = 0;  // acknowledged bytes of out.front()
  std::size_t handed = 0;      // bytes handed out and not acknowledged
  std::size_t queued = 0;      // bytes in out not acknowledged
  // Woken after mu is released, and each waiter checks its condition again in a loop, so a wake-up
  // without news does no harm. head also announces the close of the stream.
  NotifierPtr readable = std::make_shared<Notifier>(), writable = std::make_shared<Notifier>(),
              head = std::make_shared<Notifier>();
};

// The session behind the streams, for both client and server. Its public calls may come from
// outside the strand, so they go through atomics, settingsMu_ or Post; nghttp3 and the stream maps
// are used on the strand.
class StreamCore final : public h2::Session, public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(quic::QuicConnPtr c, bool server, h2::Handler h)
      : conn_(std::move(c)), server_(server), handler_(std::move(h)) {}
  ~StreamCore() override {
    if (h3_) nghttp3_conn_del(h3_);
  }

  // Returns at once with a stream that has no id yet; opening it happens later on the strand. A
  // failure there reaches the user through the stream's Finish, not through this result. The
  // stream is counted right away so that ActiveStreams includes it.
  errors::Result<h2::StreamPtr> Open(h2::HeaderList request, bool endStream) override {
    if (!Usable()) return Error::New("http3: connection closed");
    auto st = std::make_shared<H3Stream>(shared_from_this(), false);
    st->request = std::move(request);
    st->localEnd = endStream;
    ++active_;
    Post([st](StreamCore& c) { c.Submit(st); });
    return {st, {}};
  }
  Task<Error> Ping(Duration) override { co_return Error{}; }
  bool Usable() const override { return !dead_.load() && !conn_->Finished(); }
  std::size_t ActiveStreams() const override { return active_.load(); }
  bool PeerAllowsExtendedConnect() const override {
    auto v = Setting(http3::kSettingEnableConnectProtocol);
    return v && *v == 1;
  }
  // Settings that have arrived are reported as success even if the session has ended since. Pump
  // notifies the same notifier when it ends, so waiters do not hang on a dead session.
  Task<Error> Ready() override {
    for (;;) {
      {
        std::lock_guard lk(settingsMu_);
        if (settingsDone_) co_return Error{};
      }
      if (dead_.load() || conn_->Finished()) co_return Error::New("http3: connection closed before its settings");
      co_await settingsReady_->Wait();
    }
  }
  std::optional<std::uint64_t> Setting(std::uint64_t id) const {
    std::lock_guard lk(settingsMu_);
    auto it = peerSettings_.find(id);
    if (it == peerSettings_.end()) return std::nullopt;
    return it->second;
  }
  // Adds our extra entries to the SETTINGS frame that opens the control
  // stream (strand).
  std::size_t PatchSettings(std::int64_t sid, std::vector<std::uint8_t>& data);
  // Reads the peer's SETTINGS off the start of its control stream (strand).
  void WatchSettings(std::int64_t id, const std::uint8_t* p, std::size_t n);
  void Close() override {
    dead_ = true;
    (void)conn_->CloseWithError(kH3NoError, "");
  }
  Task<Error> Wait() override { co_return co_await conn_->Done(); }

  Error Setup();
  Task<Error> Pump();
  // Runs fn on the connection's strand, then sends what it queued.
  void Post(std::function<void(StreamCore&)> fn) {
    // Holding self keeps the session alive until fn has run. Posted functions run in the order
    // they were posted, which is why the Submit from Open comes before a Write or Close on the
    // same stream.
    asio::post(conn_->strand(), [self = shared_from_this(), fn = std::move(fn)] {
      if (!self->h3_) return;
      fn(*self);
      (void)FlushH3(self->h3_, *self->conn_, self->Patcher());
    });
  }
  void Submit(const std::shared_ptr<H3Stream>& st);
  Patch Patcher() {
    // An empty patch once the settings are out, or when there are none to add, spares later
    // flushes the call.
    if (opts_.extraSettings.empty() || patched_) return {};
    return [this](std::int64_t sid, std::vector<std::uint8_t>& d) { return PatchSettings(sid, d); };
  }
  void Forget(std::int64_t id) {
    // The count drops just when an entry was really removed, so forgetting a stream twice does not
    // count it twice.
    if (streams_.erase(id)) --active_;
    ended_.erase(id);
    std::erase(bidi_, id);
    conn_->core().StreamRelease(static_cast<std::uint64_t>(id));
  }

  quic::QuicConnPtr conn_;
  bool server_;
  h2::Handler handler_;
  nghttp3_conn* h3_ = nullptr;
  std::atomic<bool> dead_{false};
  std::atomic<std::size_t> active_{0};
  // Strand only.
  std::map<std::int64_t, std::shared_ptr<H3Stream>> streams_;
  std::vector<std::int64_t> uni_, bidi_;
  std::set<std::int64_t> ended_;
  // Server streams whose request head is complete, waiting for Pump to start their handlers.
  std::vector<std::shared_ptr<H3Stream>> started_;
  StreamOptions opts_;
  std::int64_t ctrl_ = -1;
  bool patched_ = false;
  std::map<std::int64_t, std::vector<std::uint8_t>> peerUni_;  // until their kind is known
  mutable std::mutex settingsMu_;
  std::map<std::uint64_t, std::uint64_t> peerSettings_;
  bool settingsDone_ = false;
  NotifierPtr settingsReady_ = std::make_shared<Notifier>();
};

// Rewrites the first control stream write: type, SETTINGS frame header with a larger length,
// nghttp3's entries, ours, and then whatever followed. Returns how many bytes that added, or 0
// with data untouched.
std::size_t StreamCore::PatchSettings(std::int64_t sid, std::vector<std::uint8_t>& data) {
  if (patched_ || sid != ctrl_ || opts_.extraSettings.empty()) return 0;
  quic::Reader r(data);
  const std::uint64_t type = r.Varint();
  const std::size_t head = r.pos();
  const std::uint64_t frame = r.Varint();
  const std::uint64_t len = r.Varint();
  const std::size_t body = r.pos();
  // The write must start with the control stream type 0 followed by a whole SETTINGS frame (0x04).
  // Anything else is left alone and patched_ stays false.
  if (!r.ok() || type != 0 || frame != 0x04 || body + len > data.size()) return 0;
  patched_ = true;
  // An entry is two variable-length integers of at most 8 bytes each, hence 16 per entry.
  std::vector<std::uint8_t> extra(16 * opts_.extraSettings.size());
  quic::Writer w(extra);
  for (const auto& [id, v] : opts_.extraSettings) {
    w.Varint(id);
    w.Varint(v);
  }
  extra.resize(w.size());
  std::vector<std::uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head));
  std::vector<std::uint8_t> lenBuf(8);
  quic::Writer lw(lenBuf);
  lw.Varint(0x04);
  lw.Varint(len + extra.size());
  out.insert(out.end(), lenBuf.begin(), lenBuf.begin() + static_cast<std::ptrdiff_t>(lw.size()));
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(body),
             data.begin() + static_cast<std::ptrdiff_t>(body + len));
  out.insert(out.end(), extra.begin(), extra.end());
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(body + len), data.end());
  // Measured on the whole result, because the length field can grow as well: 62 fits in one byte,
  // but with 2 bytes added it becomes 64, which needs two, so 3 bytes are added.
  const std::size_t added = out.size() - data.size();
  data = std::move(out);
  return added;
}

// Keeps a private copy of the start of the peer's unidirectional streams until its SETTINGS frame
// is complete, since the application may ask for entries that nghttp3 does not pass on here. Bit
// 0x2 of a stream id marks it unidirectional and 0x1 server-opened: a client looks at stream 3, a
// server at stream 2.
void StreamCore::WatchSettings(std::int64_t id, const std::uint8_t* p, std::size_t n) {
  // The peer's unidirectional streams only.
  const bool peerUni = (id & 0x2) != 0 && ((id & 0x1) != 0) == !server_;
  if (!peerUni) return;
  {
    std::lock_guard lk(settingsMu_);
    if (settingsDone_) return;
  }
  auto it = peerUni_.find(id);
  if (it == peerUni_.end()) {
    // These two limits, on the number of streams and on the bytes held, bound what a peer can make
    // us store. The size is checked before appending, so a buffer can pass 16384 by one read.
    if (peerUni_.size() >= 8) return;
    it = peerUni_.emplace(id, std::vector<std::uint8_t>{}).first;
  }
  auto& b = it->second;
  if (b.size() > 16384) return;
  b.insert(b.end(), p, p + n);
  quic::Reader r(b);
  const std::uint64_t type = r.Varint();
  if (!r.ok()) return;
  if (type != 0) {
    peerUni_.erase(it);
    return;
  }
  const std::uint64_t frame = r.Varint();
  const std::uint64_t len = r.Varint();
  // The frame is still incomplete; the bytes stay buffered and are parsed from the start when more
  // arrive.
  if (!r.ok() || len > r.left()) return;
  std::map<std::uint64_t, std::uint64_t> got;
  // If the first frame is something else, the map stays empty but the settings still count as
  // arrived, so Ready does not wait on.
  if (frame == 0x04) {
    quic::Reader sr(r.Take(len));
    while (sr.ok() && !sr.empty()) {
      std::uint64_t k = sr.Varint(), v = sr.Varint();
      // Of a repeated id the last value stays.
      if (sr.ok()) got[k] = v;
    }
  }
  // b and r refer to memory in this map, so neither may be used after the clear; got holds its own
  // values.
  peerUni_.clear();
  {
    std::lock_guard lk(settingsMu_);
    peerSettings_ = std::move(got);
    settingsDone_ = true;
  }
  settingsReady_->Notify();
}

H3Stream* Of(void* sud) { return static_cast<H3Stream*>(sud); }

// The result points into h, which must stay unchanged until the submit call returns.
std::vector<nghttp3_nv> NvList(const h2::HeaderList& h) {
  std::vector<nghttp3_nv> nva;
  for (const auto& f : h) nva.push_back(Nv(f.name, f.value));
  return nva;
}

// The functions nghttp3 calls for a streamed session. sud is a raw H3Stream pointer, kept valid by
// the entry in streams_. Each one lets go of mu before it notifies.
struct StreamCallbacks {
  static nghttp3_ssize ReadData(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt,
                                std::uint32_t* flags, void*, void* sud) {
    H3Stream* st = Of(sud);
    if (!st) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    return st->Give(vec, veccnt, flags);
  }
  static int Acked(nghttp3_conn*, std::int64_t, std::uint64_t n, void*, void* sud) {
    if (H3Stream* st = Of(sud)) st->Acked(n);
    return 0;
  }
  static int BeginHeaders(nghttp3_conn* h3, std::int64_t id, void* cud, void* sud) {
    auto* c = static_cast<StreamCore*>(cud);
    // Client streams were registered by Submit with their user data already attached, so just an
    // unknown stream on the server gets a new object.
    if (!c->server_ || sud) return 0;
    auto st = std::make_shared<H3Stream>(c->shared_from_this(), true);
    st->id = id;
    c->streams_[id] = st;
    ++c->active_;
    nghttp3_conn_set_stream_user_data(h3, id, st.get());
    return 0;
  }
  static int RecvHeader(nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void*, void* sud) {
    H3Stream* st = Of(sud);
    if (!st) return 0;
    std::lock_guard lk(st->mu);
    st->building.push_back({Str(name), Str(value)});
    return 0;
  }
  static int EndHeaders(nghttp3_conn*, std::int64_t, int, void* cud, void* sud) {
    auto* c = static_cast<StreamCore*>(cud);
    H3Stream* st = Of(sud);
    if (!st) return 0;
    if (c->server_) {
      {
        std::lock_guard lk(st->mu);
        st->request = std::move(st->building);
        st->building.clear();
      }
      // The handler is not started here, in the middle of nghttp3's read; Pump starts it once the
      // read has returned.
      c->started_.push_back(std::static_pointer_cast<H3Stream>(st->shared_from_this()));
      return 0;
    }
    {
      std::lock_guard lk(st->mu);
      std::string status = h2::Find(st->building, ":status");
      // Interim heads are thrown away: after 103 and then 200, the response is the one with 200.
      // Once a final head is stored, a further one does not replace it.
      if (!st->responseReady && !(status.size() == 3 && status[0] == '1')) {
        st->response = std::move(st->building);
        st->responseReady = true;
      }
      st->building.clear();
    }
    st->head->Notify();
    return 0;
  }
  static int RecvData(nghttp3_conn*, std::int64_t, const std::uint8_t* data, std::size_t len, void*, void* sud) {
    H3Stream* st = Of(sud);
    if (!st) return 0;
    {
      std::lock_guard lk(st->mu);
      st->in.append(reinterpret_cast<const char*>(data), len);
    }
    st->readable->Notify();
    return 0;
  }
  static int EndStream(nghttp3_conn*, std::int64_t, void*, void* sud) {
    H3Stream* st = Of(sud);
    if (!st) return 0;
    {
      std::lock_guard lk(st->mu);
      st->remoteEnd = true;
    }
    st->readable->Notify();
    return 0;
  }
  static int ResetStream(nghttp3_conn*, std::int64_t, std::uint64_t code, void*, void* sud) {
    if (H3Stream* st = Of(sud)) st->Finish(Errorf("http3: stream reset by peer (code %d)", code));
    return 0;
  }
  static int StreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* cud, void* sud) {
    auto* c = static_cast<StreamCore*>(cud);
    if (H3Stream* st = Of(sud)) {
      auto keep = std::static_pointer_cast<H3Stream>(st->shared_from_this());
      // A close with the no-error code leaves err empty, so a reader sees an ordinary end of
      // stream; other codes become the stream's error.
      st->Finish(code == kH3NoError ? Error{} : Errorf("http3: stream closed with code 0x%x", code));
    }
    c->Forget(id);
    return 0;
  }
};

Error StreamCore::Setup() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = StreamCallbacks::Acked;
  cb.stream_close = StreamCallbacks::StreamClose;
  cb.recv_data = StreamCallbacks::RecvData;
  cb.begin_headers = StreamCallbacks::BeginHeaders;
  cb.recv_header = StreamCallbacks::RecvHeader;
  cb.end_headers = StreamCallbacks::EndHeaders;
  cb.end_stream = StreamCallbacks::EndStream;
  cb.reset_stream = StreamCallbacks::ResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.enable_connect_protocol = opts_.enableConnectProtocol ? 1 : 0;
  int rv = server_ ? nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this)
                   : nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this);
  if (rv) return H3Error("new connection", rv);
  // The control stream is the first unidirectional stream we open.
  ctrl_ = server_ ? 3 : 2;
  // Stream ids go up in steps of 4, so a client's three streams are 2, 6 and 10 and a server's 3,
  // 7 and 11. ctrl_ is right as long as no other unidirectional stream was opened on this
  // connection before.
  return BindStreams(h3_, *conn_);
}

// Runs on the strand for Open. Unlike the buffered client it does not wait for a free stream but
// finishes st with an error.
void StreamCore::Submit(const std::shared_ptr<H3Stream>& st) {
  std::int64_t id = conn_->core().OpenStream(true);
  if (id < 0) {
    st->Finish(Error::New("http3: the peer allows no more streams"));
    // Gives back the count taken in Open. st has not entered streams_, so Forget would not do it.
    --active_;
    return;
  }
  st->id = id;
  streams_[id] = st;
  bool end = false;
  {
    std::lock_guard lk(st->mu);
    // The head may end the request just when nothing is queued. If the user wrote some bytes and
    // called CloseWrite before this ran, localEnd is set but out still needs a reader.
    end = st->localEnd && st->out.empty();
  }
  auto nva = NvList(st->request);
  nghttp3_data_reader dr{StreamCallbacks::ReadData};
  int rv = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), end ? nullptr : &dr, st.get());
  if (rv) st->Finish(H3Error("submit request", rv));
}

// The session's loop: read, start handlers for new requests, flush, wait. When it ends, for
// whatever reason, it marks the session dead and finishes every stream left.
Task<Error> StreamCore::Pump() {
  auto self = shared_from_this();
  auto& core = conn_->core();
  Error err;
  while (!conn_->Finished()) {
    while (auto id = core.AcceptStream(false)) uni_.push_back(static_cast<std::int64_t>(*id));
    while (auto id = core.AcceptStream(true)) bidi_.push_back(static_cast<std::int64_t>(*id));
    std::vector<std::int64_t> ids = uni_;
    ids.insert(ids.end(), bidi_.begin(), bidi_.end());
    // Streams opened by us are not in bidi_ and are added here. The server's request streams are
    // in both, and the check keeps them from being read twice in one round.
    for (const auto& [id, st] : streams_)
      if (std::find(bidi_.begin(), bidi_.end(), id) == bidi_.end()) ids.push_back(id);
    err = ReadH3(
        h3_, *conn_, ids, ended_,
        [this](std::int64_t id, std::uint64_t code) {
          auto it = streams_.find(id);
          if (it != streams_.end()) it->second->Finish(Errorf("http3: stream reset with code 0x%x", code));
        },
        [this](std::int64_t id, const std::uint8_t* p, std::size_t n) { WatchSettings(id, p, n); });
    if (err) break;
    std::vector<std::shared_ptr<H3Stream>> started;
    started.swap(started_);
    for (auto& st : started) rt::Spawn(conn_->strand(), handler_(st), "http3 stream handler");
    if ((err = FlushH3(h3_, *conn_, Patcher()))) break;
    co_await conn_->Changed();
  }
  // Set before the notify, so that a woken Ready finds the session dead instead of waiting again.
  dead_ = true;
  settingsReady_->Notify();
  if (!err) err = conn_->CloseReason() ? conn_->CloseReason() : Error::New("http3: connection closed");
  // Moving the map out drops the core's hold on its streams, which breaks the cycle with core_.
  // Streams that closed earlier keep their own reason, since Finish acts just once.
  auto streams = std::move(streams_);
  for (auto& [id, st] : streams) st->Finish(err);
  co_return err;
}

// --- stream operations ---

nghttp3_ssize H3Stream::Give(nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* flags) {
  // Collects vectors over the chunks not handed out yet. With chunks of 100 and 50 bytes,
  // ackedFront 30 and handed 40, skip is 70: the vectors cover the last 30 bytes of the first
  // chunk and all 50 of the second, and handed becomes 120.
  std::lock_guard lk(mu);
  // The first byte not handed out yet.
  std::size_t skip = ackedFront + handed, n = 0;
  std::size_t used = 0;
  for (auto it = out.begin(); it != out.end() && used < veccnt; ++it) {
    if (skip >= it->size()) {
      skip -= it->size();
      continue;
    }
    vec[used].base = reinterpret_cast<std::uint8_t*>(it->data() + skip);
    vec[used].len = it->size() - skip;
    n += vec[used].len;
    skip = 0;
    ++used;
  }
  handed += n;
  if (used == 0) {
    if (localEnd) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    // Makes nghttp3 leave this stream alone until it is resumed, which Write and CloseWrite do.
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(used);
}

void H3Stream::Acked(std::uint64_t n) {
  {
    std::lock_guard lk(mu);
    handed -= std::min<std::size_t>(handed, n);
    queued -= std::min<std::size_t>(queued, n);
    // Chunks are freed whole. Continuing the example in Give, an acknowledgement of 90 lifts
    // ackedFront from 30 to 120: the 100-byte chunk goes, 20 stays as the offset in the next, and
    // handed and queued both fall to 30.
    ackedFront += n;
    while (!out.empty() && ackedFront >= out.front().size()) {
      ackedFront -= out.front().size();
      out.pop_front();
    }
  }
  writable->Notify();
}

// Closes the stream for its users; the first call decides the reason. Bytes already in the in
// buffer stay and can still be read.
void H3Stream::Finish(Error e) {
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    if (e && !err) err = e;
  }
  readable->Notify();
  writable->Notify();
  head->Notify();
}

Task<errors::Result<h2::HeaderList>> H3Stream::Response() {
  for (;;) {
    {
      std::lock_guard lk(mu);
      // Looked at before closed, so a response that arrived is returned even if the stream has
      // ended since. It is copied, so the call can be repeated.
      if (responseReady) co_return errors::Result<h2::HeaderList>{response, {}};
      if (closed) co_return err ? err : Error::New("http3: stream ended without a response");
    }
    co_await head->Wait();
  }
}

Error H3Stream::Respond(h2::HeaderList h, bool endStream) {
  {
    std::lock_guard lk(mu);
    if (responded) return Error::New("http3: response already sent");
    if (closed) return err ? err : errors::NetClosed();
    // Set under the lock, so of two concurrent callers one gets the error. The head is submitted
    // later on the strand, and a failure there shows up through Finish.
    responded = true;
    if (endStream) localEnd = true;
  }
  auto self = std::static_pointer_cast<H3Stream>(shared_from_this());
  core_->Post([self, h = std::move(h), endStream](StreamCore& c) {
    auto nva = NvList(h);
    nghttp3_data_reader dr{StreamCallbacks::ReadData};
    // Without a reader the response ends with its head. Otherwise the reader also picks up body
    // bytes that were written before Respond.
    int rv = nghttp3_conn_submit_response(c.h3_, self->id, nva.data(), nva.size(), endStream ? nullptr : &dr);
    if (rv) self->Finish(H3Error("submit response", rv));
  });
  return {};
}

Task<void> H3Stream::Closed() {
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (closed) co_return;
    }
    co_await head->Wait();
  }
}

Task<IoResult> H3Stream::Read(std::span<std::byte> p) {
  if (p.empty()) co_return IoResult{};
  for (;;) {
    {
      std::lock_guard lk(mu);
      // The order matters: buffered bytes come first, then the peer's end, then the close, so data
      // that arrived before a reset is not lost to the reader.
      if (inPos < in.size()) co_return IoResult{buf::TakeBuffered(in, inPos, p), {}};
      if (remoteEnd) co_return IoResult{0, errors::EOF_()};
      if (closed) co_return IoResult{0, resetByUs ? errors::NetClosed() : err ? err : errors::EOF_()};
    }
    co_await readable->Wait();
  }
}

// Queues copies of the bytes and returns once all are queued, not once they are sent. On a close
// part-way, the result holds the count queued so far together with the error.
Task<IoResult> H3Stream::Write(std::span<const std::byte> p) {
  std::size_t sent = 0;
  while (sent < p.size()) {
    bool wait = false;
    {
      std::lock_guard lk(mu);
      if (closed) co_return IoResult{sent, err && !resetByUs ? err : errors::ClosedPipe()};
      if (localEnd) co_return IoResult{sent, errors::ClosedPipe()};
      if (queued < kSendHigh) {
        // Takes what fits under the 1 MiB mark. A write of 3 MiB on an idle stream queues the
        // first MiB, then waits until Acked lowers queued, and goes on from there.
        std::size_t take = std::min(p.size() - sent, kSendHigh - queued);
        // Adding at the back of a deque does not move its other elements, so nghttp3's pointers
        // into earlier chunks stay good.
        out.emplace_back(reinterpret_cast<const char*>(p.data()) + sent, take);
        queued += take;
        sent += take;
      } else {
        wait = true;
      }
    }
    if (wait) {
      co_await writable->Wait();
      continue;
    }
    auto self = std::static_pointer_cast<H3Stream>(shared_from_this());
    core_->Post([self](StreamCore& c) {
      // nghttp3 stopped asking when Give had nothing to offer; this makes it ask again in the
      // flush that follows. The id is still negative if Submit could open no stream.
      if (self->id >= 0) nghttp3_conn_resume_stream(c.h3_, self->id);
    });
  }
  co_return IoResult{sent, {}};
}

Error H3Stream::CloseWrite() {
  {
    std::lock_guard lk(mu);
    if (closed || localEnd) return {};
    localEnd = true;
    // No response was submitted yet, so there is nothing to resume. The reader that Respond
    // attaches finds localEnd set and reports the end by itself.
    if (server_ && !responded) return {};
  }
  auto self = std::static_pointer_cast<H3Stream>(shared_from_this());
  core_->Post([self](StreamCore& c) {
    if (self->id >= 0) nghttp3_conn_resume_stream(c.h3_, self->id);
  });
  return {};
}

// Resets a stream that is not finished. Local waiters are released at once by Finish, and the
// protocol part follows on the strand. If both halves ended and all is sent, there is nothing to
// reset.
void H3Stream::Close() {
  {
    std::lock_guard lk(mu);
    if (closed) return;
    if (remoteEnd && localEnd && out.empty()) return;
    // Tells Read and Write that the end came from our side, so they report a closed connection or
    // pipe.
    resetByUs = true;
  }
  Finish(errors::NetClosed());
  auto self = std::static_pointer_cast<H3Stream>(shared_from_this());
  core_->Post([self](StreamCore& c) {
    const std::int64_t id = self->id;
    // The stream may have been forgotten before this ran, or Pump may have ended and emptied the
    // map.
    if (id < 0 || !c.streams_.count(id)) return;
    (void)nghttp3_conn_shutdown_stream_read(c.h3_, id);
    // Both halves are cancelled on the QUIC stream before nghttp3 closes it, because that close
    // calls StreamClose and so Forget, which releases the QUIC stream.
    c.conn_->core().StreamReset(static_cast<std::uint64_t>(id), kH3RequestCancelled);
    c.conn_->core().StreamStopSending(static_cast<std::uint64_t>(id), kH3RequestCancelled);
    (void)nghttp3_conn_close_stream(c.h3_, id, kH3RequestCancelled);
  });
}

net::Addr H3Stream::LocalAddr() const { return core_->conn_->LocalAddr(); }
net::Addr H3Stream::RemoteAddr() const { return core_->conn_->RemoteAddr(); }
Executor H3Stream::GetExecutor() const { return core_->conn_->strand(); }

}  // namespace

Task<errors::Result<h2::SessionPtr>> NewStreamClient(quic::QuicConnPtr conn) {
  co_return co_await NewStreamClient(std::move(conn), StreamOptions());
}

Task<Error> ServeStreams(quic::QuicConnPtr conn, h2::Handler handler) {
  co_return co_await ServeStreams(std::move(conn), std::move(handler), StreamOptions());
}

std::optional<std::uint64_t> PeerSetting(const h2::Session& s, std::uint64_t id) {
  // Sessions of another kind, such as HTTP/2 ones, give no value.
  if (const auto* c = dynamic_cast<const StreamCore*>(&s)) return c->Setting(id);
  return std::nullopt;
}

Task<errors::Result<h2::SessionPtr>> NewStreamClient(quic::QuicConnPtr conn, StreamOptions o) {
  if (Error e = co_await conn->HandshakeComplete()) co_return e;
  auto c = std::make_shared<StreamCore>(conn, false, nullptr);
  // Must be in place before Setup, which reads the options, and before the first flush, which
  // sends the settings.
  c->opts_ = std::move(o);
  Strand s = conn->strand();
  Error e = co_await OnStrand(s, [](std::shared_ptr<StreamCore> c) -> Task<Error> { co_return c->Setup(); }(c));
  if (e) co_return e;
  // The session is a parameter and not a capture: parameters live in the coroutine's frame,
  // whereas captures would go with the temporary lambda before the pump is done.
  rt::Spawn(s, [](std::shared_ptr<StreamCore> c) -> Task<void> { (void)co_await c->Pump(); }(c), "http3 stream client");
  co_return errors::Result<h2::SessionPtr>{c, {}};
}

// Completes when the connection has ended, since Pump is awaited here and not spawned as on the
// client. The result is the reason for the end.
Task<Error> ServeStreams(quic::QuicConnPtr conn, h2::Handler handler, StreamOptions o) {
  if (Error e = co_await conn->HandshakeComplete()) co_return e;
  auto c = std::make_shared<StreamCore>(conn, true, std::move(handler));
  c->opts_ = std::move(o);
  co_return co_await OnStrand(conn->strand(), [](std::shared_ptr<StreamCore> c) -> Task<Error> {
    if (Error e = c->Setup()) co_return e;
    co_return co_await c->Pump();
  }(c));
}

}  // namespace ostrel::transport::http3
