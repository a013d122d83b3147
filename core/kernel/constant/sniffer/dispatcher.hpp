// The sniffer as the routing engine uses it. It lives here, below both, so
// the sniffers need not know the engine.
#pragma once

#include <memory>

#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::constant {

class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  virtual bool Enable() const = 0;
  // Reads ahead on conn; true when a sniffed name was applied to metadata.
  virtual Task<bool> TCPSniff(net::BufferedConnPtr conn, MetadataPtr metadata) = 0;
  // The sender a new flow shall use: sender itself or one that sniffs.
  virtual PacketSenderPtr UDPSniff(PacketAdapterPtr packet, PacketSenderPtr sender) = 0;
};

}  // namespace ostrel::constant
