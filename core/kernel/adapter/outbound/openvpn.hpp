// The OpenVPN outbound: the kernel's TCP streams and UDP flows through an
// OpenVPN tunnel (client, dev tun, over UDP or TCP) into a user-space IP
// stack whose addresses the server pushes. The session comes up at the
// first dial and again at the next dial after it ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/tunnel_dns.hpp"
#include "core/kernel/common/queue/async_semaphore.hpp"
#include "core/kernel/transport/openvpn/client.hpp"

namespace ostrel::outbound {

struct OpenVPNOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  std::string Username;
  std::string Password;
  int Ping = 0;
  int PingRestart = 0;
  int MTU = 0;
  bool UDP = false;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
};
OSTREL_RECORD(OpenVPNOption);

class OpenvpnDevice;

class OpenVPN final : public Base {
 public:
  OpenVPN(BaseOption base, OpenVPNOption option, std::shared_ptr<const transport::openvpn::ClientConfig> config);
  ~OpenVPN() override;

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Error Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const transport::openvpn::ClientConfig& Config() const { return *config_; }
  // The session's client, null while none is up.
  std::shared_ptr<transport::openvpn::Client> CurrentClient() const;

 private:
  friend errors::Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option);
  struct Session;
  using RunResult = errors::Result<std::shared_ptr<OpenvpnDevice>>;
  Task<RunResult> run(ContextPtr ctx);
  Error contextErr(const ContextPtr& ctx) const;
  Task<errors::Result<std::shared_ptr<transport::openvpn::PacketIO>>> openPacketIO(ContextPtr ctx);
  void startPacketLoops(const std::shared_ptr<transport::openvpn::Client>& client, const std::shared_ptr<OpenvpnDevice>& dev);

  OpenVPNOption option_;
  std::shared_ptr<const transport::openvpn::ClientConfig> config_;
  ContextPtr runCtx_;
  CancelFunc runCancel_;
  queue::AsyncSemaphore runLock_{1};
  // Guarded by runLock_ for changes; mu_ for reads from other tasks.
  mutable std::mutex mu_;
  std::shared_ptr<OpenvpnDevice> tunDevice_;
  std::shared_ptr<transport::openvpn::Client> client_;
  bool running_ = false;
  TunnelDns dns_;  // set once at construction
};

errors::Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option);

}  // namespace ostrel::outbound
