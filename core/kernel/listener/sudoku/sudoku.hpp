// The Sudoku server: table-disguised streams that pass the KIP handshake and
// name a target. A peer that fails the handshake in a way only a stranger
// would is handed, with every byte it sent, to the fallback address.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/transport/sudoku/config.hpp"
#include "core/kernel/transport/sudoku/settings.hpp"

namespace ostrel::listener::inbound {
class StreamServer;
}
namespace ostrel::transport::sudoku {
class HTTPMaskTunnelServer;
}

namespace ostrel::listener::sudoku {

// What a server reads from its option besides the shared settings.
struct ServerSettings : transport::sudoku::Settings {
  std::optional<int> HandshakeTimeoutSecond;
  bool DisableHTTPMask = false;
  std::string Fallback;
  inbound::MuxOption MuxOption;
};
OSTREL_RECORD(ServerSettings);

struct SudokuServer : ServerSettings {
  bool Enable = false;
  std::string Listen;
  std::string String() const;
};
OSTREL_RECORD(SudokuServer);

class Listener : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  // Without additions the listener is the default one, "DEFAULT-SUDOKU".
  static errors::Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, inbound::Additions additions,
                                                         SudokuServer config);
  ~Listener() override;

  Task<void> HandleConn(net::ConnPtr conn);

  std::vector<net::Addr> AddrList() const override;
  void Close() override;
  std::string Config() const override { return config_.String(); }
  const transport::sudoku::ProtocolConfig& Protocol() const { return protocol_; }

 private:
  Listener() = default;
  // Datagrams of one UDP session to the tunnel, replies back on the stream.
  Task<void> HandleUoTSession(net::ConnPtr conn);
  // Streams of a multiplexed session, each to its own target.
  Task<void> HandleMuxSession(net::ConnPtr conn);
  static Task<void> ServeMuxStream(std::shared_ptr<Listener> self, net::ConnPtr stream, std::string target);
  // Sends the recorded bytes to the fallback, then relays both ways.
  Task<void> RelayToFallback(net::ConnPtr raw, std::vector<std::uint8_t> recorded);

  SudokuServer config_;
  transport::sudoku::ProtocolConfig protocol_;
  std::string fallback_;
  // The HTTP tunnels in front of the handshake; null without a tunnel mode.
  std::shared_ptr<transport::sudoku::HTTPMaskTunnelServer> tunnels_;
  std::shared_ptr<inbound::StreamServer> server_;
  inbound::ListenerHandlerPtr handler_;
  constant::TunnelPtr tunnel_;
  inbound::Additions additions_;
};

}  // namespace ostrel::listener::sudoku
