// The named `tun` listener of the `listeners` section.
#pragma once

#include <memory>
#include <string>

#include "core/kernel/config/general.hpp"
#include "core/kernel/listener/inbound/named.hpp"

namespace ostrel::listener::tun {
class Listener;
}

namespace ostrel::listener::inbound {

// The common keys, then every key of the TUN settings but `enable`.
struct TunOption : BaseOption, config::Tun {
  std::string optionToString() const override;
};
OSTREL_RECORD(TunOption);

class Tun final : public TypedListener<TunOption> {
 public:
  Tun(Base base, std::shared_ptr<TunOption> option);
  ~Tun() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  const config::Tun& Settings() const noexcept { return tun_; }

 private:
  config::Tun tun_;
  std::unique_ptr<tun::Listener> l_;
};

errors::Result<std::shared_ptr<Tun>> NewTun(std::shared_ptr<TunOption> option);

}  // namespace ostrel::listener::inbound
