// The named `mieru` listener of the `listeners` section: a mieru server on
// the listener's ports, its sockets opened by the kernel's listen functions.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/transport/mieru/settings.hpp"
#include "core/kernel/transport/mieru/engine.hpp"

namespace ostrel::listener::inbound {

struct MieruOption : BaseOption, transport::mieru::Settings {
  std::map<std::string, std::string> Users;
  bool UserHintIsMandatory = false;
  std::string optionToString() const override;
};
OSTREL_RECORD(MieruOption);

class Mieru final : public TypedListener<MieruOption> {
 public:
  Mieru(Base base, std::shared_ptr<MieruOption> option, std::shared_ptr<transport::mieru::Server> server);
  ~Mieru() override;
  std::string Address() const override { return base_.RawAddress(); }
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  std::vector<std::string> ListenNetworks() const override { return {option_->Transport == "TCP" ? "tcp" : "udp"}; }
  // The server's own sockets.
  std::vector<net::Addr> AddrList() const { return server_->Addrs(); }

 private:
  static Task<void> acceptLoop(std::shared_ptr<transport::mieru::Server> server, std::shared_ptr<ListenerHandler> handler);

  std::shared_ptr<transport::mieru::Server> server_;
  std::mutex mu_;
};

Error validateMieruOption(const MieruOption& option);
// The server's settings for the option and the base's ports. The listen
// host is the listener's own.
errors::Result<transport::mieru::ServerConfig> buildMieruServerConfig(const MieruOption& option,
                                                           const utils::IntRanges<std::uint16_t>& ports);
errors::Result<std::shared_ptr<Mieru>> NewMieru(std::shared_ptr<MieruOption> option);

}  // namespace ostrel::listener::inbound
