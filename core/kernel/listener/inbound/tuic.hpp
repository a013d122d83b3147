// The named `tuic` listener of the `listeners` section.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/listener/tuic/tuic.hpp"

namespace ostrel::listener::inbound {

struct TuicOption : BaseOption, tuic::ServerSettings {
  // A named listener's defaults; the server's record has none.
  TuicOption() {
    // These members belong to the base class, so they are assigned in the body and not in an
    // initializer list. They are in place before any option is read, so a configured value
    // replaces them.
    CongestionController = "bbr";
    MaxIdleTime = 15000;
    AuthenticationTimeout = 1000;
    ALPN = {"h3"};
    MaxUdpRelayPacketSize = 1500;
  }
  std::string optionToString() const override;
};
OSTREL_RECORD(TuicOption);

class Tuic final : public ProbedListener<Tuic, TuicOption> {
 public:
  using ProbedListener::ProbedListener;
  ~Tuic() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  // TUIC runs over QUIC, hence UDP, unlike the TCP-based listeners beside it.
  std::vector<std::string> ListenNetworks() const override { return {"udp"}; }

 private:
  // Null until Listen succeeds, and kept after Close.
  std::shared_ptr<tuic::Listener> l_;
};

errors::Result<std::shared_ptr<Tuic>> NewTuic(std::shared_ptr<TuicOption> option);

}  // namespace ostrel::listener::inbound
