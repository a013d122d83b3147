// The MASQUE outbound: an IP tunnel (CONNECT-IP over HTTP/3 datagrams, or
// over HTTP/2 capsules) into a user-space TCP/IP stack of its own, whose
// sockets carry the kernel's TCP streams and UDP flows. The tunnel comes up
// at the first dial and again at the next dial after it went down.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/tunnel_dns.hpp"
#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/constant/prefix.hpp"
#include "core/kernel/transport/masque/connect_ip.hpp"
#include "core/kernel/transport/netstack/stack.hpp"

namespace ostrel::outbound {

struct MasqueOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Ip;
  std::string Ipv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;

  // One or two local tunnel prefixes, IPv4 first.
  errors::Result<std::vector<constant::Prefix>> Prefixes() const;
};
OSTREL_RECORD(MasqueOption);

class Masque final : public Base {
 public:
  Masque(BaseOption base, MasqueOption option, transport::masque::PKeyPtr priv, transport::masque::PKeyPtr pub,
         transport::masque::ClientCert cert, std::vector<constant::Prefix> prefixes);
  ~Masque() override;

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const MasqueOption& Option() const noexcept { return option_; }
  // Tunnel sessions set up so far.
  std::uint64_t Sessions() const { return sessions_.load(); }

 private:
  struct Session;
  // Makes sure a tunnel session is up.
  Task<Error> run(ContextPtr ctx);
  Task<errors::Result<transport::masque::IpConnPtr>> connect(ContextPtr ctx, std::shared_ptr<void>& keep);
  static Task<void> Reader(std::weak_ptr<Masque> weak, std::shared_ptr<Session> s);
  static Task<void> Drain(std::weak_ptr<Masque> weak, std::shared_ptr<Session> s);
  void Send(buf::Buffer b);
  friend errors::Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);
  void StartStack();
  void End(const std::shared_ptr<Session>& s);
  transport::netstack::IpAddr LocalFor(bool v6) const;

  MasqueOption option_;
  transport::masque::PKeyPtr priv_, pub_;
  transport::masque::ClientCert cert_;
  std::vector<constant::Prefix> prefixes_;
  std::string uri_;
  std::shared_ptr<transport::netstack::Stack> stack_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<Session> session_;
  std::shared_ptr<net::detail::AsyncEvent> connecting_;
  std::atomic<std::uint64_t> sessions_{0};
  TunnelDns dns_;  // set once at construction
};

errors::Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);

}  // namespace ostrel::outbound
