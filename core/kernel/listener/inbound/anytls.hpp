// The named `anytls` listener of the `listeners` section.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/anytls/anytls.hpp"
#include "core/kernel/listener/inbound/named.hpp"

namespace ostrel::listener::inbound {

struct AnyTLSOption : BaseOption, anytls::ServerSettings {
  std::string optionToString() const override;
};
OSTREL_RECORD(AnyTLSOption);

class AnyTLS final : public ProbedListener<AnyTLS, AnyTLSOption> {
 public:
  using ProbedListener::ProbedListener;
  ~AnyTLS() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  // Its stream server listens on TCP at each address, whatever else it opens.
  std::vector<std::string> ListenNetworks() const override { return {"tcp"}; }

 private:
  std::shared_ptr<anytls::Listener> l_;
};

errors::Result<std::shared_ptr<AnyTLS>> NewAnyTLS(std::shared_ptr<AnyTLSOption> option);

}  // namespace ostrel::listener::inbound
