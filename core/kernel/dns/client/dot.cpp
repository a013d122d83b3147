/*
 * Exchanges DNS messages over pooled TLS connections, and passes queries to clients registered by
 * name. DoTClient::ExchangeContext spawns a worker and waits for its result or the end of the
 * context, so a worker whose caller has left can still finish and return its connection to the
 * pool. The worker takes an idle connection or dials one, and keeps it only after a reply that
 * matches the question. access_ guards the pool and is released before dialing, exchanging or
 * closing.
 */
#include <boost/algorithm/string/predicate.hpp>

#include <atomic>
#include <shared_mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/component/resolver/tailscale_dns.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/dns/client/encrypted.hpp"
#include "core/kernel/dns/client/exchange.hpp"
#include "core/kernel/dns/util/wait.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/dns_dialer.hpp"

namespace ostrel::dns {

namespace {

std::mutex tlsHookMu;
std::function<void(tls::Config&)> tlsHook;

// A missing key and any text other than exactly "true" both count as false.
bool isTrue(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

// Closing never blocks here, but the pool's lock is left before it anyway.
void closeAll(std::deque<net::ConnPtr> conns) {
  for (auto& c : conns) c->Close();
}

}  // namespace

Error CheckReplyQuestion(const dnsmsg::Msg& query, const dnsmsg::Msg& reply) {
  static const Error mismatch = Error::New("question mismatch");
  if (reply.question.empty()) return {};
  // Also keeps the index below within query.question.
  if (reply.question.size() != query.question.size()) return mismatch;
  // Questions are compared by position, and names without regard to case: "Example.ORG" answers
  // "example.org".
  for (std::size_t i = 0; i < reply.question.size(); ++i) {
    const auto &a = query.question[i], &b = reply.question[i];
    if (a.qtype != b.qtype || a.qclass != b.qclass || !boost::iequals(a.name, b.name)) return mismatch;
  }
  return {};
}

void SetUpstreamTLSHook(std::function<void(tls::Config&)> hook) {
  std::lock_guard lk(tlsHookMu);
  tlsHook = std::move(hook);
}

// Shared by the DoT and DoH clients.
errors::Result<tls::ConfigPtr> upstreamTLSConfig(const std::string& serverName, bool skipCertVerify,
                                                   std::vector<std::string> alpn) {
  auto [base, err] = tls::NewClientConfig(serverName, skipCertVerify, "", "", "");
  if (err) return {nullptr, err};
  // The hook and the ALPN list change this copy, not the object NewClientConfig returned.
  auto cfg = std::make_shared<tls::Config>(*base);
  cfg->NextProtos = std::move(alpn);
  std::function<void(tls::Config&)> hook;
  {
    // Copied under the lock and called after it, so a slow hook holds up nobody and may itself
    // call SetUpstreamTLSHook.
    std::lock_guard lk(tlsHookMu);
    hook = tlsHook;
  }
  if (hook) hook(*cfg);
  return {cfg, {}};
}

DoTClient::DoTClient(std::string host, std::string port, std::shared_ptr<tunnel::DNSDialer> dialer,
                     bool skipCertVerify, bool disableReuse)
    : host_(std::move(host)),
      port_(std::move(port)),
      dialer_(std::move(dialer)),
      skipCertVerify_(skipCertVerify),
      disableReuse_(disableReuse) {}

// Each worker holds a shared_ptr to the client, so no worker is still running here and only idle
// connections are left to close.
DoTClient::~DoTClient() { ResetConnection(); }

std::string DoTClient::Address() { return Sprintf("tls://%s", net::JoinHostPort(host_, port_)); }

std::size_t DoTClient::IdleConnections() {
  std::lock_guard lk(access_);
  return connections_.size();
}

void DoTClient::ResetConnection() {
  // Without reuse nothing ever enters the pool.
  if (disableReuse_) return;
  std::deque<net::ConnPtr> old;
  {
    std::lock_guard lk(access_);
    // Connections in use are not in the deque: they are left alone and may join the pool again
    // after their exchange.
    old.swap(connections_);
  }
  closeAll(std::move(old));
}

Task<constant::DialResult> DoTClient::dialContext(ContextPtr ctx) {
  constant::DialResult d = co_await dialer_->DialContext(ctx, "tcp", net::JoinHostPort(host_, port_));
  if (d.err()) co_return d;
  // Built anew for each dial, so a hook set later applies from the next connection on. host_ is
  // also the server name for TLS.
  auto [cfg, err] = upstreamTLSConfig(host_, skipCertVerify_, {});
  if (err) {
    d.value()->Close();
    co_return constant::DialResult{nullptr, err};
  }
  tls::ClientResult r = co_await tls::Client(ctx, d.value(), cfg);
  if (r.err()) {
    // The caller gets only a null connection with the error, so the raw one has to be closed here.
    d.value()->Close();
    co_return constant::DialResult{nullptr, r.err()};
  }
  co_return constant::DialResult{r.value(), {}};
}

// Static, with self passed by value, so the client outlives a caller that has stopped waiting.
// Each way out sends exactly one result, and the channel has room for one, so TrySend finds space
// even when nobody receives.
Task<void> DoTClient::worker(std::shared_ptr<DoTClient> self, ContextPtr ctx, dnsmsg::Msg m,
                             std::shared_ptr<queue::Chan<MsgResult>> out) {
  for (;;) {
    // Checked on every turn, so a cancelled query does not go on to another connection after a
    // stale one.
    if (Error e = ctx->Err()) {
      MsgResult r{{}, e};
      out->TrySend(r);
      co_return;
    }
    net::ConnPtr conn;
    if (!self->disableReuse_) {
      std::lock_guard lk(self->access_);
      if (!self->connections_.empty()) {
        // The most recently used connection is the least likely to have been closed by the server
        // while idle. Taking it out of the pool gives this query sole use of it.
        conn = self->connections_.back();
        self->connections_.pop_back();
      }
    }
    // Noted now, because after the dial conn is set in both cases.
    const bool pooled = conn != nullptr;
    if (!pooled) {
      constant::DialResult d = co_await self->dialContext(ctx);
      if (d.err()) {
        MsgResult r{{}, d.err()};
        out->TrySend(r);
        co_return;
      }
      conn = d.value();
    }
    // The exchange's own 5 seconds, whatever the caller's context allows.
    MsgResult res = co_await ExchangeConn(conn, m, true, std::chrono::seconds(5));
    // A reply to another question counts as a failed exchange: the connection is closed instead of
    // pooled, since its replies no longer line up with the queries.
    if (!res.err()) res.err() = CheckReplyQuestion(m, res.value());
    if (!res.err()) {
      (void)conn->SetDeadline(TimePoint{});
      if (self->disableReuse_) {
        conn->Close();
      } else {
        std::deque<net::ConnPtr> evicted;
        {
          std::lock_guard lk(self->access_);
          // With 8 idle connections the front one, idle the longest, makes way, so the pool stays
          // at 8. It is closed only after access_ is released.
          if (self->connections_.size() >= kMaxIdle) {
            evicted.push_back(self->connections_.front());
            self->connections_.pop_front();
          }
          self->connections_.push_back(conn);
        }
        closeAll(std::move(evicted));
      }
      out->TrySend(res);
      co_return;
    }
    // A failed connection never returns to the pool, so repeated turns use up the stale ones until
    // a fresh dial settles the query.
    conn->Close();
    // A stale pooled connection costs one attempt, never the query.
    if (pooled) continue;
    out->TrySend(res);
    co_return;
  }
}

Task<MsgResult> DoTClient::ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) {
  // Room for one result lets the worker finish without a receiver.
  auto [ch, rx] = queue::NewChan<MsgResult>(1);
  Executor ex = co_await asio::this_coro::executor;
  rt::Spawn(ex, worker(shared_from_this(), ctx, std::move(m), ch), "dns.dot");
  std::optional<MsgResult> got = co_await ReceiveOrDone(ctx, rx);
  // No result usually means the context ended; the fixed text covers the case where it reports no
  // error.
  if (!got) {
    Error e = ctx->Err();
    co_return MsgResult{{}, e ? e : Error::New("dns exchange ended without a result")};
  }
  co_return std::move(*got);
}

ClientPtr NewDoTClient(const std::string& addr, resolver::ResolverPtr r, const std::map<std::string, std::string>& params,
                       constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName) {
  auto [hp, splitErr] = net::SplitHostPort(addr);
  // Any address that does not split is taken whole as the host: "dns.example" gets port 853, while
  // "dns.example:8853" keeps its own.
  if (splitErr) hp = {addr, "853"};
  std::string host = std::move(hp.host), port = std::move(hp.port);
  auto dialer = tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName);
  return std::make_shared<DoTClient>(std::move(host), std::move(port), std::move(dialer), isTrue(params, "skip-cert-verify"),
                                     isTrue(params, "disable-reuse"));
}

// --- Tailscale ---------------------------------------------------------------

namespace {

// A DNS client offered through the shared registration table.
class ClientExchanger final : public resolver::DnsExchanger {
 public:
  explicit ClientExchanger(ClientPtr c) : c_(std::move(c)) {}
  Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override {
    return c_->ExchangeContext(std::move(ctx), std::move(m));
  }

 private:
  // Shared ownership keeps the client alive for as long as its registration holds this wrapper.
  ClientPtr c_;
};

}  // namespace

std::function<void()> RegisterTailscaleDnsClient(const std::string& name, ClientPtr client) {
  return resolver::RegisterTailscaleDnsClient(name, std::make_shared<ClientExchanger>(std::move(client)));
}

Task<MsgResult> TailscaleDNSClient::ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) {
  // Looked up for each query, so this client may be created before the outbound registers and
  // follows later changes.
  resolver::DnsExchangerPtr c = resolver::TailscaleDnsClient(name_);
  if (!c) co_return MsgResult{{}, Errorf("proxy %q does not provide Tailscale DNS", name_)};
  // c stays in this coroutine until the reply, so removing the registration meanwhile does not
  // destroy the exchanger in use.
  co_return co_await c->ExchangeContext(std::move(ctx), std::move(m));
}

}  // namespace ostrel::dns
