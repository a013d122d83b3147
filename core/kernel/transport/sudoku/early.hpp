// Sudoku over the HTTP mask tunnels: the early handshake, whose hellos are
// built in memory so they ride on the tunnel's opening HTTP exchange, and
// the glue between the tunnels and the Sudoku client and server.
#pragma once

#include <memory>

#include "core/kernel/transport/sudoku/config.hpp"
#include "core/kernel/transport/sudoku/handshake.hpp"
#include "core/kernel/transport/sudoku/httpmask/client.hpp"
#include "core/kernel/transport/sudoku/httpmask/server.hpp"

namespace ostrel::transport::sudoku {

struct EarlyClientState;
struct EarlyServerState;
using ReplayAllowFunc =
    std::function<bool(const std::string&, const std::array<std::uint8_t, 16>&, std::chrono::system_clock::time_point)>;

// cfg carries the codec settings; seed is the pre-shared key text.
Task<errors::Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(ProtocolConfig cfg, std::string seed,
                                                                             ClientTablePick pick);
const Bytes& EarlyRequestPayload(const EarlyClientState& s);
Task<Error> ProcessEarlyResponse(std::shared_ptr<EarlyClientState> s, Bytes response);
bool EarlyReady(const std::shared_ptr<EarlyClientState>& s);
errors::Result<net::ConnPtr> WrapEarlyClientConn(const std::shared_ptr<EarlyClientState>& s, net::ConnPtr c);

Task<errors::Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(ProtocolConfig cfg, std::string seed,
                                                                                  ReplayAllowFunc allow,
                                                                                  std::vector<TablePtr> tables,
                                                                                  Bytes request);
const Bytes& EarlyResponsePayload(const EarlyServerState& s);
const std::string& EarlyUserHash(const EarlyServerState& s);
errors::Result<net::ConnPtr> WrapEarlyServerConn(const std::shared_ptr<EarlyServerState>& s, net::ConnPtr c);

Task<errors::Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>> NewClientHTTPMaskEarlyHandshake(
    const ProtocolConfig& cfg);

// Dials a tunnel for cfg; upgrade runs the in-band handshake when the early
// one did not complete (no upgrade: no early handshake either).
Task<errors::Result<net::ConnPtr>> DialHTTPMaskTunnel(ContextPtr ctx, std::string server, ProtocolConfig cfg,
                                                      httpmask::DialContextFunc dial, httpmask::UpgradeFunc upgrade,
                                                      xhttp::WrapTLSFunc wrapTLS = {});
// The dial options DialHTTPMaskTunnel uses (also for a reusable client).
Task<errors::Result<httpmask::TunnelDialOptions>> TunnelDialOptionsFor(const ProtocolConfig& cfg,
                                                                       httpmask::DialContextFunc dial,
                                                                       httpmask::UpgradeFunc upgrade,
                                                                       xhttp::WrapTLSFunc wrapTLS);

class HTTPMaskTunnelServer {
 public:
  HTTPMaskTunnelServer(const ProtocolConfig& cfg, bool passThroughOnReject, std::size_t maxSessions = 0);
  struct Wrapped {
    net::ConnPtr conn;
    ProtocolConfig cfg;
    bool handled = false;
    Error err;
  };
  Task<Wrapped> WrapConn(net::ConnPtr c) const;
  const httpmask::TunnelServerPtr& Server() const { return ts_; }

 private:
  ProtocolConfig cfg_;
  httpmask::TunnelServerPtr ts_;
};

bool IsHTTPTunnelMode(std::string_view mode);

}  // namespace ostrel::transport::sudoku
