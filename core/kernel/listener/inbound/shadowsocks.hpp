// The named `shadowsocks` listener of the listeners section.
#pragma once

#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"

namespace ostrel::listener::inbound {

struct SimpleObfsOption {
  bool Enable = false;
  std::string Mode;
};
OSTREL_RECORD(SimpleObfsOption);

struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
};
OSTREL_RECORD(ShadowTLSHandshakeOptions);

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};
OSTREL_RECORD(ShadowTLSUser);

// The ShadowTLS front (`shadow-tls`).
struct ShadowTLS {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::vector<ShadowTLSUser> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  shadowsocks::ShadowTLSConfig Build() const;
};
OSTREL_RECORD(ShadowTLS);

// The kcptun front (`kcp-tun`): its switch and the kcptun settings, copied
// as they are (the server fills the defaults).
struct KcpTunOption {
  bool Enable = false;
  kcptun::Config Config;
  kcptun::Config Build() const { return Config; }
};
OSTREL_RECORD(KcpTunOption);

// A user of a multi-user 2022 listener: its own Base64 key.
struct ShadowSocksUser {
  std::string Name;
  std::string Password;
};
OSTREL_RECORD(ShadowSocksUser);

struct ShadowSocksOption : BaseOption {
  std::string Password;
  std::string Cipher;
  std::vector<ShadowSocksUser> Users;
  bool UDP = true;
  inbound::ShadowTLS ShadowTLS;
  KcpTunOption KcpTun;
  SimpleObfsOption SimpleObfs;
  std::string optionToString() const override;
};
OSTREL_RECORD(ShadowSocksOption);

class ShadowSocks final : public TypedListener<ShadowSocksOption> {
 public:
  ShadowSocks(Base base, std::shared_ptr<ShadowSocksOption> option);
  ~ShadowSocks() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  Error Close() override;

 private:
  shadowsocks::ShadowsocksServer ss_;
  shadowsocks::ListenerPtr l_;
};

errors::Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(std::shared_ptr<ShadowSocksOption> option);

}  // namespace ostrel::listener::inbound
