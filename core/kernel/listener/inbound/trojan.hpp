// The named `trojan` listener of the `listeners` section.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/listener/trojan/trojan.hpp"

namespace ostrel::listener::inbound {

using TrojanUser = trojan::TrojanUser;
// The Shadowsocks layer under the Trojan stream (`ss-option`).
using TrojanSSOption = trojan::TrojanSSOption;

struct TrojanOption : BaseOption, trojan::ServerSettings {
  std::string optionToString() const override;
};
OSTREL_RECORD(TrojanOption);

class Trojan final : public ProbedListener<Trojan, TrojanOption> {
 public:
  using ProbedListener::ProbedListener;
  ~Trojan() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  // Its stream server listens on TCP at each address, whatever else it opens.
  std::vector<std::string> ListenNetworks() const override { return {"tcp"}; }

 private:
  std::shared_ptr<trojan::Listener> l_;
};

errors::Result<std::shared_ptr<Trojan>> NewTrojan(std::shared_ptr<TrojanOption> option);

}  // namespace ostrel::listener::inbound
