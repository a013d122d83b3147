#include "core/kernel/listener/inbound/trojan.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/trojan/trojan.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(TrojanUser, f) {
  f.Field("Username", &TrojanUser::Username, "inbound:username,omitempty json:username");
  f.Field("Password", &TrojanUser::Password, "inbound:password json:password");
}

OSTREL_DESCRIBE(TrojanSSOption, f) {
  f.Field("Enabled", &TrojanSSOption::Enabled, "inbound:enabled,omitempty json:enabled");
  f.Field("Method", &TrojanSSOption::Method, "inbound:method,omitempty json:method");
  f.Field("Password", &TrojanSSOption::Password, "inbound:password,omitempty json:password");
}

OSTREL_DESCRIBE(TrojanOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Users", &TrojanOption::Users, "inbound:users json:users");
  f.Field("WsPath", &TrojanOption::WsPath, "inbound:ws-path,omitempty json:ws-path");
  f.Field("GrpcServiceName", &TrojanOption::GrpcServiceName, "inbound:grpc-service-name,omitempty json:grpc-service-name");
  f.Field("Certificate", &TrojanOption::Certificate, "inbound:certificate,omitempty json:certificate");
  f.Field("PrivateKey", &TrojanOption::PrivateKey, "inbound:private-key,omitempty json:private-key");
  f.Field("ClientAuthType", &TrojanOption::ClientAuthType, "inbound:client-auth-type,omitempty json:client-auth-type");
  f.Field("ClientAuthCert", &TrojanOption::ClientAuthCert, "inbound:client-auth-cert,omitempty json:client-auth-cert");
  f.Field("EchKey", &TrojanOption::EchKey, "inbound:ech-key,omitempty json:ech-key");
  f.Field("AllowInsecure", &TrojanOption::AllowInsecure, "inbound:allow-insecure,omitempty json:allow-insecure");
  f.Field("RealityConfig", &TrojanOption::RealityConfig, "inbound:reality-config,omitempty json:reality-config");
  f.Field("MuxOption", &TrojanOption::MuxOption, "inbound:mux-option,omitempty json:mux-option");
  f.Field("SSOption", &TrojanOption::SSOption, "inbound:ss-option,omitempty json:ss-option");
}

std::string TrojanOption::optionToString() const { return structure::MarshalJSON(*this).dump(); }

Trojan::~Trojan() { (void)Close(); }

std::string Trojan::Address() const { return JoinAddrList(l_); }

Error Trojan::Listen(constant::TunnelPtr tunnel) {
  trojan::TrojanServer vs;
  vs.Enable = true;
  vs.Listen = base_.RawAddress();
  for (const auto& u : option_->Users) vs.Users.push_back({u.Username, u.Password});
  CopyStreamSettings(*option_, vs);
  vs.AllowInsecure = option_->AllowInsecure;
  vs.TrojanSSOption = {option_->SSOption.Enabled, option_->SSOption.Method, option_->SSOption.Password};
  auto [l, err] = trojan::Listener::New(std::move(tunnel), base_.AdditionList(), std::move(vs));
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("Trojan[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

Error Trojan::Close() {
  if (!l_) return {};
  return l_->Close();
}

errors::Result<std::shared_ptr<Trojan>> NewTrojan(std::shared_ptr<TrojanOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Trojan>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
