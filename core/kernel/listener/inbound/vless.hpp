// The named `vless` listener of the `listeners` section.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/listener/vless/vless.hpp"

namespace ostrel::listener::inbound {

using VlessUser = vless::VlessUser;

struct VlessOption : BaseOption, vless::ServerSettings {
  std::string optionToString() const override;
};
OSTREL_RECORD(VlessOption);

class Vless final : public ProbedListener<Vless, VlessOption> {
 public:
  using ProbedListener::ProbedListener;
  ~Vless() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  // Its stream server listens on TCP at each address, whatever else it opens.
  std::vector<std::string> ListenNetworks() const override { return {"tcp"}; }

 private:
  std::shared_ptr<vless::Listener> l_;
};

errors::Result<std::shared_ptr<Vless>> NewVless(std::shared_ptr<VlessOption> option);

}  // namespace ostrel::listener::inbound
