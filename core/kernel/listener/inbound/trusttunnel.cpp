/*
 * Runs the named TrustTunnel listener over one trusttunnel::Listener. Listen copies the shared
 * settings, turns the user list into the server's lookup by name and keeps the opened listener in
 * l_, which stays null until that succeeds.
 */
#include "core/kernel/listener/inbound/trusttunnel.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"
#include "core/kernel/listener/trusttunnel/trusttunnel.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(TrustTunnelOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  // Described apart from ServerSettings because the option holds a list of users, while the server
  // record is keyed by name.
  f.Field("Users", &TrustTunnelOption::Users, structure::KeyTags("users", structure::kInboundOptionalAlwaysInJson));
  f.Base<trusttunnel::ServerSettings>("ServerSettings", "inbound:,squash");
}

std::string TrustTunnelOption::optionToString() const { return structure::AsJSON(*this).dump(); }

TrustTunnel::~TrustTunnel() { Close(); }

std::string TrustTunnel::Address() const { return JoinAddrList(l_); }

Error TrustTunnel::Listen(constant::TunnelPtr tunnel) {
  trusttunnel::TrustTunnelServer s;
  static_cast<trusttunnel::ServerSettings&>(s) = *option_;
  s.Enable = true;
  s.Listen = base_.RawAddress();
  // No user list leaves s.Users as it is. A repeated name keeps the last password: "a" with "p1"
  // and then "a" with "p2" ends as "p2".
  if (option_->Users)
    for (const auto& u : *option_->Users) s.Users[u.Username] = u.Password;
  auto [l, err] = trusttunnel::Listener::New(std::move(s), std::move(tunnel), base_.AdditionList());
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("TrustTunnel[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

void TrustTunnel::Close() {
  if (!l_) return;
  l_->Close();
}

errors::Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(std::shared_ptr<TrustTunnelOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<TrustTunnel>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
