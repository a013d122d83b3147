// The named `snell` listener of the `listeners` section.
#pragma once

#include <memory>
#include <string>

#include "core/kernel/listener/inbound/named.hpp"

namespace ostrel::listener::snell {
class Listener;
}

namespace ostrel::listener::inbound {

struct SnellObfsOption {
  std::string Mode;
  std::string Host;
};
OSTREL_RECORD(SnellObfsOption);

struct SnellOption : BaseOption {
  std::string Psk;
  int Version = 0;
  bool UDP = true;
  SnellObfsOption ObfsOpts;
  std::string optionToString() const override;
};
OSTREL_RECORD(SnellOption);

class Snell final : public ProbedListener<Snell, SnellOption> {
 public:
  using ProbedListener::ProbedListener;
  ~Snell() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  // Its stream server listens on TCP at each address, whatever else it opens.
  std::vector<std::string> ListenNetworks() const override { return {"tcp"}; }

 private:
  std::shared_ptr<snell::Listener> l_;
};

errors::Result<std::shared_ptr<Snell>> NewSnell(std::shared_ptr<SnellOption> option);

}  // namespace ostrel::listener::inbound
