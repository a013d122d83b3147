// The named `vmess` listener of the `listeners` section.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/listener/vmess/vmess.hpp"

namespace ostrel::listener::inbound {

using VmessUser = vmess::VmessUser;

struct VmessOption : BaseOption, vmess::ServerSettings {
  std::string optionToString() const override;
};
OSTREL_RECORD(VmessOption);

class Vmess final : public ProbedListener<Vmess, VmessOption> {
 public:
  using ProbedListener::ProbedListener;
  ~Vmess() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  // Its stream server listens on TCP at each address, whatever else it opens.
  std::vector<std::string> ListenNetworks() const override { return {"tcp"}; }

 private:
  std::shared_ptr<vmess::Listener> l_;
};

errors::Result<std::shared_ptr<Vmess>> NewVmess(std::shared_ptr<VmessOption> option);

}  // namespace ostrel::listener::inbound
