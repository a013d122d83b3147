// The Hysteria 2 outbound: TCP streams and UDP flows over one authenticated
// QUIC connection, with salamander or gecko obfuscation and port hopping.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/transport/hysteria/v2/client.hpp"
#include "core/kernel/transport/hysteria/v2/settings.hpp"

namespace ostrel::outbound {

using Hysteria2RealmOption = transport::hysteria2::RealmSettings;

struct Hysteria2Option : BasicOption, transport::hysteria2::Settings {
  std::string Name;
  std::string Server;
  // Zero is accepted only when Ports yields at least one port, whose first one then completes the
  // server address.
  int Port = 0;
  std::string Ports;
  // Seconds as text, a single number or a range; read only when Ports is set.
  std::string HopInterval;
  std::string Password;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // Optional, so that a missing list (h3 is used) differs from an empty one (nothing is offered in
  // its place).
  std::optional<std::vector<std::string>> ALPN;
};
OSTREL_RECORD(Hysteria2Option);

// The port-hopping settings: the server ports in order and the interval
// bounds in seconds.
struct HopSettings {
  std::vector<std::uint16_t> ports;
  // Meaningful only with ports. ParseHysteria2Hopping keeps minSeconds at 5 or more and maxSeconds
  // no lower than minSeconds.
  std::uint64_t minSeconds = 30, maxSeconds = 30;
};
errors::Result<HopSettings> ParseHysteria2Hopping(std::string_view ports, std::string_view interval);

class Hysteria2 final : public Base {
 public:
  Hysteria2(BaseOption base, Hysteria2Option option);
  ~Hysteria2() override;
  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Error Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const Hysteria2Option& Option() const noexcept { return option_; }
  const transport::hysteria2::ClientPtr& Client() const noexcept { return client_; }

 private:
  // A friend because it sets client_ after construction; the constructor alone leaves the outbound
  // unable to dial.
  friend errors::Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);
  Hysteria2Option option_;
  // Null until NewHysteria2 has passed all its checks, so Close tests it first.
  transport::hysteria2::ClientPtr client_;
};

errors::Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

}  // namespace ostrel::outbound
