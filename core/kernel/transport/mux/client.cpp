/*
 * Carries many streams over shared connections, for both ends. On the client, openStream picks a
 * session or dials one, opens a stream on it and writes the request: two flag bytes and a SOCKS
 * address. On the server, ServeConn reads the session header, builds the matching session and runs
 * serveStream for each stream, which passes it to a handler or to the Brutal exchange. A status
 * byte precedes the server's data, and the client takes it in at its first read. placeMu_ puts
 * stream placements in order, while mu_ guards the connection list.
 */
#include "core/kernel/transport/mux/client.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/addr/socks.hpp"
#include "core/kernel/transport/http/h2.hpp"
#include "core/kernel/transport/mux/padding.hpp"

namespace ostrel::transport::mux {

namespace {

namespace h2 = transport::http::h2;

// Limits dialling a connection and, on both sides, the Brutal exchange, which on the client runs
// while other stream placements wait.
constexpr auto kOpenTimeout = std::chrono::seconds(5);
constexpr std::uint8_t kStatusOK = 0, kStatusError = 1;

// h2mux: each stream is one HTTP/2 request of a prior-knowledge session.
class H2Session final : public Session {
 public:
  explicit H2Session(h2::SessionPtr s) : s_(std::move(s)) {}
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

// Loops because one Read may return fewer bytes than asked. EOF stays EOF when nothing had been
// read, but 3 of 8 bytes and then EOF gives UnexpectedEOF. An error that comes along with the last
// wanted byte is dropped.
Task<Error> readFull(net::Conn& c, std::byte* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    IoResult r = co_await c.Read(std::span(p + got, n - got));
    got += r.value();
    if (r.err() && got < n) co_return got && r.err().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.err();
  }
  co_return Error{};
}

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 goes out as AC
// 02.
void appendUvarint(std::vector<std::byte>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(std::byte(v | 0x80));
    v >>= 7;
  }
  out.push_back(std::byte(v));
}

// Highest byte first: 443 in 2 bytes is 01 BB. Bits of v above the given width are cut off
// silently.
void appendBE(std::vector<std::byte>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(std::byte(v >> (8 * i)));
}

std::uint64_t readBE(const std::byte* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | std::to_integer<std::uint64_t>(p[i]);
  return v;
}

void appendText(std::vector<std::byte>& out, std::string_view s) {
  appendUvarint(out, s.size());
  const auto* b = reinterpret_cast<const std::byte*>(s.data());
  out.insert(out.end(), b, b + s.size());
}

// A length-prefixed (uvarint) text of at most 64 KiB.
Task<errors::Result<std::string>> readText(net::Conn& c) {
  using R = errors::Result<std::string>;
  std::uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    std::byte b;
    if (Error e = co_await readFull(c, &b, 1)) co_return R{std::string(), e};
    len |= (std::to_integer<std::uint64_t>(b) & 0x7F) << shift;
    if ((std::to_integer<unsigned>(b) & 0x80) == 0) break;
    // A tenth byte (shift 63) is still read, but if it asks for more the loop ends here, before a
    // shift of 70 that would be undefined for 64 bits.
    if (shift > 56) co_return R{std::string(), Error::New("mux: bad text length")};
  }
  // Refused before the buffer is made, so a peer's length cannot ask for more than 65535 bytes of
  // memory.
  if (len > 0xFFFF) co_return R{std::string(), Error::New("mux: text too long")};
  std::string msg(len, '\0');
  if (Error e = co_await readFull(c, reinterpret_cast<std::byte*>(msg.data()), len)) co_return R{std::string(), e};
  co_return R{std::move(msg), {}};
}

struct StatusResult {
  Error err;
  bool refused = false;  // the server's refusal rather than a failed read
};

// The status byte in front of a stream's first bytes.
Task<StatusResult> readStatus(net::Conn& c) {
  std::byte st;
  if (Error e = co_await readFull(c, &st, 1)) co_return StatusResult{e, false};
  if (std::to_integer<std::uint8_t>(st) == kStatusOK) co_return StatusResult{};
  if (std::to_integer<std::uint8_t>(st) != kStatusError)
    co_return StatusResult{Errorf("mux: unknown stream status %d", std::to_integer<int>(st)), false};
  auto [msg, err] = co_await readText(c);
  if (err) co_return StatusResult{err, false};
  co_return StatusResult{Errorf("remote error: %s", msg), true};
}

// Reads the status byte before the first payload byte.
class StreamConn final : public net::ConnWrapper<StreamConn> {
 public:
  using ConnWrapper::ConnWrapper;
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (!checked_) {
      // Set before the wait, so the status byte is taken off the stream once; a failure is kept in
      // err_ and returned by each later read as well.
      checked_ = true;
      StatusResult st = co_await readStatus(*conn_);
      err_ = st.err;
    }
    if (err_) co_return IoResult{0, err_};
    co_return co_await conn_->Read(p);
  }

 private:
  bool checked_ = false;
  Error err_;
};

// Datagrams over one stream: each is (SOCKS address, length, payload), or
// (length, payload) to the one destination of the request. The client's
// end reads the status first.
class StreamPacketConn final : public net::FramedPacketConn<> {
 public:
  // awaitStatus is for the client's end, as the server writes the status instead of reading it.
  // With a dest, datagrams carry no address in either direction and WriteTo ignores its to
  // argument.
  StreamPacketConn(net::ConnPtr st, bool awaitStatus, std::optional<net::Addr> dest)
      : FramedPacketConn(std::move(st)), awaitStatus_(awaitStatus), dest_(std::move(dest)) {}

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    if (awaitStatus_) {
      awaitStatus_ = false;
      StatusResult st = co_await readStatus(*stream_);
      statusErr_ = st.err;
    }
    if (statusErr_) co_return net::PacketReadResult{0, {}, statusErr_};
    net::Addr from;
    if (dest_) {
      from = *dest_;
    } else {
      socks5::ReadAddr0Result a = co_await socks5::ReadAddr0(*stream_);
      if (a.err) co_return net::PacketReadResult{0, {}, a.err};
      std::optional<net::Addr> u = socks5::UDPAddrOf(a.addr);
      if (!u) co_return net::PacketReadResult{0, {}, Error::New("invalid destination address")};
      from = *u;
    }
    std::array<std::byte, 2> len2;
    if (Error e = co_await readFull(*stream_, len2.data(), 2)) co_return net::PacketReadResult{0, {}, e};
    std::size_t len = readBE(len2.data(), 2);
    // A 1500-byte datagram read into 1000 bytes returns 1000; the other 500 must still be read
    // off, or the next call would take payload for an address or a length.
    std::size_t n = std::min(len, p.size());
    if (Error e = co_await readFull(*stream_, p.data(), n)) co_return net::PacketReadResult{0, {}, e};
    if (len > n) {
      // Truncated like a datagram socket does: the rest is dropped.
      std::vector<std::byte> rest(len - n);
      if (Error e = co_await readFull(*stream_, rest.data(), rest.size())) co_return net::PacketReadResult{0, {}, e};
    }
    co_return net::PacketReadResult{n, std::move(from), {}};
  }

  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    if (p.size() > 0xFFFF) co_return IoResult{0, Error::New("packet too large")};
    std::vector<std::byte> b;
    b.reserve(socks5::MaxAddrLen + 2 + p.size());
    if (!dest_) {
      socks5::Addr a = socks5::ParseAddrToSocksAddr(to);
      if (a.empty()) co_return IoResult{0, Error::New("invalid destination address")};
      const auto* ab = reinterpret_cast<const std::byte*>(a.data());
      b.insert(b.end(), ab, ab + a.size());
    }
    appendBE(b, p.size(), 2);
    b.insert(b.end(), p.begin(), p.end());
    // One datagram is one write: concurrent writers never interleave.
    auto guard = co_await writeMu_.Scoped();
    IoResult w = co_await stream_->Write(b);
    if (w.err()) co_return IoResult{0, w.err()};
    co_return IoResult{p.size(), {}};
  }


 private:
  bool awaitStatus_;
  std::optional<net::Addr> dest_;
  Error statusErr_;
  queue::AsyncMutex writeMu_;
};

// Matches a SOCKS domain address: type 3, the name's length, the name and two port bytes, 21 bytes
// in all for the 17-character name. The port is not compared.
bool isBrutalExchange(const std::vector<std::uint8_t>& a) {
  return a.size() == 2 + kBrutalExchangeDomain.size() + 2 && a[0] == 3 && a[1] == kBrutalExchangeDomain.size() &&
         std::memcmp(a.data() + 2, kBrutalExchangeDomain.data(), kBrutalExchangeDomain.size()) == 0;
}

// What a server session's streams share.
struct ServerSession {
  net::ConnPtr raw;  // the connection below any padding, for Brutal
  ServerOptions o;
  StreamHandler streams;
  PacketHandler packets;
};
using ServerSessionPtr = std::shared_ptr<const ServerSession>;

// Waits for the peer to end a stream whose answer is written, so that the
// answer is not cut off by a reset.
Task<void> finish(net::ConnPtr st) {
  if (auto* hc = dynamic_cast<net::HalfCloser*>(st.get())) (void)hc->CloseWrite();
  std::array<std::byte, 64> sink;
  for (;;) {
    IoResult r = co_await st->Read(sink);
    if (r.err()) break;
  }
  st->Close();
}

void warnBrutalOff(const Error& e) {
  log::Warnln("[Mux] TCP Brutal is off for this connection, the system's congestion control stays: %s", e.Text());
}

// After an OK status the answer is either 1 and this server's receive rate in 8 bytes, or 0 and a
// reason as text. A refusal sent that way leaves the connection in use without Brutal. The
// deadline also bounds the wait in finish.
Task<void> serveBrutal(net::ConnPtr st, ServerSessionPtr ss) {
  (void)st->SetDeadline(Clock::now() + kOpenTimeout);
  std::array<std::byte, 8> rate;
  if (Error e = co_await readFull(*st, rate.data(), rate.size())) {
    st->Close();
    co_return;
  }
  std::vector<std::byte> resp{std::byte{kStatusOK}};
  // The lower rate wins: with a sendBps of 10000000 here and 2500000 from the client, the socket
  // is set to 2500000.
  const BrutalOptions& b = ss->o.brutal;
  if (!b.enabled) {
    resp.push_back(std::byte{0});
    appendText(resp, "brutal is not enabled by the server");
  } else if (Error e = SetBrutal(*ss->raw, std::min(b.sendBps, readBE(rate.data(), 8)))) {
    warnBrutalOff(e);
    resp.push_back(std::byte{0});
    appendText(resp, "enable TCP Brutal: " + e.Text());
  } else {
    resp.push_back(std::byte{1});
    appendBE(resp, b.receiveBps, 8);
  }
  IoResult w = co_await st->Write(resp);
  if (w.err()) {
    st->Close();
    co_return;
  }
  co_await finish(st);
}

// Reads the request in the order openStream writes it, then chooses by the flags. The exchange
// name must be caught first, or the stream handler would take it for a destination.
Task<void> serveStream(net::ConnPtr st, ServerSessionPtr ss) {
  std::array<std::byte, 2> flags;
  if (Error e = co_await readFull(*st, flags.data(), 2)) {
    st->Close();
    co_return;
  }
  socks5::ReadAddr0Result a = co_await socks5::ReadAddr0(*st);
  if (a.err) {
    st->Close();
    co_return;
  }
  auto f = static_cast<std::uint16_t>(readBE(flags.data(), 2));
  if (f == 0 && isBrutalExchange(a.addr.Bytes())) {
    co_await serveBrutal(std::move(st), std::move(ss));
    co_return;
  }
  if ((f & kFlagUDP) && !(f & ~(kFlagUDP | kFlagAddr)) && ss->packets) {
    std::optional<net::Addr> dest;
    // Without kFlagAddr the request's address is the destination of all datagrams, so it must
    // convert to a UDP address. With the flag, each datagram names its own.
    if (!(f & kFlagAddr)) {
      dest = socks5::UDPAddrOf(a.addr);
      if (!dest) {
        co_await RefuseStream(*st, "invalid destination address");
        co_await finish(st);
        co_return;
      }
    }
    // The client's end reads a status before its first datagram, so the OK has to go out before
    // the handler can write one.
    if (Error e = co_await AcceptStream(*st)) {
      st->Close();
      co_return;
    }
    co_await ss->packets(NewDatagramStream(st, std::move(dest)));
    co_return;
  }
  if (f != 0) {
    co_await RefuseStream(*st, "only streams are carried");
    st->Close();
    co_return;
  }
  // No status has been written at this point. The client's StreamConn takes the first byte for it,
  // so the handler has to accept or refuse the stream before it sends payload.
  co_await ss->streams(st, a.addr.Bytes());
}

Task<void> serveH2(h2::StreamPtr st, ServerSessionPtr ss) {
  (void)st->Respond({{":status", "200"}});  // a stream that cannot be answered is gone
  co_await serveStream(st, std::move(ss));
}

errors::Result<net::ConnPtr> openOn(const SessionPtr& s) {
  if (auto* h = dynamic_cast<H2Session*>(s.get())) return h->OpenConn();
  auto [c, e] = s->Open();
  return {c, e};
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
  if (Error e = CheckBrutal(o.brutal)) return {nullptr, e};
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

// The list is emptied under the lock but closed outside it, so closing cannot hold up pick or
// Connections; the next stream then dials afresh.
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

// Returns the session for the next stream, or null when the caller should dial. Closed sessions
// are dropped from the list here, not at the moment they fail.
SessionPtr Client::pick() {
  std::lock_guard lk(mu_);
  std::erase_if(conns_, [](const Conn& c) { return c.session->IsClosed(); });
  if (conns_.empty()) return nullptr;
  // The rate is set per connection: Brutal keeps to one.
  if (o_.brutal.enabled) return conns_.front().session;
  auto least = std::min_element(conns_.begin(), conns_.end(), [](const Conn& a, const Conn& b) {
    return a.session->NumStreams() < b.session->NumStreams();
  });
  std::size_t n = least->session->NumStreams();
  if (n == 0) return least->session;
  // A new connection is dialled only when each session has at least minStreams and there is room.
  // For maxConnections 4 and minStreams 5, sessions of 5 and 7 streams lead to a third connection;
  // with 3 and 7, the one with 3 is used.
  if (o_.maxConnections > 0) {
    if (static_cast<int>(conns_.size()) >= o_.maxConnections || static_cast<int>(n) < o_.minStreams)
      return least->session;
    return nullptr;
  }
  if (o_.maxStreams > 0 && static_cast<int>(n) < o_.maxStreams) return least->session;
  return nullptr;
}

// Dials, writes the header, starts the session and, with Brutal on, agrees on the rate. The
// session joins conns_ last, so one that failed on the way is never picked.
Task<errors::Result<SessionPtr>> Client::openSession(ContextPtr ctx) {
  using R = errors::Result<SessionPtr>;
  auto [octx, cancel] = Context::WithTimeout(ctx, kOpenTimeout);
  DialConnResult d = co_await dial_(octx);
  cancel();
  if (d.err) co_return R{nullptr, d.err};
  // Version 1 adds a padding flag, a two-byte length and that many zero bytes: padded h2mux starts
  // 01 02 01, plain smux is just 00 00.
  std::vector<std::byte> header{std::byte(o_.padding ? 1 : 0), std::byte(proto_)};
  if (o_.padding) {
    header.push_back(std::byte{1});
    std::size_t pad = RandomPadding();
    appendBE(header, pad, 2);
    header.resize(header.size() + pad);
  }
  // Goes out on the bare connection, because the server reads the header before it puts its own
  // padding layer on.
  IoResult w = co_await d.conn->Write(header);
  if (w.err()) {
    d.conn->Close();
    co_return R{nullptr, w.err()};
  }
  net::ConnPtr sc = o_.padding ? NewPaddingConn(d.conn) : d.conn;
  SessionPtr s;
  if (proto_ == 2) {
    s = std::make_shared<H2Session>(h2::NewClient(sc));
  } else {
    Options mo;
    mo.protocol = proto_ == 0 ? Protocol::SmuxV1 : Protocol::Yamux;
    mo.client = true;
    s = NewSession(sc, mo);
  }
  if (o_.brutal.enabled) {
    if (Error e = co_await exchangeBrutal(s, *d.conn)) {
      s->Close();
      d.conn->Close();
      co_return R{nullptr, e};
    }
  }
  std::lock_guard lk(mu_);
  conns_.push_back(Conn{s, d.conn});
  co_return R{s, {}};
}

// The request has 31 bytes: two of flags, a 21-byte address and the 8-byte receive rate. A refusal
// by the server or a failed SetBrutal is only logged and the connection is kept; a failed read or
// write is returned, and openSession then closes the connection.
Task<Error> Client::exchangeBrutal(const SessionPtr& s, net::Conn& raw) {
  auto [st, err] = openOn(s);
  if (err) co_return err;
  (void)st->SetDeadline(Clock::now() + kOpenTimeout);
  std::vector<std::byte> req{std::byte{0}, std::byte{0}, std::byte{3}, std::byte(kBrutalExchangeDomain.size())};
  const auto* name = reinterpret_cast<const std::byte*>(kBrutalExchangeDomain.data());
  req.insert(req.end(), name, name + kBrutalExchangeDomain.size());
  appendBE(req, 0, 2);
  appendBE(req, o_.brutal.receiveBps, 8);
  Error result;
  if (IoResult w = co_await st->Write(req); w.err()) {
    result = w.err();
  } else if (StatusResult status = co_await readStatus(*st); status.err) {
    if (status.refused) warnBrutalOff(status.err);
    else result = status.err;
  } else {
    std::array<std::byte, 9> resp;
    if (Error e = co_await readFull(*st, resp.data(), 1)) {
      result = e;
    } else if (resp[0] == std::byte{0}) {
      auto [msg, terr] = co_await readText(*st);
      if (terr) result = terr;
      else warnBrutalOff(Errorf("remote error: %s", msg));
    } else if (Error e2 = co_await readFull(*st, resp.data() + 1, 8)) {
      result = e2;
    } else if (Error set = SetBrutal(raw, std::min(o_.brutal.sendBps, readBE(resp.data() + 1, 8)))) {
      warnBrutalOff(set);
    }
  }
  st->Close();
  co_return result;
}

Task<DialConnResult> Client::openStream(ContextPtr ctx, std::uint16_t flags,
                                        const std::vector<std::uint8_t>& socksAddr) {
  // Held across the dial as well, so that streams asked for at the same time wait and can share
  // the new session instead of each dialling one.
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
    auto [c, e] = openOn(s);
    st = std::move(c);
    err = e;
  }
  placeMu_->Unlock();
  if (err) co_return DialConnResult{nullptr, err};
  // Written after the unlock, so a slow write holds up this stream alone. The status is not
  // awaited here: a refusal shows at the first read of the returned connection.
  std::vector<std::byte> req;
  req.reserve(2 + socksAddr.size());
  appendBE(req, flags, 2);
  const auto* a = reinterpret_cast<const std::byte*>(socksAddr.data());
  req.insert(req.end(), a, a + socksAddr.size());
  IoResult w = co_await st->Write(req);
  if (w.err()) {
    st->Close();
    co_return DialConnResult{nullptr, w.err()};
  }
  co_return DialConnResult{st, {}};
}

Task<DialConnResult> Client::DialStream(ContextPtr ctx, std::vector<std::uint8_t> socksAddr) {
  DialConnResult d = co_await openStream(std::move(ctx), 0, socksAddr);
  if (d.err) co_return d;
  co_return DialConnResult{std::make_shared<StreamConn>(d.conn), {}};
}

Task<errors::Result<net::PacketConnPtr>> Client::ListenPacket(ContextPtr ctx, net::Addr dest) {
  using R = errors::Result<net::PacketConnPtr>;
  socks5::Addr a = socks5::ParseAddrToSocksAddr(dest);
  if (a.empty()) co_return R{nullptr, Error::New("invalid destination address")};
  DialConnResult d = co_await openStream(std::move(ctx), kFlagUDP | kFlagAddr, a.Bytes());
  if (d.err) co_return R{nullptr, d.err};
  // The request names dest, but kFlagAddr makes each datagram carry its own address, so no fixed
  // one is given to the connection.
  co_return R{std::make_shared<StreamPacketConn>(d.conn, true, std::nullopt), {}};
}

// The request must already have been answered with AcceptStream, as serveStream does; this end
// neither writes nor awaits a status.
net::PacketConnPtr NewDatagramStream(net::ConnPtr stream, std::optional<net::Addr> dest) {
  return std::make_shared<StreamPacketConn>(std::move(stream), false, std::move(dest));
}

Task<Error> AcceptStream(net::Conn& stream) {
  std::array<std::byte, 1> ok{std::byte{kStatusOK}};
  IoResult w = co_await stream.Write(ok);
  co_return w.err();
}

Task<Error> RefuseStream(net::Conn& stream, std::string why) {
  std::vector<std::byte> msg{std::byte{kStatusError}};
  appendText(msg, why);
  IoResult w = co_await stream.Write(msg);
  co_return w.err();
}

// Returns only when the header is rejected or the session has ended, and does not itself call
// Close on conn.
Task<Error> ServeConn(net::ConnPtr conn, StreamHandler handler, ServerOptions o, PacketHandler packets) {
  std::array<std::byte, 3> header;
  if (Error e = co_await readFull(*conn, header.data(), 2)) co_return Error::New("mux: no session header");
  int version = std::to_integer<int>(header[0]), proto = std::to_integer<int>(header[1]);
  if (version > 1 || proto > 2) co_return Errorf("mux: unsupported session %d/%d", version, proto);
  bool padded = false;
  // Only version 1 has the padding flag; with it set, a length and that much filler come before
  // the session's first bytes and are thrown away.
  if (version == 1) {
    if (Error e = co_await readFull(*conn, header.data() + 2, 1)) co_return Error::New("mux: no session header");
    padded = header[2] != std::byte{0};
    if (padded) {
      std::array<std::byte, 2> len;
      if (Error e = co_await readFull(*conn, len.data(), 2)) co_return Error::New("mux: no session header");
      std::vector<std::byte> skip(readBE(len.data(), 2));
      if (Error e = co_await readFull(*conn, skip.data(), skip.size())) co_return Error::New("mux: no session header");
    }
  }
  if (o.padding && !padded) co_return Error::New("mux: non-padded connection rejected");
  auto ss = std::make_shared<ServerSession>(ServerSession{conn, o, std::move(handler), std::move(packets)});
  net::ConnPtr sc = padded ? NewPaddingConn(conn) : conn;
  if (proto == 2) {
    // The handler is bound per session: nghttp2 streams start it.
    struct Bound {
      static Task<void> Run(h2::StreamPtr st, ServerSessionPtr ss) { co_await serveH2(st, std::move(ss)); }
    };
    ServerSessionPtr shared = ss;
    // The lambda is no coroutine itself; it passes st and shared on to Run, whose frame then holds
    // its own copies while the stream is served.
    h2::SessionPtr s = h2::NewServer(sc, [shared](h2::StreamPtr st) { return Bound::Run(st, shared); });
    co_return co_await s->Wait();
  }
  Options mo;
  mo.protocol = proto == 0 ? Protocol::SmuxV1 : Protocol::Yamux;
  mo.client = false;
  SessionPtr s = NewSession(sc, mo);
  for (;;) {
    AcceptStreamResult a = co_await s->Accept();
    if (a.err) co_return a.err;
    // Each stream runs on a strand of its own, so a handler that waits does not keep the loop from
    // accepting the next.
    rt::Spawn(rt::NewStrand(), serveStream(a.stream, ss), "mux.stream");
  }
}

}  // namespace ostrel::transport::mux
