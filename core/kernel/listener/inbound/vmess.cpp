#include "core/kernel/listener/inbound/vmess.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/vmess/vmess.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(VmessUser, f) {
  f.Field("Username", &VmessUser::Username, "inbound:username,omitempty json:username");
  f.Field("UUID", &VmessUser::UUID, "inbound:uuid json:uuid");
  f.Field("AlterID", &VmessUser::AlterID, "inbound:alterId,omitempty json:alterId");
}

OSTREL_DESCRIBE(VmessOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Users", &VmessOption::Users, "inbound:users json:users");
  f.Field("WsPath", &VmessOption::WsPath, "inbound:ws-path,omitempty json:ws-path");
  f.Field("GrpcServiceName", &VmessOption::GrpcServiceName, "inbound:grpc-service-name,omitempty json:grpc-service-name");
  f.Field("Certificate", &VmessOption::Certificate, "inbound:certificate,omitempty json:certificate");
  f.Field("PrivateKey", &VmessOption::PrivateKey, "inbound:private-key,omitempty json:private-key");
  f.Field("ClientAuthType", &VmessOption::ClientAuthType, "inbound:client-auth-type,omitempty json:client-auth-type");
  f.Field("ClientAuthCert", &VmessOption::ClientAuthCert, "inbound:client-auth-cert,omitempty json:client-auth-cert");
  f.Field("EchKey", &VmessOption::EchKey, "inbound:ech-key,omitempty json:ech-key");
  f.Field("RealityConfig", &VmessOption::RealityConfig, "inbound:reality-config,omitempty json:reality-config");
  f.Field("MuxOption", &VmessOption::MuxOption, "inbound:mux-option,omitempty json:mux-option");
}

std::string VmessOption::optionToString() const { return structure::MarshalJSON(*this).dump(); }

Vmess::~Vmess() { (void)Close(); }

std::string Vmess::Address() const { return JoinAddrList(l_); }

Error Vmess::Listen(constant::TunnelPtr tunnel) {
  vmess::VmessServer vs;
  vs.Enable = true;
  vs.Listen = base_.RawAddress();
  for (const auto& u : option_->Users) vs.Users.push_back({u.Username, u.UUID, u.AlterID});
  CopyStreamSettings(*option_, vs);
  auto [l, err] = vmess::Listener::New(std::move(tunnel), base_.AdditionList(), std::move(vs));
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("Vmess[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

Error Vmess::Close() {
  if (!l_) return {};
  return l_->Close();
}

errors::Result<std::shared_ptr<Vmess>> NewVmess(std::shared_ptr<VmessOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Vmess>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
