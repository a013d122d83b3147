#include "core/kernel/listener/inbound/shadowsocks.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(SimpleObfsOption, f) {
  f.Field("Enable", &SimpleObfsOption::Enable, "inbound:enable json:enable");
  f.Field("Mode", &SimpleObfsOption::Mode, "inbound:mode,omitempty json:mode");
}

OSTREL_DESCRIBE(ShadowTLSHandshakeOptions, f) {
  f.Field("Dest", &ShadowTLSHandshakeOptions::Dest, "inbound:dest json:dest");
  f.Field("Proxy", &ShadowTLSHandshakeOptions::Proxy, "inbound:proxy,omitempty json:proxy,omitempty");
}

OSTREL_DESCRIBE(ShadowTLSUser, f) {
  f.Field("Name", &ShadowTLSUser::Name, "inbound:name,omitempty json:name,omitempty");
  f.Field("Password", &ShadowTLSUser::Password, "inbound:password,omitempty json:password,omitempty");
}

OSTREL_DESCRIBE(ShadowTLS, f) {
  f.Field("Enable", &ShadowTLS::Enable, "inbound:enable json:enable");
  f.Field("Version", &ShadowTLS::Version, "inbound:version,omitempty json:version,omitempty");
  f.Field("Password", &ShadowTLS::Password, "inbound:password,omitempty json:password,omitempty");
  f.Field("Users", &ShadowTLS::Users, "inbound:users,omitempty json:users,omitempty");
  f.Field("Handshake", &ShadowTLS::Handshake, "inbound:handshake,omitempty json:handshake,omitempty");
  f.Field("HandshakeForServerName", &ShadowTLS::HandshakeForServerName,
          "inbound:handshake-for-server-name,omitempty json:handshake-for-server-name,omitempty");
  f.Field("StrictMode", &ShadowTLS::StrictMode, "inbound:strict-mode,omitempty json:strict-mode,omitempty");
  f.Field("WildcardSNI", &ShadowTLS::WildcardSNI, "inbound:wildcard-sni,omitempty json:wildcard-sni,omitempty");
}

shadowsocks::ShadowTLSConfig ShadowTLS::Build() const {
  shadowsocks::ShadowTLSConfig c;
  c.Enable = Enable;
  c.Version = Version;
  c.Password = Password;
  for (const auto& u : Users) c.Users.push_back({u.Name, u.Password});
  c.Handshake = {Handshake.Dest, Handshake.Proxy};
  for (const auto& [name, h] : HandshakeForServerName) c.HandshakeForServerName[name] = {h.Dest, h.Proxy};
  c.StrictMode = StrictMode;
  c.WildcardSNI = WildcardSNI;
  return c;
}

OSTREL_DESCRIBE(KcpTunOption, f) {
  f.Field("Enable", &KcpTunOption::Enable, "inbound:enable json:enable");
  f.Embed("Config", &KcpTunOption::Config, "inbound:,squash json:,squash");
}

OSTREL_DESCRIBE(ShadowSocksUser, f) {
  f.Field("Name", &ShadowSocksUser::Name, "inbound:name,omitempty json:name");
  f.Field("Password", &ShadowSocksUser::Password, "inbound:password json:password");
}

OSTREL_DESCRIBE(ShadowSocksOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Password", &ShadowSocksOption::Password, "inbound:password,omitempty json:password");
  f.Field("Cipher", &ShadowSocksOption::Cipher, "inbound:cipher,omitempty json:cipher");
  f.Field("Users", &ShadowSocksOption::Users, "inbound:users,omitempty json:users,omitempty");
  f.Field("UDP", &ShadowSocksOption::UDP, "inbound:udp,omitempty json:udp");
  f.Field("ShadowTLS", &ShadowSocksOption::ShadowTLS, "inbound:shadow-tls,omitempty json:shadow-tls");
  f.Field("KcpTun", &ShadowSocksOption::KcpTun, "inbound:kcp-tun,omitempty json:kcp-tun");
  f.Field("SimpleObfs", &ShadowSocksOption::SimpleObfs, "inbound:simple-obfs,omitempty json:simple-obfs");
}

std::string ShadowSocksOption::optionToString() const { return structure::MarshalJSON(*this).dump(); }

ShadowSocks::ShadowSocks(Base base, std::shared_ptr<ShadowSocksOption> option)
    : TypedListener(std::move(base), std::move(option)) {
  ss_.Enable = true;
  ss_.Listen = base_.RawAddress();
  ss_.Password = option_->Password;
  ss_.Cipher = option_->Cipher;
  for (const auto& u : option_->Users) ss_.Users.emplace_back(u.Name, u.Password);
  ss_.Udp = option_->UDP;
  ss_.SimpleObfs.Enable = option_->SimpleObfs.Enable;
  ss_.SimpleObfs.Mode = option_->SimpleObfs.Mode;
  ss_.ShadowTLS = option_->ShadowTLS.Build();
  ss_.KcpTun.Enable = option_->KcpTun.Enable;
  ss_.KcpTun.Config = option_->KcpTun.Build();
}

ShadowSocks::~ShadowSocks() { (void)Close(); }

std::string ShadowSocks::Address() const { return JoinAddrList(l_); }

Error ShadowSocks::Listen(constant::TunnelPtr tunnel) {
  auto [l, err] = shadowsocks::Listener::New(ss_, std::move(tunnel), base_.AdditionList());
  if (err) return err;
  l_ = l;
  log::Infoln("ShadowSocks[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

Error ShadowSocks::Close() {
  if (!l_) return {};
  Error e = l_->Close();
  l_.reset();
  return e;
}

errors::Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(std::shared_ptr<ShadowSocksOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<ShadowSocks>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
