#include "core/kernel/listener/inbound/tuic.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"
#include "core/kernel/listener/tuic/tuic.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(TuicOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Token", &TuicOption::Token, "inbound:token,omitempty json:token,omitempty");
  f.Field("Users", &TuicOption::Users, "inbound:users,omitempty json:users,omitempty");
  f.Field("Certificate", &TuicOption::Certificate, "inbound:certificate json:certificate");
  f.Field("PrivateKey", &TuicOption::PrivateKey, "inbound:private-key json:private-key");
  f.Field("ClientAuthType", &TuicOption::ClientAuthType, "inbound:client-auth-type,omitempty json:client-auth-type,omitempty");
  f.Field("ClientAuthCert", &TuicOption::ClientAuthCert, "inbound:client-auth-cert,omitempty json:client-auth-cert,omitempty");
  f.Field("EchKey", &TuicOption::EchKey, "inbound:ech-key,omitempty json:ech-key,omitempty");
  f.Field("CongestionController", &TuicOption::CongestionController,
          "inbound:congestion-controller,omitempty json:congestion-controller,omitempty");
  f.Field("MaxIdleTime", &TuicOption::MaxIdleTime, "inbound:max-idle-time,omitempty json:max-idle-time,omitempty");
  f.Field("AuthenticationTimeout", &TuicOption::AuthenticationTimeout,
          "inbound:authentication-timeout,omitempty json:authentication-timeout,omitempty");
  f.Field("ALPN", &TuicOption::ALPN, "inbound:alpn,omitempty json:alpn,omitempty");
  f.Field("MaxUdpRelayPacketSize", &TuicOption::MaxUdpRelayPacketSize,
          "inbound:max-udp-relay-packet-size,omitempty json:max-udp-relay-packet-size,omitempty");
  f.Field("CWND", &TuicOption::CWND, "inbound:cwnd,omitempty json:cwnd,omitempty");
  f.Field("BBRProfile", &TuicOption::BBRProfile, "inbound:bbr-profile,omitempty json:bbr-profile,omitempty");
  f.Field("MuxOption", &TuicOption::MuxOption, "inbound:mux-option,omitempty json:mux-option,omitempty");
}

std::string TuicOption::optionToString() const { return structure::MarshalJSON(*this).dump(); }

Tuic::~Tuic() { (void)Close(); }

std::string Tuic::Address() const { return JoinAddrList(l_); }

Error Tuic::Listen(constant::TunnelPtr tunnel) {
  tuic::TuicServer ts;
  ts.Enable = true;
  ts.Listen = base_.RawAddress();
  ts.Token = option_->Token;
  ts.Users = option_->Users;
  ts.Certificate = option_->Certificate;
  ts.PrivateKey = option_->PrivateKey;
  ts.ClientAuthType = option_->ClientAuthType;
  ts.ClientAuthCert = option_->ClientAuthCert;
  ts.EchKey = option_->EchKey;
  ts.CongestionController = option_->CongestionController;
  ts.MaxIdleTime = option_->MaxIdleTime;
  ts.AuthenticationTimeout = option_->AuthenticationTimeout;
  ts.ALPN = option_->ALPN;
  ts.MaxUdpRelayPacketSize = option_->MaxUdpRelayPacketSize;
  ts.CWND = option_->CWND;
  ts.BBRProfile = option_->BBRProfile;
  ts.MuxOption = option_->MuxOption;
  auto [l, err] = tuic::Listener::New(std::move(ts), std::move(tunnel), base_.AdditionList());
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("Tuic[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

Error Tuic::Close() {
  if (!l_) return {};
  return l_->Close();
}

errors::Result<std::shared_ptr<Tuic>> NewTuic(std::shared_ptr<TuicOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Tuic>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
