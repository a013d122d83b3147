#include "core/kernel/listener/inbound/hysteria2_realm.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(Hysteria2RealmServerOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Token", &Hysteria2RealmServerOption::Token, "inbound:token json:token");
  f.Field("MaxRealms", &Hysteria2RealmServerOption::MaxRealms, "inbound:max-realms,omitempty json:max-realms");
  f.Field("MaxRealmsPerIP", &Hysteria2RealmServerOption::MaxRealmsPerIP,
          "inbound:max-realms-per-ip,omitempty json:max-realms-per-ip");
  f.Field("TrustedProxyHeader", &Hysteria2RealmServerOption::TrustedProxyHeader,
          "inbound:trusted-proxy-header,omitempty json:trusted-proxy-header");
  f.Field("RealmNamePattern", &Hysteria2RealmServerOption::RealmNamePattern,
          "inbound:realm-name-pattern,omitempty json:realm-name-pattern");
  f.Field("Certificate", &Hysteria2RealmServerOption::Certificate, "inbound:certificate,omitempty json:certificate");
  f.Field("PrivateKey", &Hysteria2RealmServerOption::PrivateKey, "inbound:private-key,omitempty json:private-key");
  f.Field("ClientAuthType", &Hysteria2RealmServerOption::ClientAuthType,
          "inbound:client-auth-type,omitempty json:client-auth-type");
  f.Field("ClientAuthCert", &Hysteria2RealmServerOption::ClientAuthCert,
          "inbound:client-auth-cert,omitempty json:client-auth-cert");
  f.Field("EchKey", &Hysteria2RealmServerOption::EchKey, "inbound:ech-key,omitempty json:ech-key");
  f.Field("ALPN", &Hysteria2RealmServerOption::ALPN, "inbound:alpn,omitempty json:alpn");
}

std::string Hysteria2RealmServerOption::optionToString() const { return structure::MarshalJSON(*this).dump(); }

Hysteria2RealmServer::~Hysteria2RealmServer() { (void)Close(); }

std::string Hysteria2RealmServer::Address() const { return JoinAddrList(l_); }

Error Hysteria2RealmServer::Listen(constant::TunnelPtr tunnel) {
  const auto& o = *option_;
  hysteria2_realm::Hysteria2RealmServer ts;
  ts.Enable = true;
  ts.Listen = base_.RawAddress();
  ts.Token = o.Token;
  ts.MaxRealms = o.MaxRealms;
  ts.MaxRealmsPerIP = o.MaxRealmsPerIP;
  ts.TrustedProxyHeader = o.TrustedProxyHeader;
  ts.RealmNamePattern = o.RealmNamePattern;
  ts.Certificate = o.Certificate;
  ts.PrivateKey = o.PrivateKey;
  ts.ClientAuthType = o.ClientAuthType;
  ts.ClientAuthCert = o.ClientAuthCert;
  ts.EchKey = o.EchKey;
  ts.ALPN = o.ALPN;
  auto [l, err] = hysteria2_realm::Listener::New(std::move(ts), std::move(tunnel), base_.AdditionList());
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("Hysteria2_Realm[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

Error Hysteria2RealmServer::Close() {
  if (!l_) return {};
  return l_->Close();
}

errors::Result<std::shared_ptr<Hysteria2RealmServer>> NewHysteria2RealmServer(
    std::shared_ptr<Hysteria2RealmServerOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Hysteria2RealmServer>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
