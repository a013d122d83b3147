// The named `hysteria2` listener of the `listeners` section.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/listener/hysteria2/hysteria2.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"

namespace ostrel::listener::inbound {

using Hysteria2RealmOption = hysteria2::Hysteria2RealmOption;

struct Hysteria2Option : BaseOption, hysteria2::ServerSettings {
  // Equal compares these texts. Without the override the inherited version would serialise a plain
  // BaseOption, and a change in the server settings would go unnoticed.
  std::string optionToString() const override;
};
OSTREL_RECORD(Hysteria2Option);

// The inherited Probe would reuse the record unchanged, so this class replaces it with one that
// edits a copy.
class Hysteria2 final : public ProbedListener<Hysteria2, Hysteria2Option> {
 public:
  using ProbedListener::ProbedListener;
  ~Hysteria2() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  std::vector<std::string> ListenNetworks() const override { return {"udp"}; }
  // Without the realm: a probe registers nowhere.
  Error Probe(constant::TunnelPtr tunnel) const override;

 private:
  // Null until Listen succeeds; Close tests it, so an unopened listener can be destroyed.
  std::shared_ptr<hysteria2::Listener> l_;
};

errors::Result<std::shared_ptr<Hysteria2>> NewHysteria2(std::shared_ptr<Hysteria2Option> option);

}  // namespace ostrel::listener::inbound
