// The named `hysteria2-realm` listener: the realm rendezvous server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/kernel/listener/hysteria2_realm/realm.hpp"
#include "core/kernel/listener/inbound/named.hpp"

namespace ostrel::listener::inbound {

// The defaults are those of an entry that leaves a key out.
struct Hysteria2RealmServerOption : BaseOption, hysteria2_realm::ServerSettings {
  // A named listener's defaults; the server's record has none.
  Hysteria2RealmServerOption() {
    MaxRealms = 65536;
    MaxRealmsPerIP = 4;
    RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
    ALPN = {"h2", "http/1.1"};
  }
  std::string optionToString() const override;
};
OSTREL_RECORD(Hysteria2RealmServerOption);

class Hysteria2RealmServer final : public ProbedListener<Hysteria2RealmServer, Hysteria2RealmServerOption> {
 public:
  using ProbedListener::ProbedListener;
  ~Hysteria2RealmServer() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  std::vector<std::string> ListenNetworks() const override;

 private:
  std::shared_ptr<hysteria2_realm::Listener> l_;
};

errors::Result<std::shared_ptr<Hysteria2RealmServer>> NewHysteria2RealmServer(
    std::shared_ptr<Hysteria2RealmServerOption> option);

}  // namespace ostrel::listener::inbound
