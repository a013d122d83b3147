// The encrypted upstream clients: DNS over TLS (a small pool of reused
// connections), DNS over HTTPS (HTTP/2 or HTTP/1.1 through the kernel's HTTP
// stack; HTTP/3 joins through a registration), and the Tailscale client that
// hands queries to a registered outbound's DNS service.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/dns/client/client.hpp"

namespace ostrel::transport::quic {
class TicketCache;
}

namespace ostrel::dns {

// Adjusts the TLS settings of every DoT and DoH connection before it is made
// (tests trust their own certificate authority here); empty: none.
void SetUpstreamTLSHook(std::function<void(tls::Config&)> hook);

// A reply must be about the question asked: "question mismatch" when it
// names another one (a reply without a question section passes).
Error CheckReplyQuestion(const dnsmsg::Msg& query, const dnsmsg::Msg& reply);

// --- DNS over TLS ---------------------------------------------------------

class DoTClient final : public Client, public std::enable_shared_from_this<DoTClient> {
 public:
  static constexpr std::size_t kMaxIdle = 8;

  DoTClient(std::string host, std::string port, std::shared_ptr<tunnel::DNSDialer> dialer, bool skipCertVerify,
            bool disableReuse);
  ~DoTClient() override;
  std::string Address() override;
  Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override;
  void ResetConnection() override;

  std::size_t IdleConnections();

 private:
  static Task<void> worker(std::shared_ptr<DoTClient> self, ContextPtr ctx, dnsmsg::Msg m,
                           std::shared_ptr<queue::Chan<MsgResult>> out);
  Task<constant::DialResult> dialContext(ContextPtr ctx);

  std::string host_, port_;
  std::shared_ptr<tunnel::DNSDialer> dialer_;
  bool skipCertVerify_, disableReuse_;
  std::mutex access_;
  std::deque<net::ConnPtr> connections_;
};

ClientPtr NewDoTClient(const std::string& addr, resolver::ResolverPtr r, const std::map<std::string, std::string>& params,
                       constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName);

// --- DNS over HTTPS ---------------------------------------------------------

struct DoHResponse {
  int status = 0;
  std::string body;
  Error err;
};

// One way of carrying DoH requests (HTTP/1.1 + HTTP/2 over TCP, or HTTP/3).
class DoHTransport {
 public:
  virtual ~DoHTransport() = default;
  // GET of target ("/path?dns=...") with the DoH Accept header and no
  // User-Agent; the body is read whole, at most bodyLimit bytes.
  virtual Task<DoHResponse> RoundTrip(ContextPtr ctx, std::string target, std::size_t bodyLimit) = 0;
  virtual void CloseIdleConnections() = 0;
  virtual void Close() = 0;
};
using DoHTransportPtr = std::shared_ptr<DoHTransport>;

// What an HTTP/3 transport is made from.
struct DoHH3Params {
  std::string host, port;  // of the URL
  std::shared_ptr<tunnel::DNSDialer> dialer;
  tls::ConfigPtr tls;     // ALPN "h3"
  tls::ConfigPtr tcpTls;  // the TLS over TCP that HTTP/3 races against
  bool only;              // "h3" alone was offered: no race with TLS over TCP
  std::string addr;       // the URL, as error texts name it
  // Session tickets of the client's connections, for 0-RTT.
  std::shared_ptr<transport::quic::TicketCache> tickets;
  // Told when a server refused a connection's 0-RTT data (which then went
  // again after the handshake).
  std::function<void()> earlyRejected;
};
// DNS over HTTP/3 on the kernel's QUIC, raced against TLS over TCP unless
// it stands alone.
Task<errors::Result<DoHTransportPtr>> NewH3Transport(ContextPtr ctx, DoHH3Params p);

class DoHClient final : public Client, public std::enable_shared_from_this<DoHClient> {
 public:
  DoHClient(std::string url, std::shared_ptr<tunnel::DNSDialer> dialer, std::vector<std::string> httpVersions,
            bool skipCertVerify);
  ~DoHClient() override;
  std::string Address() override { return addr_; }
  Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override;
  void ResetConnection() override;

  const std::vector<std::string>& HttpVersions() const { return httpVersions_; }

  // The whole body of a DoH answer, at most a DNS message's size.
  static constexpr std::size_t kBodyLimit = 65535;

 private:
  struct ClientResult {
    DoHTransportPtr client;
    bool existing = false;
    Error err;
  };
  Task<ClientResult> getClient(ContextPtr ctx);
  Task<errors::Result<DoHTransportPtr>> resetClient(ContextPtr ctx, Error cause);
  Task<errors::Result<DoHTransportPtr>> createClient(ContextPtr ctx);
  Task<MsgResult> exchangeHTTPS(ContextPtr ctx, DoHTransportPtr client, const dnsmsg::Msg& m);
  std::shared_ptr<transport::quic::TicketCache> getQUICConfig();
  // A server that refused 0-RTT does not know our tickets: start afresh.
  void resetQUICConfig();

  std::string url_, scheme_, host_, port_, path_;
  std::vector<std::string> httpVersions_;
  std::shared_ptr<tunnel::DNSDialer> dialer_;
  std::string addr_;
  bool skipCertVerify_;
  std::unique_ptr<queue::AsyncMutex> clientMu_;
  DoHTransportPtr client_;
  std::mutex quicConfigGuard_;
  std::shared_ptr<transport::quic::TicketCache> tickets_;
};

ClientPtr NewDoHClient(const std::string& url, resolver::ResolverPtr r, bool preferH3,
                       const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr proxyAdapter,
                       const std::string& proxyName);

// --- Tailscale ---------------------------------------------------------------

// Registers an outbound's DNS service under its name; the function returned
// removes that registration (and only that one).
std::function<void()> RegisterTailscaleDnsClient(const std::string& name, ClientPtr client);

class TailscaleDNSClient final : public Client {
 public:
  explicit TailscaleDNSClient(std::string name) : name_(std::move(name)) {}
  std::string Address() override { return "tailscale://" + name_; }
  Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override;
  void ResetConnection() override {}

 private:
  std::string name_;
};

}  // namespace ostrel::dns
