/*
 * Sends each DNS query on its own QUIC stream, with concurrent queries sharing one connection.
 * ExchangeContext clears the message id, and exchangeQUIC frames the message, gets a connection
 * and a stream, then reads the framed reply. connMu_ guards conn_ and is not held across a
 * co_await; openMu_ is held across the dial, so tasks that find no connection queue behind one
 * handshake. Errors travel back to ExchangeContext, which decides whether to drop the connection
 * and try again.
 */
#include "core/kernel/dns/client/doq.hpp"

#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/dns_dialer.hpp"

namespace ostrel::dns {
namespace {

// The largest length the 2-byte prefix can express; beyond it the high bits would be lost.
constexpr std::size_t kMaxMessage = 65535;

// Also held while the hook runs, so a hook must not call SetDoQTLSHook.
std::mutex doqHookMu;
std::function<void(transport::quic::TlsClientConfig&)> doqTlsHook;

// Loops because one Read may return only part of p. Bytes are counted before the error is looked
// at, so a last read that fills p and reports end of stream succeeds; an end before that becomes
// UnexpectedEOF. p is only a view: its buffer must outlive the await.
Task<Error> ReadFull(std::shared_ptr<transport::quic::QuicStream> s, std::span<std::byte> p) {
  std::size_t done = 0;
  while (done < p.size()) {
    auto [n, err] = co_await s->Read(p.subspan(done));
    done += n;
    if (done == p.size()) co_return Error{};
    if (err) co_return err.Is(errors::EOF_()) ? errors::UnexpectedEOF() : err;
  }
  co_return Error{};
}

}  // namespace

void SetDoQTLSHook(std::function<void(transport::quic::TlsClientConfig&)> hook) {
  std::lock_guard lk(doqHookMu);
  doqTlsHook = std::move(hook);
}

DoQClient::DoQClient(std::string addr, std::shared_ptr<tunnel::DNSDialer> dialer, bool skipCertVerify)
    : addr_(std::move(addr)), dialer_(std::move(dialer)), skipCertVerify_(skipCertVerify) {
  // The part before the last colon names the server for TLS: "dns.example:853" gives
  // "dns.example", and "[::1]:853" gives "::1" once the brackets are gone. addr_ keeps the full
  // text for dialing.
  auto colon = addr_.rfind(':');
  host_ = colon == std::string::npos ? addr_ : addr_.substr(0, colon);
  if (host_.size() >= 2 && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
  quicConfig_.keepAliveMs = 20'000;
  // One cache for the client's whole life, so a connection made after a failure can use tickets
  // from an earlier one.
  tokens_ = transport::quic::NewTicketCache(10);
  auto base = std::make_shared<tls::Config>();
  base->ServerName = host_;
  base->InsecureSkipVerify = skipCertVerify_;
  base->NextProtos = {"doq"};
  tls::Option o;
  o.TLSConfig = std::move(base);
  // Without a pin or a client certificate this cannot fail.
  tlsConfig_ = tls::GetTLSConfig(std::move(o)).value();
}

DoQClient::~DoQClient() { Close(); }

transport::quic::Config DoQClient::getQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  return quicConfig_;
}

// True means a connection is installed, not that the peer still answers: a dead one stays in conn_
// until a query fails on it or it is reset.
bool DoQClient::HasConnection() {
  std::lock_guard lk(connMu_);
  return conn_ != nullptr;
}

Task<MsgResult> DoQClient::ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) {
  auto self = shared_from_this();
  std::uint16_t id = m.id;
  m.id = 0;
  // Taken before the exchange, because only a connection that already existed can have gone stale.
  // A failure on a first, fresh connection is reported without a retry.
  bool hadConnection = HasConnection();
  MsgResult r = co_await exchangeQUIC(ctx, m);
  // At most two retries, so three attempts in all. Each closes the old connection first; otherwise
  // getConnection would hand out the same one again.
  for (int retries = 0; hadConnection && r.err() && transport::quic::IsRetryableClose(r.err()) && !ctx->Done() && retries < 2;
       ++retries) {
    log::Debugln("re-creating the QUIC connection and retrying due to %v", r.err());
    closeConnWithError(r.err());
    r = co_await exchangeQUIC(ctx, m);
  }
  // A caller that gave up ends only its own stream: the connection stays
  // for the queries still running on it.
  if (r.err() && !ctx->Done()) closeConnWithError(r.err());
  m.id = id;
  if (!r.err()) r.value().id = id;
  co_return r;
}

Task<MsgResult> DoQClient::exchangeQUIC(ContextPtr ctx, const dnsmsg::Msg& m) {
  std::vector<std::uint8_t> packed;
  if (Error e = m.Pack(packed)) co_return MsgResult(Errorf("failed to pack DNS message for DoQ: %w", e));
  if (packed.size() > kMaxMessage)
    co_return MsgResult(Errorf("DNS message is too large: %d > %d", packed.size(), kMaxMessage));
  // A 300-byte message (0x012C) makes 302 bytes on the wire, starting with 1 and 44.
  std::vector<std::uint8_t> wire(2 + packed.size());
  wire[0] = static_cast<std::uint8_t>(packed.size() >> 8);
  wire[1] = static_cast<std::uint8_t>(packed.size());
  std::copy(packed.begin(), packed.end(), wire.begin() + 2);
  auto [conn, cerr] = co_await getConnection(ctx, true);
  if (cerr) co_return MsgResult(cerr);
  auto [stream, serr] = co_await openStream(ctx, conn);
  if (serr) co_return MsgResult(serr);
  // The end of the caller's context ends a blocked write or read at once.
  auto watch = ctx->AfterFunc([s = stream] {
    (void)s->SetDeadline(Clock::now());
    s->CancelRead(kInternalError);
    s->CancelWrite(kInternalError);
  });
  // Removes the callback on every way out, early error returns included.
  struct Unwatch {
    ContextPtr ctx;
    Context::CallbackId id;
    ~Unwatch() { ctx->Stop(id); }
  } unwatch{ctx, watch};
  // Prefix and message go out together; CloseWrite then ends only our sending side, and the reply
  // can still be read.
  auto [n, werr] = co_await stream->Write(std::as_bytes(std::span(wire)));
  if (werr) co_return MsgResult(Errorf("failed to write to a QUIC stream: %w", werr));
  (void)stream->CloseWrite();
  std::byte lenBuf[2];
  if (Error e = co_await ReadFull(stream, lenBuf))
    co_return MsgResult(Errorf("reading response length from %s: %w", addr_, e));
  // The high byte comes first: 1 and 44 give 300. Two bytes also cap the buffer below at 65535.
  std::size_t len = (static_cast<std::size_t>(lenBuf[0]) << 8) | static_cast<std::size_t>(lenBuf[1]);
  if (len == 0) co_return MsgResult(Errorf("received empty response from %s", addr_));
  std::vector<std::uint8_t> body(len);
  if (Error e = co_await ReadFull(stream, std::as_writable_bytes(std::span(body))))
    co_return MsgResult(Errorf("reading response from %s: %w", addr_, e));
  stream->Close();
  dnsmsg::Msg reply;
  if (Error e = reply.Unpack(body)) co_return MsgResult(Errorf("unpacking response from %s: %w", addr_, e));
  co_return MsgResult(std::move(reply), Error{});
}

// With useShared the installed connection is returned as it is; without it, that connection is
// closed and a new one dialed.
Task<errors::Result<transport::quic::QuicConnPtr>> DoQClient::getConnection(ContextPtr ctx, bool useShared) {
  auto self = shared_from_this();
  {
    std::lock_guard lk(connMu_);
    if (conn_ && useShared) co_return errors::Result<transport::quic::QuicConnPtr>(conn_, Error{});
    if (conn_ && !useShared) {
      (void)conn_->CloseWithError(kNoError, "");
      conn_.reset();
    }
  }
  // Taken with connMu_ released, since the dial may take long. If the task ahead failed to dial,
  // conn_ is still empty and the next one in line dials for itself.
  co_await openMu_.Lock();
  struct Unlock {
    queue::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{openMu_};
  {
    // Another task may have installed one while this one waited.
    std::lock_guard lk(connMu_);
    if (conn_ && useShared) co_return errors::Result<transport::quic::QuicConnPtr>(conn_, Error{});
  }
  auto [conn, err] = co_await openConnection(ctx);
  if (err) co_return err;
  // Declared after unlock, so conn_ is set before openMu_ lets the next waiter in.
  std::lock_guard lk(connMu_);
  conn_ = conn;
  co_return errors::Result<transport::quic::QuicConnPtr>(conn, Error{});
}

// Any failure to open a stream counts as a dead connection, which is replaced once; a second
// failure goes to the caller.
Task<errors::Result<std::shared_ptr<transport::quic::QuicStream>>> DoQClient::openStream(ContextPtr ctx, transport::quic::QuicConnPtr conn) {
  auto [s, err] = co_await conn->OpenStream();
  if (!err) co_return errors::Result<std::shared_ptr<transport::quic::QuicStream>>(s, Error{});
  auto [fresh, ferr] = co_await getConnection(ctx, false);
  if (ferr) co_return ferr;
  co_return co_await fresh->OpenStream();
}

Task<errors::Result<transport::quic::QuicConnPtr>> DoQClient::openConnection(ContextPtr ctx) {
  // This first dial only finds out which address the name leads to, and is closed unused. The
  // packet socket and the QUIC dial then both go to that same address.
  auto [probe, derr] = co_await dialer_->DialContext(ctx, "udp", addr_);
  if (derr) co_return Errorf("failed to open a QUIC connection: %w", derr);
  net::Addr remote = probe->RemoteAddr();
  probe->Close();
  std::string remoteText = net::JoinHostPort(remote.IpAddr().to_string(), std::to_string(remote.Port()));
  auto [pc, perr] = co_await dialer_->ListenPacket(ctx, "udp", remoteText);
  if (perr) co_return perr;
  transport::quic::TlsClientConfig tls = quicdial::ClientTLS(tlsConfig_);
  {
    std::lock_guard lk(quicConfigGuard_);
    tls.tickets = tokens_;
  }
  {
    // The hook runs last, so it sees the complete settings and its changes stand.
    std::lock_guard lk(doqHookMu);
    if (doqTlsHook) doqTlsHook(tls);
  }
  // Closing the socket breaks off a handshake whose caller has given up. The callback must be
  // stopped once Dial returns: the connection outlives this query, and the end of its context
  // would otherwise close the socket under other queries.
  auto id = ctx->AfterFunc([pc = pc] { pc->Close(); });
  auto [conn, err] = co_await transport::quic::Dial(pc, net::Addr::Udp(remote.IpAddr(), remote.Port()), tls, getQUICConfig(), false);
  ctx->Stop(id);
  if (err) {
    pc->Close();
    // A cancelled dial fails with whatever the closed socket caused, so the context's own error is
    // preferred.
    co_return Errorf("opening quic connection to %s: %w", addr_, ctx->Err() ? ctx->Err() : err);
  }
  co_return errors::Result<transport::quic::QuicConnPtr>(conn, Error{});
}

// An empty err closes with kNoError. Other queries with streams on this connection lose them too,
// which is why ExchangeContext does not call this for a caller that merely gave up.
void DoQClient::closeConnWithError(const Error& err) {
  std::lock_guard lk(connMu_);
  if (!conn_) return;
  if (Error e = conn_->CloseWithError(err ? kInternalError : kNoError, ""))
    log::Errorln("failed to close the conn: %v", e);
  conn_.reset();
}

void DoQClient::ResetConnection() { closeConnWithError({}); }

void DoQClient::Close() {
  std::lock_guard lk(connMu_);
  if (conn_) (void)conn_->CloseWithError(kNoError, "");
}

ClientPtr NewDoQClient(const std::string& addr, resolver::ResolverPtr r, const std::map<std::string, std::string>& params,
                       constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName) {
  // Only the exact text "true" turns verification off. No default port is added to addr, unlike in
  // NewDoTClient.
  auto it = params.find("skip-cert-verify");
  bool skip = it != params.end() && it->second == "true";
  return std::make_shared<DoQClient>(addr, tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName),
                                     skip);
}

}  // namespace ostrel::dns
