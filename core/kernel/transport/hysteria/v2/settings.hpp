// The Hysteria 2 settings a client and a server both read from their option:
// declared and described once, embedded in the outbound's option and in the
// listener's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/transport/hysteria/common.hpp"
#include "core/kernel/transport/hysteria/v2/gecko.hpp"

namespace ostrel::transport::hysteria2 {

// Meeting the peer through a rendezvous service instead of a fixed address.
struct RealmSettings {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  // The server's outbound to the service; a client dials through its own.
  std::string Proxy;
};
OSTREL_RECORD(RealmSettings);

struct Settings {
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string Up;
  std::string Down;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  RealmSettings RealmOpts;
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
};
OSTREL_RECORD(Settings);

// The four receive windows into a QUIC setting; 0 takes the default, 8 MiB
// a stream and 20 MiB the connection, for the start and the maximum alike.
void ApplyReceiveWindows(const Settings& s, quic::Config& c);

// The packet obfuscation the settings name: Salamander, or Gecko over a
// Salamander of the same password.
struct Obfuscation {
  hysteria::ObfuscatorPtr salamander;  // null: none at all
  std::optional<GeckoSizes> gecko;
  // pc with all of it.
  net::PacketConnPtr Wrap(net::PacketConnPtr pc) const;
  // pc, which carries the Salamander already, with Gecko when that is on.
  net::PacketConnPtr WrapGecko(net::PacketConnPtr pc) const;
};
errors::Result<Obfuscation> NewObfuscation(const Settings& s);

}  // namespace ostrel::transport::hysteria2
