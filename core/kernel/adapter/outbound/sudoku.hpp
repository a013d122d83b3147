// The Sudoku outbound: TCP streams to a server of the kernel's own
// table-disguised protocol, one handshaken connection per stream.
#pragma once

#include <mutex>

#include "core/kernel/common/queue/async_mutex.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/stream.hpp"
#include "core/kernel/transport/sudoku/config.hpp"
#include "core/kernel/transport/sudoku/settings.hpp"

namespace ostrel::transport::sudoku {
class MultiplexClient;
namespace httpmask {
class TunnelClient;
}
}

namespace ostrel::outbound {

using SudokuHTTPMaskOptions = transport::sudoku::HTTPMaskSettings;

struct SudokuOption : BasicOption, transport::sudoku::Settings {
  std::string Name;
  std::string Server;
  int Port = 0;
  // The older spellings of the httpmask block.
  std::optional<bool> HTTPMask;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskMultiplex;
};
OSTREL_RECORD(SudokuOption);

class Sudoku final : public StreamOutbound {
 public:
  Sudoku(BaseOption base, SudokuOption option, transport::sudoku::ProtocolConfig conf);

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }

  const SudokuOption& Option() const noexcept { return option_; }
  const transport::sudoku::ProtocolConfig& BaseConfig() const noexcept { return baseConf_; }
  // One more connection to the server, for the tunnels' requests; a port
  // in the mask host replaces the server's. It is tracked by the route-loop
  // check while it is open, and with held also as long as held keeps it.
  Task<constant::DialResult> DialServerConn(ContextPtr ctx, std::string address, std::shared_ptr<HeldEntries> held);

 private:
  errors::Result<transport::sudoku::ProtocolConfig> BuildConfig(const constant::Metadata& metadata) const;
  // The handshake on c, then the session message: one TCP stream, or UDP.
  Task<StreamResult> Open(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata, bool udp);
  // The same over an HTTP tunnel: each request dials the server afresh.
  Task<StreamResult> OpenTunnel(ContextPtr ctx, const constant::Metadata& metadata, bool udp);
  Task<StreamResult> DialTunnelConn(ContextPtr ctx, const transport::sudoku::ProtocolConfig& cfg);
  bool Tunneled() const;
  // A handshaken connection to the server, directly or over a tunnel.
  Task<StreamResult> Carrier(ContextPtr ctx, const transport::sudoku::ProtocolConfig& cfg);
  // TCP flows as streams of one shared multiplexed session.
  Task<StreamResult> DialMux(ContextPtr ctx, const constant::Metadata& metadata);
  std::mutex muxMu_;
  queue::AsyncMutex muxStart_;  // one new session at a time
  std::shared_ptr<transport::sudoku::MultiplexClient> mux_;
  std::shared_ptr<transport::sudoku::httpmask::TunnelClient> tunnelClient_;

  SudokuOption option_;
  transport::sudoku::ProtocolConfig baseConf_;
};

errors::Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

}  // namespace ostrel::outbound
