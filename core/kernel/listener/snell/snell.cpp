/*
 * Accepts Snell streams and turns the requests on them into tunnel connections or packet sessions.
 * New checks the config and opens the listen addresses; an accepted connection goes through Serve
 * to HandleConn, which takes off the optional obfs layer, sets up the Snell stream and loops over
 * HandleRequest. That reads the request header and passes the same stream on to HandleTCP or
 * HandleUDP, which wrap it for the handler. All requests of one connection share one stream, so a
 * response must be ended on the wire before the next header is read.
 */
#include "core/kernel/listener/snell/snell.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/transport/simpleobfs/obfs.hpp"

namespace ostrel::listener::snell {

namespace sn = transport::snell;

// These keys are the ones String writes, as it dumps the described fields as JSON.
OSTREL_DESCRIBE(Config, f) {
  f.Field("Listen", &Config::Listen, "json:Listen");
  f.Field("Psk", &Config::Psk, "json:Psk");
  f.Field("Version", &Config::Version, "json:Version");
  f.Field("UDP", &Config::UDP, "json:UDP");
  f.Field("ObfsMode", &Config::ObfsMode, "json:ObfsMode");
  f.Field("ObfsHost", &Config::ObfsHost, "json:ObfsHost");
}

std::string Config::String() const { return structure::AsJSON(*this).dump(); }

namespace {

// A client that has not sent a whole request by then is dropped, so work
// done before a stream has authenticated stays bounded.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Goes with the text "Remote EOF" in the error reply to a connect request that ended before any
// data came back.
constexpr std::uint8_t kRemoteEOFCode = 101;

using sn::ReadFull;

// The stream one connect request hands to the tunnel: the reply byte leads
// the first data back, and the client's empty chunk ends the upload. With
// reuse, closing sends the empty chunk that ends the download and leaves the
// stream open for the next request; the upload is still read to its end.
class TcpRequestConn final : public net::ConnWrapper<TcpRequestConn>, public net::HalfCloser {
 public:
  // ConnWrapper gets s while it still holds the stream: bases are initialised before members, so
  // the move into s_ comes second.
  TcpRequestConn(sn::SnellPtr s, bool reuse) : ConnWrapper(s), s_(std::move(s)), reuse_(reuse) {}

  // A zero chunk ends the upload of one request, not the stream, so it is reported as plain EOF
  // with the byte count kept. Other errors pass through unchanged.
  Task<IoResult> Read(std::span<std::byte> p) override {
    IoResult r = co_await s_->Read(p);
    if (r.err() && r.err().Is(sn::ErrZeroChunk())) co_return IoResult{r.value(), errors::EOF_()};
    co_return r;
  }
  // The lock is held across the stream write, so data cannot mix with what Finish writes. closed_
  // is tested under the lock because a write that waited behind Finish must fail rather than put
  // bytes after the end marker.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    auto guard = co_await mu_.Scoped();
    if (closed_) co_return IoResult{0, errors::NetClosed()};
    // An empty write on the stream is the end marker Finish sends, so an empty write by the caller
    // must stop here or it would end the download early.
    if (p.empty()) co_return IoResult{};
    if (replied_) co_return co_await s_->Write(p);
    // Reply byte and first data leave in one write: 3 bytes of data become 4. The caller is told
    // 3, since it knows nothing of the extra byte. If the write fails, replied_ stays false and
    // Finish takes the error-reply path.
    std::vector<std::byte> b(p.size() + 1);
    b[0] = std::byte{sn::kReplyTunnel};
    std::memcpy(b.data() + 1, p.data(), p.size());
    IoResult r = co_await s_->Write(b);
    if (r.err()) co_return IoResult{0, r.err()};
    replied_ = true;
    co_return IoResult{p.size(), {}};
  }
  // Shares the path of Close: with reuse just the end marker goes out and reading stays possible,
  // while an answered stream without reuse is closed whole.
  Error CloseWrite() override {
    Close();
    return {};
  }
  void Close() override {
    // The exchange lets the first caller through alone, so CloseWrite followed by Close starts one
    // end-of-response task.
    if (closed_.exchange(true)) return;
    // Without reuse the stream ends with the request. If nothing was answered it has to stay
    // writable, so a read deadline of now is set instead to end a pending read and let HandleTCP
    // reach Finish.
    if (!reuse_) {
      // Unanswered, the request's task writes the error reply first.
      if (replied_) s_->Close();
      else (void)s_->SetReadDeadline(Clock::now());
      return;
    }
    // Close cannot wait for a write, so a detached task sends the marker and holds its own
    // reference to this object.
    rt::Spawn(s_->GetExecutor(), FinishDetached(std::static_pointer_cast<TcpRequestConn>(shared_from_this())),
              "snell end of response");
  }

  // Writes what ends this request, once: the end marker of an answered
  // reused request, or the error reply of an unanswered one.
  static Task<Error> Finish(std::shared_ptr<TcpRequestConn> self) {
    // The detached task and HandleTCP may both get here. The first to take the lock does the
    // write; the other waits for it and gets the stored result, so HandleTCP does not return
    // before the marker is written.
    auto guard = co_await self->mu_.Scoped();
    if (self->finished_) co_return self->finishErr_;
    self->finished_ = true;
    // An unanswered request gets the error reply with or without reuse. An answered one gets the
    // empty chunk with reuse and nothing without it, where closing the stream is the end.
    if (!self->replied_) {
      self->finishErr_ = co_await sn::WriteCommandError(*self->s_, kRemoteEOFCode, "Remote EOF");
    } else if (self->reuse_) {
      IoResult w = co_await self->s_->Write({});
      self->finishErr_ = w.err();
    }
    co_return self->finishErr_;
  }
  static Task<void> FinishDetached(std::shared_ptr<TcpRequestConn> self) { co_await Finish(std::move(self)); }
  bool Replied() const { return replied_; }

 private:
  sn::SnellPtr s_;
  bool reuse_;
  queue::AsyncMutex mu_;
  // Both flags are atomic because Close and Replied use them without holding mu_, while finished_
  // and finishErr_ below are touched under it.
  std::atomic<bool> closed_{false};
  std::atomic<bool> replied_{false};
  bool finished_ = false;
  Error finishErr_;
};

// The datagrams of one UDP request stream, each to its own target.
class ServerPacketConn final : public net::PacketConn {
 public:
  explicit ServerPacketConn(sn::SnellPtr s) : s_(std::move(s)) {}
  // One stream read is taken as one datagram with its address header, so the buffer has the size
  // of a full payload whatever the size of p. A zero chunk ends the session as EOF.
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    std::vector<std::uint8_t> b(sn::kMaxPayload);
    IoResult r = co_await s_->Read(std::as_writable_bytes(std::span(b)));
    if (r.err()) {
      Error e = r.err().Is(sn::ErrZeroChunk()) ? errors::EOF_() : r.err();
      co_return net::PacketReadResult{0, {}, e};
    }
    auto [req, err] = sn::ParseUDPRequest(std::span(b.data(), r.value()));
    if (err) co_return net::PacketReadResult{0, {}, err};
    // A name is passed on unresolved; an address is built just when the request carried one.
    net::Addr to = req.ip ? net::Addr::Udp(*req.ip, req.port) : net::Addr::Fqdn("udp", req.host, req.port);
    // A datagram longer than p is cut: 1500 bytes into room for 1000 gives 1000, and the rest is
    // gone with b.
    std::size_t n = std::min(p.size(), req.payload.size());
    std::memcpy(p.data(), req.payload.data(), n);
    co_return net::PacketReadResult{n, to, {}};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& from) override {
    // Concurrent replies take turns, so two responses cannot interleave on the shared stream.
    auto guard = co_await mu_.Scoped();
    co_return co_await sn::WritePacketResponse(*s_, from, p);
  }
  void Close() override { s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  sn::SnellPtr s_;
  queue::AsyncMutex mu_;
};

// Splits at commas, trims blanks and drops empty parts: " a:1, ,b:2" gives "a:1" and "b:2". An
// empty string gives an empty list.
std::vector<std::string> SplitListen(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t from = 0; from <= s.size();) {
    std::size_t comma = s.find(',', from);
    std::string part = s.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    std::size_t b = part.find_first_not_of(" \t\r\n"), e = part.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

}  // namespace

errors::Result<std::shared_ptr<Listener>> Listener::New(snell::Config config, constant::TunnelPtr tunnel,
                                                          inbound::Additions additions) {
  // Zero stands for unset and becomes 4 before the check, so the stored config, and the text
  // String makes from it, shows 4.
  if (config.Version == 0) config.Version = 4;
  if (config.Version != 4 && config.Version != 5)
    return {nullptr, Error::New(Sprintf("snell inbound version %d is not supported", config.Version))};
  if (config.Psk.empty()) return {nullptr, Error::New("snell inbound requires psk")};
  if (!config.ObfsMode.empty() && config.ObfsMode != "tls" && config.ObfsMode != "http")
    return {nullptr, Error::New(Sprintf("snell inbound obfs mode error: %s", config.ObfsMode))};
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  l->psk_.assign(config.Psk.begin(), config.Psk.end());
  inbound::ListenerConfig hc;
  hc.Tunnel = std::move(tunnel);
  hc.Type = constant::Type::SNELL;
  hc.Additions = std::move(additions);
  auto [h, herr] = inbound::ListenerHandler::New(std::move(hc));
  if (herr) return {nullptr, herr};
  l->handler_ = std::move(h);
  // The listener owns the server, and the server owns this callback. A shared pointer in it would
  // close a cycle, and the destructor, which calls Close, would not run.
  std::weak_ptr<Listener> weak = l;
  l->server_ = std::make_shared<inbound::StreamServer>(
      inbound::Security{}, "", "", [weak](net::ConnPtr c) -> Task<void> { return Serve(weak, std::move(c)); });
  // Addresses are opened in order, and the first failure closes the listener, so a caller gets
  // either all of them or an error.
  for (const auto& addr : SplitListen(config.Listen)) {
    if (Error e = l->server_->Open(addr)) {
      l->Close();
      return {nullptr, e};
    }
  }
  return {l, {}};
}

Listener::~Listener() { Close(); }

// The locked pointer lives until the await ends, so the listener outlasts a connection it is
// serving. A connection that arrives after the listener is gone is just closed.
Task<void> Listener::Serve(std::weak_ptr<Listener> self, net::ConnPtr conn) {
  if (auto l = self.lock()) co_await l->HandleConn(std::move(conn));
  else conn->Close();
}

Task<void> Listener::HandleConn(net::ConnPtr conn) {
  auto self = shared_from_this();
  // The disguise is the outermost layer, so it is wrapped first and the Snell stream reads what it
  // yields.
  if (config_.ObfsMode == "tls") conn = transport::simpleobfs::NewTLSObfsServer(std::move(conn));
  else if (config_.ObfsMode == "http") conn = transport::simpleobfs::NewHTTPObfsServer(std::move(conn));
  sn::SnellPtr s = sn::ServerStreamConn(conn, psk_, config_.Version);
  // Goes round again just after a connect with reuse that ended without error. Ping, UDP, a plain
  // connect and a failure all leave the loop and reach the one Close below it.
  for (;;) {
    errors::Result<bool> r = co_await HandleRequest(s);
    if (r.err() || !r.value()) break;
  }
  s->Close();
}

// Reads version, command, id length and id, then the command's own part. The deadline covers the
// connect target too, and HandleTCP and HandleUDP lift it. On a reused stream it also limits the
// wait between requests: the next one has 30 seconds to arrive in full.
Task<errors::Result<bool>> Listener::HandleRequest(sn::SnellPtr s) {
  using R = errors::Result<bool>;
  (void)s->SetReadDeadline(Clock::now() + kRequestTimeout);
  std::uint8_t head[2];
  if (Error e = co_await ReadFull(*s, head)) co_return R{false, e};
  if (head[0] != 1) co_return R{false, Error::New(Sprintf("snell invalid protocol version: %d", int(head[0])))};
  // Ping is answered before the client id is read, and the false result then ends the stream.
  if (head[1] == sn::kCommandPing) {
    std::uint8_t pong = sn::kReplyPong;
    IoResult w = co_await s->Write(std::as_bytes(std::span(&pong, 1)));
    co_return R{false, w.err()};
  }
  // The length is one byte, so an id has at most 255 bytes. With zero the id stays empty and no
  // user is attached later.
  std::uint8_t idLen = 0;
  if (Error e = co_await ReadFull(*s, {&idLen, 1})) co_return R{false, e};
  std::string id(idLen, '\0');
  if (Error e = co_await ReadFull(*s, {reinterpret_cast<std::uint8_t*>(id.data()), id.size()})) co_return R{false, e};
  switch (head[1]) {
    case sn::kCommandConnect:
    case sn::kCommandConnectReuse: {
      bool reuse = head[1] == sn::kCommandConnectReuse;
      Error e = co_await HandleTCP(s, reuse, std::move(id));
      co_return R{reuse && !e, e};
    }
    case sn::kCommandUDP: {
      if (!config_.UDP) co_return R{false, Error::New("snell UDP is disabled")};
      Error e = co_await HandleUDP(s, std::move(id));
      co_return R{false, e};
    }
    default: co_return R{false, Error::New(Sprintf("snell unknown command: %d", int(head[1])))};
  }
}

Task<Error> Listener::HandleTCP(sn::SnellPtr s, bool reuse, std::string clientID) {
  std::uint8_t hostLen = 0;
  if (Error e = co_await ReadFull(*s, {&hostLen, 1})) co_return e;
  if (hostLen == 0) co_return Error::New("snell connect host is empty");
  // Host and port are read in one go: a host of 11 bytes needs 13.
  std::vector<std::uint8_t> hp(std::size_t(hostLen) + 2);
  if (Error e = co_await ReadFull(*s, hp)) co_return e;
  (void)s->SetReadDeadline({});
  std::string host(reinterpret_cast<const char*>(hp.data()), hostLen);
  // The port follows the host with its high byte first: 0x01 0xBB gives 256 + 187 = 443.
  std::uint16_t port = static_cast<std::uint16_t>((hp[hostLen] << 8) | hp[hostLen + 1]);
  // The target in SOCKS form: an IP literal as an address, else a name.
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  transport::socks5::Addr target = !ec ? transport::socks5::AddrFromStdAddrPort(constant::Unmap(ip), port) : [&] {
    // Type, length, name and port, high byte first: "example.com" with its port takes 1 + 1 + 11 +
    // 2 = 15 bytes.
    std::vector<std::uint8_t> b{transport::socks5::AtypDomainName, hostLen};
    b.insert(b.end(), host.begin(), host.end());
    b.push_back(static_cast<std::uint8_t>(port >> 8));
    b.push_back(static_cast<std::uint8_t>(port));
    return transport::socks5::Addr(std::move(b));
  }();
  auto c = std::make_shared<TcpRequestConn>(s, reuse);
  inbound::Additions more;
  if (!clientID.empty()) more.push_back(inbound::WithInUser(clientID));
  co_await handler_->HandleSocket(target, c, std::move(more));
  // Close bars further writes, then Finish is awaited so the response has its end before
  // HandleConn reads another header from the same stream.
  c->Close();
  bool replied = c->Replied();
  Error e = co_await TcpRequestConn::Finish(c);
  // Without reuse an unanswered request is reported as an error even when the error reply was
  // sent. With reuse it is not, so the client may send its next request on the stream.
  if (!replied && !reuse && !e) e = Error::New("Remote EOF");
  co_return e;
}

Task<Error> Listener::HandleUDP(sn::SnellPtr s, std::string clientID) {
  (void)s->SetReadDeadline({});
  // The reply byte goes out on its own before any datagram, unlike in TcpRequestConn, where it
  // waits for the first data.
  std::uint8_t ok = sn::kReplyTunnel;
  IoResult w = co_await s->Write(std::as_bytes(std::span(&ok, 1)));
  if (w.err()) co_return w.err();
  inbound::Additions more;
  if (!clientID.empty()) more.push_back(inbound::WithInUser(clientID));
  co_return co_await handler_->NewPacketConnection(std::make_shared<ServerPacketConn>(s), s->RemoteAddr(),
                                                   std::move(more));
}

}  // namespace ostrel::listener::snell
