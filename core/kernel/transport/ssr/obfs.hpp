// ShadowsocksR obfuscation layers: the disguise directly on the TCP
// connection to the server, under the stream cipher. Client side only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/ssr/util.hpp"

namespace ostrel::transport::ssr {

struct ObfsBase {
  std::string Host;
  int Port = 0;
  Bytes Key;
  int IVSize = 0;
  std::string Param;
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) = 0;
};
using ObfsPtr = std::shared_ptr<Obfs>;

struct PickedObfs {
  ObfsPtr obfs;
  int overhead = 0;
};
// Unknown names fail with "Obfs <name> not supported".
errors::Result<PickedObfs> PickObfs(std::string_view name, const ObfsBase& base);

// The unix time in whole seconds, for the time stamps of the handshakes.
std::uint32_t UnixNow();

// Pieces of the TLS disguise, exposed for the tests' server half.
Bytes TLSTicketHmac(BSpan key, BSpan clientID, BSpan msg);  // the first 10 bytes
inline constexpr std::size_t kMaxObfsRead = 32768;

}  // namespace ostrel::transport::ssr
