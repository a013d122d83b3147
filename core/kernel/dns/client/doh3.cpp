// DNS over HTTPS on HTTP/3: our QUIC with the nghttp3 client, registered as
// the DoH client's HTTP/3 transport. Beside TLS over TCP, a QUIC handshake
// races a TLS one and HTTP/3 is used only when QUIC wins (or TLS fails).
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/dns/client/encrypted.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/tunnel/dns_dialer.hpp"

namespace ostrel::dns {
namespace {

constexpr auto kProbeTLSTimeout = std::chrono::seconds(10);
constexpr std::uint64_t kKeepAliveMs = 20'000;

transport::quic::Config QuicSettings() {
  transport::quic::Config c;
  c.keepAliveMs = kKeepAliveMs;
  return c;
}

std::string Elapsed(TimePoint since) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count()) + "ms";
}

// A single-use QUIC connection over a socket of the DNS dialer; with a
// ticket it comes back before its handshake ends, so requests go as 0-RTT.
Task<errors::Result<transport::quic::QuicConnPtr>> DialQuic(ContextPtr ctx, std::shared_ptr<tunnel::DNSDialer> dialer,
                                                 net::Addr to, transport::quic::TlsClientConfig tls) {
  auto [pc, perr] = co_await dialer->ListenPacket(ctx, "udp", net::JoinHostPort(to.IpAddr().to_string(), to.Port()));
  if (perr) co_return perr;
  auto id = ctx->AfterFunc([pc = pc] { pc->Close(); });
  auto [conn, err] = co_await transport::quic::Dial(pc, to, tls, QuicSettings(), true);
  ctx->Stop(id);
  if (err) {
    pc->Close();
    co_return ctx->Err() ? ctx->Err() : err;
  }
  co_return errors::Result<transport::quic::QuicConnPtr>(conn, Error{});
}

// Tells when the server refused the connection's 0-RTT data: the tickets
// that led to it are of no use with that server.
Task<void> WatchEarlyData(transport::quic::QuicConnPtr conn, std::function<void()> rejected) {
  Error err = co_await conn->HandshakeComplete();
  if (!err && conn->core().EarlyDataRejected() && rejected) rejected();
}

struct ProbeResult {
  bool quic = false;
  Error err;
};
using ProbeChan = std::shared_ptr<queue::Chan<ProbeResult>>;

void Report(const ProbeChan& out, bool quic, Error err) {
  ProbeResult r{quic, std::move(err)};
  out->TrySend(r);
}

Task<void> ProbeQUIC(ContextPtr ctx, DoHH3Params p, net::Addr to, transport::quic::TlsClientConfig tls, ProbeChan out) {
  const TimePoint start = Clock::now();
  auto [conn, err] = co_await DialQuic(ctx, p.dialer, to, std::move(tls));
  if (err) {
    Report(out, true, Errorf("opening QUIC connection to %s: %w", p.addr, err));
    co_return;
  }
  (void)conn->CloseWithError(0, "");
  Report(out, true, {});
  log::Debugln("elapsed on establishing a QUIC connection: %s", Elapsed(start));
}

Task<void> ProbeTLS(ContextPtr ctx, DoHH3Params p, ProbeChan out) {
  const TimePoint start = Clock::now();
  auto [tctx, cancel] = Context::WithTimeout(ctx, kProbeTLSTimeout);
  constant::DialResult d = co_await p.dialer->DialContext(tctx, "tcp", net::JoinHostPort(p.host, p.port));
  Error err = d.err();
  if (!err) {
    tls::ClientResult r = co_await tls::Client(tctx, d.value(), p.tcpTls);
    if (r.err()) {
      d.value()->Close();
      err = r.err();
    } else {
      r.value()->Close();
    }
  }
  cancel();
  if (err) {
    Report(out, false, Errorf("opening TLS connection: %w", err));
    co_return;
  }
  Report(out, false, {});
  log::Debugln("elapsed on establishing a TLS connection: %s", Elapsed(start));
}

// The address HTTP/3 goes to, or why TLS over TCP serves better.
Task<errors::Result<net::Addr>> ProbeH3(ContextPtr ctx, DoHH3Params p, transport::quic::TlsClientConfig tls) {
  auto [probe, derr] = co_await p.dialer->DialContext(ctx, "udp", net::JoinHostPort(p.host, p.port));
  if (derr) co_return Errorf("failed to dial: %w", derr);
  const net::Addr remote = probe->RemoteAddr();
  probe->Close();
  const net::Addr to = net::Addr::Udp(remote.IpAddr(), remote.Port());
  if (p.only) co_return errors::Result<net::Addr>(to, Error{});
  // A probe resumes nothing: both handshakes are full ones.
  tls.tickets = nullptr;
  auto out = std::make_shared<queue::Chan<ProbeResult>>(2);
  rt::Spawn(rt::NewStrand(), ProbeQUIC(ctx, p, to, std::move(tls), out), "doh.probe.quic");
  rt::Spawn(rt::NewStrand(), ProbeTLS(ctx, p, out), "doh.probe.tls");
  std::optional<ProbeResult> first = co_await out->AsyncReceive();
  if (!first) co_return errors::NetClosed();
  if (first->quic) {
    if (first->err) co_return first->err;
    co_return errors::Result<net::Addr>(to, Error{});
  }
  if (first->err) {
    log::Debugln("probing TLS: %v", first->err.Text());
    co_return errors::Result<net::Addr>(to, Error{});
  }
  co_return Error::New("TLS was faster than QUIC, prefer it");
}

class H3Transport final : public DoHTransport, public std::enable_shared_from_this<H3Transport> {
 public:
  H3Transport(DoHH3Params p, transport::quic::TlsClientConfig tls, net::Addr to)
      : p_(std::move(p)), tls_(std::move(tls)), to_(std::move(to)) {}
  ~H3Transport() override { Close(); }

  Task<DoHResponse> RoundTrip(ContextPtr ctx, std::string target, std::size_t limit) override {
    auto self = shared_from_this();
    auto [client, err] = co_await Get(ctx);
    if (err) co_return DoHResponse{0, {}, err};
    transport::http3::Request req;
    req.authority = p_.port == "443" ? p_.host : p_.host + ":" + p_.port;
    req.path = target;
    req.headers = {{"accept", "application/dns-message"}};
    auto id = ctx->AfterFunc([client = client] { client->Close(); });
    auto r = co_await client->RoundTrip(req, limit);
    ctx->Stop(id);
    if (!r.ok()) {
      Drop(client);
      co_return DoHResponse{0, {}, ctx->Err() ? ctx->Err() : r.err()};
    }
    co_return DoHResponse{r.value().status, std::move(r.value().body), {}};
  }
  void CloseIdleConnections() override {
    if (auto c = Take()) c->Close();
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    if (auto c = Take()) c->Close();
  }

  // The open connection's client, or one on a new connection to the
  // address the probe fixed.
  Task<errors::Result<std::shared_ptr<transport::http3::Client>>> Get(ContextPtr ctx) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return errors::NetClosed();
      if (client_ && !client_->conn()->Finished()) co_return errors::Result(client_, Error{});
    }
    auto [conn, qerr] = co_await DialQuic(ctx, p_.dialer, to_, tls_);
    if (qerr) co_return qerr;
    rt::Spawn(conn->strand(), WatchEarlyData(conn, p_.earlyRejected), "doh.early-data");
    auto [client, herr] = co_await transport::http3::Client::New(conn, true);
    if (herr) co_return herr;
    std::lock_guard lk(mu_);
    client_ = client;
    co_return errors::Result(client, Error{});
  }

 private:
  std::shared_ptr<transport::http3::Client> Take() {
    std::lock_guard lk(mu_);
    return std::move(client_);
  }
  void Drop(const std::shared_ptr<transport::http3::Client>& c) {
    std::lock_guard lk(mu_);
    if (client_ == c) client_.reset();
  }
  DoHH3Params p_;
  transport::quic::TlsClientConfig tls_;
  net::Addr to_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<transport::http3::Client> client_;
};

}  // namespace

Task<errors::Result<DoHTransportPtr>> NewH3Transport(ContextPtr ctx, DoHH3Params p) {
  auto h3 = std::make_shared<tls::Config>(*p.tls);
  if (h3->ServerName.empty()) h3->ServerName = p.host;
  h3->NextProtos = {"h3"};
  transport::quic::TlsClientConfig tls = quicdial::ClientTLS(std::move(h3));
  tls.tickets = p.tickets;
  auto [to, perr] = co_await ProbeH3(ctx, p, tls);
  if (perr) co_return perr;
  const bool only = p.only;
  auto t = std::make_shared<H3Transport>(std::move(p), std::move(tls), to);
  // Without a race to tell, connect now: an unreachable server fails here
  // and not at every query.
  if (only) {
    auto [c, err] = co_await t->Get(ctx);
    if (err) co_return err;
  }
  co_return errors::Result<DoHTransportPtr>(t, Error{});
}

}  // namespace ostrel::dns
