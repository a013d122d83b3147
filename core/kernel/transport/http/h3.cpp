#include "core/kernel/transport/http/h3.hpp"

#include <nghttp3/nghttp3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <set>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/quic/wire.hpp"

namespace ostrel::transport::http3 {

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

std::string Str(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

nghttp3_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP3_NV_FLAG_NONE};
}

template <class T>
Task<T> OnStrand(Strand s, Task<T> t) {
  if (s.running_in_this_thread()) co_return co_await std::move(t);
  co_return co_await asio::co_spawn(s, std::move(t), asio::use_awaitable);
}

// Opens and binds the control and QPACK streams every endpoint has.
Error BindStreams(nghttp3_conn* h3, quic::QuicConn& conn) {
  auto& core = conn.core();
  std::int64_t ctrl = core.OpenStream(false), enc = core.OpenStream(false), dec = core.OpenStream(false);
  if (ctrl < 0 || enc < 0 || dec < 0) return Error::New("http3: the peer allows too few unidirectional streams");
  if (int rv = nghttp3_conn_bind_control_stream(h3, ctrl)) return H3Error("control stream", rv);
  if (int rv = nghttp3_conn_bind_qpack_streams(h3, enc, dec)) return H3Error("qpack streams", rv);
  return {};
}

// Moves what nghttp3 has to send into our streams. Our streams copy, so
// what they take counts as delivered at once.
Error FlushH3(nghttp3_conn* h3, quic::QuicConn& conn) {
  auto& core = conn.core();
  for (int guard = 0; guard < 1024; ++guard) {
    nghttp3_vec vec[16];
    std::int64_t sid = -1;
    int fin = 0;
    nghttp3_ssize n = nghttp3_conn_writev_stream(h3, &sid, &fin, vec, 16);
    if (n < 0) return H3Error("write", static_cast<int>(n));
    if (sid < 0) break;
    std::vector<std::uint8_t> data;
    for (nghttp3_ssize i = 0; i < n; ++i) data.insert(data.end(), vec[i].base, vec[i].base + vec[i].len);
    std::size_t took = core.StreamWrite(static_cast<std::uint64_t>(sid), data, fin != 0);
    nghttp3_conn_add_write_offset(h3, sid, took);
    nghttp3_conn_add_ack_offset(h3, sid, took);
    if (took < data.size()) {
      nghttp3_conn_block_stream(h3, sid);
      break;
    }
  }
  conn.Kick();
  return {};
}

// Feeds nghttp3 what arrived on the given streams; a reset stream is
// reported through onReset.
Error ReadH3(nghttp3_conn* h3, quic::QuicConn& conn, const std::vector<std::int64_t>& ids,
             std::set<std::int64_t>& ended, const std::function<void(std::int64_t, std::uint64_t)>& onReset) {
  auto& core = conn.core();
  std::vector<std::uint8_t> buf(65536);
  for (std::int64_t id : ids) {
    // The end of a stream goes to nghttp3 once.
    for (; !ended.count(id);) {
      auto r = core.StreamRead(static_cast<std::uint64_t>(id), buf);
      if (r.n == 0 && !r.fin) {
        if (r.reset) onReset(id, r.code);
        break;
      }
      nghttp3_ssize rv = nghttp3_conn_read_stream(h3, id, buf.data(), r.n, r.fin ? 1 : 0);
      if (rv < 0) return H3Error("read", static_cast<int>(rv));
      if (r.fin) ended.insert(id);
    }
    if (core.StreamWritable(static_cast<std::uint64_t>(id))) nghttp3_conn_unblock_stream(h3, id);
  }
  return {};
}

}  // namespace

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
      if (!p->done && !p->err) p->err = Error::New(Sprintf("http3: stream closed with code 0x%x", code));
      p->done = true;
    }
    c->requests_.erase(id);
    c->ended_.erase(id);
    return 0;
  }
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

Task<errors::Result<std::shared_ptr<Client>>> Client::New(quic::QuicConnPtr conn) {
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
  std::vector<std::int64_t> ids = peerStreams_;
  for (auto& [id, p] : requests_) ids.push_back(id);
  err_ = ReadH3(h3_, *conn_, ids, ended_, [this](std::int64_t id, std::uint64_t code) {
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    it->second->err = Error::New(Sprintf("http3: stream reset with code 0x%x", code));
    it->second->done = true;
  });
}

Task<void> Client::Pump() {
  auto self = shared_from_this();
  while (!closed_ && !conn_->Finished() && !err_) {
    ReadAll();
    if (!err_) err_ = Flush();
    co_await conn_->Changed();
  }
  if (!err_) err_ = conn_->CloseReason() ? conn_->CloseReason() : Error::New("http3: client closed");
  for (auto& [id, p] : requests_) {
    if (!p->done) p->err = err_;
    p->done = true;
  }
}

Task<errors::Result<Response>> Client::RoundTrip(Request req, std::size_t bodyLimit) {
  auto self = shared_from_this();
  co_return co_await OnStrand(
      conn_->strand(), [](std::shared_ptr<Client> c, Request req, std::size_t limit) -> Task<errors::Result<Response>> {
        if (c->err_) co_return c->err_;
        std::int64_t sid = -1;
        for (;;) {
          sid = c->conn_->core().OpenStream(true);
          if (sid >= 0) break;
          if (c->conn_->Finished()) co_return c->conn_->CloseReason();
          co_await c->conn_->Changed();
        }
        auto p = std::make_shared<Pending>();
        p->body = std::move(req.body);
        p->limit = limit;
        c->requests_[sid] = p;
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", req.method}, {":scheme", req.scheme}, {":authority", req.authority}, {":path", req.path}};
        for (auto& h : req.headers) fields.push_back(h);
        std::vector<nghttp3_nv> nva;
        for (auto& [n, v] : fields) nva.push_back(Nv(n, v));
        nghttp3_data_reader dr{Callbacks::ReadData};
        int rv = nghttp3_conn_submit_request(c->h3_, sid, nva.data(), nva.size(), p->body.empty() ? nullptr : &dr,
                                             p.get());
        if (rv) co_return H3Error("submit request", rv);
        if (Error e = c->Flush()) co_return e;
        while (!p->done) co_await c->conn_->Changed();
        c->conn_->core().StreamRelease(static_cast<std::uint64_t>(sid));
        if (p->err) co_return p->err;
        co_return errors::Result<Response>(std::move(p->resp), Error{});
      }(self, std::move(req), bodyLimit));
}

Error Client::Close() {
  closed_ = true;
  return conn_->CloseWithError(0x100, "");  // H3_NO_ERROR
}

// --- server ------------------------------------------------------------------

struct Server::Incoming {
  Request req;
  std::string out;  // the response body, read by nghttp3
  std::size_t outOff = 0;
};

struct ServerCallbacks {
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

int Server::Submit(std::int64_t id, Incoming& in, Response resp) {
  in.out = std::move(resp.body);
  std::string status = std::to_string(resp.status ? resp.status : 200);
  std::string length = std::to_string(in.out.size());
  std::vector<std::pair<std::string, std::string>> fields = {{":status", status}, {"content-length", length}};
  for (auto& h : resp.headers) fields.push_back(h);
  std::vector<nghttp3_nv> nva;
  for (auto& [n, v] : fields) nva.push_back(Nv(n, v));
  nghttp3_data_reader dr{ServerCallbacks::ReadData};
  return nghttp3_conn_submit_response(h3_, id, nva.data(), nva.size(), &dr);
}

Task<void> Server::Respond(std::weak_ptr<Server> weak, std::int64_t id, std::shared_ptr<Incoming> in) {
  Request req = in->req;
  std::function<Task<Response>(Request)> handler;
  if (auto s = weak.lock()) handler = s->async_;
  if (!handler) co_return;
  Response resp = co_await handler(std::move(req));
  auto s = weak.lock();
  if (!s || s->conn_->Finished()) co_return;
  // Back on the connection's strand (the handler may have moved us).
  co_await asio::post(s->conn_->strand(), asio::use_awaitable);
  auto it = s->requests_.find(id);
  if (it == s->requests_.end() || it->second != in) co_return;
  if (s->Submit(id, *in, std::move(resp)) == 0) FlushH3(s->h3_, *s->conn_);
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

Error Server::Sort() {
  auto& core = conn_->core();
  for (auto it = unsorted_.begin(); it != unsorted_.end();) {
    std::int64_t id = it->first;
    auto& head = it->second;
    std::uint8_t buf[64];
    auto r = core.StreamRead(static_cast<std::uint64_t>(id), std::span(buf, sizeof buf));
    head.insert(head.end(), buf, buf + r.n);
    bool end = r.fin || r.reset;
    if (!end && (head.empty() || head.size() < (std::size_t{1} << (head[0] >> 6)))) {
      if (r.n == sizeof buf) continue;  // more may be waiting
      ++it;
      continue;
    }
    quic::Reader rd(head);
    std::uint64_t type = rd.Varint();
    if (rd.ok() && hijack_.wants && hijack_.wants(type)) {
      auto rest = rd.Rest();
      hijack_.take(id, std::vector<std::uint8_t>(rest.begin(), rest.end()));
      it = unsorted_.erase(it);
      continue;
    }
    if (!head.empty() || end) {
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
  std::shared_ptr<Server> srv(new Server(conn, nullptr));
  srv->async_ = std::move(handler);
  srv->hijack_ = std::move(hijack);
  srv->maxBody_ = maxBody;
  co_return co_await Run(std::move(srv));
}

Task<Error> Server::Run(std::shared_ptr<Server> srv) {
  quic::QuicConnPtr conn = srv->conn_;
  if (Error e = co_await conn->HandshakeComplete()) co_return e;
  co_return co_await OnStrand(conn->strand(), [](std::shared_ptr<Server> s) -> Task<Error> {
    if (Error e = s->Setup()) co_return e;
    auto& core = s->conn_->core();
    while (!s->conn_->Finished()) {
      while (auto id = core.AcceptStream(false)) s->streams_.push_back(static_cast<std::int64_t>(*id));
      while (auto id = core.AcceptStream(true)) {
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
