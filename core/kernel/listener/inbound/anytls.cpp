#include "core/kernel/listener/inbound/anytls.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/anytls/anytls.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(AnyTLSOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Users", &AnyTLSOption::Users, "inbound:users,omitempty json:users");
  f.Field("Certificate", &AnyTLSOption::Certificate, "inbound:certificate,omitempty json:certificate");
  f.Field("PrivateKey", &AnyTLSOption::PrivateKey, "inbound:private-key,omitempty json:private-key");
  f.Field("ClientAuthType", &AnyTLSOption::ClientAuthType, "inbound:client-auth-type,omitempty json:client-auth-type");
  f.Field("ClientAuthCert", &AnyTLSOption::ClientAuthCert, "inbound:client-auth-cert,omitempty json:client-auth-cert");
  f.Field("EchKey", &AnyTLSOption::EchKey, "inbound:ech-key,omitempty json:ech-key");
  f.Field("AllowInsecure", &AnyTLSOption::AllowInsecure, "inbound:allow-insecure,omitempty json:allow-insecure");
  f.Field("PaddingScheme", &AnyTLSOption::PaddingScheme, "inbound:padding-scheme,omitempty json:padding-scheme");
}

std::string AnyTLSOption::optionToString() const { return structure::MarshalJSON(*this).dump(); }

AnyTLS::~AnyTLS() { (void)Close(); }

std::string AnyTLS::Address() const { return JoinAddrList(l_); }

Error AnyTLS::Listen(constant::TunnelPtr tunnel) {
  anytls::AnyTLSServer s;
  s.Enable = true;
  s.Listen = base_.RawAddress();
  s.Users = option_->Users;
  s.Certificate = option_->Certificate;
  s.PrivateKey = option_->PrivateKey;
  s.ClientAuthType = option_->ClientAuthType;
  s.ClientAuthCert = option_->ClientAuthCert;
  s.EchKey = option_->EchKey;
  s.AllowInsecure = option_->AllowInsecure;
  s.PaddingScheme = option_->PaddingScheme;
  auto [l, err] = anytls::Listener::New(std::move(s), std::move(tunnel), base_.AdditionList());
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("AnyTLS[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

Error AnyTLS::Close() {
  if (!l_) return {};
  return l_->Close();
}

errors::Result<std::shared_ptr<AnyTLS>> NewAnyTLS(std::shared_ptr<AnyTLSOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<AnyTLS>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
