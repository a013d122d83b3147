#include "core/kernel/listener/inbound/trusttunnel.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"
#include "core/kernel/listener/trusttunnel/trusttunnel.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(TrustTunnelOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Users", &TrustTunnelOption::Users, "inbound:users,omitempty json:users");
  f.Field("Certificate", &TrustTunnelOption::Certificate, "inbound:certificate json:certificate");
  f.Field("PrivateKey", &TrustTunnelOption::PrivateKey, "inbound:private-key json:private-key");
  f.Field("ClientAuthType", &TrustTunnelOption::ClientAuthType,
          "inbound:client-auth-type,omitempty json:client-auth-type");
  f.Field("ClientAuthCert", &TrustTunnelOption::ClientAuthCert,
          "inbound:client-auth-cert,omitempty json:client-auth-cert");
  f.Field("EchKey", &TrustTunnelOption::EchKey, "inbound:ech-key,omitempty json:ech-key");
  f.Field("Network", &TrustTunnelOption::Network, "inbound:network,omitempty json:network");
  f.Field("CongestionController", &TrustTunnelOption::CongestionController,
          "inbound:congestion-controller,omitempty json:congestion-controller");
  f.Field("CWND", &TrustTunnelOption::CWND, "inbound:cwnd,omitempty json:cwnd");
  f.Field("BBRProfile", &TrustTunnelOption::BBRProfile, "inbound:bbr-profile,omitempty json:bbr-profile");
}

std::string TrustTunnelOption::optionToString() const { return structure::MarshalJSON(*this).dump(); }

TrustTunnel::~TrustTunnel() { (void)Close(); }

std::string TrustTunnel::Address() const { return JoinAddrList(l_); }

Error TrustTunnel::Listen(constant::TunnelPtr tunnel) {
  trusttunnel::TrustTunnelServer s;
  s.Enable = true;
  s.Listen = base_.RawAddress();
  if (option_->Users)
    for (const auto& u : *option_->Users) s.Users[u.Username] = u.Password;
  s.Certificate = option_->Certificate;
  s.PrivateKey = option_->PrivateKey;
  s.ClientAuthType = option_->ClientAuthType;
  s.ClientAuthCert = option_->ClientAuthCert;
  s.EchKey = option_->EchKey;
  s.Network = option_->Network;
  s.CongestionController = option_->CongestionController;
  s.CWND = option_->CWND;
  s.BBRProfile = option_->BBRProfile;
  auto [l, err] = trusttunnel::Listener::New(std::move(s), std::move(tunnel), base_.AdditionList());
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("TrustTunnel[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

Error TrustTunnel::Close() {
  if (!l_) return {};
  return l_->Close();
}

errors::Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(std::shared_ptr<TrustTunnelOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<TrustTunnel>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
