// DNS over dedicated QUIC connections: one bidirectional stream per query,
// each message behind a 2-byte length, message id 0, application protocol
// "doq"; one shared connection per nameserver, made again after failures.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/dns/client/client.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"

namespace ostrel::tunnel {
class DNSDialer;
}

namespace ostrel::dns {

// Adjusts the TLS settings of every DoQ connection before it is made (tests
// name the certificate they serve); empty: none.
void SetDoQTLSHook(std::function<void(transport::quic::TlsClientConfig&)> hook);

class DoQClient final : public Client, public std::enable_shared_from_this<DoQClient> {
 public:
  // Application error codes of RFC 9250.
  static constexpr std::uint64_t kNoError = 0, kInternalError = 1;

  DoQClient(std::string addr, std::shared_ptr<tunnel::DNSDialer> dialer, bool skipCertVerify);
  ~DoQClient() override;
  std::string Address() override { return "quic://" + addr_; }
  Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override;
  void ResetConnection() override;
  void Close();
  bool HasConnection();

 private:
  Task<MsgResult> exchangeQUIC(ContextPtr ctx, const dnsmsg::Msg& m);
  Task<errors::Result<transport::quic::QuicConnPtr>> getConnection(ContextPtr ctx, bool useShared);
  Task<errors::Result<std::shared_ptr<transport::quic::QuicStream>>> openStream(ContextPtr ctx, transport::quic::QuicConnPtr conn);
  Task<errors::Result<transport::quic::QuicConnPtr>> openConnection(ContextPtr ctx);
  void closeConnWithError(const Error& err);
  transport::quic::Config getQUICConfig();

  std::string addr_, host_;
  std::shared_ptr<tunnel::DNSDialer> dialer_;
  bool skipCertVerify_;
  tls::ConfigPtr tlsConfig_;  // roots, pins and skip-verify of every connection
  std::mutex quicConfigGuard_;
  transport::quic::Config quicConfig_;
  std::shared_ptr<transport::quic::TicketCache> tokens_;
  std::mutex connMu_;
  queue::AsyncMutex openMu_;
  transport::quic::QuicConnPtr conn_;
};

// Installs our HTTP/3 as the DoH client's HTTP/3 transport (once).
void EnableDoHOverHTTP3();

ClientPtr NewDoQClient(const std::string& addr, resolver::ResolverPtr r, const std::map<std::string, std::string>& params,
                       constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName);

}  // namespace ostrel::dns
