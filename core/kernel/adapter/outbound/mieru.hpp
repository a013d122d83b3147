// The Mieru outbound: TCP streams and UDP associations as sessions of the
// mieru client engine, which multiplexes them over its underlays to the
// server. The engine dials through this outbound's dialer and starts at the
// first dial.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/transport/mieru/engine.hpp"
#include "core/kernel/transport/mieru/settings.hpp"

namespace ostrel::outbound {

struct MieruOption : BasicOption, transport::mieru::Settings {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PortRange;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
};
OSTREL_RECORD(MieruOption);

class Mieru final : public Base {
 public:
  Mieru(BaseOption base, MieruOption option);
  ~Mieru() override;

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const MieruOption& Option() const noexcept { return option_; }
  transport::mieru::Client& Engine() noexcept { return client_; }

 private:
  Error ensureClientIsRunning();

  MieruOption option_;
  transport::mieru::Client client_;
  std::mutex mu_;
};

errors::Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

Error validateMieruOption(const MieruOption& option);
errors::Result<transport::mieru::ClientConfig> buildMieruClientConfig(const MieruOption& option);
// The session destination of a flow.
transport::mieru::NetAddrSpec metadataToMieruNetAddrSpec(const constant::Metadata& metadata);

}  // namespace ostrel::outbound
