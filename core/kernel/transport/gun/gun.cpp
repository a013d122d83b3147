#include "core/kernel/transport/gun/gun.hpp"

#include <cstring>

#include "core/kernel/common/buf/buffer.hpp"
#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/utils/varint.hpp"

namespace ostrel::transport::gun {

namespace h2 = transport::http::h2;

namespace {

using utils::GetVarint;
using utils::PutVarint;

Error Malformed() { return Error::New("gun: malformed message"); }
Error InvalidLength() { return Error::New("invalid length"); }

bool IsGrpcType(const std::string& t) { return t == "application/grpc" || t.starts_with("application/grpc+"); }

// Flag, length, tag and varint: at most 6 + 10 bytes.
constexpr std::size_t kMaxHeader = 16;

// Writes the header of a message carrying n data bytes into out (room for
// kMaxHeader) and gives its size.
std::size_t PutHeader(std::byte* out, std::size_t n) {
  std::uint8_t v[10];
  std::size_t vn = 0;
  for (std::uint64_t x = n; ; x >>= 7) {
    if (x < 0x80) {
      v[vn++] = static_cast<std::uint8_t>(x);
      break;
    }
    v[vn++] = static_cast<std::uint8_t>(x | 0x80);
  }
  const std::uint64_t len = 1 + vn + n;
  out[0] = std::byte{0};
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::byte>(len >> (24 - 8 * i));
  out[5] = std::byte{0x0a};
  std::memcpy(out + 6, v, vn);
  return 6 + vn;
}

// One message with p as its data, in one write.
Task<IoResult> WriteMessage(net::Conn& to, std::span<const std::byte> p) {
  buf::Buffer b = buf::NewSize(kMaxHeader + p.size());
  std::size_t h = PutHeader(b.FreeBytes().data(), p.size());
  if (!p.empty()) std::memcpy(b.FreeBytes().data() + h, p.data(), p.size());
  b.Extend(h + p.size());
  IoResult w = co_await to.Write(b.Bytes());
  b.Release();
  if (w.err()) co_return IoResult{0, w.err()};
  co_return IoResult{p.size(), {}};
}

// The same for a buffer: the header goes into its front headroom when it
// has room, else the bytes are copied once.
Task<Error> WriteMessageBuffer(net::Conn& to, buf::Buffer b) {
  std::byte head[kMaxHeader];
  std::size_t h = PutHeader(head, b.Len());
  if (b.FrontHeadroom() < h) {
    IoResult w = co_await WriteMessage(to, b.Bytes());
    b.Release();
    co_return w.err();
  }
  std::memcpy(b.ExtendHeader(h).data(), head, h);
  IoResult w = co_await to.Write(b.Bytes());
  b.Release();
  co_return w.err();
}

// A varint read one byte at a time; any failure is "invalid length".
Task<errors::Result<std::uint64_t>> ReadUVarint(net::Conn& body) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    std::byte c[1];
    IoResult r = co_await body.Read(c);
    if (r.value() == 0) co_return InvalidLength();
    const auto x = static_cast<std::uint8_t>(c[0]);
    if (shift == 63 && x > 1) co_return InvalidLength();
    v |= static_cast<std::uint64_t>(x & 0x7f) << shift;
    if (!(x & 0x80)) co_return errors::Result<std::uint64_t>{v, {}};
  }
  co_return InvalidLength();
}

// Serves one request stream of the server session.
Task<void> ServeStream(h2::StreamPtr s, std::string path, StreamHandler handler) {
  if (!IsCall(s->Request(), path)) {
    // The answer ends our half; the stream is not reset, so the client
    // reads the status.
    (void)s->Respond({{":status", "404"}}, true);  // a stream that cannot be answered is gone
    co_return;
  }
  if (Error e = s->Respond({{":status", "200"}, {"content-type", "application/grpc"}})) {
    s->Close();
    co_return;
  }
  co_await handler(std::make_shared<Conn>(s));
}

}  // namespace

bool IsCall(const h2::HeaderList& req, const std::string& path) {
  return h2::Find(req, ":method") == "POST" && h2::Find(req, ":path") == path &&
         IsGrpcType(h2::Find(req, "content-type"));
}

std::string ServicePath(std::string_view serviceName) {
  std::string name = serviceName.empty() ? std::string(kDefaultServiceName) : std::string(serviceName);
  if (name.starts_with("/")) return name;
  return "/" + name + "/Tun";
}

std::vector<std::uint8_t> EncodeMessage(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> b(kMaxHeader + data.size());
  std::size_t h = PutHeader(reinterpret_cast<std::byte*>(b.data()), data.size());
  if (!data.empty()) std::memcpy(b.data() + h, data.data(), data.size());
  b.resize(h + data.size());
  return b;
}

errors::Result<std::vector<std::uint8_t>> DecodeMessage(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  while (at < body.size()) {
    std::uint64_t key = 0, v = 0;
    if (!GetVarint(body, at, key)) return {{}, Malformed()};
    switch (key & 7) {
      case 0:
        if (!GetVarint(body, at, v)) return {{}, Malformed()};
        break;
      case 1:
      case 5: {
        std::size_t n = (key & 7) == 1 ? 8 : 4;
        if (body.size() - at < n) return {{}, Malformed()};
        at += n;
        break;
      }
      case 2:
        if (!GetVarint(body, at, v) || v > body.size() - at) return {{}, Malformed()};
        if ((key >> 3) == 1) out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                                        body.begin() + static_cast<std::ptrdiff_t>(at + v));
        at += static_cast<std::size_t>(v);
        break;
      default: return {{}, Malformed()};
    }
  }
  return {std::move(out), {}};
}

Task<IoResult> ReadData(net::Conn& body, std::uint64_t& remain, std::span<std::byte> p) {
  for (;;) {
    if (remain > 0) {
      const std::size_t want = remain < p.size() ? static_cast<std::size_t>(remain) : p.size();
      IoResult r = co_await body.Read(p.first(want));
      remain -= r.value();
      co_return r;
    }
    // The prefix, then the tag, unless the message is empty: a protobuf
    // runtime writes no field at all for empty data.
    std::byte head[6];
    std::size_t got = 0, want = 5;
    while (got < want) {
      IoResult r = co_await body.Read(std::span(head).subspan(got, want - got));
      got += r.value();
      if (r.err() && got < want) {
        if (r.err().Is(errors::EOF_())) co_return IoResult{0, errors::EOF_()};
        co_return IoResult{0, r.err()};
      }
      if (got == 5 && want == 5) {
        const bool empty = head[1] == std::byte{0} && head[2] == std::byte{0} && head[3] == std::byte{0} &&
                           head[4] == std::byte{0};
        if (!empty) want = 6;
      }
    }
    if (want == 5) continue;
    auto [n, err] = co_await ReadUVarint(body);
    if (err) co_return IoResult{0, err};
    remain = n;
  }
}

Conn::Conn(h2::StreamPtr stream) : ConnWrapper(stream), stream_(std::move(stream)) {}

Task<IoResult> Conn::Read(std::span<std::byte> p) { return ReadData(*stream_, remain_, p); }

Task<IoResult> Conn::Write(std::span<const std::byte> p) { return WriteMessage(*stream_, p); }

Task<Error> Conn::WriteBuffer(buf::Buffer b) { return WriteMessageBuffer(*stream_, std::move(b)); }

void Conn::Close() { stream_->Close(); }

// --- client ---------------------------------------------------------------

namespace {

// One call of a transport. The call is opened on a task of its own; writes
// wait until its stream is open, reads until the response head is in.
class ClientConn final : public net::Conn {
 public:
  explicit ClientConn(TransportPtr t) : t_(std::move(t)) {}
  ~ClientConn() override {
    if (dlCancel_) dlCancel_();
    if (!closed_) t_->Release();
  }

  static Task<void> Init(std::shared_ptr<ClientConn> self) {
    auto [s, err] = co_await self->t_->OpenCall();
    if (!self->Installed(s, err)) co_return;
    auto [head, herr] = co_await s->Response();
    {
      std::lock_guard lk(self->mu_);
      if (herr && !self->initErr_) self->initErr_ = herr;
    }
    self->ready_.Set();
  }

  Task<IoResult> Read(std::span<std::byte> p) override {
    co_await ready_.Wait();
    h2::StreamPtr s;
    {
      std::lock_guard lk(mu_);
      if (initErr_) co_return IoResult{0, initErr_};
      s = stream_;
    }
    co_return co_await ReadData(*s, remain_, p);
  }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    h2::StreamPtr s = co_await Opened();
    if (!s) co_return IoResult{0, InitErr()};
    IoResult w = co_await WriteMessage(*s, p);
    if (w.err() && ready_.IsSet() && InitErr()) co_return IoResult{0, InitErr()};
    co_return w;
  }

  Task<Error> WriteBuffer(buf::Buffer b) override {
    h2::StreamPtr s = co_await Opened();
    if (!s) {
      b.Release();
      co_return InitErr();
    }
    Error e = co_await WriteMessageBuffer(*s, std::move(b));
    if (e && ready_.IsSet() && InitErr()) co_return InitErr();
    co_return e;
  }

  void Close() override {
    h2::StreamPtr s;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      s = stream_;
      if (!s && !initErr_) initErr_ = errors::NetClosed();
    }
    opened_.Set();
    ready_.Set();
    if (s) s->Close();
    t_->Release();
  }

  net::Addr LocalAddr() const override {
    std::lock_guard lk(mu_);
    return stream_ ? stream_->LocalAddr() : net::Addr{};
  }
  net::Addr RemoteAddr() const override {
    std::lock_guard lk(mu_);
    return stream_ ? stream_->RemoteAddr() : net::Addr{};
  }
  Executor GetExecutor() const override {
    std::lock_guard lk(mu_);
    return stream_ ? stream_->GetExecutor() : net::Conn::GetExecutor();
  }

  // Either deadline closes the whole call when it passes; the zero time
  // stops it.
  Error SetDeadline(TimePoint t) override {
    CancelFunc old;
    {
      std::lock_guard lk(mu_);
      old = std::move(dlCancel_);
      dlCancel_ = nullptr;
    }
    if (old) old();
    if (t == TimePoint{}) return {};
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), t);
    {
      std::lock_guard lk(mu_);
      dlCancel_ = cancel;
    }
    std::weak_ptr<net::Conn> weak = weak_from_this();
    ctx->AfterFunc([weak, c = ctx.get()] {
      if (!c->Err().Is(errors::ContextDeadline())) return;
      if (auto self = weak.lock()) self->Close();
    });
    return {};
  }
  Error SetReadDeadline(TimePoint t) override { return SetDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return SetDeadline(t); }

 private:
  // Keeps the opened stream, or the reason there is none; false when the
  // call is over already (closed meanwhile, or failed).
  bool Installed(const h2::StreamPtr& s, const Error& err) {
    bool closed = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        closed = true;
        initErr_ = errors::NetClosed();
      } else if (err) {
        initErr_ = err;
      } else {
        stream_ = s;
      }
    }
    if (closed && s) s->Close();
    opened_.Set();
    if (closed || err) ready_.Set();
    return !closed && !err;
  }

  Task<h2::StreamPtr> Opened() {
    co_await opened_.Wait();
    std::lock_guard lk(mu_);
    co_return initErr_ && !stream_ ? nullptr : stream_;
  }

  Error InitErr() const {
    std::lock_guard lk(mu_);
    return initErr_;
  }

  TransportPtr t_;
  mutable std::mutex mu_;
  h2::StreamPtr stream_;
  Error initErr_;
  bool closed_ = false;
  net::detail::AsyncEvent opened_, ready_;
  std::uint64_t remain_ = 0;  // the reader's own
  CancelFunc dlCancel_;
};

}  // namespace

struct Transport::Pending {
  net::detail::AsyncEvent done;
  h2::SessionPtr session;
  Error err;
};

Transport::Transport(DialFunc dial, Config cfg) : dial_(std::move(dial)), cfg_(std::move(cfg)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Transport::~Transport() { Close(); }

net::ConnPtr Transport::Dial() {
  auto c = std::make_shared<ClientConn>(shared_from_this());
  count_.fetch_add(1, std::memory_order_acq_rel);
  rt::Spawn(rt::NewStrand(), ClientConn::Init(c), "gun call");
  return c;
}

void Transport::Close() {
  h2::SessionPtr s;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    s = std::move(session_);
  }
  if (cancel_) cancel_();
  if (s) s->Close();
}

Task<errors::Result<h2::SessionPtr>> Transport::Session() {
  for (;;) {
    std::shared_ptr<Pending> p;
    bool mine = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return errors::NetClosed();
      if (session_ && session_->Usable()) co_return errors::Result<h2::SessionPtr>{session_, {}};
      if (!pending_) {
        pending_ = std::make_shared<Pending>();
        mine = true;
      }
      p = pending_;
    }
    if (!mine) {
      co_await p->done.Wait();
      if (p->err) co_return p->err;
      continue;  // the new connection, unless it failed meanwhile
    }
    auto [dctx, dcancel] = Context::WithTimeout(ctx_, kDialTimeout);
    auto [c, err] = co_await dial_(dctx);
    dcancel();
    h2::SessionPtr s;
    if (!err) {
      h2::Options o;
      o.pingIdle = cfg_.PingInterval;
      s = h2::NewClient(c, o);
    }
    {
      std::lock_guard lk(mu_);
      pending_.reset();
      if (closed_ && s) {
        s->Close();
        s = nullptr;
        err = errors::NetClosed();
      }
      if (s) session_ = s;
      p->session = s;
      p->err = err;
    }
    p->done.Set();
    if (err) co_return err;
    co_return errors::Result<h2::SessionPtr>{s, {}};
  }
}

Task<errors::Result<h2::StreamPtr>> Transport::OpenCall() {
  auto [s, err] = co_await Session();
  if (err) co_return err;
  h2::HeaderList req = {
      {":method", "POST"},
      {":scheme", cfg_.TLS ? "https" : "http"},
      {":authority", cfg_.Host},
      {":path", ServicePath(cfg_.ServiceName)},
      {"content-type", "application/grpc"},
      {"user-agent", cfg_.UserAgent.empty() ? std::string(kDefaultUserAgent) : cfg_.UserAgent},
      {"te", "trailers"},
  };
  co_return s->Open(std::move(req), false);
}

Client::Client(Maker maker, int maxConnections, int minStreams, int maxStreams)
    : maker_(std::move(maker)), maxConnections_(maxConnections), minStreams_(minStreams), maxStreams_(maxStreams) {}

net::ConnPtr Client::Dial() { return Pick()->Dial(); }

TransportPtr Client::Pick() {
  std::lock_guard lk(mu_);
  TransportPtr best;
  for (const auto& t : transports_)
    if (!best || t->Count() < best->Count()) best = t;
  if (best) {
    const std::int64_t n = best->Count();
    if (n == 0) return best;
    if (maxConnections_ > 0) {
      if (transports_.size() >= static_cast<std::size_t>(maxConnections_) || n < minStreams_) return best;
    } else if (maxStreams_ > 0 && n < maxStreams_) {
      return best;
    }
  }
  transports_.push_back(maker_());
  return transports_.back();
}

void Client::Close() {
  std::vector<TransportPtr> all;
  {
    std::lock_guard lk(mu_);
    all.swap(transports_);
  }
  for (auto& t : all) t->Close();
}

std::size_t Client::Transports() {
  std::lock_guard lk(mu_);
  return transports_.size();
}

Task<void> Serve(net::ConnPtr conn, std::string path, StreamHandler handler) {
  h2::Handler h = [path, handler](h2::StreamPtr s) { return ServeStream(std::move(s), path, handler); };
  h2::SessionPtr session = h2::NewServer(std::move(conn), std::move(h));
  co_await session->Wait();
  session->Close();
}

}  // namespace ostrel::transport::gun
