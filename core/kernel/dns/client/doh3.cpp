// DNS over HTTPS on HTTP/3: our QUIC with the nghttp3 client, registered as
// the DoH client's HTTP/3 transport.
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/dns/client/encrypted.hpp"
#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/tunnel/dns_dialer.hpp"

namespace ostrel::dns {
namespace {

class H3Transport final : public DoHTransport, public std::enable_shared_from_this<H3Transport> {
 public:
  H3Transport(DoHH3Params p, quic::TlsClientConfig tls) : p_(std::move(p)), tls_(std::move(tls)) {}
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
  void CloseIdleConnections() override { Close(); }
  Error Close() override {
    std::shared_ptr<transport::http3::Client> c;
    {
      std::lock_guard lk(mu_);
      c = std::move(client_);
    }
    return c ? c->Close() : Error{};
  }

  Task<errors::Result<std::shared_ptr<transport::http3::Client>>> Get(ContextPtr ctx) {
    {
      std::lock_guard lk(mu_);
      if (client_ && !client_->conn()->Finished()) co_return errors::Result(client_, Error{});
    }
    std::string addr = (p_.host.find(':') != std::string::npos ? "[" + p_.host + "]" : p_.host) + ":" + p_.port;
    auto [probe, derr] = co_await p_.dialer->DialContext(ctx, "udp", addr);
    if (derr) co_return derr;
    net::Addr remote = probe->RemoteAddr();
    probe->Close();
    std::string ip = remote.IpAddr().to_string();
    if (remote.IpAddr().is_v6()) ip = "[" + ip + "]";
    std::string target = ip + ":" + std::to_string(remote.Port());
    auto [pc, perr] = co_await p_.dialer->ListenPacket(ctx, "udp", target);
    if (perr) co_return perr;
    auto id = ctx->AfterFunc([pc = pc] { pc->Close(); });
    auto [conn, qerr] = co_await quic::Dial(pc, net::Addr::Udp(remote.IpAddr(), remote.Port()), tls_, quic::Config{}, false);
    ctx->Stop(id);
    if (qerr) co_return qerr;
    auto [client, herr] = co_await transport::http3::Client::New(conn);
    if (herr) co_return herr;
    std::lock_guard lk(mu_);
    client_ = client;
    co_return errors::Result(client, Error{});
  }

 private:
  void Drop(const std::shared_ptr<transport::http3::Client>& c) {
    std::lock_guard lk(mu_);
    if (client_ == c) client_.reset();
  }
  DoHH3Params p_;
  quic::TlsClientConfig tls_;
  std::mutex mu_;
  std::shared_ptr<transport::http3::Client> client_;
};

Task<errors::Result<DoHTransportPtr>> NewH3Transport(ContextPtr ctx, DoHH3Params p) {
  auto h3 = std::make_shared<tls::Config>(*p.tls);
  if (h3->ServerName.empty()) h3->ServerName = p.host;
  h3->NextProtos = {"h3"};
  quic::TlsClientConfig tls = quicdial::ClientTLS(std::move(h3));
  auto t = std::make_shared<H3Transport>(std::move(p), std::move(tls));
  // Connect now, so that a dead HTTP/3 path falls back to TCP at once.
  auto [c, err] = co_await t->Get(ctx);
  if (err) co_return err;
  co_return errors::Result<DoHTransportPtr>(t, Error{});
}

}  // namespace

void EnableDoHOverHTTP3() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterDoHH3(NewH3Transport); });
}

}  // namespace ostrel::dns
