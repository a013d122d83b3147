#include "core/kernel/listener/inbound/vless.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/vless/vless.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(VlessUser, f) {
  f.Field("Username", &VlessUser::Username, "inbound:username,omitempty json:username");
  f.Field("UUID", &VlessUser::UUID, "inbound:uuid json:uuid");
  f.Field("Flow", &VlessUser::Flow, "inbound:flow,omitempty json:flow");
}

OSTREL_DESCRIBE(VlessOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Users", &VlessOption::Users, "inbound:users json:users");
  f.Field("Decryption", &VlessOption::Decryption, "inbound:decryption,omitempty json:decryption");
  f.Field("WsPath", &VlessOption::WsPath, "inbound:ws-path,omitempty json:ws-path");
  f.Field("XHTTPConfig", &VlessOption::XHTTPConfig, "inbound:xhttp-config,omitempty json:xhttp-config");
  f.Field("GrpcServiceName", &VlessOption::GrpcServiceName, "inbound:grpc-service-name,omitempty json:grpc-service-name");
  f.Field("Certificate", &VlessOption::Certificate, "inbound:certificate,omitempty json:certificate");
  f.Field("PrivateKey", &VlessOption::PrivateKey, "inbound:private-key,omitempty json:private-key");
  f.Field("ClientAuthType", &VlessOption::ClientAuthType, "inbound:client-auth-type,omitempty json:client-auth-type");
  f.Field("ClientAuthCert", &VlessOption::ClientAuthCert, "inbound:client-auth-cert,omitempty json:client-auth-cert");
  f.Field("EchKey", &VlessOption::EchKey, "inbound:ech-key,omitempty json:ech-key");
  f.Field("AllowInsecure", &VlessOption::AllowInsecure, "inbound:allow-insecure,omitempty json:allow-insecure");
  f.Field("RealityConfig", &VlessOption::RealityConfig, "inbound:reality-config,omitempty json:reality-config");
  f.Field("MuxOption", &VlessOption::MuxOption, "inbound:mux-option,omitempty json:mux-option");
}

std::string VlessOption::optionToString() const { return structure::MarshalJSON(*this).dump(); }

Vless::~Vless() { (void)Close(); }

std::string Vless::Address() const { return JoinAddrList(l_); }

Error Vless::Listen(constant::TunnelPtr tunnel) {
  vless::VlessServer vs;
  vs.Enable = true;
  vs.Listen = base_.RawAddress();
  for (const auto& u : option_->Users) vs.Users.push_back({u.Username, u.UUID, u.Flow});
  vs.Decryption = option_->Decryption;
  CopyStreamSettings(*option_, vs);
  vs.XHTTPConfig = option_->XHTTPConfig;
  vs.AllowInsecure = option_->AllowInsecure;
  auto [l, err] = vless::Listener::New(std::move(tunnel), base_.AdditionList(), std::move(vs));
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("Vless[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

Error Vless::Close() {
  if (!l_) return {};
  return l_->Close();
}

errors::Result<std::shared_ptr<Vless>> NewVless(std::shared_ptr<VlessOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Vless>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
