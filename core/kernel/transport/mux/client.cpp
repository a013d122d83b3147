#include "core/kernel/transport/mux/client.hpp"

#include <algorithm>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/http/h2.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::mux {

namespace {

namespace h2 = transport::http::h2;

constexpr auto kOpenTimeout = std::chrono::seconds(5);
constexpr std::uint8_t kStatusOK = 0, kStatusError = 1;

// h2mux: each stream is one HTTP/2 request of a prior-knowledge session.
class h2Session final : public Session {
 public:
  explicit h2Session(h2::SessionPtr s) : s_(std::move(s)) {}
  errors::Result<StreamPtr> Open() override { return {nullptr, Error::New("h2mux opens through OpenConn")}; }
  Task<AcceptStreamResult> Accept() override { co_return AcceptStreamResult{nullptr, Error::New("h2mux: client only")}; }
  std::size_t NumStreams() const override { return s_->ActiveStreams(); }
  bool IsClosed() const override { return !s_->Usable(); }
  void Close() override { s_->Close(); }
  errors::Result<net::ConnPtr> OpenConn() {
    auto [st, err] = s_->Open({{":method", "CONNECT"}, {":authority", "localhost"}}, false);
    return {st, err};
  }

 private:
  h2::SessionPtr s_;
};

// Reads the status byte before the first payload byte.
class streamConn final : public net::ConnWrapper<streamConn> {
 public:
  using ConnWrapper::ConnWrapper;
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (!checked_) {
      checked_ = true;
      std::array<std::byte, 1> st;
      IoResult r = co_await conn_->Read(st);
      if (r.err()) err_ = r.err();
      else if (std::to_integer<std::uint8_t>(st[0]) == kStatusError) {
        std::string msg;
        std::array<std::byte, 1> len;
        IoResult l = co_await conn_->Read(len);
        std::size_t n = l.err() ? 0 : std::to_integer<std::size_t>(len[0]);
        msg.resize(n);
        std::size_t got = 0;
        while (got < n) {
          IoResult m = co_await conn_->Read(std::as_writable_bytes(std::span(msg.data() + got, n - got)));
          got += m.value();
          if (m.err()) break;
        }
        msg.resize(got);
        err_ = Errorf("remote error: %s", msg);
      } else if (std::to_integer<std::uint8_t>(st[0]) != kStatusOK) {
        err_ = Errorf("mux: unknown stream status %d", std::to_integer<int>(st[0]));
      }
    }
    if (err_) co_return IoResult{0, err_};
    co_return co_await conn_->Read(p);
  }

 private:
  bool checked_ = false;
  Error err_;
};

Task<bool> readFull(net::Conn& c, std::byte* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    IoResult r = co_await c.Read(std::span(p + got, n - got));
    got += r.value();
    if (r.err() && got < n) co_return false;
  }
  co_return true;
}

Task<void> serveStream(net::ConnPtr st, StreamHandler handler) {
  std::array<std::byte, 2> flags;
  bool ok = co_await readFull(*st, flags.data(), 2);
  if (!ok) {
    st->Close();
    co_return;
  }
  socks5::ReadAddr0Result a = co_await socks5::ReadAddr0(*st);
  if (a.err) {
    st->Close();
    co_return;
  }
  std::uint16_t f = static_cast<std::uint16_t>(std::to_integer<unsigned>(flags[0]) << 8 | std::to_integer<unsigned>(flags[1]));
  if (f != 0) {
    co_await RefuseStream(*st, "only streams are carried");
    st->Close();
    co_return;
  }
  co_await handler(st, a.addr.Bytes());
}

Task<void> serveH2(h2::StreamPtr st, StreamHandler handler) {
  st->Respond({{":status", "200"}});
  co_await serveStream(st, handler);
}

}  // namespace

int ProtocolNumber(const std::string& name) {
  if (name == "smux") return 0;
  if (name == "yamux") return 1;
  if (name == "h2mux" || name.empty()) return 2;
  return -1;
}

errors::Result<std::shared_ptr<Client>> Client::New(ClientOptions o, DialFunc dial) {
  int p = ProtocolNumber(o.protocol);
  if (p < 0) return {nullptr, Error::New("unknown protocol: " + o.protocol)};
  // Frame padding needs the peer's padding scheme, which is not carried.
  if (o.padding) return {nullptr, Error::New("smux: padding is not available yet")};
  if (o.maxConnections == 0 && o.maxStreams == 0 && o.minStreams == 0) o.minStreams = 8;
  auto c = std::shared_ptr<Client>(new Client());
  c->o_ = o;
  c->dial_ = std::move(dial);
  c->proto_ = p;
  return {c, {}};
}

std::size_t Client::Connections() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void Client::Reset() {
  std::vector<Conn> old;
  {
    std::lock_guard lk(mu_);
    old.swap(conns_);
  }
  for (auto& c : old) {
    c.session->Close();
    c.conn->Close();
  }
}

SessionPtr Client::pick() {
  std::lock_guard lk(mu_);
  std::erase_if(conns_, [](const Conn& c) { return c.session->IsClosed(); });
  if (conns_.empty()) return nullptr;
  auto least = std::min_element(conns_.begin(), conns_.end(), [](const Conn& a, const Conn& b) {
    return a.session->NumStreams() < b.session->NumStreams();
  });
  std::size_t n = least->session->NumStreams();
  if (n == 0) return least->session;
  if (o_.maxConnections > 0) {
    if (static_cast<int>(conns_.size()) >= o_.maxConnections || static_cast<int>(n) < o_.minStreams)
      return least->session;
    return nullptr;
  }
  if (o_.maxStreams > 0 && static_cast<int>(n) < o_.maxStreams) return least->session;
  return nullptr;
}

Task<errors::Result<SessionPtr>> Client::openSession(ContextPtr ctx) {
  using R = errors::Result<SessionPtr>;
  auto [octx, cancel] = Context::WithTimeout(ctx, kOpenTimeout);
  DialConnResult d = co_await dial_(octx);
  cancel();
  if (d.err) co_return R{nullptr, d.err};
  std::array<std::byte, 2> header{std::byte{0}, std::byte(proto_)};
  IoResult w = co_await d.conn->Write(header);
  if (w.err()) {
    d.conn->Close();
    co_return R{nullptr, w.err()};
  }
  SessionPtr s;
  if (proto_ == 2) {
    s = std::make_shared<h2Session>(h2::NewClient(d.conn));
  } else {
    Options mo;
    mo.protocol = proto_ == 0 ? Protocol::SmuxV1 : Protocol::Yamux;
    mo.client = true;
    s = NewSession(d.conn, mo);
  }
  std::lock_guard lk(mu_);
  conns_.push_back(Conn{s, d.conn});
  co_return R{s, {}};
}

Task<DialConnResult> Client::DialStream(ContextPtr ctx, std::vector<std::uint8_t> socksAddr) {
  co_await placeMu_->Lock();
  SessionPtr s = pick();
  Error err;
  if (!s) {
    auto [fresh, oerr] = co_await openSession(ctx);
    s = fresh;
    err = oerr;
  }
  net::ConnPtr st;
  if (!err) {
    // Opened under the lock, so the next placement counts this stream.
    if (auto* h = dynamic_cast<h2Session*>(s.get())) {
      auto [c, e] = h->OpenConn();
      st = std::move(c);
      err = e;
    } else {
      auto [c, e] = s->Open();
      st = std::move(c);
      err = e;
    }
  }
  placeMu_->Unlock();
  if (err) co_return DialConnResult{nullptr, err};
  std::vector<std::byte> req(2 + socksAddr.size());
  std::memcpy(req.data() + 2, socksAddr.data(), socksAddr.size());
  IoResult w = co_await st->Write(req);
  if (w.err()) {
    st->Close();
    co_return DialConnResult{nullptr, w.err()};
  }
  co_return DialConnResult{std::make_shared<streamConn>(st), {}};
}

Task<Error> AcceptStream(net::Conn& stream) {
  std::array<std::byte, 1> ok{std::byte{kStatusOK}};
  IoResult w = co_await stream.Write(ok);
  co_return w.err();
}

Task<Error> RefuseStream(net::Conn& stream, std::string why) {
  if (why.size() > 255) why.resize(255);
  std::string msg;
  msg += static_cast<char>(kStatusError);
  msg += static_cast<char>(why.size());
  msg += why;
  IoResult w = co_await stream.Write(std::as_bytes(std::span(msg.data(), msg.size())));
  co_return w.err();
}

Task<Error> ServeConn(net::ConnPtr conn, StreamHandler handler) {
  std::array<std::byte, 2> header;
  bool ok = co_await readFull(*conn, header.data(), 2);
  if (!ok) co_return Error::New("mux: no session header");
  int version = std::to_integer<int>(header[0]), proto = std::to_integer<int>(header[1]);
  if (version != 0 || proto > 2) co_return Errorf("mux: unsupported session %d/%d", version, proto);
  if (proto == 2) {
    // The handler is bound per session: nghttp2 streams start it.
    struct Bound {
      static Task<void> Run(h2::StreamPtr st, std::shared_ptr<StreamHandler> h) { co_await serveH2(st, *h); }
    };
    auto h = std::make_shared<StreamHandler>(std::move(handler));
    h2::SessionPtr s = h2::NewServer(conn, [h](h2::StreamPtr st) { return Bound::Run(st, h); });
    co_return co_await s->Wait();
  }
  Options mo;
  mo.protocol = proto == 0 ? Protocol::SmuxV1 : Protocol::Yamux;
  mo.client = false;
  SessionPtr s = NewSession(conn, mo);
  for (;;) {
    AcceptStreamResult a = co_await s->Accept();
    if (a.err) co_return a.err;
    rt::Spawn(rt::NewStrand(), serveStream(a.stream, handler), "mux.stream");
  }
}

}  // namespace ostrel::mux
