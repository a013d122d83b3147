/*
 * Runs the realm server as a named listener on the base's addresses. NewHysteria2RealmServer
 * parses the address and ports without opening anything; Listen merges them with the record's
 * server settings and keeps the resulting listener for Address and Close. Probing is inherited and
 * runs Listen on a port 0 copy.
 */
#include "core/kernel/listener/inbound/hysteria2_realm.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(Hysteria2RealmServerOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Base<hysteria2_realm::ServerSettings>("ServerSettings", "inbound:,squash");
}

std::string Hysteria2RealmServerOption::optionToString() const { return structure::AsJSON(*this).dump(); }

Hysteria2RealmServer::~Hysteria2RealmServer() { Close(); }

std::string Hysteria2RealmServer::Address() const { return JoinAddrList(l_); }

Error Hysteria2RealmServer::Listen(constant::TunnelPtr tunnel) {
  hysteria2_realm::Hysteria2RealmServer ts;
  // Copies the ServerSettings slice of the record. Enable and Listen come after it, since the copy
  // would otherwise overwrite them.
  static_cast<hysteria2_realm::ServerSettings&>(ts) = *option_;
  ts.Enable = true;
  ts.Listen = base_.RawAddress();
  auto [l, err] = hysteria2_realm::Listener::New(std::move(ts), std::move(tunnel), base_.AdditionList());
  if (err) return err;
  // Stored only on success, and before the log line, whose Address() reads l_.
  l_ = std::move(l);
  log::Infoln("Hysteria2_Realm[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

// The rendezvous server is HTTP over TCP only.
std::vector<std::string> Hysteria2RealmServer::ListenNetworks() const { return {"tcp"}; }

void Hysteria2RealmServer::Close() {
  if (!l_) return;
  l_->Close();
}

errors::Result<std::shared_ptr<Hysteria2RealmServer>> NewHysteria2RealmServer(
    std::shared_ptr<Hysteria2RealmServerOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Hysteria2RealmServer>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
